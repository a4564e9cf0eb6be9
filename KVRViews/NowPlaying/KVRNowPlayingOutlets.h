#pragma once

#include <QIcon>
#include <QPointer>

#include <QAbstractButton>
#include <QLabel>
#include <QSlider>
#include <QWidget>

// The panel's widgets, supplied by the host (an interface file or code); the
// panel creates none of them. The content view holds everything, the
// controls view the buttons and sliders; both may be the same widget. A
// missing outlet is skipped. Sliders run 0..KVRNowPlayingOutlets::kSliderSteps
// and stand for 0..1.
struct KVRNowPlayingOutlets {
    static constexpr int kSliderSteps = 1000;

    QPointer<QWidget> contentView;
    QPointer<QWidget> controlsView;
    QPointer<QAbstractButton> closeButton;
    QPointer<QLabel> kelvoroLogoImage;
    QPointer<QLabel> playbackTimeLabel;
    QPointer<QLabel> playbackTimeRemainingLabel;
    QPointer<QLabel> titleLabel;
    QPointer<QAbstractButton> playPauseButton;
    QPointer<QAbstractButton> stopButton;
    QPointer<QAbstractButton> previousButton;
    QPointer<QAbstractButton> nextButton;
    QPointer<QAbstractButton> muteButton;
    QPointer<QSlider> playbackProgressSlider;
    QPointer<QSlider> volumeSlider;
    QPointer<QAbstractButton> autoplayButton;
};

// The panel's icons, also the host's.
struct KVRNowPlayingIcons {
    QIcon playIcon;
    QIcon pauseIcon;
    QIcon stopIcon;
    QIcon nextIcon;
    QIcon prevIcon;
    QIcon muteIcon;
    QIcon muteOnIcon;
    QIcon muteOffIcon;
    QIcon autoplayIcon;
    QIcon repeatIcon;
    QIcon shuffleIcon;
    QIcon kelvoroLogo;
};
