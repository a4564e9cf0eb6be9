/*
 * Converts each valid frame the sink reports into an image, keeps and counts it, then paints it
 * letterboxed on black. The widget owns the sink. The queued connection delivers frames on the
 * widget's own thread, where takeImage schedules a repaint and emits frameShown.
 */
#include "KVRViews/MoviePlayer/KVRVideoView.h"

#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>

KVRVideoView::KVRVideoView(QWidget* parent) : QWidget(parent), sink_(new QVideoSink(this))
{
    // paintEvent fills the whole rect black before drawing, so Qt need not clear the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        if (!frame.isValid()) return;
        takeImage(frame.toImage());
    }, Qt::QueuedConnection);
}

KVRVideoView::~KVRVideoView() = default;

void KVRVideoView::takeImage(const QImage& image)
{
    if (image.isNull()) return;
    image_ = image;
    framesReceived_++;
    update();
    emit frameShown();
}

void KVRVideoView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (image_.isNull()) return;
    // A 1920x1080 frame in an 800x600 widget scales to 800x450 and is drawn 75 pixels down.
    QSize size = image_.size().scaled(this->size(), Qt::KeepAspectRatio);
    const QRect target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
}
