/*
 * Paints a button as layers of gradients, each clipped to a rounded path built by roundedRectPath:
 * first the body, then either a pressed gloss or a rim with a top highlight, then either a toggle
 * ring or a lower band, and last an outline with the icon or text. The colour is kept as hue,
 * saturation and brightness in 0..1. Every setter, and every press, release or leave that changes
 * selected_ or toggled_, calls update() to repaint.
 */
#include "KVRViews/MoviePlayer/KVRGlossyButton.h"

#include "platform/settings/Edition.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {

// Clamps h, s and b into 0..1 so that derived values stay legal: a pressed brightness of 0.05 -
// 0.1 = -0.05 is drawn as 0. Alpha is passed through unclamped.
QColor hsb(double h, double s, double b, double a = 1.0)
{
    return QColor::fromHsvF(float(std::clamp(h, 0.0, 1.0)), float(std::clamp(s, 0.0, 1.0)),
                            float(std::clamp(b, 0.0, 1.0)), float(a));
}

// A two-colour vertical gradient over the rectangle, clipped to it.
void verticalGradient(QPainter& p, const QRectF& rect, const QColor& top, const QColor& bottom)
{
    QLinearGradient g(rect.topLeft(), rect.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    // The save and restore keep the added clip from narrowing the clip of later layers.
    p.save();
    p.setClipRect(rect, Qt::IntersectClip);
    p.fillRect(rect, g);
    p.restore();
}

}  // namespace

KVRGlossyButton::KVRGlossyButton(QWidget* parent) : QAbstractButton(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

KVRGlossyButton* KVRGlossyButton::fromInterfaceFile(QWidget* parent, const QColor& color)
{
    // Callers must check for nullptr, because the Vantrel edition builds no button.
    if (Editions::isVantrel()) return nullptr;
    auto* b = new KVRGlossyButton(parent);
    b->setColor(color);
    return b;
}

void KVRGlossyButton::setColor(const QColor& color)
{
    float h = 0, s = 0, v = 0;
    // Qt reports a hue of -1 for achromatic colours such as grey, and std::max turns that into 0.
    color.toHsv().getHsvF(&h, &s, &v);
    setHueSaturationBrightness(std::max(0.0f, h), s, v);
}

void KVRGlossyButton::setHueSaturationBrightness(double hue, double saturation, double brightness)
{
    hue_ = hue;
    saturation_ = saturation;
    brightness_ = brightness;
    update();
}

void KVRGlossyButton::setSelected(bool selected)
{
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

void KVRGlossyButton::setToggled(bool toggled)
{
    if (toggled_ == toggled) return;
    toggled_ = toggled;
    update();
}

void KVRGlossyButton::mousePressEvent(QMouseEvent* event)
{
    setSelected(true);
    QAbstractButton::mousePressEvent(event);
}

void KVRGlossyButton::mouseReleaseEvent(QMouseEvent* event)
{
    setSelected(false);
    QAbstractButton::mouseReleaseEvent(event);
}

void KVRGlossyButton::leaveEvent(QEvent* event)
{
    // A touch that leaves the button is cancelled.
    if (!isDown()) setSelected(false);
    QAbstractButton::leaveEvent(event);
}

QPainterPath KVRGlossyButton::roundedRectPath(const QRectF& r, qreal radius)
{
    QPainterPath path;
    // The radius is capped at half the shorter side. For a 49×29 body and a radius of 30 it
    // becomes 14.5, which makes the short ends fully round.
    const qreal rad = std::min({radius, r.width() / 2, r.height() / 2});
    // The path runs clockwise from the top middle. Each arcTo first draws a straight line to the
    // start of its arc, and these lines form the straight edges between the corners, in the order
    // top-right, bottom-right, bottom-left, top-left.
    path.moveTo(r.center().x(), r.top());
    path.arcTo(QRectF(r.right() - 2 * rad, r.top(), 2 * rad, 2 * rad), 90, -90);
    path.arcTo(QRectF(r.right() - 2 * rad, r.bottom() - 2 * rad, 2 * rad, 2 * rad), 0, -90);
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * rad, 2 * rad, 2 * rad), 270, -90);
    path.arcTo(QRectF(r.left(), r.top(), 2 * rad, 2 * rad), 180, -90);
    path.closeSubpath();
    return path;
}

void KVRGlossyButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    // Pressing darkens the whole button by 0.1 of brightness.
    const double b = selected_ ? brightness_ - 0.1 : brightness_;
    // At the 64×44 size hint the body is 49×29 at (7.5, 7.5), which leaves room outside it for the
    // band and the ring.
    const QRectF bodyRect = bounds.adjusted(7.5, 7.5, -7.5, -7.5);
    const QPainterPath body = roundedRectPath(bodyRect, 6);

    // 1. The body.
    p.save();
    p.setClipPath(body);
    // The gradient runs from b at the top to 0.8·b at the bottom; for example 0.8 fades to 0.64.
    verticalGradient(p, bodyRect, hsb(hue_, saturation_, b), hsb(hue_, saturation_, 0.8 * b));
    p.restore();

    // 2. Gloss and rim.
    if (selected_) {
        QRectF lower = bodyRect;
        lower.setTop(bodyRect.center().y());
        p.save();
        p.setClipPath(body);
        verticalGradient(p, lower, QColor(255, 255, 255, int(0.1 * 255)), QColor(255, 255, 255, int(0.35 * 255)));
        p.restore();
    } else {
        // The rim is the 1-pixel ring between the body and an inset copy of it. It goes from 70%
        // white at the top to clear at the bottom.
        QPainterPath rim = body - roundedRectPath(bodyRect.adjusted(1, 1, -1, -1), 5);
        p.save();
        p.setClipPath(rim);
        verticalGradient(p, bodyRect, QColor(255, 255, 255, int(0.7 * 255)), QColor(255, 255, 255, 0));
        p.restore();

        QRectF upper = bodyRect;
        upper.setBottom(bodyRect.center().y());
        // The arc of radius 180 from 135° to 45°, centred below the body.
        const QPointF centre(bodyRect.center().x(), bodyRect.top() + bodyRect.height() / 2 + 180 * 0.7071);
        QPainterPath arc;
        arc.addEllipse(centre, 180, 180);
        p.save();
        p.setClipPath(body);
        // The second clip is intersected with the first, so the highlight stays inside both the
        // body and the circle.
        p.setClipPath(arc, Qt::IntersectClip);
        verticalGradient(p, upper, QColor(255, 255, 255, int(0.6 * 255)), QColor(255, 255, 255, int(0.1 * 255)));
        p.restore();
    }

    // 3. Toggle ring or lower band.
    if (toggled_) {
        // The white pen stays set after the ring is drawn; the outline step below replaces it.
        p.setPen(QPen(Qt::white, 3.5));
        p.setBrush(Qt::NoBrush);
        p.drawPath(roundedRectPath(bounds.adjusted(5, 5, -5, -5), 8));
    } else {
        // The band is a 1-pixel strip just outside the body. It is lit only over the bottom third,
        // fading from clear to 70% white.
        const QPainterPath band = roundedRectPath(bounds.adjusted(6.5, 6.5, -6.5, -6.5), 7) - body;
        QRectF lowerThird = bounds;
        lowerThird.setTop(bounds.bottom() - bounds.height() / 3);
        p.save();
        p.setClipPath(band);
        verticalGradient(p, lowerThird, QColor(255, 255, 255, 0), QColor(255, 255, 255, int(0.7 * 255)));
        p.restore();
    }

    // 4. Outline.
    p.setPen(QPen(Qt::black, 0.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(body);

    if (!text().isEmpty() || !icon().isNull()) {
        // A white pen makes the text white. The icon is centred on the body at iconSize, and text
        // is drawn only when there is no icon.
        p.setPen(Qt::white);
        if (!icon().isNull()) {
            const QSize s = iconSize();
            icon().paint(&p, QRect(QPoint(int(bodyRect.center().x()) - s.width() / 2,
                                          int(bodyRect.center().y()) - s.height() / 2),
                                   s));
        } else {
            p.drawText(bodyRect, Qt::AlignCenter, text());
        }
    }
}
