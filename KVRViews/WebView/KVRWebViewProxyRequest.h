#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QWebEngineUrlRequestInfo;

// One load of a bound web view as the SDK's protocol sees it. The engine's
// own request object lives only while its interceptor runs, so the protocol
// keeps this snapshot instead: the URL, the method, what the load is for,
// whether the user typed it, the header fields the program set on it, the
// web view it belongs to (not owned), and the tag that tells how far the
// program has taken it (KVRWebViewProxyProtocol::RequestTag; 0 when none was
// set). A value; main thread.
class KVRWebViewProxyRequest {
public:
    // What the engine says a load is for, in our own words.
    enum class LoadKind { MainFrame, SubFrame, Media, Other };

    KVRWebViewProxyRequest() = default;
    explicit KVRWebViewProxyRequest(const QUrl& url, LoadKind kind = LoadKind::Other);
    // The snapshot of the engine's request for a load of `webView`.
    static KVRWebViewProxyRequest fromRequestInfo(const QWebEngineUrlRequestInfo& info, QObject* webView);

    QUrl URL;
    QByteArray method = QByteArrayLiteral("GET");
    LoadKind kind = LoadKind::Other;
    bool typed = false;  // the user typed the address (or the host loaded it)
    QMap<QString, QString> headerFields;
    QPointer<QObject> webView;

    void kvr_setTag(int tag) { tag_ = tag; }
    int kvr_tag() const { return tag_; }
    // "<address:tag URL>", the URL without query, fragment or credentials.
    QString kvr_description() const;

private:
    int tag_ = 0;
};
