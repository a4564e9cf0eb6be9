#pragma once

#include <QString>
#include <QVariantMap>

// The detection script: finds a page's videos and links to media files,
// reports them and their player events to the SDK, and, only while the
// page's video is being cast, keeps the page's own copy quiet (muted, near
// its end, a live stream paused).
//
// It runs in the SDK's own script world of each page, beside the page's
// scripts but apart from them: it sees the page's document and media
// elements, never the page's variables, and the page cannot call it or
// reach the bridge object it reports to. It needs nothing from outside the
// program. Rebuilt on every call, so the options apply to the next page.
class KVRWebViewScript {
public:
    // The name the bridge object carries on the web channel.
    static const QString kBridgeObjectName;

    struct Options {
        bool iosPlaybackDevice = false;
        bool pauseVideoTweak = false;       // "JavaScriptTweak_PauseVideo"
        bool scheduleVideoScanTweak = false; // "JavaScriptTweak_ScheduleVideoScan"
    };

    // Options from the host's information ("a key counts when present").
    static Options optionsFrom(bool iosPlaybackDevice, const QVariantMap& hostInformation);

    static QString kKVRJavaScriptFunctions(const Options& options);
};
