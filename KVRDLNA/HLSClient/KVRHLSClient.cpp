/*
 * Keeps the process-wide registry of client contexts keyed by random ids, with a binary semaphore
 * held around each map access. addContext draws ids until one is unused, stamps it on the context
 * and stores it; lookups hand back the shared pointer, so a caller keeps a context alive after it
 * leaves the map. Closing snapshots the keys and closes each context with the semaphore released.
 */
#include "KVRDLNA/HLSClient/KVRHLSClient.h"

#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"

#include <QRandomGenerator>

namespace {

struct SemaphoreLock {
    // Acquired on construction and released on scope exit, early returns included.
    explicit SemaphoreLock(std::binary_semaphore& s) : s_(s) { s_.acquire(); }
    ~SemaphoreLock() { s_.release(); }
    std::binary_semaphore& s_;
};

}  // namespace

KVRHLSClient& KVRHLSClient::sharedClient()
{
    // Never deleted, so the reference stays valid through static destruction.
    static KVRHLSClient* client = new KVRHLSClient();  // lives until the process ends
    return *client;
}

QString KVRHLSClient::generateContextID()
{
    // Five 32-bit words give 20 bytes, which hex-encode to 40 characters.
    quint32 words[5];
    QRandomGenerator::system()->fillRange(words);
    QByteArray bytes(reinterpret_cast<const char*>(words), sizeof(words));
    return QString::fromLatin1(bytes.toHex());
}

KVRHLSClientContextPtr KVRHLSClient::addContext(KVRHLSClientContextPtr context)
{
    if (!context) return nullptr;
    SemaphoreLock lock(semaphore_);
    QString id;
    // Runs under the semaphore, so the uniqueness check and the insert cannot interleave with
    // another add.
    do {
        id = generateContextID();
    } while (contexts_.contains(id));
    context->setContextID(id);
    contexts_.insert(id, context);
    return context;
}

KVRHLSClientContextPtr KVRHLSClient::createContextWithPlaylistURLForRendererDevice(const QUrl& url,
                                                                                    const KVRRendererDevice* device)
{
    auto context = KVRHLSClientContext::initWithPlaylistURL(url);
    // A device with no alias gets an empty alias.
    context->setRendererAlias(KVRRendererCapabilitiesManager::defaultManager().aliasForRendererDevice(device).value_or(QString()));
    return addContext(context);
}

KVRHLSClientContextPtr KVRHLSClient::createContextWithPlaylistData(const QByteArray& data)
{
    return addContext(KVRHLSClientContext::initWithPlaylistData(data));
}

KVRHLSClientContextPtr KVRHLSClient::contextWithID(const QString& contextID)
{
    SemaphoreLock lock(semaphore_);
    return contexts_.value(contextID);
}

void KVRHLSClient::closeContextWithID(const std::optional<QString>&)
{
    QStringList ids;
    {
        SemaphoreLock lock(semaphore_);
        ids = contexts_.keys();
    }
    // Works on a snapshot: a context added during the loop is not closed by this call.
    for (const QString& id : ids) {
        KVRHLSClientContextPtr context;
        {
            SemaphoreLock lock(semaphore_);
            context = contexts_.value(id);
        }
        // close runs with the semaphore released; the entry is removed afterwards whether or not
        // it was still there.
        if (context) context->close();
        SemaphoreLock lock(semaphore_);
        contexts_.remove(id);
    }
}

size_t KVRHLSClient::contextCount()
{
    SemaphoreLock lock(semaphore_);
    return size_t(contexts_.size());
}
