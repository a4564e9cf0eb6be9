#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QMap>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class KVRRendererDevice;
class KVRProxyContext;

// The proxy's token -> context dictionary. The contexts are not owned
// through it: a context removes its own entry when it ends.
struct KVRProxyMappingDict {
    std::mutex mutex;
    QMap<QString, std::weak_ptr<KVRProxyContext>> contexts;

    std::shared_ptr<KVRProxyContext> contextForToken(const QString& token);
    void setContext(const QString& token, const std::shared_ptr<KVRProxyContext>& context);
    // Removes the entry only while it still names that context.
    void removeContext(const QString& token, const KVRProxyContext* context);
};

// Maps the token of a proxy URL to the media item it stands for.
//
// Created and configured on the main thread, read by the proxy's connection
// queue: every member is guarded by the context's own lock.
class KVRProxyContext {
public:
    KVRProxyContext(const KVRMediaItemPtr& mediaItem, const QString& token);
    ~KVRProxyContext();
    KVRProxyContext(const KVRProxyContext&) = delete;
    KVRProxyContext& operator=(const KVRProxyContext&) = delete;

    static std::shared_ptr<KVRProxyContext> initWithMediaItemToken(const KVRMediaItemPtr& mediaItem,
                                                                   const QString& token);

    QString token() const;
    KVRMediaItemPtr mediaItem() const;
    void setMediaItem(const KVRMediaItemPtr& item);
    std::shared_ptr<KVRProxyMappingDict> mappingDict() const;
    void setMappingDict(const std::shared_ptr<KVRProxyMappingDict>& dict);
    QString proxyURL() const;
    void setProxyURL(const QString& url);
    QString URL() const;
    void setURL(const QString& url);
    std::optional<QString> dlnaExt() const;
    void setDlnaExt(const std::optional<QString>& ext);
    qint32 applicationType() const;
    void setApplicationType(qint32 type);
    std::shared_ptr<KVRRendererDevice> requestingRendererDevice() const;
    // A different device also recomputes dlnaExt with its extension mapping.
    void setRequestingRendererDevice(const std::shared_ptr<KVRRendererDevice>& device);

private:
    mutable std::mutex mutex_;
    QString token_;
    KVRMediaItemPtr mediaItem_;
    std::shared_ptr<KVRProxyMappingDict> mappingDict_;
    QString proxyURL_;
    QString URL_;
    std::optional<QString> dlnaExt_;
    qint32 applicationType_ = 0;
    std::shared_ptr<KVRRendererDevice> requestingRendererDevice_;
};

using KVRProxyContextPtr = std::shared_ptr<KVRProxyContext>;
