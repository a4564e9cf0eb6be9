/*
 * Appearance helpers that each set one thing on a button in a single call: its icon, its literal
 * text or its border style sheet. Each does nothing for a null button.
 */
#include "KVRCommon/UIExtensions/KVRButtonUtilities.h"

#include <QAbstractButton>
#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace KVRButtonUtilities {

void setImageForEveryState(QAbstractButton* button, const QImage& image)
{
    if (!button) return;
    if (image.isNull()) {
        button->setIcon(QIcon());
        return;
    }
    const QPixmap pixmap = QPixmap::fromImage(image);
    QIcon icon;
    // Four modes times two states gives eight entries of the same pixmap, so no mode or check
    // state falls back to a generated, greyed-out variant.
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) {
        for (QIcon::State state : {QIcon::Off, QIcon::On}) icon.addPixmap(pixmap, mode, state);
    }
    button->setIcon(icon);
    // The icon size comes from the device-independent size, so a 64x64 image with a device pixel
    // ratio of 2 shows at 32x32.
    button->setIconSize(image.deviceIndependentSize().toSize());
}

void setTitleForEveryState(QAbstractButton* button, const QString& title)
{
    if (!button) return;
    QString literal = title;
    // Doubling each ampersand keeps it literal: "Save & Quit" is stored as "Save && Quit" and
    // displayed as "Save & Quit".
    literal.replace(QLatin1Char('&'), QStringLiteral("&&"));
    button->setText(literal);
}

void setCornerRadiousBorderWidthBorderColorClipsToBoundsTag(QAbstractButton* button,
                                                             qreal cornerRadius,
                                                             qreal borderWidth,
                                                             const QColor& borderColor,
                                                             bool clipsToBounds,
                                                             int tag)
{
    if (!button) return;
    // An invalid colour becomes fully transparent, giving rgba(0, 0, 0, 0). A negative radius or
    // width is clamped to 0 below.
    const QColor color = borderColor.isValid() ? borderColor.toRgb() : QColor(Qt::transparent);
    button->setStyleSheet(QStringLiteral("border-radius: %1px; border-width: %2px; border-style: solid; "
                                         "border-color: rgba(%3, %4, %5, %6);")
                              .arg(QString::number(qMax<qreal>(0, cornerRadius)),
                                   QString::number(qMax<qreal>(0, borderWidth)),
                                   QString::number(color.red()), QString::number(color.green()),
                                   QString::number(color.blue()), QString::number(color.alpha())));
    button->setProperty("clipsToBounds", clipsToBounds);
    button->setProperty("tag", tag);
}

}  // namespace KVRButtonUtilities
