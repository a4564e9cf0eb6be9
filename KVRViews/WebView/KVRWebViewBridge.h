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
    // Whether the page's video is being cast; the page script keeps the
    // page's own copy quiet only while it is.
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

    // For a "kvr-message:" URL: handles it and answers false (not loaded);
    // true for every other URL.
    bool shouldStartLoadWithRequest(const QUrl& url);
    void didStartLoad();
    void didFinishLoad();
    void didFailLoadWithError(const QString& description, const QString& reason, int code);

    void runJS(const QString& script, std::function<void(const QString& result)> done);
    void pauseActivePlayer();
    void unpauseLastActivePlayer();

    bool casting() const { return casting_; }
    void setCasting(bool casting);

    KVRDebugConsole& console() { return console_; }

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
    bool casting_ = false;
};
