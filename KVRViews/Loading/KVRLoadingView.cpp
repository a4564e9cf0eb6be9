/*
 * Builds the loading overlay as a child widget that covers its parent. The constructor sizes it to
 * the parent, optionally fills it with a colour and a corner image, and lays out a fixed 200 x 200
 * box holding a label and a spinner; paintEvent draws the dark rounded rectangle behind that box.
 * A progress bar, a Cancel button and a tick or cross are added to the box afterwards. An event
 * filter on the parent keeps the overlay sized to it, and removeView removes the filter, detaches
 * the overlay and schedules its deletion. A process-wide atomic flag is read and written through
 * two static accessors and cleared by removeView.
 */
#include "KVRViews/Loading/KVRLoadingView.h"

#include "KVRCommon/KVRLocale.h"
#include "KVRViews/Loading/KVRActivityIndicatorView.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

// Atomic, so reads and writes through the static accessors do not race.
std::atomic<bool> gLoadingViewActive{false};

QRect toRect(const QRectF& r)
{
    // Each coordinate is rounded on its own, with halves going up: (0.5, 0, 199.5, 200) becomes
    // (1, 0, 200, 200).
    return QRect(qRound(r.x()), qRound(r.y()), qRound(r.width()), qRound(r.height()));
}

// The localised text of a key; a key without a translation shows as itself.
QString localizedText(const QString& key)
{
    const QString text = KVRLocale::GetString(key);
    return text.isEmpty() ? key : text;
}

}  // namespace

KVRLoadingView* KVRLoadingView::overlayInViewWithTextWithColor(QWidget* parent, const QString& text, Color color)
{
    // Every factory forwards to the constructor. A default QPointF is (0, 0), which the
    // constructor reads as the middle of the parent; kClearColor is std::nullopt, so there is no
    // fill and no corner image.
    return new KVRLoadingView(parent, text, color, false, {});
}

KVRLoadingView* KVRLoadingView::loadingViewInView(QWidget* parent)
{
    return new KVRLoadingView(parent, kDefaultText, kClearColor, false, {});
}

KVRLoadingView* KVRLoadingView::loadingViewInViewWithColor(QWidget* parent, Color color)
{
    return new KVRLoadingView(parent, kDefaultText, color, false, {});
}

KVRLoadingView* KVRLoadingView::loadingViewInViewWithText(QWidget* parent, const QString& text)
{
    return new KVRLoadingView(parent, text, kClearColor, false, {});
}

KVRLoadingView* KVRLoadingView::loadingViewInViewWithProgressBarAndText(QWidget* parent, bool progressBar,
                                                                        const QString& text)
{
    return new KVRLoadingView(parent, text, kClearColor, progressBar, {});
}

KVRLoadingView* KVRLoadingView::loadingViewInViewWithTextAndWithColorAndWithProgressBar(QWidget* parent,
                                                                                        const QString& text,
                                                                                        Color color, bool progressBar)
{
    return new KVRLoadingView(parent, text, color, progressBar, {});
}

KVRLoadingView* KVRLoadingView::loadingViewInViewWithTextCenter(QWidget* parent, const QString& text, QPointF center)
{
    return new KVRLoadingView(parent, text, kClearColor, false, center);
}

KVRLoadingView* KVRLoadingView::loadingViewInViewWithColorCenter(QWidget* parent, Color color, QPointF center)
{
    return new KVRLoadingView(parent, kDefaultText, color, false, center);
}

KVRLoadingView* KVRLoadingView::loadingViewInViewCenter(QWidget* parent, QPointF center)
{
    return new KVRLoadingView(parent, kDefaultText, kClearColor, false, center);
}

KVRLoadingView* KVRLoadingView::loadingViewInViewWithTextAndWithColorAndWithProgressBarCenter(QWidget* parent,
                                                                                              const QString& text,
                                                                                              Color color,
                                                                                              bool progressBar,
                                                                                              QPointF center)
{
    return new KVRLoadingView(parent, text, color, progressBar, center);
}

KVRLoadingView::KVRLoadingView(QWidget* parent, const QString& text, Color color, bool progressBar, QPointF center)
    : QWidget(parent), aSuperview_(parent), text_(text)
{
    setObjectName(QStringLiteral("overlay"));
    // Without a parent the bounds are empty, so a (0, 0) centre stays (0, 0) and the box lies at
    // (-100, -100).
    const QRect bounds = parent ? parent->rect() : QRect();
    // Exactly (0, 0) means the middle of the parent; one zero coordinate is
    // taken as it is.
    centredInParent_ = center.x() == 0 && center.y() == 0;
    if (centredInParent_) center = QPointF(bounds.width() / 2.0, bounds.height() / 2.0);
    // For a 400 x 300 parent and centre (0, 0), the centre becomes (200, 150) and the box spans
    // (100, 50) to (300, 250).
    rectangle_ = QRectF(center.x() - kBoxSize / 2, center.y() - kBoxSize / 2, kBoxSize, kBoxSize);

    // The overlay spans the parent from its origin, so rectangle_ is both the box's geometry and
    // the rectangle paintEvent draws in.
    setGeometry(bounds);
    if (color) {
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, *color);
        setPalette(pal);
        // Any colour but the shared clear one carries the corner mark.
        cornerImage_ = new QLabel(this);
        cornerImage_->setObjectName(QStringLiteral("overlayCornerImage"));
        cornerImage_->setPixmap(QPixmap(QStringLiteral(":/bundle/") + kCornerImageName));
        cornerImage_->setScaledContents(true);
        // The 50 x 50 image sits at the bottom-left corner; followParentSize moves it again when
        // the parent's height changes.
        cornerImage_->setGeometry(0, bounds.height() - 50, 50, 50);
    }
    // Mouse events the overlay does not accept are kept from going on to the parent, and
    // StrongFocus lets it take focus by click and by Tab.
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);

    loadingViewBox_ = new QWidget(this);
    loadingViewBox_->setObjectName(QStringLiteral("overlayBox"));
    loadingViewBox_->setGeometry(toRect(rectangle_));
    // The box paints no background of its own, so the rounded rectangle drawn by the overlay shows
    // through it.
    loadingViewBox_->setAttribute(Qt::WA_TranslucentBackground);

    label_ = new QLabel(loadingViewBox_);
    label_->setObjectName(QStringLiteral("overlayLabel"));
    label_->setTextFormat(Qt::PlainText);
    label_->setText(localizedText(text));
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignCenter);
    QFont font = label_->font();
    font.setBold(true);
    label_->setFont(font);
    QPalette labelPalette = label_->palette();
    labelPalette.setColor(QPalette::WindowText, Qt::white);
    label_->setPalette(labelPalette);
    label_->resize(int(kLabelWidth), int(kLabelHeight));

    activityIndicator_ = new KVRActivityIndicatorView(loadingViewBox_);
    const double spinnerHeight = activityIndicator_->height();
    double labelY;
    // With a progress bar the spinner is built but never started, so it stays hidden and the text
    // moves up to leave room for the bar.
    if (!progressBar) {
        activityIndicator_->startAnimating();
        // A 37-pixel spinner gives floor(0.5 × 113) = 56 here; the progress case gives floor(0.3 ×
        // 113) = 33.
        labelY = std::floor(0.5 * (kBoxSize - kLabelHeight - spinnerHeight));
    } else {
        labelY = std::floor(0.3 * (kBoxSize - kLabelHeight - spinnerHeight));
    }
    const double labelX = std::floor(0.5 * (kBoxSize - kLabelWidth));
    label_->move(int(labelX), int(labelY));
    // The spinner sits right under the label: x is int(81.5) = 81 and y is labelY + 50, which is
    // 106 in the spinner layout.
    activityIndicator_->move(int(0.5 * (kBoxSize - activityIndicator_->width())), int(labelY + kLabelHeight));

    if (parent) {
        // It covers the parent at every size.
        parent->installEventFilter(this);
        // raise puts the overlay above siblings built earlier, and setFocus takes the keyboard
        // from whatever widget under it had it.
        raise();
        show();
        setFocus(Qt::OtherFocusReason);
    } else {
        // Nothing to cover: never a window of its own.
        setVisible(false);
    }
}

KVRLoadingView::~KVRLoadingView() = default;

void KVRLoadingView::updateProgress(float value)
{
    // Clamps to 0...1 and scales to the bar's 0...1000 range: 0.4567 gives 457, -1 gives 0 and 2
    // gives 1000. Does nothing until addProgressBarWithFrame has built a bar.
    if (progressView_) progressView_->setValue(int(std::lround(std::clamp(value, 0.0f, 1.0f) * 1000)));
}

void KVRLoadingView::addProgressBarWithFrame(const QRectF& frame)
{
    // Frames are in the box's coordinates; the default frame centres a 150-wide bar in the
    // 200-wide box, just under the label.
    const QRectF f = frame.isNull() ? kDefaultProgressBarFrame : frame;
    auto* bar = new QProgressBar(loadingViewBox_);
    bar->setObjectName(QStringLiteral("overlayProgress"));
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setGeometry(toRect(f));
    // A child added to an already shown widget is not shown automatically, so it is shown here.
    bar->show();
    // Each call builds a new bar; only the latest one is kept here and driven by updateProgress.
    progressView_ = bar;
}

void KVRLoadingView::addCancellButtonWithFrameAndSelectorToTargetObject(const QRectF& frame,
                                                                         std::function<void()> action)
{
    const QRectF f = frame.isNull() ? kDefaultCancelButtonFrame : frame;
    auto* button = new QPushButton(QStringLiteral("Cancel"), loadingViewBox_);
    button->setObjectName(QStringLiteral("overlayCancel"));
    QPalette pal = button->palette();
    pal.setColor(QPalette::ButtonText, Qt::black);
    button->setPalette(pal);
    button->setGeometry(toRect(f));
    // Connected with the overlay as context, so the connection ends when the overlay is deleted;
    // with an empty action the press runs nothing.
    if (action) connect(button, &QPushButton::pressed, this, [action] { action(); });
    button->show();
    cancelButton_ = button;
}

void KVRLoadingView::addMark(const QString& glyph)
{
    auto* mark = new QLabel(glyph, loadingViewBox_);
    mark->setObjectName(QStringLiteral("overlayMark"));
    QFont font = mark->font();
    font.setBold(true);
    font.setPixelSize(28);
    mark->setFont(font);
    QPalette pal = mark->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    mark->setPalette(pal);
    mark->setAlignment(Qt::AlignCenter);
    // The mark takes the spinner's geometry and so appears in the spinner's place.
    mark->setGeometry(activityIndicator_ ? activityIndicator_->geometry() : QRect());
    mark->show();
    mark_ = mark;
}

void KVRLoadingView::addTick()
{
    addMark(QStringLiteral("\u2713"));
}

void KVRLoadingView::addXMark()
{
    addMark(QStringLiteral("\u2716"));
}

bool KVRLoadingView::eventFilter(QObject* watched, QEvent* event)
{
    // Only resizes of the parent the overlay still belongs to are followed: removeView clears
    // aSuperview_, and a reparented overlay no longer matches parentWidget().
    if (watched == aSuperview_.data() && watched == parentWidget() && event->type() == QEvent::Resize)
        followParentSize();
    // The base result is returned, so the parent still receives its own resize.
    return QWidget::eventFilter(watched, event);
}

void KVRLoadingView::followParentSize()
{
    // aSuperview_ is non-null here, because eventFilter calls this only when the watched object
    // matches it.
    const QRect bounds = aSuperview_->rect();
    setGeometry(bounds);
    // A box placed at an explicit centre keeps its position. A box centred by default moves, for
    // example to (200, 100) when the parent grows to 600 x 400.
    if (centredInParent_) {
        rectangle_.moveCenter(QPointF(bounds.width() / 2.0, bounds.height() / 2.0));
        loadingViewBox_->setGeometry(toRect(rectangle_));
    }
    if (cornerImage_) cornerImage_->setGeometry(0, bounds.height() - 50, 50, 50);
    update();
}

void KVRLoadingView::removeView()
{
    // A second call, or a call on an overlay built without a parent, returns here, so this path
    // schedules deletion at most once.
    if (!aSuperview_ || parentWidget() == nullptr) return;
    aSuperview_->removeEventFilter(this);
    // The Cancel button goes at once, before the deferred delete, so no press reaches its action
    // while the overlay waits to be deleted.
    if (cancelButton_) delete cancelButton_.data();
    setIsLoadingViewActive(false);
    hide();
    setParent(nullptr);
    aSuperview_ = nullptr;
    // The overlay is freed only when control returns to the event loop, so removeView may be
    // called from within the overlay's own event handlers.
    deleteLater();
}

void KVRLoadingView::showMyself()
{
    if (parentWidget()) setVisible(true);
}

bool KVRLoadingView::isLoadingViewActive()
{
    return gLoadingViewActive.load();
}

void KVRLoadingView::setIsLoadingViewActive(bool active)
{
    gLoadingViewActive.store(active);
}

void KVRLoadingView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = rectangle_;
    r.setWidth(r.width() - 1);
    r.setHeight(r.height() - 1);
    // Shrinking by 1 and then insetting by 8 gives a 183 x 183 rounded rectangle: (108, 58) to
    // (291, 241) for a box at (100, 50).
    r.adjust(8, 8, -8, -8);
    QPainterPath path;
    path.addRoundedRect(r, 5, 5);
    // The box is filled 85% black and outlined in 25% white.
    p.fillPath(path, QColor::fromRgbF(0, 0, 0, 0.85f));
    p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.25f), 1.0));
    p.drawPath(path);
    // Only the first drawing is noted. A later one (every expose, resize or
    // update) leaves the overlay as it is: hiding it and showing it again
    // would repaint it, and so on without end.
    wasDrawn_ = true;
    // drawCount_ counts every paint, while wasDrawn_ only notes the first.
    ++drawCount_;
}

void KVRLoadingView::mousePressEvent(QMouseEvent* event)
{
    // Accepting the event keeps it from reaching the widgets beneath. Release, double-click and
    // wheel are handled the same way.
    event->accept();
}

void KVRLoadingView::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

void KVRLoadingView::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
}

void KVRLoadingView::wheelEvent(QWheelEvent* event)
{
    event->accept();
}

void KVRLoadingView::keyPressEvent(QKeyEvent* event)
{
    // Keys go no further than the overlay (a focused button below it would
    // otherwise react to Space or Return).
    event->accept();
}

bool KVRLoadingView::focusNextPrevChild(bool next)
{
    // Tab moves only among the overlay's own controls.
    if (cancelButton_) {
        cancelButton_->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    // Without a button the overlay keeps the focus itself, and returning true reports the move as
    // done, so Tab never leaves the overlay.
    setFocus(Qt::OtherFocusReason);
    return true;
}
