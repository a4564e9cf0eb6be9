#pragma once

#include "KVRCommon/KVRNotificationCenter.h"
#include "platform/dispatch/SerialQueue.h"

#include <QAbstractButton>
#include <QImage>

#include <memory>

class KVRButtonIconView;
class KVRFadeAnimation;
class Scheduler;

// The SDK's play-on-TV button: a pulsing icon, shown only when casting is
// possible (a renderer is listed, the SDK status is 9, the button has a
// parent); hidden, it takes no clicks, no focus and no keys. A tap opens the device picker (unless the observer's context is
// none); a press of 2 s or more, once released, offers to upload the log.
//
// The pulse: the icon's alpha rises to 1 over 0.7 s, waits 0.2 s and falls
// to 0 over 0.7 s, over and over while the button is visible; once it is no
// longer visible the running step ends and the icon stays at 0. The fades
// and the long press run on the button's scheduler (the main loop, or
// virtual time in tests). Main thread only.
class KVRButton : public QAbstractButton {
    Q_OBJECT
    // Set false by the movie-player controls that adopt the button.
    Q_PROPERTY(bool inCustomControls READ inCustomControls WRITE setInCustomControls)
public:
    static constexpr double kFadeSeconds = 0.7;
    static constexpr double kWaitSeconds = 0.2;
    static constexpr double kLongPressSeconds = 2.0;
    enum class GestureState { Began, Ended, Cancelled };

    // The icon is the observer's play-to-TV image.
    KVRButton(const QRect& frame, const QImage& icon, QWidget* parent = nullptr);
    KVRButton(const QRect& frame, const QImage& icon, Scheduler& scheduler, QWidget* parent = nullptr);
    ~KVRButton() override;

    void tapped();
    void longPress(GestureState state);
    void updateVisibility();
    void setButtonVisible(bool visible);
    void fadeIn();
    void fadeOut();
    void checkVisibilityAndTrack();
    void didReceiveNotification(const KVRNotification& notification);
    bool moviePlayerLoadStateValid() const { return true; }
    void setControlledPlayer(QObject*) {}

    bool inCustomControls() const { return inCustomControls_; }
    void setInCustomControls(bool value) { inCustomControls_ = value; }
    bool standalone() const { return standalone_; }
    void setStandalone(bool value) { standalone_ = value; }
    bool animating() const { return animating_; }
    bool isButtonVisible() const { return isVisible_; }
    KVRButtonIconView* icon() const { return icon_; }
    double iconAlpha() const;

    // The confirmation before a log upload, shown by the SDK alert flow:
    // the collection address without any user part.
    static QString logUploadQuestion(const QString& address);

signals:
    // The visibility decision changed (kvrviews reports it).
    void buttonVisibilityChanged(bool visible);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    // The icon fills the button at any size (controls that adopt the button
    // give it their placeholder's frame).
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void requestLogUpload();

    Scheduler& scheduler_;
    bool inCustomControls_ = true;
    bool animating_ = false;
    bool isVisible_ = false;
    KVRButtonIconView* icon_ = nullptr;
    bool standalone_ = false;
    bool running_ = false;
    std::unique_ptr<KVRFadeAnimation> fade_;
    TimerHandle longPressTimer_;
    bool longPressRecognized_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
