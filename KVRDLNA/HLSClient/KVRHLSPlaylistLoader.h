#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// Fetches playlist texts. The standard loader sends one GET on the SDK
// network thread with a 5-second time-out, follows redirects only to http
// or https, refuses other schemes and bodies above kMaxPlaylistSize, and
// reports on the main thread.
class KVRHLSPlaylistLoader {
public:
    static constexpr qint64 kMaxPlaylistSize = 4 * 1024 * 1024;
    static constexpr int kTimeoutMilliseconds = 5000;

    // body, or nothing and the error text.
    using Completion = std::function<void(std::optional<QByteArray> body, const QString& error)>;

    virtual ~KVRHLSPlaylistLoader() = default;
    virtual void loadURL(const QUrl& url, Completion completion) = 0;

    static std::shared_ptr<KVRHLSPlaylistLoader> standard();
};
