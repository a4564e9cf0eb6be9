#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>

class KVRMediaRenderer;
class KVRWebViewBridge;
struct KVRNotification;

// Which web view's video a set plays: the SDK's own answer to when a page
// keeps its copy of the video quiet (KVRWebViewBridge::casting).
//
// Every bridge tells it the videos its pages report (found, fullscreen,
// playing). When a playlist is handed to the selected set
// ("KVR_SET_RENDERER_PLAYLIST", whoever posted it: the observer's hand-off
// for the host's delegate, the device picker, a restored playlist), the web
// view whose page reported that item's URL most recently casts, and every
// other stops. The casting ends when that playback ends: the set stopped
// after it played the item, the SDK says it stopped playing
// ("KVRDidStopPlayingContent"), the set was given something else or stopped
// by the user (its playlist no longer holds the item), another set was
// selected or none is; or when a later hand-off is not the page's video.
//
// Main-thread object, one per process, made with the first bridge; it holds
// bridges weakly (each removes itself when it goes) and the item and set
// weakly.
class KVRWebViewCasting {
public:
    static KVRWebViewCasting& shared();

    void addBridge(KVRWebViewBridge* bridge);
    void removeBridge(KVRWebViewBridge* bridge);
    // A page shown by the bridge's web view reported the video.
    void noteReportedVideo(KVRWebViewBridge* bridge, const QUrl& video);

    // The bridge whose page's video the set plays, if any.
    KVRWebViewBridge* castingBridge() const { return session_.bridge.data(); }

    // The videos remembered per web view (the most recent ones).
    static constexpr int kMaxRememberedVideos = 64;

    KVRWebViewCasting(const KVRWebViewCasting&) = delete;
    KVRWebViewCasting& operator=(const KVRWebViewCasting&) = delete;

private:
    KVRWebViewCasting();
    void observeOnce();
    void handOver(const KVRNotification& notification);
    void followSet();
    void end(const QString& reason);
    KVRWebViewBridge* reporterOf(const QString& video) const;
    void log(const QString& text) const;

    struct Session {
        QPointer<KVRWebViewBridge> bridge;
        std::weak_ptr<KVRMediaItem> item;
        std::weak_ptr<KVRMediaRenderer> renderer;
        bool played = false;  // the set was seen playing (or paused on) the item
    };

    bool observing_ = false;
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    // Per bridge: video URL (fully encoded) -> when it was last reported.
    QHash<KVRWebViewBridge*, QHash<QString, quint64>> reported_;
    quint64 reports_ = 0;
    Session session_;
};
