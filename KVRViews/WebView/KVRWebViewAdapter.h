#pragma once

#include "KVRViews/WebView/KVRWebPageAccess.h"
#include "KVRViews/WebView/KVRWebViewBridge.h"

#include <QObject>
#include <QPointer>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

class QWebChannel;
#include <QWebEnginePage>
class QWebEngineProfile;
#include <QWidget>

// Answers the "kvr-media" scheme with the generated page for the media URL
// the page URL carries. One per profile.
class KVRWebViewSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
    // Installs one handler on the profile unless it has one.
    static void installOn(QWebEngineProfile* profile);
};

// Asks the protocol's rules about every load of one page and redirects a
// main-frame navigation to a media file to the generated page.
class KVRWebViewRequestInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

// Binds one web engine page to the SDK: its interceptor, the generated-page
// scheme on its profile, the detection script and the web-channel library in
// the SDK's own script world (every frame), the bridge object on that
// world's channel, and the page's load events forwarded to the bridge.
//
// The adapter is a child of the page and goes with it. Main-thread object.
class KVRWebViewAdapter : public QObject, public KVRWebPageAccess {
    Q_OBJECT
public:
    // `view` (may be null) is the widget that shows the page: the object
    // notifications name and the window the bridge raises. `play` replaces
    // the facade's playOnSelectedDevice (tests, hosts with their own).
    static KVRWebViewAdapter* enable(QWebEnginePage* page, QWidget* view,
                                     KVRWebViewBridge::PlayOnSelectedDevice play = {});
    static KVRWebViewAdapter* adapterFor(QWebEnginePage* page);

    KVRWebViewBridge& bridge() { return *bridge_; }
    QWebEnginePage* page() const { return page_; }

    void runJavaScript(const QString& script, std::function<void(const QString& result)> done) override;
    void showWindow() override;

private:
    KVRWebViewAdapter(QWebEnginePage* page, QWidget* view, KVRWebViewBridge::PlayOnSelectedDevice play);
    void installScripts();

    QPointer<QWebEnginePage> page_;
    QPointer<QWidget> view_;
    KVRWebViewBridge* bridge_ = nullptr;
    QWebChannel* channel_ = nullptr;
    KVRWebViewRequestInterceptor* interceptor_ = nullptr;
};
