#pragma once

#include "KVRViews/WebView/KVRDebugConsole.h"
#include "KVRViews/WebView/KVRWebViewMessage.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <optional>

class KVRWebPageAccess;
class KVRWebViewController;

inline const QString VideoDetectedOnWebView = QStringLiteral("VideoDetectedOnWebView");

// The SDK's side of the bridge to one web view: takes the detection
// script's reports (over the page's web channel, which only the SDK's own
// script world can reach), turns them into the "VideoDetectedOnWebView"
// notification and into playback on the selected set, runs the debug
// console while a page is loaded, and follows the view's load events.
//
// Main-thread object, owned by the adapter of its web view; the page access
// and the web view object are not owned.
class KVRWebViewBridge : public QObject {
    Q_OBJECT
    // Whether a set plays this web view's video; the page script keeps the
    // page's own copy quiet only while it does (and gives back the sound it
    // took when it stops). The SDK sets it itself (KVRWebViewCasting) when
    // it hands the video to a set and when that playback ends.
    Q_PROPERTY(bool casting READ casting NOTIFY castingChanged)
public:
    using PlayOnSelectedDevice = std::function<void(const QUrl& video)>;

    // `webView` is the object notifications name; `play` defaults to the
    // facade's playOnSelectedDevice.
    KVRWebViewBridge(KVRWebPageAccess* page, QObject* webView, PlayOnSelectedDevice play = {},
                     KVRDebugConsole::Limits consoleLimits = {}, QObject* parent = nullptr);
    ~KVRWebViewBridge() override;

    // The only entry the page script has: one encoded report.
    Q_INVOKABLE void receive(const QString& encodedMessage);

    void handleMessage(const QString& encodedMessage);

    // The host's question before its web view loads a URL: false (not
    // loaded) for a "kvr-message:" URL, true for every other. Such a URL is
    // never handled as a report: reports reach the bridge only through the
    // channel of the SDK's own script world, and a message link is whatever
    // a page chose to put in a link.
    bool shouldStartLoadWithRequest(const QUrl& url);
    void didStartLoad();
    void didFinishLoad();
    // Logs the failure; for code 204 (a load that a plug-in takes over) it
    // asks the page's plug-in element for its events and scripting.
    void didFailLoadWithError(const QString& description, const QString& reason, int code);
    static const QString kPlugInScript;
    static constexpr int kPlugInWillHandleLoadCode = 204;

    void runJS(const QString& script, std::function<void(const QString& result)> done);
    // Adds a script element with the name and text to the page's head
    // (making a head when there is none), once per document and name: the
    // host's own script, run by the page. Logs "installed" through the
    // detection script's log once it is in.
    void injectJavaScriptWithName(const QString& script, const QString& name);
    void pauseActivePlayer();
    void unpauseLastActivePlayer();

    bool casting() const { return casting_; }
    void setCasting(bool casting);

    KVRDebugConsole& console() { return console_; }

    // The web view's forwarder of its delegate's events, kept (and owned)
    // with the web view; none unless a host sets one. Setting another one
    // deletes the one before.
    KVRWebViewController* kelvoroWebViewController() const;
    void setKelvoroWebViewController(KVRWebViewController* controller);

    static std::optional<QUrl> lastDetectedVideo();
    static void setLastDetectedVideo(const std::optional<QUrl>& url);
    static bool isIOSPlayBackDevice();
    static void setIsIOSPlayBackDevice(bool value);
    // The host's information keys that change the script.
    static QVariantMap hostInformation();
    static void setHostInformation(const QVariantMap& info);
    // The detection script as it stands for the next page.
    static QString kKVRJavaScriptFunctions();

signals:
    void castingChanged(bool casting);

private:
    void sendToConsole(const QString& text);
    void postDetected(const KVRWebViewMessage& message);
    void log(const QString& text) const;

    KVRWebPageAccess* page_;
    QPointer<QObject> webView_;
    PlayOnSelectedDevice play_;
    KVRDebugConsole console_;
    QPointer<KVRWebViewController> controller_;
    bool casting_ = false;
};
