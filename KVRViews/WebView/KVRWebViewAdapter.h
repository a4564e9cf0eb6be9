#pragma once

#include "KVRViews/WebView/KVRWebPageAccess.h"
#include "KVRViews/WebView/KVRWebViewBridge.h"
#include "KVRViews/WebView/KVRWebViewUserGesture.h"

#include <QObject>
#include <QPointer>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

class QWebChannel;
class QWebEngineNavigationRequest;
#include <QWebEnginePage>
class QWebEngineProfile;
#include <QWidget>

class KVRWebViewAdapter;

// Answers the "kvr-media" scheme with the generated page for the media URL
// the page URL carries, when the URL's token is one our own redirect made
// and has not been used; anything else is refused. One per profile.
class KVRWebViewSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
    // Installs one handler on the profile unless it has one.
    static void installOn(QWebEngineProfile* profile);
};

// Asks the protocol's rules about every load of one page and redirects the
// user's main-frame navigation to a media file to the generated page. The
// engine calls it on the main thread.
class KVRWebViewRequestInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    explicit KVRWebViewRequestInterceptor(KVRWebViewAdapter* adapter);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    QPointer<KVRWebViewAdapter> adapter_;
};

// Binds one web engine page to the SDK: its interceptor, the generated-page
// scheme on its profile, the detection script and the web-channel library in
// the SDK's own script world (main frame; the script looks into same-origin
// frames itself), the bridge object on that world's channel, the page's load
// events forwarded to the bridge, and the user's presses in the view that
// shows the page (its focus proxy, where the engine's input arrives), which
// alone make a page's navigation to a media file the user's.
//
// The adapter is a child of the page and goes with it. Main-thread object.
class KVRWebViewAdapter : public QObject, public KVRWebPageAccess {
    Q_OBJECT
public:
    // `view` (may be null: the view that shows the page, if any, is used) is
    // the widget that shows the page: the object notifications name and the
    // window the bridge raises. `play` replaces the facade's
    // playOnSelectedDevice (tests, hosts with their own). `clock` times the
    // user's presses.
    static KVRWebViewAdapter* enable(QWebEnginePage* page, QWidget* view,
                                     KVRWebViewBridge::PlayOnSelectedDevice play = {},
                                     const Clock& clock = Clock::system());
    static KVRWebViewAdapter* adapterFor(QWebEnginePage* page);

    KVRWebViewBridge& bridge() { return *bridge_; }
    QWebEnginePage* page() const { return page_; }
    QObject* webViewObject() const;

    void runJavaScript(const QString& script, std::function<void(const QString& result)> done) override;
    void runJavaScriptInPageWorld(const QString& script) override;
    void showWindow() override;

    // The interceptor's question for a main-frame load: is it the user's?
    bool mainFrameNavigationIsUsers(KVRWebViewUserGesture::Navigation navigation);
    // The interceptor used the user's navigation for the generated page.
    void endUserNavigation() { gesture_.endNavigation(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KVRWebViewAdapter(QWebEnginePage* page, QWidget* view, KVRWebViewBridge::PlayOnSelectedDevice play,
                      const Clock& clock);
    void installScripts();
    QWidget* shownIn() const;
    void watchInput();
    void navigationRequested(QWebEngineNavigationRequest& request);

    QPointer<QWebEnginePage> page_;
    QPointer<QWidget> view_;
    QPointer<QWidget> watchedView_;
    QPointer<QWidget> inputWidget_;
    KVRWebViewBridge* bridge_ = nullptr;
    QWebChannel* channel_ = nullptr;
    KVRWebViewRequestInterceptor* interceptor_ = nullptr;
    KVRWebViewUserGesture gesture_;
};
