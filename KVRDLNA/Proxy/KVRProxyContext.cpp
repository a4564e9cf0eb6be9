/*
 * Keeps the per-token state of one proxied media item and the dictionary that finds a context from
 * a token. Every accessor of a context takes that context's own mutex, so values read on another
 * thread are whole. The dictionary holds only weak references: a lookup yields a live context or
 * null, and a context removes its own entry in its destructor. Changing the requesting renderer
 * recomputes dlnaExt from the path that renderer's mapping gives.
 */
#include "KVRDLNA/Proxy/KVRProxyContext.h"

#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"

std::shared_ptr<KVRProxyContext> KVRProxyMappingDict::contextForToken(const QString& token)
{
    std::lock_guard lock(mutex);
    const auto it = contexts.constFind(token);
    // lock() gives null once the context has ended, so a token whose entry has not yet been erased
    // reads as absent.
    return it == contexts.constEnd() ? nullptr : it->lock();
}

void KVRProxyMappingDict::setContext(const QString& token, const std::shared_ptr<KVRProxyContext>& context)
{
    std::lock_guard lock(mutex);
    // Replaces any entry under the same token, so the last context set wins; removeContext later
    // keeps the earlier context's destructor from erasing it.
    contexts.insert(token, context);
}

void KVRProxyMappingDict::removeContext(const QString& token, const KVRProxyContext* context)
{
    std::lock_guard lock(mutex);
    const auto it = contexts.find(token);
    if (it == contexts.end()) return;
    // A newer context under the same token replaced the entry: leave it.
    // The weak reference of an ending context has already expired, so an
    // expired entry is taken to be ours.
    const auto current = it->lock();
    if (!current || current.get() == context) contexts.erase(it);
}

KVRProxyContext::KVRProxyContext(const KVRMediaItemPtr& mediaItem, const QString& token)
    : token_(token), mediaItem_(mediaItem)
{
    // With a null item, applicationType stays 0 and URL and dlnaExt stay empty; a missing filename
    // is looked up as an empty path.
    if (mediaItem_) {
        applicationType_ = mediaItem_->appType();
        URL_ = mediaItem_->uri();
        dlnaExt_ = KVRMediaItem::dlnaExtensionsForFileAtPath(mediaItem_->filename().value_or(QString()));
    }
}

KVRProxyContext::~KVRProxyContext()
{
    // Passing this lets a newer context registered under the same token survive this one ending.
    if (mappingDict_) mappingDict_->removeContext(token_, this);
}

std::shared_ptr<KVRProxyContext> KVRProxyContext::initWithMediaItemToken(const KVRMediaItemPtr& mediaItem,
                                                                         const QString& token)
{
    // Contexts are made shared-owned because the dictionary's weak references can only be locked
    // from a shared_ptr.
    return std::make_shared<KVRProxyContext>(mediaItem, token);
}

// Each accessor copies under mutex_, so a reader on the connection queue never sees a half-written
// value.
QString KVRProxyContext::token() const { std::lock_guard l(mutex_); return token_; }
KVRMediaItemPtr KVRProxyContext::mediaItem() const { std::lock_guard l(mutex_); return mediaItem_; }
void KVRProxyContext::setMediaItem(const KVRMediaItemPtr& item) { std::lock_guard l(mutex_); mediaItem_ = item; }
std::shared_ptr<KVRProxyMappingDict> KVRProxyContext::mappingDict() const { std::lock_guard l(mutex_); return mappingDict_; }
void KVRProxyContext::setMappingDict(const std::shared_ptr<KVRProxyMappingDict>& dict) { std::lock_guard l(mutex_); mappingDict_ = dict; }
QString KVRProxyContext::proxyURL() const { std::lock_guard l(mutex_); return proxyURL_; }
void KVRProxyContext::setProxyURL(const QString& url) { std::lock_guard l(mutex_); proxyURL_ = url; }
QString KVRProxyContext::URL() const { std::lock_guard l(mutex_); return URL_; }
void KVRProxyContext::setURL(const QString& url) { std::lock_guard l(mutex_); URL_ = url; }
std::optional<QString> KVRProxyContext::dlnaExt() const { std::lock_guard l(mutex_); return dlnaExt_; }
void KVRProxyContext::setDlnaExt(const std::optional<QString>& ext) { std::lock_guard l(mutex_); dlnaExt_ = ext; }
qint32 KVRProxyContext::applicationType() const { std::lock_guard l(mutex_); return applicationType_; }
void KVRProxyContext::setApplicationType(qint32 type) { std::lock_guard l(mutex_); applicationType_ = type; }

std::shared_ptr<KVRRendererDevice> KVRProxyContext::requestingRendererDevice() const
{
    std::lock_guard l(mutex_);
    return requestingRendererDevice_;
}

void KVRProxyContext::setRequestingRendererDevice(const std::shared_ptr<KVRRendererDevice>& device)
{
    KVRMediaItemPtr item;
    {
        std::lock_guard l(mutex_);
        // The same device returns early and keeps dlnaExt as it is, including a value given
        // through setDlnaExt.
        if (device == requestingRendererDevice_) return;
        requestingRendererDevice_ = device;
        item = mediaItem_;
    }
    // The path mapping and the extension lookup run without the lock, on a copy of the item taken
    // while it was held.
    const QString filename = item ? item->filename().value_or(QString()) : QString();
    const QString mapped = KVRRendererCapabilitiesManager::defaultManager().mappedPathForDevice(filename, device.get());
    const auto ext = KVRMediaItem::dlnaExtensionsForFileAtPath(mapped);
    // The lock is taken again only to store the result.
    std::lock_guard l(mutex_);
    dlnaExt_ = ext;
}
