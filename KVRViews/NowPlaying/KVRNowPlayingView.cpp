/*
 * Drives the now-playing panel for one followed renderer. It adopts the host's outlet widgets and
 * wires their signals to the handlers below. While following, it listens to renderer notifications
 * and redraws titles, times, sliders and button states from the renderer's state. Press handlers
 * clear flags that keep renderer updates off a control the user is holding or has just set;
 * release handlers and clear re-arm them. The panel keeps a proportional place in its parent
 * through an event filter, fades through an opacity effect, and leaves its parent once a hide
 * finishes.
 */
#include "KVRViews/NowPlaying/KVRNowPlayingView.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KelvoroTVPrivate.h"
#include "KVRDLNA/renderer/KVRRendererCapabilityList.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRModel/MediaItems/KVRMediaItemResource.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QPropertyAnimation>
#include <QSlider>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Posted by the next button, with a name and no object.
const QString kDidStopPlayingContent = QStringLiteral("KVRDidStopPlayingContent");

// The notifications the panel registers for while it follows a renderer; the list is built once,
// on first use.
const QStringList& followedNames()
{
    static const QStringList names{KVR_DEVICE_STATE_RENDERING_CONTROL_CHANGED, KVR_DEVICE_STATE_CHANGED,
                                   KVR_MEDIA_ITEM_PLAYBACK_STARTED,           KVR_MEDIA_RENDERER_BUFFERING_CHANGED,
                                   KVR_DEVICE_CHANGED,                        KVR_SET_RENDERER_PLAYLIST};
    return names;
}

// The renderer a renderer notification is about, whichever way it was posted;
// nullptr when the object is not a renderer controller.
KVRMediaRendererPtr rendererOf(const KVRNotification& n, bool* isRenderer)
{
    *isRenderer = true;
    if (const auto* r = n.objectAs<KVRMediaRendererPtr>()) return *r;
    // A task renderer counts only if it is in fact a media renderer; otherwise the function falls
    // through and reports not-a-renderer.
    if (const auto* t = n.objectAs<std::shared_ptr<KVRTaskRenderer>>()) {
        auto r = std::dynamic_pointer_cast<KVRMediaRenderer>(*t);
        if (r) return r;
    }
    *isRenderer = false;
    return nullptr;
}

std::shared_ptr<KVRMediaControllerWrapper> registry()
{
    return KVRMediaControllerWrapper::defaultWrapper();
}

// Maps 0..1 to slider steps after clamping: 0.4567 gives 456.7, which rounds to 457, and 1.3 gives
// 1000.
int sliderPosition(double value)
{
    return int(std::lround(std::clamp(value, 0.0, 1.0) * KVRNowPlayingOutlets::kSliderSteps));
}

// The inverse of sliderPosition: step 250 reads as 0.25, and a null slider reads as 0.
float sliderValueOf(const QSlider* slider)
{
    return slider ? float(slider->value()) / float(KVRNowPlayingOutlets::kSliderSteps) : 0.0f;
}

void enableWidget(QWidget* w, bool enabled)
{
    if (w) w->setEnabled(enabled);
}

void hideWidget(QWidget* w, bool hidden)
{
    if (w) w->setHidden(hidden);
}

// Makes the button checkable first, because setChecked has no effect on a button that isn't
// checkable.
void setSelected(QAbstractButton* b, bool selected)
{
    if (!b) return;
    b->setCheckable(true);
    b->setChecked(selected);
}

// Shows the button as pressed or not, without emitting clicked.
void setHighlighted(QAbstractButton* b, bool highlighted)
{
    if (b) b->setDown(highlighted);
}

}  // namespace

KVRNowPlayingView::KVRNowPlayingView(const QRect& frame, const KVRNowPlayingOutlets& outlets,
                                     const KVRNowPlayingIcons& icons, QWidget* parent)
    : QWidget(parent), o_(outlets), icons_(icons)
{
    setObjectName(QStringLiteral("nowPlaying"));
    setGeometry(frame);
    watchedParent_ = parent;
    if (parent) parent->installEventFilter(this);
    takeLayoutReference();
    // Autoplay is set to 0 on the registry before clear reads it back into currentAutoplayState_.
    if (auto r = registry()) r->setAutoplay(0);
    // A tap anywhere on the panel brings it to the front (mousePressEvent);
    // the controls still get their own presses.
    if (o_.contentView) {
        // The panel takes ownership of the content view, which fills the panel from here on.
        o_.contentView->setParent(this);
        o_.contentView->setGeometry(0, 0, frame.width(), frame.height());
        o_.contentView->show();
    }
    if (o_.controlsView) {
        o_.controlsView->raise();
        o_.controlsView->update();
    }
    // The title carries the set's name, peer text: shown as it is, never
    // read as markup, whoever made the outlets.
    if (o_.titleLabel) o_.titleLabel->setTextFormat(Qt::PlainText);
    if (o_.kelvoroLogoImage && !icons_.kelvoroLogo.isNull())
        o_.kelvoroLogoImage->setPixmap(icons_.kelvoroLogo.pixmap(o_.kelvoroLogoImage->size()));
    // The panel starts fully transparent; animateShow fades it in.
    opacity_ = new QGraphicsOpacityEffect(this);
    opacity_->setOpacity(0);
    setGraphicsEffect(opacity_);
    connectOutlets();
    clear();
}

KVRNowPlayingView::~KVRNowPlayingView()
{
    // Drops every registration made in setMediaRenderer, so no callback can reach a destroyed
    // panel.
    KVRNotifications::UnregisterObserver(this);
}

void KVRNowPlayingView::log(const QString& message) const
{
    KVRLogWithSender(KVRSender("KVRNowPlayingView", this), message);
}

void KVRNowPlayingView::connectOutlets()
{
    // Connections use the panel as their context object, so Qt disconnects them when the panel is
    // destroyed; a missing outlet simply gets no handler.
    if (o_.closeButton) connect(o_.closeButton, &QAbstractButton::clicked, this, [this] { closeButton_clicked(); });
    if (o_.playPauseButton) {
        // Press and click are split. The press stops renderer updates from changing the icon while
        // the button is held, and the click does the work.
        connect(o_.playPauseButton, &QAbstractButton::pressed, this, [this] { playPauseButton_touchDown(); });
        connect(o_.playPauseButton, &QAbstractButton::clicked, this, [this] { playPauseButton_touchUpInside(); });
    }
    if (o_.stopButton) {
        connect(o_.stopButton, &QAbstractButton::pressed, this, [this] { stopButton_touchDown(); });
        connect(o_.stopButton, &QAbstractButton::clicked, this, [this] { stopButton_touchUpInside(); });
    }
    if (o_.previousButton)
        connect(o_.previousButton, &QAbstractButton::clicked, this, [this] { prevButton_touchUpInside(); });
    if (o_.nextButton) connect(o_.nextButton, &QAbstractButton::clicked, this, [this] { nextButton_touchUpInside(); });
    if (o_.muteButton) connect(o_.muteButton, &QAbstractButton::clicked, this, [this] { muteButton_touchUpInside(); });
    if (o_.autoplayButton)
        connect(o_.autoplayButton, &QAbstractButton::clicked, this, [this] { autoplay_touchUpInside(); });
    if (QSlider* s = o_.playbackProgressSlider) {
        // The range is forced to match sliderPosition, even on sliders the host made.
        s->setRange(0, KVRNowPlayingOutlets::kSliderSteps);
        // A click on the groove pages the slider without a press on the
        // handle; only a drag of the handle is a touch.
        connect(s, &QSlider::sliderPressed, this, [this] { sliderTouchDown(); });
        // While the handle is dragged, only the time labels follow it; the seek waits for the
        // release.
        connect(s, &QSlider::sliderMoved, this,
                [this](int v) { sliderValueChanged(float(v) / KVRNowPlayingOutlets::kSliderSteps); });
        connect(s, &QSlider::sliderReleased, this,
                [this, s] { sliderTouchUp(sliderValueOf(s)); });
    }
    if (QSlider* s = o_.volumeSlider) {
        s->setRange(0, KVRNowPlayingOutlets::kSliderSteps);
        connect(s, &QSlider::sliderPressed, this, [this] { volumeSliderTouchDown(); });
        // Volume is sent once, on release, and not while the handle is dragged.
        connect(s, &QSlider::sliderReleased, this, [this, s] { setVolume(sliderValueOf(s)); });
    }
}

// --- Following --------------------------------------------------------------------

void KVRNowPlayingView::setMediaRenderer(const KVRMediaRendererPtr& renderer)
{
    // Unregistering first keeps repeated calls from registering twice; a null renderer leaves the
    // panel registered for nothing.
    KVRNotifications::UnregisterObserver(this);
    if (renderer) {
        for (const QString& name : followedNames())
            KVRNotifications::RegisterObserverForNotificationWithSelector(
                this, name, [this](const KVRNotification& n) { didReceiveNotification(n); });
    }
    currentMediaRenderer_ = renderer;
    following_ = bool(renderer);
    followedName_ = renderer ? renderer->friendlyName() : QString();
    // Following anew clears the gone state; followedRendererLeft sets it again after its own call
    // here.
    rendererGone_ = false;
    clear();
}

void KVRNowPlayingView::followedRendererLeft()
{
    // The registry dropped the television (or is taking it down): stop
    // following it and say so instead of offering controls for nothing.
    log(QStringLiteral("KVRNowPlayingView: followed renderer is gone."));
    // The name is copied first because setMediaRenderer(nullptr) empties followedName_.
    const QString name = followedName_;
    setMediaRenderer(nullptr);
    rendererGone_ = true;
    // Redrawing with no item disables volume and hides autoplay; the title it sets is then
    // replaced by the notice below.
    redrawUIWithMediaItem(nullptr);
    if (o_.titleLabel)
        o_.titleLabel->setText(name.isEmpty() ? QStringLiteral("Selected Media Renderer is no longer available.")
                                              : QStringLiteral("%1 is no longer available").arg(name));
    for (QWidget* w : {static_cast<QWidget*>(o_.playPauseButton), static_cast<QWidget*>(o_.stopButton),
                       static_cast<QWidget*>(o_.previousButton), static_cast<QWidget*>(o_.nextButton),
                       static_cast<QWidget*>(o_.muteButton), static_cast<QWidget*>(o_.volumeSlider),
                       static_cast<QWidget*>(o_.autoplayButton)})
        enableWidget(w, false);
    hideWidget(o_.autoplayButton, true);
    hideWidget(o_.playbackProgressSlider, true);
    hideWidget(o_.playbackTimeLabel, true);
    hideWidget(o_.playbackTimeRemainingLabel, true);
    KVRMoviePlayerObserver::sharedInstance().hideInfoView();
}

// Places the panel by hand. The content view is kept at the panel's full size, and the new frame
// becomes the reference for later scaling.
void KVRNowPlayingView::setPlayerFrame(const QRect& frame)
{
    setGeometry(frame);
    if (o_.contentView) o_.contentView->setGeometry(0, 0, frame.width(), frame.height());
    if (o_.controlsView) o_.controlsView->raise();
    takeLayoutReference();
}

// Records the panel's frame and its parent's size as the basis that eventFilter scales from.
void KVRNowPlayingView::takeLayoutReference()
{
    // Only a parent with an area gives proportions; an empty one would
    // leave nothing to scale back from.
    QWidget* parent = parentWidget();
    if (!parent || parent->width() <= 0 || parent->height() <= 0) return;
    referenceFrame_ = geometry();
    referenceParentSize_ = parent->size();
}

bool KVRNowPlayingView::event(QEvent* event)
{
    // On reparenting, the filter moves to the new parent and the old reference size is discarded.
    // A new parent without area therefore leaves scaling off until a reference is taken in one
    // that has area.
    if (event->type() == QEvent::ParentChange) {
        if (watchedParent_) watchedParent_->removeEventFilter(this);
        watchedParent_ = parentWidget();
        if (watchedParent_) watchedParent_->installEventFilter(this);
        referenceParentSize_ = QSize();
        takeLayoutReference();
    }
    return QWidget::event(event);
}

bool KVRNowPlayingView::eventFilter(QObject* watched, QEvent* event)
{
    // Flexible margins and size in both directions: the parent's change in
    // size is shared out in proportion to the margins and the panel's size.
    // The proportions are those of the last frame the panel had in a parent
    // with an area, so a parent that was 0 wide or high gives the panel its
    // place back when it grows again (and steps do not add up rounding).
    if (watched == watchedParent_ && event->type() == QEvent::Resize && referenceParentSize_.isValid() &&
        !referenceParentSize_.isEmpty()) {
        const QSize after = static_cast<QResizeEvent*>(event)->size();
        // Example: with a reference frame of (20, 10, 200x100) in a 400x300 parent, growing the
        // parent to 800x150 gives sx = 2 and sy = 0.5, so the panel becomes (40, 5, 400x50).
        const double sx = double(after.width()) / referenceParentSize_.width();
        const double sy = double(after.height()) / referenceParentSize_.height();
        const QRect g = referenceFrame_;
        const QRect scaled(QPoint(int(std::lround(g.x() * sx)), int(std::lround(g.y() * sy))),
                           QSize(int(std::lround(g.width() * sx)), int(std::lround(g.height() * sy))));
        // scaling_ tells resizeEvent and moveEvent that this geometry comes from scaling, so they
        // keep the old reference instead of taking a rounded one.
        scaling_ = true;
        setGeometry(scaled);
        scaling_ = false;
    }
    return QWidget::eventFilter(watched, event);
}

void KVRNowPlayingView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The content view follows the panel's size.
    if (o_.contentView) o_.contentView->setGeometry(rect());
    if (!scaling_) takeLayoutReference();  // placed by hand: the new proportions
}

void KVRNowPlayingView::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (!scaling_) takeLayoutReference();
}

void KVRNowPlayingView::mousePressEvent(QMouseEvent* event)
{
    handleTap();
    QWidget::mousePressEvent(event);
}

void KVRNowPlayingView::handleTap()
{
    raise();
}

// --- Drawing ------------------------------------------------------------------------

void KVRNowPlayingView::clear()
{
    // Empties the labels, re-enables the transport buttons, hides the position slider and returns
    // every flag to its idle value. isPlaying_ starts true, so the first play/pause click pauses
    // instead of restarting.
    for (QLabel* l : {o_.playbackTimeLabel.data(), o_.playbackTimeRemainingLabel.data(), o_.titleLabel.data()})
        if (l) l->clear();
    for (QAbstractButton* b : {o_.previousButton.data(), o_.nextButton.data(), o_.playPauseButton.data(),
                               o_.stopButton.data()})
        enableWidget(b, true);
    hideWidget(o_.playbackProgressSlider, true);
    enableWidget(o_.playbackProgressSlider, false);
    if (o_.volumeSlider) o_.volumeSlider->setValue(0);
    setSelected(o_.muteButton, false);
    isPaused_ = true;
    muteflag_ = false;
    isPlaying_ = true;
    updatePositionSlider_ = true;
    updatePlayPauseButton_ = true;
    updateStopButton_ = true;
    updateVolumeSlider_ = true;
    volumeSliderTouchUpFired_ = true;
    ignoreUpdateForSlider_ = false;
    const auto r = registry();
    // Any registry value other than 1 reads as 0, and so does a missing registry.
    currentAutoplayState_ = r ? (r->autoplay() == 1 ? 1 : 0) : 0;
    // Reset shows the pause icon; the next capability update replaces it according to the
    // transport state.
    if (o_.playPauseButton) o_.playPauseButton->setIcon(icons_.pauseIcon);
    setAutoplayIconForState(currentAutoplayState_);
}

KVRMediaItemPtr KVRNowPlayingView::currentItemOf(const KVRMediaRendererPtr& renderer) const
{
    // Null when there is no renderer, no playlist or no current item.
    const auto list = renderer ? renderer->playlist() : nullptr;
    return list ? list->currentMediaItem() : nullptr;
}

double KVRNowPlayingView::durationFor(const KVRMediaRendererPtr& renderer, const KVRMediaItemPtr& item) const
{
    // The renderer's reported duration wins. A duration of 0 falls back to the item's main
    // resource, so a renderer that reports no duration still gives the slider a range.
    double duration = renderer && renderer->state() ? renderer->state()->trackDuration() : 0;
    if (duration == 0 && item) {
        if (const auto res = item->mainResource()) duration = double(res->duration());
    }
    return duration;
}

void KVRNowPlayingView::redrawUIWithMediaItem(const KVRMediaItemPtr& item)
{
    // Without an item the title asks for content, and the volume slider is disabled and reset.
    if (!item && o_.titleLabel) o_.titleLabel->setText(QStringLiteral("Please select content to play."));
    // Makes the next KVR_DEVICE_STATE_CHANGED leave the position alone; that handler clears the
    // flag after skipping one update.
    ignoreUpdateForSlider_ = true;
    enableWidget(o_.volumeSlider, bool(item));
    if (!item && o_.volumeSlider) o_.volumeSlider->setValue(0);

    // Autoplay is offered only for files: for streams and photos the button is hidden and stops
    // taking mouse events.
    const bool autoplayShown = item && !item->isStream() && !item->isPhoto();
    hideWidget(o_.autoplayButton, !autoplayShown);
    setTouchesEnabled(o_.autoplayButton, autoplayShown);

    const auto renderer = currentMediaRenderer();
    updateDeviceCapabilitiesForMediaItem(renderer, item);
    if (o_.controlsView) o_.controlsView->raise();

    // Photos can step through the list but cannot be played, paused or stopped.
    const bool playable = item && !item->isPhoto();
    enableWidget(o_.playPauseButton, playable);
    enableWidget(o_.stopButton, playable);
    enableWidget(o_.nextButton, bool(item));
    enableWidget(o_.previousButton, bool(item));

    // Times are redrawn only when no position drag is in progress.
    if (updatePositionSlider_ && renderer && renderer->state()) {
        const double duration = durationFor(renderer, item);
        const double time = renderer->state()->trackPosition();
        redrawPlaybackTimerWithTimeDuration(time, duration);
        redrawPlaybackSliderWithTimeDuration(time, duration);
    }
}

void KVRNowPlayingView::setTouchesEnabled(QWidget* widget, bool enabled)
{
    if (widget) widget->setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
}

// A renderer plus an item that is neither a photo nor of unknown type takes the first branch.
// Anything else hides the position display and turns stop off; next and previous stay pressable
// except on a splash item.
void KVRNowPlayingView::updateDeviceCapabilitiesForMediaItem(const KVRMediaRendererPtr& renderer,
                                                             const KVRMediaItemPtr& item)
{
    const qint32 type = item ? item->mediaType() : KVRMediaItem::MediaTypeUnknown;
    if (type != KVRMediaItem::MediaTypePhoto && type != KVRMediaItem::MediaTypeUnknown && renderer) {
        const auto capabilityList = renderer->capabilities();
        // A missing capability list reads as no capabilities, which disables mute and hides the
        // position display.
        const qint64 caps = capabilityList ? capabilityList->getCapabilitiesForMediaType(type) : 0;
        const bool mute = renderer->mute();
        enableWidget(o_.muteButton, caps & KVRRendererCapabilityMute);
        // The mute icon is swapped only when the state differs from the last one shown, while the
        // checked mark is set every time.
        if (muteflag_ != mute) {
            if (mute) makeMuteOnButton();
            else makeMuteOffButton();
            muteflag_ = mute;
        }
        enableWidget(o_.volumeSlider, true);
        setSelected(o_.muteButton, mute);
        if (updateVolumeSlider_ && o_.volumeSlider) o_.volumeSlider->setValue(sliderPosition(renderer->volume()));

        const auto res = item->mainResource();
        // Position shows only if the renderer can report it and the item isn't known to last 0
        // seconds; a missing resource does not hide it.
        showPosition_ = (caps & KVRRendererCapabilityShowPosition) && !(res && res->duration() == 0);
        if (!showPosition_) {
            hideWidget(o_.playbackTimeLabel, true);
            hideWidget(o_.playbackTimeRemainingLabel, true);
            hideWidget(o_.playbackProgressSlider, true);
        } else {
            hideWidget(o_.playbackTimeLabel, false);
            hideWidget(o_.playbackTimeRemainingLabel, false);
            hideWidget(o_.playbackProgressSlider, false);
        }
        const bool seekable = caps & (KVRRendererCapabilitySeekTrans | KVRRendererCapabilitySeekPaused |
                                      KVRRendererCapabilitySeekPlaying);
        // Seek capability only enables the slider; clear and the other branch are what disable it.
        if (seekable) {
            enableWidget(o_.playbackProgressSlider, true);
            setTouchesEnabled(o_.playbackProgressSlider, true);
        }

        const qint32 transportState = renderer->state() ? renderer->state()->transportState()
                                                         : qint32(KVRTransportStateNoMediaPresent);
        // When the renderer's state matches the icon already shown, icon updates are re-armed;
        // when the two differ, the icon follows the renderer only if no play/pause press is
        // pending. Example: after a press from paused, isPaused_ is false and the renderer still
        // reports stopped, so the icon stays on pause until the renderer reports playing.
        if (transportState != KVRTransportStatePlaying) {
            if (isPaused_) updatePlayPauseButton_ = true;
            if (updatePlayPauseButton_) makePlayButton();
        } else {
            if (!isPaused_) updatePlayPauseButton_ = true;
            // Playing means the device has answered, so the waiting notice is taken down.
            KVRMoviePlayerObserver::sharedInstance().hideInfoView();
            if (updatePlayPauseButton_) makePauseButton();
        }
        // Stop is reset to pressable unless one of its presses is pending.
        if (updateStopButton_ && o_.stopButton) {
            setHighlighted(o_.stopButton, false);
            setTouchesEnabled(o_.stopButton, true);
        }
        setTouchesEnabled(o_.nextButton, true);
        setTouchesEnabled(o_.previousButton, true);
    } else {
        hideWidget(o_.playbackProgressSlider, true);
        enableWidget(o_.playbackProgressSlider, false);
        hideWidget(o_.playbackTimeLabel, true);
        hideWidget(o_.playbackTimeRemainingLabel, true);
        for (QAbstractButton* b : {o_.playPauseButton.data(), o_.stopButton.data(), o_.previousButton.data(),
                                   o_.nextButton.data()})
            setHighlighted(b, false);
        setTouchesEnabled(o_.stopButton, false);
        const bool splash = item && item->isSplash();
        setTouchesEnabled(o_.nextButton, !splash);
        setTouchesEnabled(o_.previousButton, !splash);
    }
}

// Values that aren't finite or don't fit an int are never formatted.
bool KVRNowPlayingView::isShowableTime(double seconds)
{
    return std::isfinite(seconds) && seconds >= double(INT_MIN) && seconds <= double(INT_MAX);
}

QString KVRNowPlayingView::formattedTime(double seconds)
{
    if (!isShowableTime(seconds)) return QStringLiteral("0:00");
    return KVRCommon::GetFormattedTimeInterval(seconds);
}

void KVRNowPlayingView::redrawPlaybackTimerWithTimeDuration(double time, double duration)
{
    if (time < 0) return;
    // The remaining time is checked on its own, because the difference of two valid values can
    // still leave int range.
    if (!isShowableTime(time) || !isShowableTime(duration) || !isShowableTime(duration - time)) {
        // Nothing sensible to show: a zero time, and the slider stays put.
        if (o_.playbackTimeLabel) o_.playbackTimeLabel->setText(QStringLiteral("0:00"));
        if (o_.playbackTimeRemainingLabel) o_.playbackTimeRemainingLabel->setText(QStringLiteral("0:00"));
        return;
    }
    // The elapsed label stays blank unless the duration is above 0.
    if (o_.playbackTimeLabel) o_.playbackTimeLabel->setText(duration > 0 ? formattedTime(time) : QString());
    if (o_.playbackTimeRemainingLabel) o_.playbackTimeRemainingLabel->setText(formattedTime(duration - time));
}

void KVRNowPlayingView::redrawPlaybackSliderWithTimeDuration(double time, double duration)
{
    if (time < 0) return;
    if (!isShowableTime(time) || !isShowableTime(duration)) return;  // the slider stays put
    // lastDuration_ feeds currentDuration when no renderer is followed.
    lastDuration_ = duration;
    // Example: time 30 of a 120-second duration gives 0.25, which is step 250; with no duration or
    // no position display the slider goes to 0.
    if (duration > 0 && showPosition_) setSliderValue(float(std::clamp(time / duration, 0.0, 1.0)));
    else setSliderValue(0);
}

void KVRNowPlayingView::setSliderValue(float value)
{
    if (!o_.playbackProgressSlider || !std::isfinite(value)) return;
    // Our own update is not a move by the user.
    const QSignalBlocker block(o_.playbackProgressSlider);
    o_.playbackProgressSlider->setValue(sliderPosition(value));
}

// --- Appearance ---------------------------------------------------------------------

qreal KVRNowPlayingView::alpha() const
{
    return opacity_ ? opacity_->opacity() : 1.0;
}

// Stopping the running animation does not emit finished, so an interrupted hide never detaches the
// panel. Each animation deletes itself when it stops.
void KVRNowPlayingView::runAlphaAnimation(qreal to, bool removeWhenDone)
{
    if (alphaAnimation_) alphaAnimation_->stop();  // begin from the current state
    auto* animation = new QPropertyAnimation(opacity_, "opacity", this);
    animation->setDuration(kAnimationMilliseconds);
    animation->setStartValue(opacity_->opacity());
    animation->setEndValue(to);
    // The effect is turned back on for every fade, because a finished show turns it off.
    opacity_->setEnabled(true);
    if (to >= 1.0) {
        // Fully shown, the panel paints directly: an effect left on would
        // break the effects of views shown inside it (the information HUD),
        // since Qt cannot nest them.
        connect(animation, &QPropertyAnimation::finished, this, [this] { opacity_->setEnabled(false); });
    }
    if (removeWhenDone) {
        connect(animation, &QPropertyAnimation::finished, this, [this] {
            // Leaving the parent: hidden first, so it never shows as a
            // window of its own.
            hide();
            // Once out of its parent, the panel is left to its controller, which deletes a
            // parentless panel.
            setParent(nullptr);
        });
    }
    alphaAnimation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void KVRNowPlayingView::animateShow()
{
    show();
    runAlphaAnimation(1.0, false);
}

void KVRNowPlayingView::animateHide()
{
    // Fades out, then hides and detaches the panel.
    runAlphaAnimation(0.0, true);
}

// --- Icon switches ---------------------------------------------------------------------

void KVRNowPlayingView::makePlayButton()
{
    isPaused_ = true;
    if (o_.playPauseButton) o_.playPauseButton->setIcon(icons_.playIcon);
}

void KVRNowPlayingView::makePauseButton()
{
    isPaused_ = false;
    if (o_.playPauseButton) o_.playPauseButton->setIcon(icons_.pauseIcon);
}

void KVRNowPlayingView::makeMuteOnButton()
{
    if (o_.muteButton) o_.muteButton->setIcon(icons_.muteOnIcon);
}

void KVRNowPlayingView::makeMuteOffButton()
{
    if (o_.muteButton) o_.muteButton->setIcon(icons_.muteOffIcon);
}

void KVRNowPlayingView::setAutoplayIconForState(int state)
{
    if (!o_.autoplayButton) return;
    // State 1 shows the repeat icon with no text; any other state shows the text OFF with no icon.
    if (state == 1) {
        o_.autoplayButton->setIcon(icons_.repeatIcon);
        o_.autoplayButton->setText(QString());
    } else {
        o_.autoplayButton->setIcon(QIcon());
        o_.autoplayButton->setText(QStringLiteral("OFF"));
    }
}

// --- Notifications ----------------------------------------------------------------------

void KVRNowPlayingView::didReceiveNotification(const KVRNotification& notification)
{
    // Every followed notification first brings the panel to the front.
    raise();
    const QString& name = notification.name;
    // Selection changes carry no renderer to compare; they only check whether the followed one is
    // gone.
    if (name == KVR_DEVICE_CHANGED || name == KVR_SET_RENDERER_PLAYLIST) {
        // The registry changed its selection: a followed television that
        // went away is shown as gone.
        if (name == KVR_DEVICE_CHANGED && following_) {
            const auto followed = currentMediaRenderer();
            if (!followed || followed->finishing()) followedRendererLeft();
        }
        return;
    }
    const auto followed = currentMediaRenderer();
    // The followed renderer became null while the panel was following, which counts as leaving.
    if (!followed) {
        if (following_) followedRendererLeft();
        return;
    }
    bool isRenderer = false;
    const auto renderer = rendererOf(notification, &isRenderer);
    if (!isRenderer) {
        log(QStringLiteral("KVRNowPlayingView: object not a KVRMediaRenderer class."));
        return;
    }
    // Notifications about other renderers are ignored.
    if (renderer != followed) return;
    if (followed->finishing()) {
        followedRendererLeft();
        return;
    }

    const auto item = currentItemOf(followed);
    if (!item) {
        log(QStringLiteral("KVRNowPlayingView: KVRMediaItem nil, clearing."));
        // The panel is reset only while KelvoroTVPrivate reports a now-playing view.
        if (KelvoroTVPrivate::sharedInstance().viewForNowPlaying()) {
            clear();
            redrawUIWithMediaItem(nullptr);
            KVRMoviePlayerObserver::sharedInstance().hideInfoView();
        }
        return;
    }

    if (name == KVR_DEVICE_STATE_CHANGED) {
        const auto state = followed->state();
        // Transitioning states are skipped entirely, and the display stays as it was until the
        // state settles.
        if (!state || state->transportState() == KVRTransportStateTransitioning) return;
        if (updatePositionSlider_) {
            // One update is swallowed after a seek or a redraw, so the slider doesn't jump back to
            // the old position before the renderer catches up.
            if (ignoreUpdateForSlider_) {
                ignoreUpdateForSlider_ = false;
            } else {
                const double duration = durationFor(followed, item);
                redrawPlaybackTimerWithTimeDuration(state->trackPosition(), duration);
                redrawPlaybackSliderWithTimeDuration(state->trackPosition(), duration);
            }
        }
        updateDeviceCapabilitiesForMediaItem(followed, item);
    } else if (name == KVR_MEDIA_ITEM_PLAYBACK_STARTED) {
        // A new start resets the controls, names the renderer in the title and shows a waiting
        // notice inside the panel; the notice is taken down once the renderer reports playing.
        clear();
        const QString title = QStringLiteral("This video is currently playing on your %1").arg(followed->friendlyName());
        if (o_.titleLabel) o_.titleLabel->setText(title);
        log(QStringLiteral("NowPlaying: new title: %1").arg(title));
        redrawUIWithMediaItem(item);
        KVRMoviePlayerObserver::sharedInstance().showInfoViewInView(QStringLiteral("Waiting for device..."), this);
    } else if (name == KVR_MEDIA_RENDERER_BUFFERING_CHANGED) {
        // nothing
    } else if (name == KVR_DEVICE_STATE_RENDERING_CONTROL_CHANGED) {
        // Rendering-control changes update the volume (unless the user is dragging it) and the
        // mute check mark, but not the mute icon.
        if (updateVolumeSlider_ && o_.volumeSlider) o_.volumeSlider->setValue(sliderPosition(followed->volume()));
        setSelected(o_.muteButton, followed->mute());
    }
}

// --- Controls ---------------------------------------------------------------------------

void KVRNowPlayingView::closeButton_clicked()
{
    // Stops playback through the registry and hands the position reached to the movie-player
    // observer. It then stops following and asks the observer to hide the panel.
    if (auto r = registry()) r->stop();
    const auto renderer = currentMediaRenderer();
    const double position = renderer && renderer->state() ? renderer->state()->trackPosition() : 0;
    KVRMoviePlayerObserver::sharedInstance().setMoviePlayerCurrentTime(position);
    setMediaRenderer(nullptr);
    KVRMoviePlayerObserver::sharedInstance().hideNowPlayingView();
}

void KVRNowPlayingView::playPauseButton_touchDown()
{
    updatePlayPauseButton_ = false;
}

void KVRNowPlayingView::playPauseButton_touchUpInside()
{
    const auto renderer = currentMediaRenderer();
    if (!renderer) return;
    // isPlaying_ chooses between toggling pause and restarting after a stop. While playing, the
    // icon flips at once and a pause task goes to the renderer; after a stop, playCurrent restarts
    // playback and pause is shown.
    if (isPlaying_) {
        if (isPaused_) makePauseButton();
        else makePlayButton();
        renderer->addPauseTask();
    } else {
        renderer->playCurrent();
        makePauseButton();
        isPlaying_ = true;
    }
}

void KVRNowPlayingView::stopButton_touchDown()
{
    updateStopButton_ = false;
}

void KVRNowPlayingView::stopButton_touchUpInside()
{
    // Shows play, takes presses away from stop, stops through the registry and marks playback
    // stopped, so the next play/pause click restarts.
    makePlayButton();
    updateStopButton_ = true;
    setTouchesEnabled(o_.stopButton, false);
    setTouchesEnabled(o_.nextButton, true);
    setTouchesEnabled(o_.previousButton, true);
    if (auto r = registry()) r->stop();
    isPlaying_ = false;
    if (KelvoroTVPrivate::sharedInstance().viewForNowPlaying()) {
        KVRMoviePlayerObserver::sharedInstance().hideInfoView();
        redrawUIWithMediaItem(nullptr);
    }
}

void KVRNowPlayingView::prevButton_touchUpInside()
{
    // Previous seeks to the start of the current item.
    if (const auto renderer = currentMediaRenderer()) renderer->addSeekTask(0);
}

void KVRNowPlayingView::nextButton_touchUpInside()
{
    KVRNotification n;
    n.name = kDidStopPlayingContent;
    // Next only posts the notification; the panel itself does not change the item.
    KVRNotificationCenter::defaultCenter().post(n);
}

void KVRNowPlayingView::muteButton_touchUpInside()
{
    const auto renderer = currentMediaRenderer();
    if (!renderer) return;
    renderer->toggleMute();
    // Icon and check mark are read back from the renderer after the toggle. muteflag_ is updated
    // so the next capability update doesn't swap the icon again.
    const bool mute = renderer->mute();
    setSelected(o_.muteButton, mute);
    if (mute) makeMuteOnButton();
    else makeMuteOffButton();
    muteflag_ = mute;
}

double KVRNowPlayingView::currentDuration() const
{
    const auto renderer = currentMediaRenderer();
    // With no renderer followed, this falls back to the last duration drawn.
    return renderer ? durationFor(renderer, currentItemOf(renderer)) : lastDuration_;
}

void KVRNowPlayingView::sliderValueChanged(float value)
{
    const double duration = currentDuration();
    // Example: value 0.25 of a 200-second item shows 50 seconds elapsed and 150 remaining.
    redrawPlaybackTimerWithTimeDuration(double(value) * duration, duration);
}

void KVRNowPlayingView::sliderTouchDown()
{
    // Stops state updates from moving the handle during the drag; sliderTouchUpFired_ lets the
    // release act only once.
    updatePositionSlider_ = false;
    sliderTouchUpFired_ = false;
}

void KVRNowPlayingView::sliderTouchUp(float value)
{
    if (sliderTouchUpFired_) return;
    sliderTouchUpFired_ = true;
    const double duration = currentDuration();
    double target = double(value) * duration;
    // Example: at duration 120, value 1.0 gives 120, which is above 119, so the seek goes to 119;
    // value 0.5 seeks to 60.
    if (target > duration - 1.0) target -= 1.0;
    // An item shorter than a second would otherwise seek before its start.
    target = std::max(target, 0.0);
    // The flags are restored before the finite check, so a seek that is dropped doesn't leave the
    // slider frozen; the next state update is still skipped.
    ignoreUpdateForSlider_ = true;
    updatePositionSlider_ = true;
    // A non-finite duration gives a non-finite target, and no seek is sent.
    if (!std::isfinite(target)) return;
    redrawPlaybackTimerWithTimeDuration(target, duration);
    if (const auto renderer = currentMediaRenderer()) renderer->addSeekTask(target);
}

void KVRNowPlayingView::volumeSliderTouchDown()
{
    updateVolumeSlider_ = false;
    volumeSliderTouchUpFired_ = false;
}

void KVRNowPlayingView::setVolume(float value)
{
    // Acts once per press; the flag also drops a release that has no matching press.
    if (volumeSliderTouchUpFired_) return;
    volumeSliderTouchUpFired_ = true;
    if (const auto renderer = currentMediaRenderer()) renderer->setVolume(std::clamp(value, 0.0f, 1.0f));
    updateVolumeSlider_ = true;
}

void KVRNowPlayingView::autoplay_touchUpInside()
{
    // Toggles between 0 and 1, writes the new state to the current playlist and to the registry,
    // then updates the icon.
    currentAutoplayState_ = currentAutoplayState_ == 0 ? 1 : 0;
    if (const auto renderer = currentMediaRenderer())
        if (const auto list = renderer->playlist()) list->setAutoplay(currentAutoplayState_);
    if (auto r = registry()) r->setAutoplay(currentAutoplayState_);
    setAutoplayIconForState(currentAutoplayState_);
}
