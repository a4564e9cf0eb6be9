#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;

// A rounded HUD with a spinner and a text, 200 × 200 and centred in its
// parent. showInViewWithText builds and shows one; removeView fades it out
// and deletes it. The parent's own input is left as it is throughout. installObserverHooks makes the movie-player observer's
// showInfoViewInView / hideInfoView show and remove one (one at a time).
// Main thread.
class KVRInfoView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 200;
    static constexpr int kFadeMilliseconds = 250;

    static KVRInfoView* showInViewWithText(QWidget* parent, const QString& text);
    KVRInfoView(QWidget* parent, const QString& text);

    void removeView();
    QString text() const;
    QWidget* loadingViewBox() const { return loadingViewBox_; }
    QWidget* spinner() const { return spinner_; }
    QLabel* label() const { return label_; }
    QRect rectangle() const { return rectangle_; }

    static void installObserverHooks();
    // The information view the observer hooks show, if any.
    static KVRInfoView* current();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<QWidget> loadingViewBox_;
    QRect rectangle_;
    QLabel* label_ = nullptr;
    QWidget* spinner_ = nullptr;
    bool removing_ = false;
};
