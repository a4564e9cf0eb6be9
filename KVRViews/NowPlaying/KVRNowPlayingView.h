#pragma once

#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRViews/NowPlaying/KVRNowPlayingOutlets.h"

#include "KVRDLNA/renderer/controller/KVRMediaRenderer.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <memory>

class QGraphicsOpacityEffect;
#include <QPropertyAnimation>

// The SDK's remote-control panel for what the selected television plays:
// title, elapsed and remaining time, position and volume sliders, play/pause,
// stop, previous, next, mute, autoplay and close. It follows one renderer
// controller through the notification hub and drives it through the
// controller and the device registry.
//
// Main thread only (the hub delivers there). The followed controller is held
// weakly: the registry owns it, and a television that leaves while the
// panel is open turns the panel into a "no longer available" display
// instead of leaving it with a dangling controller. The widgets are the
// host's (see KVRNowPlayingOutlets); the panel adopts the content view as
// its child and connects the controls' signals to the actions below.
class KVRNowPlayingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAnimationMilliseconds = 400;

    // initWithFrame: sets the registry's autoplay mode to 0, adopts the
    // content view (which then fills the panel), starts transparent and
    // clears.
    KVRNowPlayingView(const QRect& frame, const KVRNowPlayingOutlets& outlets, const KVRNowPlayingIcons& icons,
                      QWidget* parent = nullptr);
    ~KVRNowPlayingView() override;

    void setMediaRenderer(const KVRMediaRendererPtr& renderer);
    KVRMediaRendererPtr currentMediaRenderer() const { return currentMediaRenderer_.lock(); }
    // Whether the followed television went away while the panel followed it.
    bool rendererGone() const { return rendererGone_; }
    void setPlayerFrame(const QRect& frame);

    void clear();
    void redrawUIWithMediaItem(const KVRMediaItemPtr& item);
    void updateDeviceCapabilitiesForMediaItem(const KVRMediaRendererPtr& renderer, const KVRMediaItemPtr& item);
    void redrawPlaybackTimerWithTimeDuration(double time, double duration);
    void redrawPlaybackSliderWithTimeDuration(double time, double duration);
    void setSliderValue(float value);

    void animateShow();
    void animateHide();
    // The panel's alpha (0..1).
    qreal alpha() const;
    // The running show or hide animation, if any (tests finish it at once).
    QPropertyAnimation* alphaAnimation() const { return alphaAnimation_; }

    // Control actions.
    void closeButton_clicked();
    void playPauseButton_touchDown();
    void playPauseButton_touchUpInside();
    void stopButton_touchDown();
    void stopButton_touchUpInside();
    void prevButton_touchUpInside();
    void nextButton_touchUpInside();
    void muteButton_touchUpInside();
    void sliderValueChanged(float value);
    void sliderTouchDown();
    void sliderTouchUp(float value);
    void volumeSliderTouchDown();
    void setVolume(float value);
    void autoplay_touchUpInside();
    void handleTap();

    // Icon switches.
    void makePlayButton();
    void makePauseButton();
    void makeMuteOnButton();
    void makeMuteOffButton();
    void setAutoplayIconForState(int state);

    void didReceiveNotification(const KVRNotification& notification);
    bool canBecomeFirstResponder() const { return true; }

    const KVRNowPlayingOutlets& outlets() const { return o_; }
    const KVRNowPlayingIcons& icons() const { return icons_; }
    int currentAutoplayState() const { return currentAutoplayState_; }
    bool muteflag() const { return muteflag_; }
    bool isPaused() const { return isPaused_; }
    bool isPlaying() const { return isPlaying_; }
    bool updatePositionSlider() const { return updatePositionSlider_; }
    bool updatePlayPauseButton() const { return updatePlayPauseButton_; }
    bool updateStopButton() const { return updateStopButton_; }
    bool updateVolumeSlider() const { return updateVolumeSlider_; }
    bool ignoreUpdateForSlider() const { return ignoreUpdateForSlider_; }
    bool showPosition() const { return showPosition_; }

    // The text of a time label: the formatted seconds, "0:00" for what is not
    // a finite time within int range.
    static QString formattedTime(double seconds);
    // Whether seconds can be shown and converted (finite, within int range).
    static bool isShowableTime(double seconds);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void connectOutlets();
    void followedRendererLeft();
    KVRMediaItemPtr currentItemOf(const KVRMediaRendererPtr& renderer) const;
    double currentDuration() const;
    double durationFor(const KVRMediaRendererPtr& renderer, const KVRMediaItemPtr& item) const;
    void setTouchesEnabled(QWidget* widget, bool enabled);
    // Keeps the panel's frame and its parent's size as the proportions that
    // later changes of the parent's size scale.
    void takeLayoutReference();
    void runAlphaAnimation(qreal to, bool removeWhenDone);
    void log(const QString& message) const;

    KVRNowPlayingOutlets o_;
    KVRNowPlayingIcons icons_;
    std::weak_ptr<KVRMediaRenderer> currentMediaRenderer_;
    QString followedName_;
    bool following_ = false;
    bool rendererGone_ = false;
    int currentAutoplayState_ = 0;
    bool muteflag_ = false;
    bool isPaused_ = true;
    bool isPlaying_ = true;
    bool updatePositionSlider_ = true;
    bool updatePlayPauseButton_ = true;
    bool updateStopButton_ = true;
    bool updateVolumeSlider_ = true;
    bool ignoreUpdateForSlider_ = false;
    bool volumeSliderTouchUpFired_ = true;
    bool sliderTouchUpFired_ = false;
    bool showPosition_ = false;
    double lastDuration_ = 0;
    QPointer<QWidget> watchedParent_;  // the parent whose size the panel follows
    QRect referenceFrame_;
    QSize referenceParentSize_;  // invalid until the panel had a parent with an area
    bool scaling_ = false;
    QGraphicsOpacityEffect* opacity_ = nullptr;
    QPointer<QPropertyAnimation> alphaAnimation_;
};
