/*
 * A QSlider whose integer steps are milliseconds. Every setter and getter in seconds goes through
 * steps(), so values read back are rounded to 1/1000 s. The groove is painted as the style does,
 * and the handle 2 px lower; thumbRectForBoundsTrackRectValue applies the same offset.
 */
#include "KVRViews/MoviePlayer/KVRProgressSlider.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

#include <climits>
#include <cmath>

namespace {

// Rounds to the nearest step, for example 95.2 s to 95200. Non-finite input gives 0, and results
// outside int saturate: 3e6 s is 3e9 steps, which becomes INT_MAX.
int steps(double seconds)
{
    if (!std::isfinite(seconds)) return 0;
    const double s = std::round(seconds * KVRProgressSlider::kStepsPerSecond);
    if (s >= double(INT_MAX)) return INT_MAX;
    if (s <= double(INT_MIN)) return INT_MIN;
    return int(s);
}

}  // namespace

KVRProgressSlider::KVRProgressSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    setObjectName(QStringLiteral("controls.position"));
}

void KVRProgressSlider::setMinimumValue(double seconds)
{
    setMinimum(steps(seconds));
}

void KVRProgressSlider::setMaximumValue(double seconds)
{
    setMaximum(steps(seconds));
}

double KVRProgressSlider::maximumValue() const
{
    // Example: 1.23456 was stored as 1235 steps, so 1.235 comes back.
    return double(maximum()) / kStepsPerSecond;
}

void KVRProgressSlider::setFloatValue(double seconds)
{
    setValue(steps(seconds));
}

double KVRProgressSlider::floatValue() const
{
    return double(value()) / kStepsPerSecond;
}

QRect KVRProgressSlider::thumbRectForBoundsTrackRectValue(const QRect& bounds, const QRect&, double value) const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.rect = bounds;
    option.sliderPosition = steps(value);
    option.sliderValue = option.sliderPosition;
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this).translated(0, 2);
}

void KVRProgressSlider::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_SliderGroove;
    style()->drawComplexControl(QStyle::CC_Slider, &option, &p, this);
    initStyleOption(&option);
    option.subControls = QStyle::SC_SliderHandle;
    // The translation affects only the handle pass, because the groove is already drawn.
    p.translate(0, 2);
    style()->drawComplexControl(QStyle::CC_Slider, &option, &p, this);
}
