#pragma once

#include "platform/dispatch/Scheduler.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>

#include "KVRViews/MoviePlayer/KVRMoviePlayer.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayerControls.h"
class KVRMoviePlayerControlsContainer;
class QGraphicsOpacityEffect;
#include <QPropertyAnimation>

// Told when the controls fade (both optional).
class KVRMoviePlayerControllerDelegate {
public:
    virtual ~KVRMoviePlayerControllerDelegate() = default;
    virtual void controlsWillFadeOutWithPeriod(double) {}
    virtual void controlsWillFadeInWithPeriod(double) {}
};

// Lays the SDK's controls over a movie player and fades them: a tap shows or
// hides them over 0.4 s, and while the player plays they fade out after 5 s
// without a tap. The controller's view is a transparent overlay placed over
// the player's picture widget (or the view the observer names); the
// controls live in it.
//
// Main thread. The player is not owned (detachFromMoviePlayer, also run on
// destruction, forgets it); the controls are owned: through the view, or,
// while their container is out of any window, directly (then they have no
// parent until the container is back in a window). The
// fade and progress timers run on the given scheduler (the main loop by
// default), so tests drive them on virtual time.
class KVRMoviePlayerController : public QObject {
    Q_OBJECT
public:
    static constexpr double kFadePeriod = 0.4;
    static constexpr double kFadeDelay = 5.0;
    static constexpr double kProgressInterval = 1.0;

    KVRMoviePlayerController(KVRMoviePlayer* player, KVRMoviePlayerControls* controls, Scheduler* scheduler = nullptr,
                             QObject* parent = nullptr);
    ~KVRMoviePlayerController() override;

    // Where the controls go: the player's view unless this says otherwise
    // (the observer's choice of view for a player).
    static void setSuperviewProvider(std::function<QWidget*(KVRMoviePlayer*, QWidget* viewToInsert)> provider);

    void setDelegate(KVRMoviePlayerControllerDelegate* delegate) { delegate_ = delegate; }
    QWidget* view() const { return view_; }
    KVRMoviePlayerControls* controls() const { return controls_; }
    KVRMoviePlayer* playerController() const { return player_; }
    int controlStyle() const { return controlStyle_; }
    void setControlStyle(int style) { controlStyle_ = style; }

    void viewDidLoad();
    void addControlsToViewHierarchy();
    void updatePlaybackState();
    void startProgressTimer();
    void pauseProgressTimer();
    void updateCurrentPlaybackTime();
    void resetFadingTimer();
    void cancelFadingTimer();
    void fadeTimerFired();
    void hideControls();
    void showControls();
    void showOrHideControls();
    void tap() { showOrHideControls(); }
    QRect frameAlignedUnderStatusBar(const QRect& frame) const;
    static QRect resizedFrameAfterChangingOriginOfFrameNewOrigin(const QRect& frame, const QPoint& newOrigin);
    void playbackStateChanged();
    void loadStateChanged();
    void togglePlayPause();
    void beginSeekingForward();
    void beginSeekingBackward();
    void endSeeking();
    void goFullscreen();
    void controlsContainerWillMoveToWindow(KVRMoviePlayerControlsContainer* container, QWidget* window);
    void detachFromMoviePlayer();
    static bool hidesStatusBar() { return true; }
    static bool shouldAutorotateToInterfaceOrientation(int) { return true; }
    void beginSeeking() {}
    void done() {}
    void progressBarValueChanged() {}
    void viewRemoved() {}

    bool controlsHidden() const { return controlsHidden_; }
    bool seeking() const { return seeking_; }
    bool playAfterSeek() const { return playAfterSeek_; }
    void setPlayAfterSeek(bool v) { playAfterSeek_ = v; }
    bool modal() const { return modal_; }
    bool fadeTimerRunning() const { return !fadeTimer_.isCancelled(); }
    bool progressTimerRunning() const { return !progressTimer_.isCancelled(); }
    // The controls' alpha, and the running fade (tests finish it at once).
    qreal controlsAlpha() const;
    QPropertyAnimation* fadeAnimation() const { return fadeAnimation_; }

private:
    void fadeControlsTo(qreal alpha);
    void log(const QString& message) const;

    KVRMoviePlayerControllerDelegate* delegate_ = nullptr;
    int controlStyle_ = 0;
    QPointer<KVRMoviePlayerControls> controls_;
    bool controlsHidden_ = false;
    bool seeking_ = false;
    TimerHandle fadeTimer_;
    TimerHandle progressTimer_;
    bool playAfterSeek_ = false;
    QPointer<KVRMoviePlayer> player_;
    bool modal_ = false;
    bool shouldAdjustFrame_ = false;
    bool statusHiddenInEmbedded_ = false;
    bool shownOnce_ = false;
    Scheduler* scheduler_;
    QPointer<QWidget> view_;
    QGraphicsOpacityEffect* opacity_ = nullptr;
    QPointer<QPropertyAnimation> fadeAnimation_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
