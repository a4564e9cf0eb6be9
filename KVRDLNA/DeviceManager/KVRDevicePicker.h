#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QPushButton>

// The device picker's action sheet: a small window with one button per
// entry, stacked top to bottom in the order they were added. A tap on a
// button, or closing the sheet (its close button, Escape), answers once
// through clickedButtonAtIndex and hides the sheet; closing answers with the
// cancel button's index, -1 when the sheet has no Cancel button.
//
// Buttons have fixed frames (kButtonWidth x kButtonHeight, kSpacing apart
// inside a kMargin border) so that their decorations can be placed from the
// frames. Each button carries the dynamic property "tag": its index + 1.
// Main thread only.
class KVRDevicePicker : public QDialog {
    Q_OBJECT
public:
    static constexpr int kButtonWidth = 340;
    static constexpr int kButtonHeight = 46;
    static constexpr int kSpacing = 8;
    static constexpr int kMargin = 12;

    explicit KVRDevicePicker(QWidget* parent = nullptr);

    qint64 addButtonWithTitle(const QString& title);
    qint64 numberOfButtons() const { return buttons_.size(); }
    QString buttonTitleAtIndex(qint64 index) const;
    QPushButton* buttonAtIndex(qint64 index) const;
    // The button whose "tag" property is the tag, among the sheet's children.
    QPushButton* viewWithTag(qint64 tag) const;

    qint64 cancelButtonIndex() const { return cancelButtonIndex_; }
    void setCancelButtonIndex(qint64 index) { cancelButtonIndex_ = index; }
    qint64 moreInformationButtonIndex() const { return moreInformationButtonIndex_; }
    void setMoreInformationButtonIndex(qint64 index) { moreInformationButtonIndex_ = index; }
    // Kept as given (flexible margins, 45); the sheet sizes itself.
    int autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(int mask) { autoresizingMask_ = mask; }

    // Answers with the index (once) and hides the sheet.
    void dismissWithClickedButtonIndex(qint64 index);
    bool answered() const { return answered_; }

signals:
    void clickedButtonAtIndex(qint64 index);

public slots:
    void reject() override;

private:
    QList<QPointer<QPushButton>> buttons_;
    qint64 cancelButtonIndex_ = -1;
    qint64 moreInformationButtonIndex_ = -1;
    int autoresizingMask_ = 0;
    bool answered_ = false;
};
