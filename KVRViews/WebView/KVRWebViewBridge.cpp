#include "KVRViews/WebView/KVRWebViewBridge.h"

#include "KVRViews/WebView/KVRWebPageAccess.h"
#include "KVRViews/WebView/KVRWebViewScript.h"
#include "KVRViews/WebView/KVRWebViewText.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRDLNA/facade/KelvoroTVPrivate.h"

#include <mutex>

namespace {
struct ProcessState {
    std::mutex lock;
    std::optional<QUrl> lastDetectedVideo;
    bool iosPlaybackDevice = false;
    QVariantMap hostInformation;
};

ProcessState& state()
{
    static ProcessState s;
    return s;
}

QUrl mediaURLOf(const KVRWebViewMessage& m)
{
    return QUrl(m.url, QUrl::TolerantMode);
}
} // namespace

KVRWebViewBridge::KVRWebViewBridge(KVRWebPageAccess* page, QObject* webView, PlayOnSelectedDevice play,
                                   KVRDebugConsole::Limits consoleLimits, QObject* parent)
    : QObject(parent),
      page_(page),
      webView_(webView),
      play_(std::move(play)),
      console_([this](const QString& script, std::function<void(const QString&)> answer) { runJS(script, std::move(answer)); },
               consoleLimits, this)
{
    if (!play_) {
        play_ = [](const QUrl& video) { KelvoroTVPrivate::sharedInstance().playOnSelectedDevice(std::any(video)); };
    }
}

KVRWebViewBridge::~KVRWebViewBridge() = default;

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
    const KVRWebViewMessage m = KVRWebViewMessage::parse(encodedMessage);
    const QUrl url = mediaURLOf(m);
    if (m.event == QLatin1String("KVRLog")) {
        sendToConsole(QStringLiteral("\nkvrLog: %1").arg(m.url));
        log(QStringLiteral("kvrLog: %1 bytes").arg(m.url.size()));
        return;
    }
    // The console is the developer's own, on this machine: it sees the whole
    // message. The log keeps no query strings.
    sendToConsole(QStringLiteral("\n--- kvrMessage: %1\n%2").arg(m.event, m.url));
    log(QStringLiteral("\n--- kvrMessage: %1\n%2").arg(m.event, KVRWebViewText::loggableURL(url)));

    if (m.event == QLatin1String("KVRMediaURL")) {
        log(QStringLiteral("\n-------------------- Found mediaURL -----------------\n%1").arg(KVRWebViewText::loggableURL(url)));
        setLastDetectedVideo(url);
        postDetected(m);
    } else if (m.event == QLatin1String("KVRBeginFullscreen")) {
        setLastDetectedVideo(url);
    } else if (m.event == QLatin1String("KVREndFullscreen") || m.event == QLatin1String("KVRPaused")) {
        if (page_) page_->showWindow();
    } else if (m.event == QLatin1String("KVRPlaying")) {
        setLastDetectedVideo(url);
        postDetected(m);
        if (url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))) {
            play_(url);
        } else {
            log(QStringLiteral("not playing a video that is not http(s)"));
        }
    }
}

void KVRWebViewBridge::postDetected(const KVRWebViewMessage& message)
{
    KVRNotification n;
    n.name = VideoDetectedOnWebView;
    n.object = QPointer<QObject>(webView_);
    n.userInfo = message.userInfo();
    KVRNotificationCenter::defaultCenter().post(n);
}

bool KVRWebViewBridge::shouldStartLoadWithRequest(const QUrl& url)
{
    if (url.scheme() == QLatin1String("kvr-message")) {
        handleMessage(url.toString(QUrl::FullyEncoded).mid(QStringLiteral("kvr-message:").size()));
        return false;
    }
    return true;
}

void KVRWebViewBridge::didStartLoad()
{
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
}

void KVRWebViewBridge::runJS(const QString& script, std::function<void(const QString& result)> done)
{
    if (!page_) {
        if (done) done(QString());
        return;
    }
    const qsizetype scriptSize = script.size();
    QPointer<KVRWebViewBridge> self = this;
    page_->runJavaScript(script, [self, scriptSize, done = std::move(done)](const QString& result) {
        if (self) self->log(QStringLiteral("js (%1 characters) returned %2 characters").arg(scriptSize).arg(result.size()));
        if (done) done(result);
    });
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
    return KVRWebViewScript::kKVRJavaScriptFunctions(
        KVRWebViewScript::optionsFrom(isIOSPlayBackDevice(), hostInformation()));
}
