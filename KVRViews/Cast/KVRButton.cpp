/*
 * Implements the cast button. Status and renderer-list notifications and parent changes lead to
 * updateVisibility, and show events to a re-check; updateVisibility combines device count, SDK
 * status and parent into one decision for setButtonVisible. That method switches mouse, focus and
 * key handling, starts the pulse and emits buttonVisibilityChanged when the decision changes. The
 * pulse is a loop in which fadeIn and fadeOut each post the other on the scheduler once their fade
 * finishes, with animating_ marking a running loop. A left press arms a long-press timer on the
 * same scheduler; a release after it fires asks to upload the log instead of opening the picker.
 */
#include "KVRViews/Cast/KVRButton.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRLogger.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/DeviceManager/KVRDeviceManager.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KelvoroTVPrivate.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRViews/Cast/KVRButtonIconView.h"
#include "KVRViews/Cast/KVRFadeAnimation.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Defaults.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <optional>

namespace {

// Truncates fractional seconds to nanoseconds: kLongPressSeconds 2.0 gives 2,000,000,000 ns.
std::chrono::nanoseconds seconds(double s)
{
    return std::chrono::nanoseconds(int64_t(s * 1e9));
}

// The configured log collection address, when it is one an upload may use.
std::optional<QUrl> logCollectionAddress()
{
    const QString text = Defaults::standard().stringForKey(KVRLogCollectionURLKey).value_or(QString()).trimmed();
    const QUrl url(text);
    if (text.isEmpty() || !url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return std::nullopt;
    return url;
}

}  // namespace

KVRButton::KVRButton(const QRect& frame, const QImage& icon, QWidget* parent)
    : KVRButton(frame, icon, MainThreadScheduler::shared(), parent)
{
}

KVRButton::KVRButton(const QRect& frame, const QImage& iconImage, Scheduler& scheduler, QWidget* parent)
    : QAbstractButton(parent), scheduler_(scheduler)
{
    setGeometry(frame);
    // Hidden until decided otherwise: no clicks, no focus.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setFocusPolicy(Qt::NoFocus);
    inCustomControls_ = true;
    running_ = false;

    icon_ = new KVRButtonIconView(iconImage, this);
    icon_->setGeometry(0, 0, frame.width(), frame.height());
    // Each animated value is passed to the icon's alpha, starting from 0.
    fade_ = std::make_unique<KVRFadeAnimation>(
        scheduler_, [this](double v) { icon_->setAlpha(v); }, 0.0);

    for (const QString& name : {KelvoroTVStatusChangedNotification, KVR_RENDERER_DEVICES_CHANGED}) {
        // The QPointer makes a handler that runs after the button is gone do nothing.
        QPointer<KVRButton> self(this);
        auto handler = [self](const KVRNotification& n) {
            // The status may be posted from any thread; the button lives on the main one.
            if (MainThread::isMainThread()) {
                if (self) self->didReceiveNotification(n);
                return;
            }
            // Off the main thread the notification is copied into a task for the main thread.
            MainThread::async([self, n] {
                if (self) self->didReceiveNotification(n);
            });
        };
        // The hub registers on the default centre, where the SDK posts its
        // status (from whichever thread sets it) and the registry its list.
        KVRNotifications::RegisterObserverForNotificationWithSelector(this, name, handler);
    }
    // Clicks from mouse or keyboard reach tapped; mouseReleaseEvent withholds the click after a
    // long press.
    connect(this, &QAbstractButton::clicked, this, &KVRButton::tapped);

    icon_->raise();
    icon_->setAlpha(0);
    // setButtonVisible(false) returns at once while isVisible_ is already false, which is why the
    // hidden-state attributes are set directly above; updateVisibility then makes the real
    // decision.
    setButtonVisible(false);
    updateVisibility();
}

KVRButton::~KVRButton()
{
    // The long press and the fade are cancelled before the members they use are destroyed.
    longPressTimer_.cancel();
    fade_->cancel();
    KVRNotifications::UnregisterObserver(this);
}

double KVRButton::iconAlpha() const
{
    return icon_->alpha();
}

void KVRButton::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    icon_->setGeometry(rect());
}

void KVRButton::tapped()
{
    // While the observer has no context a tap does nothing; otherwise the picker opens in the mode
    // set by standalone_.
    if (KVRMoviePlayerObserver::sharedInstance().context() == KVRMoviePlayerObserver::KVRMoviePlayerContextNone)
        return;
    KVRDeviceManager::instance().showDevicePickerStandalone(standalone_);
}

void KVRButton::longPress(GestureState state)
{
    // Began, sent when the timer fires, is ignored; only Ended, sent on release, asks for the
    // upload.
    if (state != GestureState::Ended) return;
    requestLogUpload();
}

QString KVRButton::logUploadQuestion(const QString& address)
{
    return QStringLiteral("The log of this program will be sent to %1.").arg(address);
}

void KVRButton::requestLogUpload()
{
    // Only to an address the user configured, and only after asking.
    const auto address = logCollectionAddress();
    if (!address) {
        KVRLogWithSender(KVRSender("KVRButton", this),
                         QStringLiteral("Log upload is off: no log collection endpoint (%1) is set.")
                             .arg(KVRLogCollectionURLKey));
        return;
    }
    const QString shown = address->toDisplayString(QUrl::RemoveUserInfo);
    KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(
        KelvoroTVAlertType::LogUpload, QStringLiteral("Send the log?"), logUploadQuestion(shown),
        [](int index) {
            // Only answer index 1 sends the log file; any other answer sends nothing.
            if (index == 1) KVRLogger::instance().sendLogFile();
        },
        QStringLiteral("Cancel"), {QStringLiteral("Send")});
}

void KVRButton::updateVisibility()
{
    const auto registry = KVRMediaControllerWrapper::defaultWrapper();
    // Without a registry the count is 0, so the button stays hidden.
    const quint64 count = registry ? registry->deviceCount() : 0;
    const bool running = KelvoroTVPrivate::sharedInstance().status() == KelvoroTVStatus::ServicesRunning;
    const bool loadStateValid = moviePlayerLoadStateValid();
    QWidget* superview = parentWidget();
    // All four conditions must hold; one renderer with services running but no parent widget still
    // gives false.
    const bool shouldBeVisible = count > 0 && running && loadStateValid && superview;
    const QString superviewText =
        superview ? QStringLiteral("%1(%2)").arg(QString::fromLatin1(superview->metaObject()->className()),
                                                 superview->objectName())
                  : QStringLiteral("(null)");
    KVRLogWithSender(KVRSender("KVRButton", this),
                     QStringLiteral("deviceCount = %1, status = %2, loadStateValid = %3, superview = %4")
                         .arg(count)
                         .arg(running ? 1 : 0)
                         .arg(loadStateValid ? 1 : 0)
                         .arg(superviewText));
    KVRLogWithSender(KVRSender("KVRButton", this), QStringLiteral("shouldBeVisible = %1").arg(shouldBeVisible ? 1 : 0));
    setButtonVisible(shouldBeVisible);
}

void KVRButton::setButtonVisible(bool visible)
{
    // Skips a hide when already hidden and a show when already visible and pulsing; a show while
    // visible but not pulsing continues and restarts the pulse without emitting the signal again.
    if (visible == isVisible_ && (!visible || animating_)) return;
    const bool changed = visible != isVisible_;
    isVisible_ = visible;
    // No interaction while hidden: clicks pass through to what lies below,
    // and neither Tab nor a key reaches the button.
    setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
    setFocusPolicy(visible ? Qt::StrongFocus : Qt::NoFocus);
    // A button hidden while focused gives up focus so keys go elsewhere.
    if (!visible && hasFocus()) clearFocus();
    if (visible) fadeIn();
    if (changed) emit buttonVisibilityChanged(visible);
    // Calls updateVisibility again only if the registry and status now disagree with isVisible_.
    checkVisibilityAndTrack();
}

void KVRButton::fadeIn()
{
    // Each pulse ends here: once hidden, the loop stops, animating_ is cleared and the icon stays
    // at 0.
    if (!isVisible_) {
        animating_ = false;
        return;
    }
    if (animating_) return;
    animating_ = true;
    QPointer<KVRButton> self(this);
    // Rises to 1 over kFadeSeconds with no delay; a fade that does not finish ends the loop by
    // clearing animating_.
    fade_->animateTo(1.0, kFadeSeconds, 0, [this, self](bool finished) {
        if (!self) return;
        if (finished) {
            // The next step is posted rather than called, and it runs only while both the QPointer
            // and the weak pointer to alive_ hold, so a task queued before destruction does
            // nothing.
            std::weak_ptr<int> alive = alive_;
            scheduler_.post([this, self, alive] {
                if (self && alive.lock()) fadeOut();
            });
        } else {
            animating_ = false;
        }
    });
}

void KVRButton::fadeOut()
{
    QPointer<KVRButton> self(this);
    // Falls to 0 after waiting kWaitSeconds while visible, or at once when hidden; one visible
    // cycle takes 0.7 + 0.2 + 0.7 = 1.6 s plus scheduling.
    fade_->animateTo(0.0, kFadeSeconds, isVisible_ ? kWaitSeconds : 0, [this, self](bool finished) {
        if (!self) return;
        // animating_ is set again by the posted fadeIn if the button is still visible.
        animating_ = false;
        if (finished) {
            std::weak_ptr<int> alive = alive_;
            scheduler_.post([this, self, alive] {
                if (self && alive.lock()) fadeIn();
            });
        }
    });
}

void KVRButton::checkVisibilityAndTrack()
{
    // Only a child widget with a parent that is not hidden is re-checked; a top-level button never
    // is.
    if (window() != this && parentWidget() && !isHidden()) {
        // Decided again only when something could change the decision.
        const auto registry = KVRMediaControllerWrapper::defaultWrapper();
        // Leaves out the parent and load-state parts of updateVisibility, which the enclosing test
        // and the constant true already cover.
        const bool possible = registry && registry->deviceCount() > 0 &&
                              KelvoroTVPrivate::sharedInstance().status() == KelvoroTVStatus::ServicesRunning;
        if (possible != isVisible_) updateVisibility();
    }
}

void KVRButton::didReceiveNotification(const KVRNotification& notification)
{
    KVRLogWithSender(KVRSender("KVRButton", this), QStringLiteral("NSNotification name %1").arg(notification.name));
    if (notification.name == KVR_RENDERER_DEVICES_CHANGED) {
        updateVisibility();
    } else if (notification.name == KelvoroTVStatusChangedNotification) {
        KVRLogWithSender(KVRSender("KVRButton", this),
                         QStringLiteral("KVR status: %1").arg(KelvoroTVPrivate::sharedInstance().status()));
        updateVisibility();
    }
}

bool KVRButton::event(QEvent* event)
{
    // The base handler runs first so the new parent or shown state is in place before the
    // decision.
    const bool handled = QAbstractButton::event(event);
    if (event->type() == QEvent::ParentChange) updateVisibility();       // moved to another parent
    else if (event->type() == QEvent::Show) checkVisibilityAndTrack();   // now in a shown window
    return handled;
}

void KVRButton::paintEvent(QPaintEvent*)
{
    // Draws only the glow, since the icon is a child widget that paints itself, and only while the
    // button is held and visible.
    if (!isDown() || !isVisible_) return;
    // The glow while the button is held.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The radius is half the larger side: a 40 by 30 button gives 20, so the white goes from alpha
    // 160 at the centre to 0 at that distance.
    QRadialGradient glow(rect().center(), std::max(width(), height()) / 2.0);
    glow.setColorAt(0, QColor(255, 255, 255, 160));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(rect(), glow);
}

void KVRButton::mousePressEvent(QMouseEvent* event)
{
    QAbstractButton::mousePressEvent(event);
    // Only the left button starts a long press, and any earlier timer is cancelled so each press
    // has one timer.
    if (event->button() != Qt::LeftButton) return;
    longPressRecognized_ = false;
    longPressTimer_.cancel();
    QPointer<KVRButton> self(this);
    // After 2 s the press counts as long only if the button is still held.
    longPressTimer_ = scheduler_.after(seconds(kLongPressSeconds), [self] {
        if (!self || !self->isDown()) return;
        self->longPressRecognized_ = true;
        self->longPress(GestureState::Began);
    });
}

void KVRButton::keyPressEvent(QKeyEvent* event)
{
    // A hidden button is not there to press (focus given by hand included).
    if (!isVisible_) {
        // An ignored event passes to the parent, so a hidden button that was given focus by hand
        // still cannot be pressed.
        event->ignore();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void KVRButton::keyReleaseEvent(QKeyEvent* event)
{
    if (!isVisible_) {
        // Clears a press begun while visible so its release cannot become a click.
        if (isDown()) setDown(false);
        event->ignore();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

void KVRButton::mouseReleaseEvent(QMouseEvent* event)
{
    // Every release stops the timer, so a short press never becomes long.
    longPressTimer_.cancel();
    if (event->button() == Qt::LeftButton && longPressRecognized_) {
        // The long press took the touch: no tap, so no picker.
        longPressRecognized_ = false;
        // Clears the held look and glow; skipping the base handler means no clicked signal and no
        // picker.
        setDown(false);
        event->accept();
        longPress(GestureState::Ended);
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}
