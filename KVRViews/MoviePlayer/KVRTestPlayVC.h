#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

// The bare view controller of the test play; it accepts every orientation.
// Its view (if a host gave it one) is hidden when the picker is cancelled
// over a web view.
class KVRTestPlayVC : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    static bool shouldAutorotateToInterfaceOrientation(int) { return true; }

    QWidget* view() const { return view_; }
    void setView(QWidget* view) { view_ = view; }
    void hideView()
    {
        if (view_) view_->hide();
    }

private:
    QPointer<QWidget> view_;
};
