/*
 * Builds a 200×200 HUD centred in its parent, with a bold, white, word-wrapped label above a
 * spinner. It fades in through an opacity effect on creation and fades out again in removeView
 * before deleting itself. installObserverHooks gives the movie-player observer two lambdas that
 * keep at most one view in gCurrent: showing replaces the previous view, and hiding removes it.
 */
#include "KVRViews/MoviePlayer/KVRInfoView.h"

#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QTimer>

namespace {

// A large white spinner: twelve spokes, the bright one moving round.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("infoView.spinner"));
        setFixedSize(37, 37);
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            // step_ cycles through 0..11, one step every 80 ms, so the bright spoke goes round
            // once every 960 ms.
            step_ = (step_ + 1) % 12;
            update();
        });
        timer->start(80);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        for (int i = 0; i < 12; ++i) {
            QColor c(Qt::white);
            // Spoke i == step_ gets alpha 0.25 + 0.75 = 1.0; every other spoke gets 0.25 + 0.75 ×
            // 0.3 = 0.475.
            c.setAlphaF(float(0.25 + 0.75 * ((12 + step_ - i) % 12 == 0 ? 1.0 : 0.3)));
            p.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap));
            // Each spoke is drawn 9–16 px below the centre, then the painter rotates 30°, so
            // twelve spokes make a full turn.
            p.drawLine(QPointF(0, 9), QPointF(0, 16));
            p.rotate(30);
        }
    }

private:
    int step_ = 0;
};

// This is a QPointer, so it clears itself when the view is deleted, and current() then returns
// null.
QPointer<KVRInfoView> gCurrent;

}  // namespace

KVRInfoView* KVRInfoView::showInViewWithText(QWidget* parent, const QString& text)
{
    auto* view = new KVRInfoView(parent, text);
    view->show();
    view->raise();
    return view;
}

KVRInfoView::KVRInfoView(QWidget* parent, const QString& text) : QWidget(parent), loadingViewBox_(parent)
{
    setObjectName(QStringLiteral("infoView"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Without a parent the frame is 200×200, so the view sits at (0, 0). For an 800×600 parent it
    // goes to (300, 200).
    const QRect frame = parent ? parent->rect() : QRect(0, 0, kSide, kSide);
    setGeometry(frame.x() + (frame.width() - kSide) / 2, frame.y() + (frame.height() - kSide) / 2, kSide, kSide);
    rectangle_ = QRect(0, 0, kSide, kSide);

    spinner_ = new Spinner(this);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("infoView.text"));
    // With the 37 px spinner the label is 143 px tall, and the spinner is then placed at x 81, y
    // 143, just below the label's last row.
    label_->setGeometry(20, 0, 160, 180 - spinner_->width());
    label_->setText(text);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignCenter);
    QFont font = label_->font();
    font.setBold(true);
    label_->setFont(font);
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label_->setPalette(palette);
    spinner_->move((kSide - spinner_->width()) / 2, label_->geometry().bottom() + 1);

    // Fades in.
    auto* effect = new QGraphicsOpacityEffect(this);
    // Opacity starts at 0 so the first paint is invisible. The animation deletes itself when it
    // stops.
    effect->setOpacity(0);
    setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(kFadeMilliseconds);
    fade->setEndValue(1.0);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

QString KVRInfoView::text() const
{
    return label_ ? label_->text() : QString();
}

void KVRInfoView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The box is one pixel smaller than the rectangle and then inset by 10, giving (10, 10) at
    // 179×179, so the 1-pixel border lies inside the widget.
    const QRectF box = QRectF(rectangle_.x(), rectangle_.y(), rectangle_.width() - 1, rectangle_.height() - 1)
                           .adjusted(10, 10, -10, -10);
    p.setBrush(QColor(0, 0, 0, int(0.85 * 255)));
    p.setPen(QPen(QColor(255, 255, 255, int(0.25 * 255)), 1));
    p.drawRoundedRect(box, 5, 5);
}

void KVRInfoView::removeView()
{
    // This guard stops a second call from starting another fade or scheduling a second deletion.
    if (removing_) return;
    removing_ = true;
    // The HUD never changed its parent's input, so there is nothing to give
    // back: switching the parent's mouse input on here would wake hidden
    // controls that let presses through.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    // With no effect, or when the view is hidden, there is nothing to fade, so the view is deleted
    // from the event loop at once.
    if (!effect || !isVisible()) {
        deleteLater();
        return;
    }
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(kFadeMilliseconds);
    fade->setEndValue(0.0);
    // When the fade ends the view is hidden and then deleted; the animation is a child of the view
    // and goes with it.
    connect(fade, &QPropertyAnimation::finished, this, [this] {
        hide();
        deleteLater();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

KVRInfoView* KVRInfoView::current()
{
    return gCurrent;
}

void KVRInfoView::installObserverHooks()
{
    KVRMoviePlayerObserver::ViewHooks hooks;
    hooks.showInfoViewInView = [](const QString& text, QObject* object) {
        auto* parent = qobject_cast<QWidget*>(object);
        // The old view fades out while the new one appears. A non-widget object yields no view and
        // leaves gCurrent null.
        if (gCurrent) gCurrent->removeView();
        gCurrent = parent ? showInViewWithText(parent, text) : nullptr;
    };
    hooks.hideInfoView = [] {
        if (gCurrent) gCurrent->removeView();
        gCurrent = nullptr;
    };
    KVRMoviePlayerObserver::sharedInstance().installViewHooks(hooks);
}
