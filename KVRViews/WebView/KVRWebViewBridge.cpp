/*
 * Turns the detection script's encoded reports into SDK actions: each report is parsed, shown
 * whole on the debug console, logged without query strings, dropped unless its URL is http(s), and
 * then dispatched by event name to the casting registry, the process-wide last detected video, the
 * "VideoDetectedOnWebView" notification and playback on the selected set. The same bridge follows
 * the view's load events to close and reopen the console, runs scripts through the page access,
 * and injects named scripts once per document. Process-wide values (last video, playback-device
 * flag, host information) sit in one static state behind a mutex that every static accessor takes.
 */
#include "KVRViews/WebView/KVRWebViewBridge.h"

#include "KVRViews/WebView/KVRWebPageAccess.h"
#include "KVRViews/WebView/KVRWebViewCasting.h"
#include "KVRViews/WebView/KVRWebViewController.h"
#include "KVRViews/WebView/KVRWebViewScript.h"
#include "KVRViews/WebView/KVRWebViewText.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRDLNA/facade/KelvoroTVPrivate.h"

#include <mutex>

namespace {
// Shared by every bridge in the process; it is read and written only through the static accessors
// below, each under `lock`.
struct ProcessState {
    std::mutex lock;
    std::optional<QUrl> lastDetectedVideo;
    bool iosPlaybackDevice = false;
    QVariantMap hostInformation;
};

ProcessState& state()
{
    // A function-local static, so it is built on first use.
    static ProcessState s;
    return s;
}

QUrl mediaURLOf(const KVRWebViewMessage& m)
{
    // Tolerant parsing accepts text from the page that strict parsing would reject, such as a URL
    // with unescaped spaces.
    return QUrl(m.url, QUrl::TolerantMode);
}

// What a page may hand the SDK as a video or a poster: an http(s) URL. A
// file (or any other scheme) names something on this machine or nothing a
// set can fetch.
bool isWebURL(const QUrl& url)
{
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty();
}
} // namespace

const QString KVRWebViewBridge::kPlugInScript = QStringLiteral(
    "document.plugin.setAttribute('postdomevents', 'true');document.plugin.setAttribute('enablejavascript', "
    "'true');document.plugin.setAttribute('id','kvrEmbed');");

KVRWebViewBridge::KVRWebViewBridge(KVRWebPageAccess* page, QObject* webView, PlayOnSelectedDevice play,
                                   KVRDebugConsole::Limits consoleLimits, QObject* parent)
    : QObject(parent),
      page_(page),
      webView_(webView),
      play_(std::move(play)),
      console_([this](const QString& script, std::function<void(const QString&)> answer) { runJS(script, std::move(answer)); },
               consoleLimits, this)
{
    // An empty `play` means the host gave none, so the facade's shared instance plays the URL.
    if (!play_) {
        play_ = [](const QUrl& video) { KelvoroTVPrivate::sharedInstance().playOnSelectedDevice(std::any(video)); };
    }
    // Registration is what lets noteReportedVideo accept this bridge's videos; the destructor
    // undoes it.
    KVRWebViewCasting::shared().addBridge(this);
}

KVRWebViewBridge::~KVRWebViewBridge()
{
    KVRWebViewCasting::shared().removeBridge(this);
}

void KVRWebViewBridge::log(const QString& text) const
{
    KVRLogWithSender(KVRSender("UIWebView", webView_.data()), text);
}

void KVRWebViewBridge::sendToConsole(const QString& text)
{
    console_.send(text);
}

void KVRWebViewBridge::receive(const QString& encodedMessage)
{
    handleMessage(encodedMessage);
}

void KVRWebViewBridge::handleMessage(const QString& encodedMessage)
{
    KVRWebViewMessage m = KVRWebViewMessage::parse(encodedMessage);
    // Derived before the event check; for "KVRLog" the `url` field holds the log text, not a URL.
    const QUrl url = mediaURLOf(m);
    if (m.event == QLatin1String("KVRLog")) {
        sendToConsole(QStringLiteral("\nkvrLog: %1").arg(m.url));
        // Only the size of the log text reaches the log, because the text can hold anything the
        // page wrote.
        log(QStringLiteral("kvrLog: %1 bytes").arg(m.url.size()));
        return;
    }
    // The console is the developer's own, on this machine: it sees the whole
    // message. The log keeps no query strings.
    sendToConsole(QStringLiteral("\n--- kvrMessage: %1\n%2").arg(m.event, m.url));
    log(QStringLiteral("\n--- kvrMessage: %1\n%2").arg(m.event, KVRWebViewText::loggableURL(url)));

    // This runs before any event is dispatched, so even "KVREndFullscreen" or "KVRPaused" with a
    // non-http URL does not raise the window.
    if (!isWebURL(url)) {
        log(QStringLiteral("not an http(s) video: the report goes no further"));
        return;
    }
    // A bad poster is cleared instead of dropping the report, so the video still goes through.
    if (!m.poster.isEmpty() && !isWebURL(QUrl(m.poster, QUrl::TolerantMode))) m.poster.clear();

    // Found: recorded and announced, but not played.
    if (m.event == QLatin1String("KVRMediaURL")) {
        log(QStringLiteral("\n-------------------- Found mediaURL -----------------\n%1").arg(KVRWebViewText::loggableURL(url)));
        KVRWebViewCasting::shared().noteReportedVideo(this, url);
        setLastDetectedVideo(url);
        postDetected(m);
    } else if (m.event == QLatin1String("KVRBeginFullscreen")) {
        KVRWebViewCasting::shared().noteReportedVideo(this, url);
        setLastDetectedVideo(url);
    } else if (m.event == QLatin1String("KVREndFullscreen") || m.event == QLatin1String("KVRPaused")) {
        if (page_) page_->showWindow();
    } else if (m.event == QLatin1String("KVRPlaying")) {
        KVRWebViewCasting::shared().noteReportedVideo(this, url);
        setLastDetectedVideo(url);
        postDetected(m);
        play_(url);
    }
}

void KVRWebViewBridge::postDetected(const KVRWebViewMessage& message)
{
    KVRNotification n;
    n.name = VideoDetectedOnWebView;
    // The notification names the web view; it is null if that object is already gone.
    n.object = QPointer<QObject>(webView_);
    n.userInfo = message.userInfo();
    KVRNotificationCenter::defaultCenter().post(n);
}

bool KVRWebViewBridge::shouldStartLoadWithRequest(const QUrl& url)
{
    if (url.scheme() == QLatin1String("kvr-message")) {
        // Refused outright rather than parsed; see the header on why message links are not
        // reports.
        log(QStringLiteral("not loading a kvr-message link (reports come only from the SDK's own script)"));
        return false;
    }
    return true;
}

void KVRWebViewBridge::didStartLoad()
{
    // Each new load closes the console, and didFinishLoad reopens it only when settings enable it.
    console_.close();
}

void KVRWebViewBridge::didFinishLoad()
{
    log(QStringLiteral("didFinishLoad"));
    if (KVRDebugConsole::enabledBySettings()) console_.open();
}

void KVRWebViewBridge::didFailLoadWithError(const QString& description, const QString& reason, int code)
{
    log(QStringLiteral("_didFail : %1; %2; %3").arg(description, reason).arg(code));
    // Every other failure code is only logged.
    if (code != kPlugInWillHandleLoadCode || !page_) return;
    // The page's own world: the SDK's world does not see "document.plugin"
    // (the page's embed named so).
    page_->runJavaScriptInPageWorld(kPlugInScript);
}

void KVRWebViewBridge::runJS(const QString& script, std::function<void(const QString& result)> done)
{
    // With no page the callback still runs, synchronously and with an empty string, so callers
    // always get an answer.
    if (!page_) {
        if (done) done(QString());
        return;
    }
    const qsizetype scriptSize = script.size();
    // The bridge may be destroyed before the engine answers; the log line is then skipped, but
    // `done` still runs.
    QPointer<KVRWebViewBridge> self = this;
    page_->runJavaScript(script, [self, scriptSize, done = std::move(done)](const QString& result) {
        if (self) self->log(QStringLiteral("js (%1 characters) returned %2 characters").arg(scriptSize).arg(result.size()));
        if (done) done(result);
    });
}

void KVRWebViewBridge::injectJavaScriptWithName(const QString& script, const QString& name)
{
    log(QStringLiteral("%1 Installing javascript: %2").arg(QStringLiteral("0x%1").arg(quintptr(webView_.data()), 0, 16), name));
    if (!page_) return;
    // Runs in the SDK's world, which keeps its list of installed names
    // under a symbol of its own (the page can neither see nor shadow it); the
    // element it adds runs in the page.
    const QString guard = QStringLiteral(
        "(function (name, text) {\n"
        "  var key = Symbol.for('kvrInjectedScripts');\n"
        "  var done = Object.prototype.hasOwnProperty.call(document, key) ? document[key] : null;\n"
        "  if (!done) { done = Object.create(null); Object.defineProperty(document, key, { value: done }); }\n"
        "  if (done[name] || !document.documentElement) { return false; }\n"
        "  var head = document.head || document.getElementsByTagName('head')[0];\n"
        "  if (!head) {\n"
        "    head = document.createElement('head');\n"
        "    document.documentElement.insertBefore(head, document.documentElement.firstChild);\n"
        "  }\n"
        "  var element = document.createElement('script');\n"
        "  element.setAttribute('name', name);\n"
        "  element.text = text;\n"
        "  head.appendChild(element);\n"
        "  done[name] = true;\n"
        "  if (typeof window.kvrLog === 'function') { window.kvrLog('installed'); }\n"
        "  return true;\n"
        "})('%1', '%2')")
                              .arg(KVRWebViewText::javaScriptString(name), KVRWebViewText::javaScriptString(script));
    page_->runJavaScript(guard, {});
}

KVRWebViewController* KVRWebViewBridge::kelvoroWebViewController() const
{
    return controller_.data();
}

void KVRWebViewBridge::setKelvoroWebViewController(KVRWebViewController* controller)
{
    // Setting the current controller again does nothing; otherwise the bridge becomes the new
    // one's parent, so it is deleted with the bridge.
    if (controller_ == controller) return;
    KVRWebViewController* old = controller_.data();
    controller_ = controller;
    if (controller) controller->setParent(this);
    // The old controller is deleted only while the bridge is still its parent; one the host
    // reparented elsewhere survives.
    if (old && old->parent() == this) delete old;
}

void KVRWebViewBridge::pauseActivePlayer()
{
    log(QStringLiteral("will pause in web view %1").arg(quintptr(webView_.data()), 0, 16));
}

void KVRWebViewBridge::unpauseLastActivePlayer()
{
    log(QStringLiteral("will unpause in web view %1").arg(quintptr(webView_.data()), 0, 16));
}

void KVRWebViewBridge::setCasting(bool casting)
{
    // castingChanged is emitted only on a real change, so the registry's repeated
    // setCasting(false) calls stay silent.
    if (casting_ == casting) return;
    casting_ = casting;
    emit castingChanged(casting);
}

std::optional<QUrl> KVRWebViewBridge::lastDetectedVideo()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().lastDetectedVideo;
}

void KVRWebViewBridge::setLastDetectedVideo(const std::optional<QUrl>& url)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().lastDetectedVideo = url;
}

bool KVRWebViewBridge::isIOSPlayBackDevice()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().iosPlaybackDevice;
}

void KVRWebViewBridge::setIsIOSPlayBackDevice(bool value)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().iosPlaybackDevice = value;
}

QVariantMap KVRWebViewBridge::hostInformation()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().hostInformation;
}

void KVRWebViewBridge::setHostInformation(const QVariantMap& info)
{
    std::lock_guard<std::mutex> guard(state().lock);
    state().hostInformation = info;
}

QString KVRWebViewBridge::kKVRJavaScriptFunctions()
{
    // Built from the flags as they stand at the call, so changes affect only scripts fetched
    // afterwards.
    return KVRWebViewScript::kKVRJavaScriptFunctions(
        KVRWebViewScript::optionsFrom(isIOSPlayBackDevice(), hostInformation()));
}
