#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

// A forwarder of a web view's load events to the host's own delegate: it
// refuses the bridge's message scheme and passes the rest on to whatever
// the delegate implements. Main-thread object.
class KVRWebViewController : public QObject {
    Q_OBJECT
public:
    // The host's delegate: an operation it does not implement stays empty.
    struct WebViewDelegate {
        std::function<bool(const QUrl& url, int navigationType)> shouldStartLoadWithRequest;
        std::function<void()> didStartLoad;
        std::function<void()> didFinishLoad;
        std::function<void(const QString& error)> didFailLoadWithError;
    };

    static const QString kMessageScheme;

    using QObject::QObject;

    void setWebViewDelegate(WebViewDelegate delegate);

    bool shouldStartLoad() const { return shouldStartLoad_; }
    bool didStartLoad() const { return didStartLoad_; }
    bool didFinishLoad() const { return didFinishLoad_; }
    bool didFailWithError() const { return didFailWithError_; }

    bool webViewShouldStartLoadWithRequestNavigationType(const QUrl& url, int navigationType) const;
    void webViewDidStartLoad() const;
    void webViewDidFinishLoad() const;
    void webViewDidFailLoadWithError(const QString& error) const;

private:
    WebViewDelegate delegate_;
    bool shouldStartLoad_ = false;
    bool didStartLoad_ = false;
    bool didFinishLoad_ = false;
    bool didFailWithError_ = false;
};
