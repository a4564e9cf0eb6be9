#pragma once

#include <QIcon>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include "KVRViews/MoviePlayer/KVRProgressSlider.h"

// The SDK's controls for a movie player: play/pause, previous, next, the
// play-on-TV button, a position slider and the elapsed and remaining time.
// The constructor builds a plain bar in code (the outlets an interface file
// would supply) with a placeholder for the play-on-TV button, a widget whose
// "tag" property is 24990; setKVRButton puts the real button in its place.
// Main thread.
class KVRMoviePlayerControls : public QWidget {
    Q_OBJECT
public:
    static constexpr int kKVRButtonPlaceholderTag = 24990;

    // withPlaceholder false builds the bar without the placeholder.
    explicit KVRMoviePlayerControls(QWidget* parent = nullptr, bool withPlaceholder = true);
    ~KVRMoviePlayerControls() override;

    // Slider range 0..1 at 0, then configureControls.
    void awakeFromNib();
    virtual void configureControls() {}

    // The play-on-TV button takes the placeholder's place: its frame, its
    // resizing, its parent (and its slot in a layout). Without a placeholder
    // it gets an empty frame and stays hidden while it has no parent, so it
    // never shows up as a window of its own. The button's "inCustomControls"
    // property becomes false. The button is not owned: controls that still
    // hold it when they are destroyed give it back, hidden and without a
    // parent.
    void setKVRButton(QWidget* button);
    QWidget* kvrButton() const { return kvrButton_; }

    void updatePlayButtonImageWithState(int state);
    static QString stringWithSeconds(int seconds);
    // Elapsed and remaining labels, and with updateSlider the slider; times
    // that are not finite or outside int range show "0:00" and leave the
    // slider where it is.
    void updateCurrentPlaybackTimeDurationUpdateSlider(double time, double duration, bool updateSlider);

    // The fullscreen controls move with the status bar; here nothing.
    virtual void showControls() {}
    virtual void hideControls() {}

    QAbstractButton* playPauseButton() const { return playPauseButton_; }
    QAbstractButton* previousButton() const { return previousButton_; }
    QAbstractButton* nextButton() const { return nextButton_; }
    QWidget* controlsLayer() const { return controlsLayer_; }
    KVRProgressSlider* progressSlider() const { return progressSlider_; }
    QLabel* elapsedTimeLabel() const { return elapsedTimeLabel_; }
    QLabel* remainingTimeLabel() const { return remainingTimeLabel_; }
    QIcon playImage, pauseImage, airplayImage, airplayOnImage;

    // The subview with the tag, if any.
    QWidget* viewWithTag(int tag) const;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    QPointer<QAbstractButton> playPauseButton_;
    QPointer<QAbstractButton> previousButton_;
    QPointer<QAbstractButton> nextButton_;
    QPointer<QWidget> kvrButton_;
    QPointer<QWidget> controlsLayer_;
    QPointer<KVRProgressSlider> progressSlider_;
    QPointer<QLabel> elapsedTimeLabel_;
    QPointer<QLabel> remainingTimeLabel_;
};

// Controls for the fullscreen player: they move below the status bar when
// shown and remember their frame when hidden.
class KVRFullscreenControls : public KVRMoviePlayerControls {
    Q_OBJECT
public:
    using KVRMoviePlayerControls::KVRMoviePlayerControls;

    // A "Scale" item; its action only logs.
    QAction* rightBarButtonItem();
    void toggleScale();
    void showControls() override;
    void hideControls() override;
    QRect oldFrame() const { return oldFrame_; }
    QWidget* controlsContainer() const { return controlsContainer_; }

private:
    QRect oldFrame_;
    QPointer<QWidget> controlsContainer_;
    QPointer<QAction> rightBarButtonItem_;
};

// Controls embedded in a page or a window; taps change nothing.
class KVREmbeddedControls : public KVRMoviePlayerControls {
    Q_OBJECT
public:
    using KVRMoviePlayerControls::KVRMoviePlayerControls;
    void tap() {}
    void configureControls() override {}
    QAbstractButton* fullscreenButton() const { return fullscreenButton_; }
    void setFullscreenButton(QAbstractButton* button) { fullscreenButton_ = button; }

private:
    QPointer<QAbstractButton> fullscreenButton_;
};
