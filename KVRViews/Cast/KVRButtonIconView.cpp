/*
 * Draws one image stretched over the widget at an adjustable opacity, passing mouse events through
 * to whatever lies beneath.
 */
#include "KVRViews/Cast/KVRButtonIconView.h"

#include <QPainter>

#include <algorithm>

KVRButtonIconView::KVRButtonIconView(const QImage& image, QWidget* parent) : QWidget(parent), image_(image)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
}

void KVRButtonIconView::setAlpha(double alpha)
{
    alpha = std::clamp(alpha, 0.0, 1.0);
    // Clamped first, so 1.4 becomes 1.0 and causes no repaint when the view is already opaque.
    if (alpha == alpha_) return;
    alpha_ = alpha;
    update();
}

void KVRButtonIconView::paintEvent(QPaintEvent*)
{
    if (alpha_ <= 0 || image_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setOpacity(alpha_);
    p.drawImage(rect(), image_);
}
