#pragma once

#include <QSlider>

// The controls' position slider. It runs over seconds (the maximum is the
// item's duration) with millisecond steps underneath, and draws its thumb
// 2 points below where the style puts it.
class KVRProgressSlider : public QSlider {
    Q_OBJECT
public:
    static constexpr int kStepsPerSecond = 1000;

    explicit KVRProgressSlider(QWidget* parent = nullptr);

    void setMinimumValue(double seconds);
    void setMaximumValue(double seconds);
    double maximumValue() const;
    void setFloatValue(double seconds);
    double floatValue() const;

    // The style's thumb rectangle moved 2 points down.
    QRect thumbRectForBoundsTrackRectValue(const QRect& bounds, const QRect& trackRect, double value) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};
