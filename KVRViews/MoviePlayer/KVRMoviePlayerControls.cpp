/*
 * Builds the movie player's control bar in code: a translucent black layer pinned to the bottom,
 * holding a row of previous, play/pause and next buttons, the elapsed label, the slider, the
 * remaining label and, optionally, a fixed 40x40 placeholder. setKVRButton swaps the play-on-TV
 * button, which belongs elsewhere, into the placeholder's layout slot. With no placeholder and no
 * parent, an event filter keeps that button hidden until it gets a parent, and the destructor
 * hands an adopted button back without a parent. Playback times reach the labels and slider
 * through updateCurrentPlaybackTimeDurationUpdateSlider. The fullscreen subclass moves to y 20
 * when shown and records its frame when hidden.
 */
#include "KVRViews/MoviePlayer/KVRMoviePlayerControls.h"

#include "KVRCommon/KVRLog.h"
#include "KVRViews/MoviePlayer/KVRGlossyButton.h"
#include "KVRViews/MoviePlayer/KVRProgressSlider.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QToolButton>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

// Dynamic property on a button that has no parent and is being held hidden; eventFilter acts only
// while it is set, and both the filter and setKVRButton clear it once the button has a parent.
const char* kParentlessGuard = "kvrParentlessGuard";

void log(const QObject* sender, const QString& message)
{
    KVRLogWithSender(KVRSender("KVRMoviePlayerControls", sender), message);
}

// The icons are drawn here rather than loaded: two white bars for pause, or a white triangle for
// play, on a transparent 32x32 pixmap.
QIcon drawnIcon(bool pause)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    if (pause) {
        p.drawRect(8, 6, 6, 20);
        p.drawRect(18, 6, 6, 20);
    } else {
        p.drawPolygon(QPolygonF({QPointF(9, 6), QPointF(26, 16), QPointF(9, 26)}));
    }
    return QIcon(pixmap);
}

QToolButton* toolButton(QWidget* parent, const QString& name, const QString& text)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    return b;
}

// True only when the value is finite and its floor fits in int, so the later casts to long long
// and int cannot overflow; NaN, infinity or 1e10 give false.
bool isShowable(double seconds)
{
    return std::isfinite(seconds) && std::floor(seconds) >= double(INT_MIN) && std::floor(seconds) <= double(INT_MAX);
}

}  // namespace

// Every child is created with the layer as parent, so the controls own them through it. In C++ a
// virtual call made during construction resolves to the class being built, so the awakeFromNib
// call at the end runs this class's configureControls, not a subclass override.
KVRMoviePlayerControls::KVRMoviePlayerControls(QWidget* parent, bool withPlaceholder) : QWidget(parent)
{
    setObjectName(QStringLiteral("controls"));
    playImage = drawnIcon(false);
    pauseImage = drawnIcon(true);

    auto* layer = new QWidget(this);
    layer->setObjectName(QStringLiteral("controls.layer"));
    layer->setAutoFillBackground(true);
    QPalette palette = layer->palette();
    // Alpha 160 of 255 leaves the bar's background partly see-through over the picture.
    palette.setColor(QPalette::Window, QColor(0, 0, 0, 160));
    palette.setColor(QPalette::WindowText, Qt::white);
    layer->setPalette(palette);
    controlsLayer_ = layer;

    auto* row = new QHBoxLayout(layer);
    row->setContentsMargins(6, 2, 6, 2);
    previousButton_ = toolButton(layer, QStringLiteral("controls.previous"), QStringLiteral("<<"));
    auto* play = KVRGlossyButton::fromInterfaceFile(layer);
    // When fromInterfaceFile gives null, a plain tool button stands in; either way the button gets
    // the same name, icon and sizes below.
    if (play) {
        playPauseButton_ = play;
    } else {
        playPauseButton_ = toolButton(layer, QString(), QString());
    }
    playPauseButton_->setObjectName(QStringLiteral("controls.playPause"));
    playPauseButton_->setIcon(playImage);
    playPauseButton_->setIconSize(QSize(20, 20));
    playPauseButton_->setMinimumSize(52, 40);
    nextButton_ = toolButton(layer, QStringLiteral("controls.next"), QStringLiteral(">>"));
    elapsedTimeLabel_ = new QLabel(layer);
    elapsedTimeLabel_->setObjectName(QStringLiteral("controls.elapsed"));
    progressSlider_ = new KVRProgressSlider(layer);
    remainingTimeLabel_ = new QLabel(layer);
    remainingTimeLabel_->setObjectName(QStringLiteral("controls.remaining"));
    row->addWidget(previousButton_);
    row->addWidget(playPauseButton_);
    row->addWidget(nextButton_);
    row->addWidget(elapsedTimeLabel_);
    row->addWidget(progressSlider_, 1);
    row->addWidget(remainingTimeLabel_);
    if (withPlaceholder) {
        auto* placeholder = new QWidget(layer);
        placeholder->setObjectName(QStringLiteral("controls.kvrButtonPlaceholder"));
        // viewWithTag matches on this property, and that is how setKVRButton later finds the
        // placeholder.
        placeholder->setProperty("tag", kKVRButtonPlaceholderTag);
        placeholder->setFixedSize(40, 40);
        row->addWidget(placeholder);
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The stretch above the layer pushes the bar to the bottom edge of the controls.
    outer->addStretch(1);
    outer->addWidget(layer);
    awakeFromNib();
}

KVRMoviePlayerControls::~KVRMoviePlayerControls()
{
    // kvrButton_ is a QPointer, so a button already destroyed elsewhere reads as null and nothing
    // is done.
    if (!kvrButton_) return;
    // A parked button is not ours.
    kvrButton_->removeEventFilter(this);
    // Neither is an adopted one: it is the movie-player observer's, shared
    // by every player and the web views. Give it back (out of any view, not
    // a window of its own) before our children go, or it would go with them.
    if (isAncestorOf(kvrButton_)) {
        kvrButton_->hide();
        kvrButton_->setParent(nullptr);
    }
}

void KVRMoviePlayerControls::awakeFromNib()
{
    if (progressSlider_) {
        // The range 0..1 becomes 0..1000 steps inside the slider.
        progressSlider_->setMinimumValue(0);
        progressSlider_->setMaximumValue(1);
        progressSlider_->setFloatValue(0);
    }
    configureControls();
}

QWidget* KVRMoviePlayerControls::viewWithTag(int tag) const
{
    // findChildren searches all descendants, not just direct children. A widget without the
    // property yields an invalid QVariant and is skipped.
    const auto children = findChildren<QWidget*>();
    for (QWidget* w : children) {
        const QVariant t = w->property("tag");
        if (t.isValid() && t.toInt() == tag) return w;
    }
    return nullptr;
}

void KVRMoviePlayerControls::setKVRButton(QWidget* button)
{
    // Re-setting the same button keeps its filter; only a replaced button stops being watched.
    if (kvrButton_ && kvrButton_ != button) kvrButton_->removeEventFilter(this);
    kvrButton_ = button;
    if (!button) return;
    button->setProperty("inCustomControls", false);
    // The placeholder is deleted below once used, so any later call finds none and takes the
    // no-placeholder path.
    QWidget* placeholder = viewWithTag(kKVRButtonPlaceholderTag);
    if (!placeholder) {
        // Nowhere to go: an empty frame and no new parent. A parentless
        // widget that is shown becomes a window of its own, so it is kept
        // hidden until someone gives it a parent.
        button->setGeometry(QRect());
        // A button that already has a parent keeps it; only its frame is emptied.
        if (!button->parentWidget()) {
            button->hide();
            // Even a show slipped in before the filter runs puts nothing on
            // screen.
            button->setAttribute(Qt::WA_DontShowOnScreen, true);
            button->setProperty(kParentlessGuard, true);
            button->installEventFilter(this);
        }
        return;
    }
    // Clears any guard left by an earlier call without a placeholder, before the button gets a
    // parent.
    button->removeEventFilter(this);
    if (button->property(kParentlessGuard).toBool()) button->setAttribute(Qt::WA_DontShowOnScreen, false);
    button->setProperty(kParentlessGuard, QVariant());
    QWidget* parent = placeholder->parentWidget();
    // The geometry is read before reparenting, while the placeholder still holds its slot.
    const QRect frame = placeholder->geometry();
    button->setParent(parent);
    button->setGeometry(frame);
    button->setSizePolicy(placeholder->sizePolicy());
    button->setMinimumSize(placeholder->minimumSize());
    button->setMaximumSize(placeholder->maximumSize());
    if (parent && parent->layout()) {
        // replaceWidget returns the detached layout item that held the placeholder, and the caller
        // must delete it. The button takes the same slot, with the same stretch. When the
        // placeholder is not in the layout, the result is null and deleting it does nothing.
        delete parent->layout()->replaceWidget(placeholder, button);
    }
    delete placeholder;
    // A widget added to a parent that is already visible is not shown automatically.
    button->show();
}

bool KVRMoviePlayerControls::eventFilter(QObject* watched, QEvent* event)
{
    // Acts only while the guard is set. A show without a parent is undone at once. The first
    // parent change that leaves a parent lifts the guard and removes the filter, so the new parent
    // then decides visibility.
    if (watched == kvrButton_ && kvrButton_->property(kParentlessGuard).toBool()) {
        if (event->type() == QEvent::ShowToParent && !kvrButton_->parentWidget()) {
            kvrButton_->hide();
        } else if (event->type() == QEvent::ParentChange && kvrButton_->parentWidget()) {
            kvrButton_->setAttribute(Qt::WA_DontShowOnScreen, false);
            kvrButton_->setProperty(kParentlessGuard, QVariant());
            kvrButton_->removeEventFilter(this);
        }
    }
    // The base filter returns false, so the event still reaches the button.
    return QWidget::eventFilter(watched, event);
}

void KVRMoviePlayerControls::updatePlayButtonImageWithState(int state)
{
    // Only state 1 shows the pause icon; every other state shows play.
    if (playPauseButton_) playPauseButton_->setIcon(state == 1 ? pauseImage : playImage);
}

QString KVRMoviePlayerControls::stringWithSeconds(int seconds)
{
    // The value is widened before llabs, because the absolute value of INT_MIN does not fit in
    // int. Examples: -75 gives "-1:15", 5 gives "0:05", and %.2d pads the seconds to two digits.
    const long long value = std::llabs(static_cast<long long>(seconds));
    const int minutes = int(value / 60);
    const int rest = int(value % 60);
    return seconds < 0 ? QString::asprintf("-%d:%.2d", minutes, rest) : QString::asprintf("%d:%.2d", minutes, rest);
}

void KVRMoviePlayerControls::updateCurrentPlaybackTimeDurationUpdateSlider(double time, double duration,
                                                                          bool updateSlider)
{
    if (!isShowable(time) || !isShowable(duration)) {
        if (elapsedTimeLabel_) elapsedTimeLabel_->setText(QStringLiteral("0:00"));
        if (remainingTimeLabel_) remainingTimeLabel_->setText(QStringLiteral("0:00"));
        return;
    }
    // After isShowable both floors fit in int. remaining is t minus d, so while time is below
    // duration the label shows a minus sign. Example: time 30.7 and duration 95.2 give t 30, d 95
    // and remaining -65, shown as "-1:05". The difference of two ints can leave int range, hence
    // the clamp.
    const long long t = static_cast<long long>(std::floor(time));
    const long long d = static_cast<long long>(std::floor(duration));
    const long long remaining = std::clamp<long long>(t - d, INT_MIN, INT_MAX);
    if (elapsedTimeLabel_) elapsedTimeLabel_->setText(stringWithSeconds(int(t)));
    if (remainingTimeLabel_) remainingTimeLabel_->setText(stringWithSeconds(int(remaining)));
    if (updateSlider && progressSlider_) {
        // The maximum is set before the value, because QSlider clamps the value to the current
        // range.
        progressSlider_->setMaximumValue(duration);
        progressSlider_->setFloatValue(time);
    }
}

bool KVRMoviePlayerControls::event(QEvent* event)
{
    // Logging only; every event still goes on to QWidget::event.
    if (event->type() == QEvent::ParentAboutToChange && parentWidget()) log(this, QStringLiteral("will be removed"));
    if (event->type() == QEvent::ParentChange) {
        const QString name = parentWidget() ? parentWidget()->objectName() : QStringLiteral("(null)");
        log(this, QStringLiteral("will move to superview: %1").arg(name));
        // A widget that is its own window, with no ancestor, logs "(null)".
        log(this, QStringLiteral("will move to: %1").arg(window() != this ? window()->objectName() : QStringLiteral("(null)")));
    }
    return QWidget::event(event);
}

// --- Fullscreen controls -------------------------------------------------------------

QAction* KVRFullscreenControls::rightBarButtonItem()
{
    // Created on first use and parented to the controls, so they delete it. A QPointer emptied by
    // deletion elsewhere leads to a new action.
    if (!rightBarButtonItem_) {
        rightBarButtonItem_ = new QAction(QStringLiteral("Scale"), this);
        connect(rightBarButtonItem_, &QAction::triggered, this, [this] { toggleScale(); });
    }
    return rightBarButtonItem_;
}

void KVRFullscreenControls::toggleScale()
{
    log(this, QStringLiteral("Toggle scale"));
}

void KVRFullscreenControls::showControls()
{
    // The desktop has no status bar to show; the frame moves below where it
    // would be unless it is the one remembered on hiding.
    if (geometry() != oldFrame_) {
        QRect frame = geometry();
        frame.moveTop(20);
        setGeometry(frame);
    }
    KVRMoviePlayerControls::showControls();
}

void KVRFullscreenControls::hideControls()
{
    // The frame is recorded before the base hide runs.
    oldFrame_ = geometry();
    KVRMoviePlayerControls::hideControls();
}
