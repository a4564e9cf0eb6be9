/*
 * Builds the picker sheet as a non-modal dialog whose buttons are placed by hand in one column,
 * each wired to answer with its own index. Every answer goes through
 * dismissWithClickedButtonIndex, which lets only the first through, so a click followed by a close
 * reports once.
 */
#include "KVRDLNA/DeviceManager/KVRDevicePicker.h"

#include <QPushButton>

KVRDevicePicker::KVRDevicePicker(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("picker"));
    setWindowTitle(QString());
    setModal(false);
    // Starts as an empty frame, one button wide with margins on every side; addButtonWithTitle
    // grows the height as buttons arrive.
    resize(kButtonWidth + 2 * kMargin, 2 * kMargin);
}

qint64 KVRDevicePicker::addButtonWithTitle(const QString& title)
{
    const qint64 index = buttons_.size();
    auto* button = new QPushButton(title, this);
    button->setObjectName(QStringLiteral("pickerButton"));
    // Tags start at 1, so tag 0 names no button: the third button, index 2, gets tag 3.
    button->setProperty("tag", index + 1);
    button->setAutoDefault(false);
    button->setGeometry(kMargin, kMargin + int(index) * (kButtonHeight + kSpacing), kButtonWidth, kButtonHeight);
    // The lambda captures the index fixed at creation, so the answer is the button's position in
    // the column.
    connect(button, &QPushButton::clicked, this, [this, index] { dismissWithClickedButtonIndex(index); });
    buttons_.append(button);
    // With three buttons the height is 2*12 + 3*46 + 2*8 = 178.
    const int height = 2 * kMargin + int(buttons_.size()) * kButtonHeight + int(buttons_.size() - 1) * kSpacing;
    setFixedSize(kButtonWidth + 2 * kMargin, height);
    return index;
}

QString KVRDevicePicker::buttonTitleAtIndex(qint64 index) const
{
    const QPushButton* b = buttonAtIndex(index);
    return b ? b->text() : QString();
}

QPushButton* KVRDevicePicker::buttonAtIndex(qint64 index) const
{
    if (index < 0 || index >= buttons_.size()) return nullptr;
    return buttons_.at(index);
}

QPushButton* KVRDevicePicker::viewWithTag(qint64 tag) const
{
    // Only direct children are searched and the first match is returned.
    for (QPushButton* b : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        if (b->property("tag").toLongLong() == tag) return b;
    return nullptr;
}

void KVRDevicePicker::dismissWithClickedButtonIndex(qint64 index)
{
    // A later call, such as reject after a click already hid the sheet, is dropped.
    if (answered_) return;
    answered_ = true;
    hide();
    emit clickedButtonAtIndex(index);
}

void KVRDevicePicker::reject()
{
    // The close button and Escape: the desktop's way of cancelling a sheet.
    dismissWithClickedButtonIndex(cancelButtonIndex_);
    // Runs after the answer so the dialog still closes normally; the answered_ guard keeps any
    // second reject from answering.
    QDialog::reject();
}
