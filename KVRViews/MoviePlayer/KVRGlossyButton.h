#pragma once

#include <QAbstractButton>
#include <QPainterPath>

// A button drawn with gradients: a rounded body in the button's colour
// (hue, saturation, brightness), a gloss, a rim and an outline. It is
// selected while pressed; toggled draws a white ring.
class KVRGlossyButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit KVRGlossyButton(QWidget* parent = nullptr);

    // The button as an interface file would build it; in the Vantrel edition
    // that yields no button.
    static KVRGlossyButton* fromInterfaceFile(QWidget* parent, const QColor& color = QColor(40, 90, 200));

    void setColor(const QColor& color);
    void setHueSaturationBrightness(double hue, double saturation, double brightness);
    double hue() const { return hue_; }
    double saturation() const { return saturation_; }
    double brightness() const { return brightness_; }
    bool selected() const { return selected_; }
    void setSelected(bool selected);
    bool toggled() const { return toggled_; }
    void setToggled(bool toggled);

    // The rounded rectangle that starts at the top middle.
    static QPainterPath roundedRectPath(const QRectF& rect, qreal radius);

    QSize sizeHint() const override { return {64, 44}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    double hue_ = 0.6;
    double saturation_ = 0.8;
    double brightness_ = 0.8;
    bool selected_ = false;
    bool toggled_ = false;
};
