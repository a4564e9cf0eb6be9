#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// Downloads media segments for the relay. The standard loader sends a plain
// GET on the SDK network thread through KVRProxyRemoteFetch: the URL and
// every redirection (at most kMaxRedirects, followed hop by hop, never from
// https to http) pass the proxy's target policy (http or https, never this
// machine). It treats any answer but 2xx as a failed download (its body is
// never handed on as media) and fails a segment larger than kMaxSegmentSize.
// Data and the end are reported on the network thread; nothing is reported
// after cancel(). The no-data time-out is the stream reader's.
class KVRHLSSegmentLoader {
public:
    static constexpr qint64 kMaxSegmentSize = 64 * 1024 * 1024;
    static constexpr int kMaxRedirects = 5;

    class Download {
    public:
        virtual ~Download() = default;
        virtual void cancel() = 0;
    };
    using DataHandler = std::function<void(const QByteArray& data)>;
    // ok, or the reason of the failure.
    using Completion = std::function<void(bool ok, const QString& error)>;

    virtual ~KVRHLSSegmentLoader() = default;
    virtual std::shared_ptr<Download> load(const QUrl& url, DataHandler onData, Completion onEnd) = 0;

    static std::shared_ptr<KVRHLSSegmentLoader> standard();
};
