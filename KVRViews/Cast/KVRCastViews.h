#pragma once

#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"

// The movie-player observer's views on Qt widgets: KVRButton cast buttons
// with the shipped play-to-TV icon, the device picker's sheet shown as a
// dialog over the host's picker view (the delegate's viewForDevicePicker, when
// it is a widget), and the now-playing and test-play steps, which log only
// until those views exist. Main thread only.
class KVRCastViews final : public KVRMoviePlayerObserverViews {
public:
    // Installs these views in the observer; installApplicationUserInterface
    // calls it.
    static void install();

    QObject* createCastButton(const QRect& frame, bool standalone) override;
    bool showActionSheet(QObject* sheet) override;
    void showNowPlayingViewForRenderer(const std::shared_ptr<KVRMediaRenderer>& renderer) override;
    void hideTestPlayView() override;
};
