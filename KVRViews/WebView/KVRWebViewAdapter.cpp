/*
 * Attaches the SDK's web-view bridge to one QWebEnginePage. enable() makes at most one adapter per
 * page and remembers it in a dynamic property; the adapter is the page's child. The constructor
 * registers the bridge on a QWebChannel in the application world, installs a request interceptor
 * and the media-page scheme handler, injects the channel library and the detection script, and
 * forwards load events to the bridge. The interceptor asks the protocol what to do with each
 * request: a main-frame media link judged the user's is redirected to a generated page that the
 * scheme handler serves. navigationRequested lets that scheme through only as a main-frame
 * redirect. Presses seen by the event filter feed the gesture tracker that makes this judgement.
 */
#include "KVRViews/WebView/KVRWebViewAdapter.h"

#include "KVRViews/WebView/KVRWebViewBridge.h"
#include "KVRViews/WebView/KVRWebViewProxyProtocol.h"
#include "KVRViews/WebView/KVRWebViewProxyRequest.h"
#include "KVRViews/WebView/KVRWebViewScript.h"
#include "KVRCommon/KVRLog.h"

#include <QBuffer>
#include <QEvent>
#include <QFile>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNavigationRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineView>
#include <QWidget>

namespace {
// The dynamic property on the page through which adapterFor finds the adapter.
const char* kAdapterProperty = "kvrWebViewAdapter";
const QString kChannelScriptName = QStringLiteral("kvr-webchannel");
const QString kDetectionScriptName = QStringLiteral("kvr-detection");

QString channelLibrary()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // A missing resource gives an empty script, so no channel library is injected.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QString resultText(const QVariant& value)
{
    // A script with no value answers with empty text.
    if (!value.isValid() || value.isNull()) return {};
    // Objects and arrays become compact JSON, so {a: 1} answers {"a":1}; other values use
    // QVariant::toString.
    if (value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantList) {
        return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    }
    return value.toString();
}

KVRWebViewUserGesture::Navigation navigationOf(QWebEngineUrlRequestInfo::NavigationType type)
{
    // Only typed and redirect navigations are told apart; link clicks, form posts, reloads and
    // history steps all count as Other for the gesture tracker.
    switch (type) {
    case QWebEngineUrlRequestInfo::NavigationTypeTyped: return KVRWebViewUserGesture::Navigation::Typed;
    case QWebEngineUrlRequestInfo::NavigationTypeRedirect: return KVRWebViewUserGesture::Navigation::Redirect;
    default: return KVRWebViewUserGesture::Navigation::Other;
    }
}

bool isUserPress(QEvent::Type type)
{
    // Button presses, releases, double clicks, key presses and touch starts count as user input;
    // moves and key releases do not.
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::TouchBegin:
        return true;
    default:
        return false;
    }
}
} // namespace

void KVRWebViewSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    // Takes the token back: the page is served once, for our own redirect.
    const QUrl media = KVRWebViewProxyProtocol::mediaURLFromPageURL(job->requestUrl());
    // The protocol maps the page URL back to a media URL; a URL it cannot map is refused.
    if (media.isEmpty()) {
        KVRLogWithSender(KVRSender("KVRWebViewProxyProtocol", this),
                         QStringLiteral("refused a %1 page that our redirect did not ask for")
                             .arg(KVRWebViewProxyProtocol::kMediaPageScheme));
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // Parented to the job, so the body lives as long as the reply needs it and is freed with the
    // job.
    auto* body = new QBuffer(job);
    // The generated HTML depends on whether the bridge reports an iOS playback device.
    body->setData(KVRWebViewProxyProtocol::simulateResponse(media, KVRWebViewBridge::isIOSPlayBackDevice()).toUtf8());
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArrayLiteral("text/html"), body);
}

void KVRWebViewSchemeHandler::installOn(QWebEngineProfile* profile)
{
    const QByteArray scheme = KVRWebViewProxyProtocol::kMediaPageScheme.toLatin1();
    // A null profile, or a scheme that already has a handler, is left alone, so adapters on a
    // shared profile install one handler, which the profile owns.
    if (!profile || profile->urlSchemeHandler(scheme)) return;
    profile->installUrlSchemeHandler(scheme, new KVRWebViewSchemeHandler(profile));
}

KVRWebViewRequestInterceptor::KVRWebViewRequestInterceptor(KVRWebViewAdapter* adapter)
    : QWebEngineUrlRequestInterceptor(adapter), adapter_(adapter)
{
}

void KVRWebViewRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    KVRWebViewProxyRequest request =
        KVRWebViewProxyRequest::fromRequestInfo(info, adapter_ ? adapter_->webViewObject() : nullptr);
    // Requests the protocol does not handle pass through unchanged.
    if (!KVRWebViewProxyProtocol::canInitWithRequest(request.URL)) return;
    const bool redirected = info.navigationType() == QWebEngineUrlRequestInfo::NavigationTypeRedirect;
    request.kvr_setTag(redirected ? KVRWebViewProxyProtocol::TagRedirected : KVRWebViewProxyProtocol::TagCreated);
    const bool mainFrame = request.kind == KVRWebViewProxyRequest::LoadKind::MainFrame;
    // Only main-frame navigations can count as the user's; frames and subresources are judged with
    // byUser false.
    const bool byUser = mainFrame && adapter_ && adapter_->mainFrameNavigationIsUsers(navigationOf(info.navigationType()));
    const auto action = KVRWebViewProxyProtocol::actionForRequest(request.URL, request.kind, byUser);
    const KVRLogSender sender = KVRSender("KVRWebViewProxyProtocol", this);
    if (action == KVRWebViewProxyProtocol::Action::GeneratedPage) {
        // If the scheme is not registered, the redirect target could not load, so the request goes
        // on to its own URL.
        if (!KVRWebViewProxyProtocol::isRegistered()) {
            KVRLogWithSender(sender, QStringLiteral("no media page for %1: the %2 scheme is not registered")
                                         .arg(request.kvr_description(), KVRWebViewProxyProtocol::kMediaPageScheme));
            return;
        }
        KVRLogWithSender(sender, QStringLiteral("media page for %1").arg(request.kvr_description()));
        adapter_->endUserNavigation();
        // This redirect reaches navigationRequested as a main-frame redirect, the only navigation
        // to the scheme that it lets through.
        info.redirect(KVRWebViewProxyProtocol::mediaPageURL(request.URL));
        return;
    }
    // Subframe and subresource requests that get no generated page are neither tagged nor logged.
    if (!mainFrame) return;
    // A main-frame media URL that reaches here was not judged the user's navigation.
    if (KVRWebViewProxyProtocol::isMediaURL(request.URL)) {
        KVRLogWithSender(sender, QStringLiteral("not the user's navigation: %1 loads as it is").arg(request.kvr_description()));
    }
    request.kvr_setTag(KVRWebViewProxyProtocol::TagForwarded);
    KVRLogWithSender(sender, request.kvr_description());
}

KVRWebViewAdapter* KVRWebViewAdapter::enable(QWebEnginePage* page, QWidget* view,
                                             KVRWebViewBridge::PlayOnSelectedDevice play, const Clock& clock)
{
    if (!page) return nullptr;
    if (auto* existing = adapterFor(page)) return existing;
    // A failed registration is only logged; the adapter is still made, and the interceptor then
    // lets media links load as they are.
    if (!KVRWebViewProxyProtocol::registerProtocol()) {
        KVRLogWithSender(KVRSender("KelvoroTV"), QStringLiteral("links to media files in this web view open as they are: "
                                                                "the generated page's scheme is not registered"));
    }
    // The adapter is the page's child and is deleted with the page; a second enable() on the same
    // page returns it.
    return new KVRWebViewAdapter(page, view, std::move(play), clock);
}

KVRWebViewAdapter* KVRWebViewAdapter::adapterFor(QWebEnginePage* page)
{
    if (!page) return nullptr;
    // Null when the property was never set or holds no adapter.
    return qobject_cast<KVRWebViewAdapter*>(page->property(kAdapterProperty).value<QObject*>());
}

KVRWebViewAdapter::KVRWebViewAdapter(QWebEnginePage* page, QWidget* view,
                                     KVRWebViewBridge::PlayOnSelectedDevice play, const Clock& clock)
    : QObject(page), page_(page), view_(view), gesture_(clock)
{
    // Set first, so adapterFor finds this adapter from here on.
    page->setProperty(kAdapterProperty, QVariant::fromValue<QObject*>(this));
    bridge_ = new KVRWebViewBridge(this, webViewObject(), std::move(play), {}, this);
    channel_ = new QWebChannel(this);
    channel_->registerObject(KVRWebViewScript::kBridgeObjectName, bridge_);
    // The channel, the injected scripts and runJavaScript all use the application world; scripts
    // running in the page's main world do not see the bridge object.
    page->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);
    interceptor_ = new KVRWebViewRequestInterceptor(this);
    page->setUrlRequestInterceptor(interceptor_);
    KVRWebViewSchemeHandler::installOn(page->profile());
    installScripts();
    watchInput();

    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        // Each load reinstalls the scripts and checks the input widget again, because the view may
        // have replaced its focus proxy since the last load.
        installScripts();
        watchInput();
        bridge_->didStartLoad();
    });
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        // Ends the navigation gesture whether or not the load succeeded.
        gesture_.endNavigation();
        if (ok) bridge_->didFinishLoad();
    });
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
        // The error domain is passed as its enum key name, for example "HttpStatusCodeDomain".
        const QString domain = QString::fromLatin1(
            QMetaEnum::fromType<QWebEngineLoadingInfo::ErrorDomain>().valueToKey(info.errorDomain()));
        bridge_->didFailLoadWithError(info.errorString(), domain, info.errorCode());
    });
    // The request object is handed by reference and read when the signal
    // returns, so the answer must be given right here.
    connect(page, &QWebEnginePage::navigationRequested, this, &KVRWebViewAdapter::navigationRequested,
            Qt::DirectConnection);
    KVRLogWithSender(KVRSender("KelvoroTV"), QStringLiteral("enabled for web view %1").arg(quintptr(page), 0, 16));
}

QObject* KVRWebViewAdapter::webViewObject() const
{
    // The view is preferred; the page stands in when no view was given.
    if (view_) return view_.data();
    return page_.data();
}

QWidget* KVRWebViewAdapter::shownIn() const
{
    if (view_) return view_;
    // With no view given, the view that shows the page, if one exists.
    return page_ ? QWebEngineView::forPage(page_) : nullptr;
}

void KVRWebViewAdapter::watchInput()
{
    // The engine's input arrives at the view's focus proxy, a widget the
    // view may replace; the view's own child events tell when it does.
    QWidget* view = shownIn();
    // The view is filtered for child changes that can replace its focus proxy.
    if (view != watchedView_) {
        if (watchedView_) watchedView_->removeEventFilter(this);
        watchedView_ = view;
        if (view) view->installEventFilter(this);
    }
    // Presses arrive at the focus proxy, or at the view itself when it has none; when that is the
    // view, one filter serves both roles.
    QWidget* input = view ? (view->focusProxy() ? view->focusProxy() : view) : nullptr;
    if (input == inputWidget_) return;
    // Not removed from the watched view, whose filter still watches child events.
    if (inputWidget_ && inputWidget_ != watchedView_) inputWidget_->removeEventFilter(this);
    inputWidget_ = input;
    if (input && input != view) input->installEventFilter(this);
}

bool KVRWebViewAdapter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == inputWidget_ && isUserPress(event->type())) gesture_.notePress();
    // When the input widget is the view, one event can reach both checks.
    if (watched == watchedView_ && (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved)) {
        // Queued, so watchInput runs after the child change is complete and any new focus proxy is
        // in place.
        QMetaObject::invokeMethod(this, &KVRWebViewAdapter::watchInput, Qt::QueuedConnection);
    }
    // Never consumes the event.
    return QObject::eventFilter(watched, event);
}

bool KVRWebViewAdapter::mainFrameNavigationIsUsers(KVRWebViewUserGesture::Navigation navigation)
{
    // Refreshes the input widget first, so a proxy swapped since the last check is watched before
    // the gesture is judged.
    watchInput();
    return gesture_.navigationIsUsers(navigation);
}

void KVRWebViewAdapter::navigationRequested(QWebEngineNavigationRequest& request)
{
    // The generated page comes only by our own redirect: a page (or a
    // frame) that navigates to its scheme, or a step back or forward onto
    // it, goes nowhere and the page stays as it is.
    if (request.url().scheme() != KVRWebViewProxyProtocol::kMediaPageScheme) return;
    // The interceptor's redirect is a main-frame redirect and passes; frame navigations, typed
    // URLs and history steps onto the scheme are rejected.
    if (request.isMainFrame() && request.navigationType() == QWebEngineNavigationRequest::RedirectNavigation) return;
    KVRLogWithSender(KVRSender("KVRWebViewProxyProtocol", this),
                     QStringLiteral("refused a navigation to the %1 scheme").arg(KVRWebViewProxyProtocol::kMediaPageScheme));
    request.reject();
}

void KVRWebViewAdapter::installScripts()
{
    if (!page_) return;
    QWebEngineScriptCollection& scripts = page_->scripts();
    for (const QString& name : {kChannelScriptName, kDetectionScriptName}) {
        // Earlier copies are removed by name, so the reinstall on each load does not stack
        // duplicates.
        for (const QWebEngineScript& old : scripts.find(name)) scripts.remove(old);
    }
    QWebEngineScript channel;
    channel.setName(kChannelScriptName);
    channel.setSourceCode(channelLibrary());
    channel.setWorldId(QWebEngineScript::ApplicationWorld);
    // Injected at document creation, so qwebchannel.js exists before the detection script runs at
    // DocumentReady.
    channel.setInjectionPoint(QWebEngineScript::DocumentCreation);
    channel.setRunsOnSubFrames(false);
    scripts.insert(channel);

    QWebEngineScript detection;
    detection.setName(kDetectionScriptName);
    detection.setSourceCode(KVRWebViewBridge::kKVRJavaScriptFunctions());
    detection.setWorldId(QWebEngineScript::ApplicationWorld);
    detection.setInjectionPoint(QWebEngineScript::DocumentReady);
    detection.setRunsOnSubFrames(false);
    scripts.insert(detection);
}

void KVRWebViewAdapter::runJavaScript(const QString& script, std::function<void(const QString& result)> done)
{
    if (!page_) {
        // Without a page, the caller gets empty text at once instead of waiting for an answer that
        // never comes.
        if (done) done(QString());
        return;
    }
    page_->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                         [done = std::move(done)](const QVariant& value) { if (done) done(resultText(value)); });
}

void KVRWebViewAdapter::runJavaScriptInPageWorld(const QString& script)
{
    // No callback: page-world scripts return nothing to the caller.
    if (page_) page_->runJavaScript(script, QWebEngineScript::MainWorld);
}

void KVRWebViewAdapter::showWindow()
{
    QWidget* shown = shownIn();
    QWidget* w = shown ? shown->window() : nullptr;
    if (!w) return;
    w->show();
    // Raised and activated as well as shown, so a window hidden behind others comes to the front.
    w->raise();
    w->activateWindow();
}
