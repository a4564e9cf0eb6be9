// The helpers of KVRCommon that take the host's widgets (declared in
// KVRCommon.h). They live here, in the Qt Widgets library, so that the SDK's
// core links without a display. Main thread only, like the widgets.
#include "KVRCommon/KVRCommon.h"

#include "KVRCommon/KVRLog.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QIcon>
#include <QImage>
#include <QMutex>
#include <QWidget>

namespace {

constexpr int kHiddenDecorations = 10;
const QString kIndent = QStringLiteral("   ");

// Serialises reading and replacing the image tap across threads.
QMutex gTapMutex;
std::function<void(const QString&, const QSize&)> gImageDumpTap;

KVRLogSender sender()
{
    return KVRSender("KVRCommon");
}

QString address(const void* p)
{
    return QStringLiteral("0x") + QString::number(quintptr(p), 16);
}

// Matched by class name through the meta-object, so no web engine header is needed here.
bool isWebEngineView(const QWidget* w)
{
    return w && w->inherits("QWebEngineView");
}

QList<QWidget*> childWidgets(const QWidget* w)
{
    return w ? w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly) : QList<QWidget*>();
}

// The icon a Qt button shows in the given control state.
QImage buttonImage(const QAbstractButton* button, int state)
{
    QIcon::Mode mode = QIcon::Normal;
    QIcon::State on = button->isChecked() ? QIcon::On : QIcon::Off;
    // Mode priority is Disabled, then Highlighted, then Selected. Selected also forces the On
    // state below, so Selected plus Highlighted gives the Active mode in the On state. A plain
    // Normal state keeps the button's own checked state.
    if (state & KVRControlState::Disabled)
        mode = QIcon::Disabled;
    else if (state & KVRControlState::Highlighted)
        mode = QIcon::Active;
    else if (state & KVRControlState::Selected)
        mode = QIcon::Selected;
    if (state & KVRControlState::Selected) on = QIcon::On;
    const QIcon icon = button->icon();
    if (icon.isNull()) return QImage();
    return icon.pixmap(button->iconSize(), mode, on).toImage();
}

}  // namespace

void KVRCommon::CleanupWebView(QWidget* webView)
{
    // Nothing is done for a web engine view itself, or when its first direct child is one.
    // Otherwise, at most kHiddenDecorations direct children of that first child are hidden, in
    // child order.
    if (!webView || isWebEngineView(webView)) return;
    const QList<QWidget*> children = childWidgets(webView);
    if (children.isEmpty() || isWebEngineView(children.first())) return;
    const QList<QWidget*> decorations = childWidgets(children.first());
    for (int i = 0; i < decorations.size() && i < kHiddenDecorations; ++i) decorations[i]->hide();
}

QString KVRCommon::describeView(const QWidget* view)
{
    if (!view) return QStringLiteral("(null)");
    const QRect g = view->geometry();
    // Produces text such as "<QPushButton: 0x...; frame = (10 20; 80 30); name = 'ok'; hidden =
    // YES>". The geometry is relative to the parent, and the name and hidden parts appear only
    // when they apply.
    QString text = QStringLiteral("<%1: %2; frame = (%3 %4; %5 %6)")
                       .arg(QString::fromLatin1(view->metaObject()->className()), address(view))
                       .arg(g.x())
                       .arg(g.y())
                       .arg(g.width())
                       .arg(g.height());
    if (!view->objectName().isEmpty()) text += QStringLiteral("; name = '%1'").arg(view->objectName());
    if (view->isHidden()) text += QStringLiteral("; hidden = YES");
    return text + QLatin1Char('>');
}

void KVRCommon::dumpViewHierarchy(QWidget* view)
{
    QString desc = QStringLiteral("\ndumping view hierarchy of %1\n").arg(describeView(view));
    // The recursion starts at the view itself with an empty prefix, so the view is listed right
    // after the header line.
    dumpViewPrefixDesc(view, QString(), desc);
    KVRLogWithSender(sender(), desc);
}

void KVRCommon::dumpSuperviewHierarchy(QWidget* view)
{
    QString desc = QStringLiteral("\ndumping superview hierarchy of %1\n").arg(describeView(view));
    dumpSuperviewPrefixDesc(view, QString(), desc);
    KVRLogWithSender(sender(), desc);
}

void KVRCommon::dumpViewPrefixDesc(QWidget* view, const QString& prefix, QString& desc)
{
    if (!view) return;
    desc += prefix + describeView(view) + QLatin1Char('\n');
    const QString deeper = prefix + kIndent;
    // Depth-first pre-order: each child follows its parent and is indented three more spaces per
    // level.
    for (QWidget* child : childWidgets(view)) dumpViewPrefixDesc(child, deeper, desc);
}

void KVRCommon::dumpSuperviewPrefixDesc(QWidget* view, const QString& prefix, QString& desc)
{
    // Walked as a loop: a parent chain has no depth limit worth recursing on.
    QString indent = prefix;
    // The given view comes first and the top-level window last, with each ancestor indented one
    // level deeper.
    for (QWidget* w = view; w; w = w->parentWidget()) {
        desc += indent + describeView(w) + QLatin1Char('\n');
        indent += kIndent;
    }
}

void KVRCommon::dumpButtonPrefixDesc(QAbstractButton* button, const QString&, QString&)
{
    if (!button) return;
    dumpButtonImagesForStateSuffix(button, KVRControlState::Normal, QStringLiteral("Normal"));
}

void KVRCommon::dumpButtonImagesForStateSuffix(QAbstractButton* button, int state, const QString& suffix)
{
    if (!button) return;
    // Each call reports two entries: the icon for the state, and a null background entry with the
    // "-bg" suffix.
    saveImageToDocumentsWithObjectSuffix(buttonImage(button, state), button, suffix);
    // A Qt button has no background image of its own.
    saveImageToDocumentsWithObjectSuffix(QImage(), button, suffix + QStringLiteral("-bg"));
}

void KVRCommon::dumpSliderPrefixDesc(QAbstractSlider*, const QString&, QString&) {}

void KVRCommon::dumpSliderImagesForStateSuffix(QAbstractSlider* slider, int, const QString& suffix)
{
    if (!slider) return;
    // A Qt slider draws its track and thumb from the style: no images.
    for (const char* part : {"-maxtrack", "-mintrack", "-thumb"})
        saveImageToDocumentsWithObjectSuffix(QImage(), slider, suffix + QLatin1String(part));
}

void KVRCommon::saveImageToDocumentsWithObjectSuffix(const QImage& image, const QObject* object,
                                                     const std::optional<QString>& suffix)
{
    const QSizeF size = image.isNull() ? QSizeF(0, 0) : image.deviceIndependentSize();
    // Gives, for example, "_QPushButton-0x<address>-32x32-Normal". The size is the
    // device-independent size rounded to whole numbers, or 0x0 for a null image.
    QString filename = QStringLiteral("_%1-%2-%3x%4")
                           .arg(object ? QString::fromLatin1(object->metaObject()->className())
                                       : QStringLiteral("(null)"),
                                address(object), QString::asprintf("%.0f", size.width()),
                                QString::asprintf("%.0f", size.height()));
    if (suffix) filename += QLatin1Char('-') + *suffix;
    saveImageToDocumentsWithFilename(image, filename);
}

void KVRCommon::saveImageToDocumentsWithFilename(const QImage& image, const QString& filename)
{
    // Nothing is written.
    std::function<void(const QString&, const QSize&)> tap;
    {
        QMutexLocker l(&gTapMutex);
        // The tap is copied under the lock and called after the lock is released, so a tap that
        // replaces itself does not deadlock on the non-recursive mutex.
        tap = gImageDumpTap;
    }
    if (tap) tap(filename, image.isNull() ? QSize(0, 0) : image.deviceIndependentSize().toSize());
}

void KVRCommon::setImageDumpTapForTesting(std::function<void(const QString&, const QSize&)> tap)
{
    QMutexLocker l(&gTapMutex);
    gImageDumpTap = std::move(tap);
}
