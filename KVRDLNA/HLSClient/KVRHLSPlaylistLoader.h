#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// Fetches playlist texts. The standard loader sends one GET on the SDK
// network thread through KVRProxyRemoteFetch: the URL and every redirection
// (at most kMaxRedirects, followed hop by hop, never from https to http)
// pass the proxy's target policy (http or https, never this machine). It
// fails a load that moves no byte for kTimeoutMilliseconds, an answer other
// than 2xx and a body above kMaxPlaylistSize, and reports on the main thread.
// The whole-load deadline is the context's (on its scheduler), which
// cancels a load that outlives it.
class KVRHLSPlaylistLoader {
public:
    static constexpr qint64 kMaxPlaylistSize = 4 * 1024 * 1024;
    static constexpr int kTimeoutMilliseconds = 5000;
    static constexpr int kMaxRedirects = 5;

    // body, or nothing and the error text.
    using Completion = std::function<void(std::optional<QByteArray> body, const QString& error)>;

    // One load under way.
    class Load {
    public:
        virtual ~Load() = default;
        // Stops it; the completion is not called afterwards.
        virtual void cancel() = 0;
    };

    virtual ~KVRHLSPlaylistLoader() = default;
    // The completion runs once (possibly before this returns). The load, or
    // none when there is nothing left to cancel.
    virtual std::shared_ptr<Load> loadURL(const QUrl& url, Completion completion) = 0;

    static std::shared_ptr<KVRHLSPlaylistLoader> standard();
};
