#pragma once

#include <QTimer>
#include <QWidget>

// The large white spinner of the loading overlays: twelve spokes, one of them
// bright, stepping round once a second while it animates. It hides itself
// while stopped, and its step timer runs only while it is animating and
// shown, so a spinner that nobody can see costs nothing. Main thread only.
class KVRActivityIndicatorView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLargeSize = 37;

    explicit KVRActivityIndicatorView(QWidget* parent = nullptr);

    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }
    int step() const { return step_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer();

    QTimer timer_;
    bool animating_ = false;
    int step_ = 0;
};
