#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <mutex>

// The SDK's hold on the loads of a host's web views.
//
// The web engine runs the network itself and hands no http(s) body to the
// program, so the protocol works through what the engine offers: a request
// interceptor asks `canInitWithRequest` and `actionForRequest` for every load
// of a bound page, a main-frame navigation to a media file is redirected to
// the SDK's own scheme ("kvr-media"), whose handler answers the generated page
// (`simulateResponse`), and the detection script is installed in every page by
// the web-view adapter instead of being appended to each HTML body.
//
// The rules here are plain functions of the URL and the kind of load, called
// by the interceptor on the engine's IO thread; the handled-URL list is
// guarded by its own lock.
class KVRWebViewProxyProtocol {
public:
    // The scheme of the generated media page: "kvr-media:play?url=<media URL>".
    static const QString kMediaPageScheme;

    // How far the program has taken a request. Only the logs use them.
    enum RequestTag : int { TagNone = 0, TagCreated = 1, TagForwarded = 2, TagRedirected = 3, TagHandled = 4 };

    // What the engine says a load is for, in our own words.
    enum class LoadKind { MainFrame, SubFrame, Media, Other };

    enum class Action {
        Pass,            // not ours: the engine loads it untouched
        Forward,         // ours, loaded by the engine from the network (the page script is installed separately)
        GeneratedPage,   // a main-frame navigation to a media file: answer the generated page instead
    };

    // Registers the "kvr-media" scheme with the web engine, once per process;
    // later calls do nothing. Must run before the engine's first page or
    // profile exists (the host calls it before it builds its application
    // object); returns whether the scheme is registered.
    static bool registerProtocol();
    static bool isRegistered();
    static void unregisterProtocol() {}
    static void setJavaScriptStringToInject(const QString&) {}

    // The interception rule: http and https only, and never a load whose
    // path ends in .js or .json (scripts and JSON are never touched).
    static bool canInitWithRequest(const QUrl& url);
    // Whether a URL's path names a media file the page could hand to a set
    // (.mp4, .mp5, .mov, .m3u8, .3gp, .m4v).
    static bool isMediaURL(const QUrl& url);
    // The whole decision for one load. Only a main-frame navigation is ever
    // answered with the generated page: the page's own <video src> fetches
    // and every other load go to the network.
    static Action actionForRequest(const QUrl& url, LoadKind kind);

    // The generated page's URL for a media URL, and back.
    static QUrl mediaPageURL(const QUrl& mediaURL);
    static QUrl mediaURLFromPageURL(const QUrl& pageURL);

    // The generated page for a media URL (HTML, UTF-8 once encoded). The URL
    // is written in escaped form for each place it stands in.
    static QString simulateResponse(const QUrl& mediaURL, bool iosPlaybackDevice);

    static void handleURL(const QUrl& url);
    static bool shouldHandleURL(const QUrl& url);

    // "<tag scheme://host/path>" for the logs.
    static QString kvrDescription(const QUrl& url, int tag);

    // Tests only.
    static void resetHandledURLsForTesting();

private:
    static std::mutex& lock();
    static QStringList& handledURLs();
};
