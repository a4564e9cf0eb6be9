#pragma once

#include <QImage>
#include <QWidget>

class QVideoSink;
class QVideoFrame;

// A plain widget that paints the frames of a video sink itself, scaled to
// fit with black bars. Unlike a native video window it sits in the widget
// tree like any other widget: widgets laid over it stay visible and grab()
// captures the picture. Main thread; the sink may signal a frame from the
// backend's thread, so frames are taken over through a queued connection.
class KVRVideoView : public QWidget {
    Q_OBJECT
public:
    explicit KVRVideoView(QWidget* parent = nullptr);
    ~KVRVideoView() override;

    QVideoSink* videoSink() const { return sink_; }
    // The last frame painted (null before the first).
    QImage currentImage() const { return image_; }
    quint64 framesReceived() const { return framesReceived_; }

signals:
    void frameShown();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void takeImage(const QImage& image);

    QVideoSink* sink_;
    QImage image_;
    quint64 framesReceived_ = 0;
};
