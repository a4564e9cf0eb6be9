#include "KVRViews/WebView/KVRWebViewAdapter.h"

#include "KVRViews/WebView/KVRWebViewBridge.h"
#include "KVRViews/WebView/KVRWebViewProxyProtocol.h"
#include "KVRViews/WebView/KVRWebViewScript.h"
#include "KVRCommon/KVRLog.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWidget>

namespace {
const char* kAdapterProperty = "kvrWebViewAdapter";
const QString kChannelScriptName = QStringLiteral("kvr-webchannel");
const QString kDetectionScriptName = QStringLiteral("kvr-detection");

KVRWebViewProxyProtocol::LoadKind loadKindOf(QWebEngineUrlRequestInfo::ResourceType type)
{
    switch (type) {
    case QWebEngineUrlRequestInfo::ResourceTypeMainFrame: return KVRWebViewProxyProtocol::LoadKind::MainFrame;
    case QWebEngineUrlRequestInfo::ResourceTypeSubFrame: return KVRWebViewProxyProtocol::LoadKind::SubFrame;
    case QWebEngineUrlRequestInfo::ResourceTypeMedia: return KVRWebViewProxyProtocol::LoadKind::Media;
    default: return KVRWebViewProxyProtocol::LoadKind::Other;
    }
}

QString channelLibrary()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QString resultText(const QVariant& value)
{
    if (!value.isValid() || value.isNull()) return {};
    if (value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantList) {
        return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    }
    return value.toString();
}
} // namespace

void KVRWebViewSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl media = KVRWebViewProxyProtocol::mediaURLFromPageURL(job->requestUrl());
    if (media.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::UrlInvalid);
        return;
    }
    auto* body = new QBuffer(job);
    body->setData(KVRWebViewProxyProtocol::simulateResponse(media, KVRWebViewBridge::isIOSPlayBackDevice()).toUtf8());
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArrayLiteral("text/html"), body);
}

void KVRWebViewSchemeHandler::installOn(QWebEngineProfile* profile)
{
    const QByteArray scheme = KVRWebViewProxyProtocol::kMediaPageScheme.toLatin1();
    if (!profile || profile->urlSchemeHandler(scheme)) return;
    profile->installUrlSchemeHandler(scheme, new KVRWebViewSchemeHandler(profile));
}

void KVRWebViewRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    const QUrl url = info.requestUrl();
    const auto action = KVRWebViewProxyProtocol::actionForRequest(url, loadKindOf(info.resourceType()));
    if (action == KVRWebViewProxyProtocol::Action::Pass) return;
    const int tag = info.navigationType() == QWebEngineUrlRequestInfo::NavigationTypeRedirect
                        ? KVRWebViewProxyProtocol::TagRedirected
                        : KVRWebViewProxyProtocol::TagCreated;
    if (action == KVRWebViewProxyProtocol::Action::GeneratedPage) {
        KVRLogWithSender(KVRSender("KVRWebViewProxyProtocol", this),
                         QStringLiteral("media page for %1").arg(KVRWebViewProxyProtocol::kvrDescription(url, tag)));
        info.redirect(KVRWebViewProxyProtocol::mediaPageURL(url));
        return;
    }
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) {
        KVRLogWithSender(KVRSender("KVRWebViewProxyProtocol", this),
                         KVRWebViewProxyProtocol::kvrDescription(url, KVRWebViewProxyProtocol::TagForwarded));
    }
}

KVRWebViewAdapter* KVRWebViewAdapter::enable(QWebEnginePage* page, QWidget* view,
                                             KVRWebViewBridge::PlayOnSelectedDevice play)
{
    if (!page) return nullptr;
    if (auto* existing = adapterFor(page)) return existing;
    KVRWebViewProxyProtocol::registerProtocol();
    return new KVRWebViewAdapter(page, view, std::move(play));
}

KVRWebViewAdapter* KVRWebViewAdapter::adapterFor(QWebEnginePage* page)
{
    if (!page) return nullptr;
    return qobject_cast<KVRWebViewAdapter*>(page->property(kAdapterProperty).value<QObject*>());
}

KVRWebViewAdapter::KVRWebViewAdapter(QWebEnginePage* page, QWidget* view,
                                     KVRWebViewBridge::PlayOnSelectedDevice play)
    : QObject(page), page_(page), view_(view)
{
    page->setProperty(kAdapterProperty, QVariant::fromValue<QObject*>(this));
    bridge_ = new KVRWebViewBridge(this, view ? static_cast<QObject*>(view) : static_cast<QObject*>(page),
                                   std::move(play), {}, this);
    channel_ = new QWebChannel(this);
    channel_->registerObject(KVRWebViewScript::kBridgeObjectName, bridge_);
    page->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);
    interceptor_ = new KVRWebViewRequestInterceptor(this);
    page->setUrlRequestInterceptor(interceptor_);
    KVRWebViewSchemeHandler::installOn(page->profile());
    installScripts();

    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        installScripts();
        bridge_->didStartLoad();
    });
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (ok) bridge_->didFinishLoad();
        else bridge_->didFailLoadWithError(QStringLiteral("load failed"), QString(), -1);
    });
    KVRLogWithSender(KVRSender("KelvoroTV"), QStringLiteral("enabled for web view %1").arg(quintptr(page), 0, 16));
}

void KVRWebViewAdapter::installScripts()
{
    if (!page_) return;
    QWebEngineScriptCollection& scripts = page_->scripts();
    for (const QString& name : {kChannelScriptName, kDetectionScriptName}) {
        for (const QWebEngineScript& old : scripts.find(name)) scripts.remove(old);
    }
    QWebEngineScript channel;
    channel.setName(kChannelScriptName);
    channel.setSourceCode(channelLibrary());
    channel.setWorldId(QWebEngineScript::ApplicationWorld);
    channel.setInjectionPoint(QWebEngineScript::DocumentCreation);
    channel.setRunsOnSubFrames(true);
    scripts.insert(channel);

    QWebEngineScript detection;
    detection.setName(kDetectionScriptName);
    detection.setSourceCode(KVRWebViewBridge::kKVRJavaScriptFunctions());
    detection.setWorldId(QWebEngineScript::ApplicationWorld);
    detection.setInjectionPoint(QWebEngineScript::DocumentReady);
    detection.setRunsOnSubFrames(true);
    scripts.insert(detection);
}

void KVRWebViewAdapter::runJavaScript(const QString& script, std::function<void(const QString& result)> done)
{
    if (!page_) {
        if (done) done(QString());
        return;
    }
    page_->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                         [done = std::move(done)](const QVariant& value) { if (done) done(resultText(value)); });
}

void KVRWebViewAdapter::showWindow()
{
    QWidget* w = view_ ? view_->window() : nullptr;
    if (!w) return;
    w->show();
    w->raise();
    w->activateWindow();
}
