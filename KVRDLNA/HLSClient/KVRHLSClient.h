#pragma once

#include "KVRDLNA/HLSClient/KVRHLSClientContext.h"

#include <QMap>
#include <QString>

#include <memory>
#include <optional>
#include <semaphore>

class KVRRendererDevice;

// The registry of client contexts by id. Ids are 40 lower-case hexadecimal
// characters drawn from the system's random source, so that nobody on the
// network can guess the id of a stream.
class KVRHLSClient {
public:
    static KVRHLSClient& sharedClient();

    KVRHLSClientContextPtr createContextWithPlaylistURLForRendererDevice(const QUrl& url,
                                                                         const KVRRendererDevice* device);
    KVRHLSClientContextPtr createContextWithPlaylistData(const QByteArray& data);
    // Registers a context made elsewhere (tests, tools) under a new id.
    KVRHLSClientContextPtr addContext(KVRHLSClientContextPtr context);

    KVRHLSClientContextPtr contextWithID(const QString& contextID);
    // Closes and removes every registered context (one stream is relayed at a
    // time); the id is not consulted.
    void closeContextWithID(const std::optional<QString>& contextID);

    size_t contextCount();
    static QString generateContextID();

    KVRHLSClient(const KVRHLSClient&) = delete;
    KVRHLSClient& operator=(const KVRHLSClient&) = delete;

private:
    KVRHLSClient() = default;

    std::binary_semaphore semaphore_{1};
    QMap<QString, KVRHLSClientContextPtr> contexts_;
};
