#pragma once

#include <QPointer>
#include <QWidget>

class KVRMoviePlayerController;

// A holder that tells its controller when it enters or leaves a window, so
// the controller can put its controls in or take them out.
class KVRMoviePlayerControlsContainer : public QWidget {
    Q_OBJECT
public:
    explicit KVRMoviePlayerControlsContainer(KVRMoviePlayerController* controller, QWidget* parent = nullptr);
    KVRMoviePlayerController* controller() const { return controller_; }

protected:
    bool event(QEvent* event) override;

private:
    QPointer<KVRMoviePlayerController> controller_;
};
