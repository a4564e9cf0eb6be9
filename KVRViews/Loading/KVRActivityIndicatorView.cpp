/*
 * Paints a spinner of kSpokes lines around the widget's centre and advances step_ on a QTimer,
 * repainting on each tick. startAnimating and stopAnimating set the flag and the visibility
 * together. updateTimer, called from them and from show and hide events, runs the timer only while
 * both hold.
 */
#include "KVRViews/Loading/KVRActivityIndicatorView.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kSpokes = 12;
}

KVRActivityIndicatorView::KVRActivityIndicatorView(QWidget* parent) : QWidget(parent)
{
    resize(kLargeSize, kLargeSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Integer division gives 83 ms, so a full turn takes 996 ms.
    timer_.setInterval(1000 / kSpokes);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
    setVisible(false);  // hidden while stopped
}

void KVRActivityIndicatorView::startAnimating()
{
    animating_ = true;
    setVisible(true);
    updateTimer();
}

void KVRActivityIndicatorView::stopAnimating()
{
    animating_ = false;
    setVisible(false);
    updateTimer();
}

void KVRActivityIndicatorView::updateTimer()
{
    if (animating_ && isVisible())
        timer_.start();
    else
        timer_.stop();
}

// Show and hide events also arrive when an ancestor is shown or hidden, so the timer follows the
// parent's visibility too.
void KVRActivityIndicatorView::showEvent(QShowEvent*)
{
    updateTimer();
}

void KVRActivityIndicatorView::hideEvent(QHideEvent*)
{
    updateTimer();
}

void KVRActivityIndicatorView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(width() / 2.0, height() / 2.0);
    const double outer = std::min(width(), height()) / 2.0 - 2;
    const double inner = outer * 0.45;
    for (int i = 0; i < kSpokes; ++i) {
        // The current step is brightest; the ones behind it fade.
        const int age = (step_ - i + kSpokes) % kSpokes;
        QPen pen(QColor(255, 255, 255, 255 - age * 17));
        pen.setWidthF(3.5);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        // Subtracting π/2 puts spoke 0 at the top.
        const double angle = 2 * M_PI * i / kSpokes - M_PI / 2;
        p.drawLine(c + QPointF(std::cos(angle) * inner, std::sin(angle) * inner),
                   c + QPointF(std::cos(angle) * outer, std::sin(angle) * outer));
    }
}
