#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class KVRRendererDevice;

// The local streaming services as the playback task uses them: the HTTP
// media server's base URL and the live-screen and HLS relay contexts. The
// default works over the HLS client; the service manager installs the server
// URL provider when its HTTP server runs. Tests install their own.
class KVRLocalStreams {
public:
    struct HLSContext {
        QString contextID;
        QString didlContentType;
        QString protocolInfo;
    };

    virtual ~KVRLocalStreams() = default;

    // http://<address>:<port> of the running HTTP media server, or nothing.
    virtual std::optional<QUrl> serverURL() const;
    // Opens a live-screen context for a "mirror" URL and answers its id;
    // `opened` runs once when the open ended, whatever its outcome.
    virtual QString openLiveContext(const QUrl& url, const std::shared_ptr<KVRRendererDevice>& device,
                                    std::function<void()> opened);
    // Opens an HLS relay context; `opened` runs once after the open with the
    // playlist's total duration in seconds (0 when unknown).
    virtual HLSContext openHLSContext(const QUrl& url, const std::shared_ptr<KVRRendererDevice>& device,
                                      std::function<void(double totalDuration)> opened);
    // Closes every relay context (one stream is relayed at a time).
    virtual void closeHLSContexts();

    // Never null.
    static std::shared_ptr<KVRLocalStreams> shared();
    // nullptr restores the default.
    static void setShared(std::shared_ptr<KVRLocalStreams> streams);
    static void setServerURLProvider(std::function<std::optional<QUrl>()> provider);
};
