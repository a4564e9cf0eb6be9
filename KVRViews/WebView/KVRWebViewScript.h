#pragma once

#include <QString>
#include <QVariantMap>

// The detection script: finds a page's videos and links to media files,
// reports them and their player events to the SDK, and, only while a set
// plays the page's video (the bridge's "casting"), keeps the page's own copy
// quiet (muted, near its end, a live stream paused); when the set stops, the
// videos it muted get their sound back.
//
// It runs in the SDK's own script world of each page's main frame, beside
// the page's scripts but apart from them: it sees the page's document and
// media elements, never the page's variables, and the page cannot call it,
// reach the bridge object it reports to, or shadow its state (named
// elements included). It looks into same-origin frames itself, each time a
// frame loads a document and for frames added later. It reports only
// http(s) sources, a video's playing only while the user's activation of
// its frame is fresh (not a muted autoplay, not a page's timer), the same
// source at most once per page for its presence and once per user input for
// its playing. It needs nothing from outside the program. Rebuilt on every
// call, so the options apply to the next page.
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
