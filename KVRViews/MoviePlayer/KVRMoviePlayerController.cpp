/*
 * Ties a KVRMoviePlayer to its KVRMoviePlayerControls. The controller owns a transparent
 * OverlayView that holds the controls and is placed over a superview by
 * addControlsToViewHierarchy. Player signals lead to updatePlaybackState, which starts or stops a
 * repeating progress timer and a fade timer on the scheduler. When the fade timer fires, it fades
 * the controls' opacity effect to 0 and makes them let presses through, and a tap on the overlay
 * brings them back. The player is also offered to the observer as a snapshot source, and
 * detachFromMoviePlayer, run by the destructor, undoes the hooks.
 */
#include "KVRViews/MoviePlayer/KVRMoviePlayerController.h"

#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"

#include "KVRCommon/KVRLog.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayer.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayerControls.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayerControlsContainer.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPropertyAnimation>

#include <chrono>
#include <mutex>

namespace {

// This mutex belongs to this file's anonymous namespace and is separate from the one in
// KVRMoviePlayer.cpp.
std::mutex gProviderMutex;
std::function<QWidget*(KVRMoviePlayer*, QWidget*)> gSuperviewProvider;

// Truncates toward zero; for example 0.25 s gives 250,000,000 ns.
std::chrono::nanoseconds seconds(double s)
{
    return std::chrono::nanoseconds(static_cast<long long>(s * 1e9));
}

// The controller's view: transparent, over the picture; a press anywhere on
// it (outside the controls' own widgets) is a tap. It follows the size of
// the widget it is placed in.
class OverlayView : public QWidget {
public:
    // The controller is held through a QPointer, so a press after the controller is gone is
    // accepted but does nothing.
    OverlayView(KVRMoviePlayerController* controller) : controller_(controller)
    {
        setObjectName(QStringLiteral("moviePlayerControls"));
        setAttribute(Qt::WA_NoSystemBackground);
    }
    bool fitsParent = true;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (controller_) controller_->tap();
        // Accepting the press keeps it from reaching the picture widget beneath.
        event->accept();
    }
    bool event(QEvent* e) override
    {
        // On every reparent the overlay starts watching its new parent and takes the parent's full
        // rect.
        if (e->type() == QEvent::ParentChange && parentWidget()) {
            parentWidget()->installEventFilter(this);
            setGeometry(parentWidget()->rect());
        }
        return QWidget::event(e);
    }
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        // Follows the parent's resizes, so the overlay always covers the whole superview.
        if (watched == parentWidget() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        return QWidget::eventFilter(watched, e);
    }
    void resizeEvent(QResizeEvent* e) override
    {
        QWidget::resizeEvent(e);
        // Only direct KVRMoviePlayerControls children are stretched; other children keep their own
        // geometry.
        for (auto* child : findChildren<KVRMoviePlayerControls*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
    }

private:
    QPointer<KVRMoviePlayerController> controller_;
};

}  // namespace

KVRMoviePlayerController::KVRMoviePlayerController(KVRMoviePlayer* player, KVRMoviePlayerControls* controls,
                                                   Scheduler* scheduler, QObject* parent)
    : QObject(parent), controls_(controls), player_(player),
      scheduler_(scheduler ? scheduler : &MainThreadScheduler::shared())
{
    auto* view = new OverlayView(this);
    view_ = view;
    if (controls_) {
        // The controls become a child of the overlay. The opacity effect is parented to the
        // controls, so it is deleted with them.
        controls_->setParent(view);
        opacity_ = new QGraphicsOpacityEffect(controls_);
        opacity_->setOpacity(1);
        controls_->setGraphicsEffect(opacity_);
    }
    if (player_) {
        connect(player_, &KVRMoviePlayer::playbackStateChanged, this, [this] { playbackStateChanged(); });
        connect(player_, &KVRMoviePlayer::loadStateChanged, this, [this] { loadStateChanged(); });
        // The picker's hand-off takes the player's item from where it is.
        QPointer<KVRMoviePlayer> player(player_);
        KVRMoviePlayerObserver::sharedInstance().setMoviePlayerSource(
            this, [player]() -> std::optional<KVRMoviePlayerObserver::MoviePlayerSnapshot> {
                if (!player || !player->url().isValid()) return std::nullopt;
                KVRMoviePlayerObserver::MoviePlayerSnapshot snapshot;
                snapshot.url = player->url().toString(QUrl::FullyEncoded);
                snapshot.position = player->currentPlaybackTime();
                snapshot.duration = player->duration();
                return snapshot;
            });
    }
    // Runs last, after the controls are in place, so the cast button has somewhere to go.
    viewDidLoad();
}

KVRMoviePlayerController::~KVRMoviePlayerController()
{
    // Detaching first cancels the timers and takes the overlay out of its superview before the
    // overlay is deleted.
    detachFromMoviePlayer();
    delete view_.data();
    // Controls in the view went with it; controls taken out of their window
    // (controlsContainerWillMoveToWindow) wait without a parent and go here.
    if (controls_ && !controls_->parentWidget()) delete controls_.data();
}

void KVRMoviePlayerController::setSuperviewProvider(std::function<QWidget*(KVRMoviePlayer*, QWidget*)> provider)
{
    std::lock_guard lock(gProviderMutex);
    gSuperviewProvider = std::move(provider);
}

void KVRMoviePlayerController::log(const QString& message) const
{
    KVRLogWithSender(KVRSender("KVRMoviePlayerController", this), message);
}

void KVRMoviePlayerController::viewDidLoad()
{
    // The cast button is only handed over when the player's provider yields one.
    if (player_ && controls_)
        if (QWidget* button = player_->kelvoroTVButton()) controls_->setKVRButton(button);
}

void KVRMoviePlayerController::addControlsToViewHierarchy()
{
    if (!player_ || !view_) return;
    std::function<QWidget*(KVRMoviePlayer*, QWidget*)> provider;
    {
        std::lock_guard lock(gProviderMutex);
        // The provider is copied under the lock and called outside it.
        provider = gSuperviewProvider;
    }
    QWidget* superview = provider ? provider(player_, view_) : nullptr;
    // Without a provider, or if it returns null, the player's own picture widget is the superview;
    // with neither there is nothing to attach to.
    if (!superview) superview = player_->view();
    if (!superview) return;
    // When hidesStatusBar is set, the controls start invisible with controlsHidden_ set to true,
    // so the showOrHideControls call at the end fades them in from 0.
    if (hidesStatusBar() && controls_) {
        if (opacity_) opacity_->setOpacity(0);
        controls_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        controlsHidden_ = true;
    }
    // The view counts as modal when its window is not the active window.
    modal_ = superview->window() != QApplication::activeWindow();
    shouldAdjustFrame_ = true;
    view_->setParent(superview);
    view_->setGeometry(superview->rect());
    if (controls_) controls_->setGeometry(view_->rect());
    view_->show();
    view_->raise();
    view_->setFocus();
    showOrHideControls();
}

void KVRMoviePlayerController::updatePlaybackState()
{
    if (!player_) return;
    const int state = player_->playbackState();
    if (controls_) controls_->updatePlayButtonImageWithState(state);
    // Only while Playing do the progress and fade timers run; in any other state both stop, so the
    // controls stay up.
    if (state == KVRMoviePlayer::Playing) {
        startProgressTimer();
        resetFadingTimer();
    } else {
        pauseProgressTimer();
        cancelFadingTimer();
    }
}

void KVRMoviePlayerController::startProgressTimer()
{
    // Cancelling first keeps at most one progress tick pending.
    pauseProgressTimer();
    std::weak_ptr<int> alive = alive_;
    progressTimer_ = scheduler_->after(seconds(kProgressInterval), [this, alive] {
        // alive is a weak copy of alive_. Once it has expired the callback returns without
        // touching this.
        if (alive.expired()) return;
        // The handle is cleared before rescheduling, so the next startProgressTimer never cancels
        // the tick that is running.
        progressTimer_ = TimerHandle();
        updateCurrentPlaybackTime();
        startProgressTimer();  // repeating
    });
}

void KVRMoviePlayerController::pauseProgressTimer()
{
    progressTimer_.cancel();
    progressTimer_ = TimerHandle();
}

void KVRMoviePlayerController::updateCurrentPlaybackTime()
{
    if (player_) (void)player_->loadState();
}

void KVRMoviePlayerController::resetFadingTimer()
{
    // Works only while Playing. Each call restarts the full kFadeDelay countdown.
    if (!player_ || player_->playbackState() != KVRMoviePlayer::Playing) return;
    cancelFadingTimer();
    std::weak_ptr<int> alive = alive_;
    fadeTimer_ = scheduler_->after(seconds(kFadeDelay), [this, alive] {
        if (alive.expired()) return;
        fadeTimerFired();
    });
}

void KVRMoviePlayerController::cancelFadingTimer()
{
    fadeTimer_.cancel();
    fadeTimer_ = TimerHandle();
}

void KVRMoviePlayerController::fadeTimerFired()
{
    cancelFadingTimer();
    hideControls();
}

qreal KVRMoviePlayerController::controlsAlpha() const
{
    return opacity_ ? opacity_->opacity() : 1.0;
}

void KVRMoviePlayerController::fadeControlsTo(qreal alpha)
{
    if (!opacity_) return;
    // Stopping the running animation keeps two fades from fighting over the opacity.
    if (fadeAnimation_) fadeAnimation_->stop();
    auto* animation = new QPropertyAnimation(opacity_, "opacity", this);
    animation->setDuration(int(kFadePeriod * 1000));
    // The fade starts from the current opacity, so reversing in mid-fade carries on from where it
    // was.
    animation->setStartValue(opacity_->opacity());
    animation->setEndValue(alpha);
    fadeAnimation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void KVRMoviePlayerController::hideControls()
{
    // controlsHidden_ makes repeated calls no-ops. The delegate is told before the fade starts.
    if (controlsHidden_) return;
    if (delegate_) delegate_->controlsWillFadeOutWithPeriod(kFadePeriod);
    if (controls_) {
        controls_->hideControls();
        // Like a view at alpha 0, hidden controls take no presses: they
        // reach the overlay, whose tap brings them back.
        controls_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    }
    fadeControlsTo(0);
    controlsHidden_ = true;
    cancelFadingTimer();
}

void KVRMoviePlayerController::showControls()
{
    if (!controlsHidden_) return;
    if (delegate_) delegate_->controlsWillFadeInWithPeriod(kFadePeriod);
    if (!shownOnce_ && view_) {
        shownOnce_ = true;
        // On the first show only, the overlay's frame is realigned under the status bar.
        view_->setGeometry(frameAlignedUnderStatusBar(view_->geometry()));
    }
    if (controls_) {
        controls_->showControls();
        controls_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    }
    fadeControlsTo(1);
    controlsHidden_ = false;
    // Restarts the hide countdown, which only runs while playing.
    resetFadingTimer();
}

void KVRMoviePlayerController::showOrHideControls()
{
    if (controlsHidden_) showControls();
    else hideControls();
}

QRect KVRMoviePlayerController::frameAlignedUnderStatusBar(const QRect& frame) const
{
    // A desktop window has no status bar over it: its height is 0.
    const int statusBarHeight = 0;
    // With a height of 0 the frame is returned unchanged. With a height of 20, a frame of (0, 0)
    // at 100×50 would become (0, 20) at 100×30.
    return resizedFrameAfterChangingOriginOfFrameNewOrigin(frame, QPoint(frame.x(), frame.y() + statusBarHeight));
}

QRect KVRMoviePlayerController::resizedFrameAfterChangingOriginOfFrameNewOrigin(const QRect& frame,
                                                                               const QPoint& newOrigin)
{
    // The far edges stay where they were.
    return QRect(QPoint(newOrigin), QPoint(frame.right(), frame.bottom()));
}

void KVRMoviePlayerController::playbackStateChanged()
{
    log(QStringLiteral("playbackStateChanged %1").arg(player_ ? player_->playbackState() : 0));
    // While seeking_ is set, state changes are logged but not acted on; endSeeking does the
    // catch-up.
    if (!seeking_) {
        log(QStringLiteral("not seeking"));
        updatePlaybackState();
    }
}

void KVRMoviePlayerController::loadStateChanged()
{
    updatePlaybackState();
}

void KVRMoviePlayerController::togglePlayPause()
{
    if (!player_) return;
    // Any state other than Playing, whether Paused, Stopped, Interrupted or seeking, leads to
    // play.
    if (player_->playbackState() == KVRMoviePlayer::Playing) player_->pause();
    else player_->play();
}

void KVRMoviePlayerController::beginSeekingForward()
{
    if (player_) player_->beginSeekingForward();
}

void KVRMoviePlayerController::beginSeekingBackward()
{
    if (player_) player_->beginSeekingBackward();
}

void KVRMoviePlayerController::endSeeking()
{
    seeking_ = false;
    if (playAfterSeek_) {
        playAfterSeek_ = false;
        if (player_) player_->play();
    }
    resetFadingTimer();
    // The progress ticks resume only if the player really is Playing after the seek.
    if (player_ && player_->playbackState() == KVRMoviePlayer::Playing) startProgressTimer();
}

void KVRMoviePlayerController::goFullscreen()
{
    statusHiddenInEmbedded_ = false;
    if (player_) player_->setFullscreenAnimated(true, true);
}

void KVRMoviePlayerController::controlsContainerWillMoveToWindow(KVRMoviePlayerControlsContainer*, QWidget* window)
{
    if (!controls_ || !view_) return;
    // A null window means the container is leaving. The controls are hidden and unparented, and
    // they stay alive for a later window or for the destructor.
    if (!window) {
        controls_->hide();
        controls_->setParent(nullptr);
        return;
    }
    // The state is refreshed before the controls are reattached, so their play button and timers
    // match the player.
    updatePlaybackState();
    controls_->setParent(view_);
    controls_->setGeometry(view_->rect());
    controls_->show();
    controls_->setFocus();
}

void KVRMoviePlayerController::detachFromMoviePlayer()
{
    // The timers stop first, so no tick runs against a detached player.
    cancelFadingTimer();
    pauseProgressTimer();
    if (view_ && view_->parentWidget()) {
        view_->hide();
        view_->setParent(nullptr);
    }
    if (player_) {
        // Removes every connection from the player to this controller, and the observer stops
        // asking this controller for snapshots.
        disconnect(player_, nullptr, this, nullptr);
        KVRMoviePlayerObserver::sharedInstance().clearMoviePlayerSource(this);
    }
    // With player_ null, the player-driven methods return early from here on.
    player_ = nullptr;
}
