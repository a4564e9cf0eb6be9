/*
 * Keeps per-device capability lists (codecs, containers, protocols) in memory and stores them
 * through KVRResourceManager under the resource name CodecCache. The map has two levels: the top
 * level is keyed by the name from playerDeviceName, and each value is a map from capability type
 * to a list of strings. Reads and updates take mutex_, and each update that succeeds writes the
 * whole snapshot back; the constructor also arranges a write on aboutToQuit. If the stored
 * resource is missing or is not a map, cache_ stays empty, every update is dropped and nothing is
 * written until a later load succeeds.
 */
#include "KVRModel/MediaItems/KVRPlayerCapabilitiesCache.h"

#include "KVRCommon/KVRLog.h"
#include "KVRModel/MediaItems/KVRRendererAliasProvider.h"
#include "KVRModel/MediaItems/KVRResourceManager.h"

#include <QCoreApplication>
#include <QMutexLocker>

namespace {

const QString kResourceName = QStringLiteral("CodecCache");

// Key-path access over nested dictionaries: "a.b" walks into "a", then "b".
// Setting through a path whose intermediate dictionary does not exist does
// nothing.
std::optional<QVariant> valueForKeyPath(const QVariantMap& map, const QString& keyPath)
{
    // Example: "TV.codecs" walks into map["TV"] and then into ["codecs"].
    const QStringList keys = keyPath.split(u'.');
    QVariant current = map;
    for (const QString& key : keys) {
        // Each step needs a map; reaching a list or string before the last key returns nullopt.
        if (current.typeId() != QMetaType::QVariantMap)
            return std::nullopt;
        const QVariantMap m = current.toMap();
        const auto it = m.constFind(key);
        if (it == m.constEnd())
            return std::nullopt;
        current = it.value();
    }
    return current;
}

// Recurses on copies: each level edits a copied inner map and stores it back, because QVariant
// holds maps by value.
bool setValueForKeyPath(QVariantMap& map, const QStringList& keys, qsizetype index, const QVariant& value)
{
    const QString& key = keys.at(index);
    if (index == keys.size() - 1) {
        // The last key is inserted or overwritten even if the value is unchanged, so this always
        // reports a change and triggers a write.
        map.insert(key, value);
        return true;
    }
    auto it = map.find(key);
    // A missing or non-map intermediate entry makes the whole set fail with false and leaves the
    // map untouched.
    if (it == map.end() || it.value().typeId() != QMetaType::QVariantMap)
        return false;
    QVariantMap inner = it.value().toMap();
    if (!setValueForKeyPath(inner, keys, index + 1, value))
        return false;
    it.value() = inner;
    return true;
}

// Accepts a QStringList or a QVariantList (the form toVariantList stores). Non-string elements are
// dropped silently, so a list of numbers becomes an empty list rather than nullopt.
std::optional<QStringList> toStringList(const std::optional<QVariant>& value)
{
    if (!value || !value->isValid())
        return std::nullopt;
    if (value->typeId() == QMetaType::QStringList)
        return value->toStringList();
    if (value->typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList out;
    for (const QVariant& v : value->toList()) {
        if (v.typeId() == QMetaType::QString)
            out.append(v.toString());
    }
    return out;
}

QVariant toVariantList(const QStringList& list)
{
    // Stores each string as a separate QVariant, which toStringList reads back element by element.
    QVariantList out;
    out.reserve(list.size());
    for (const QString& s : list)
        out.append(s);
    return out;
}

}  // namespace

const QString KVRPlayerCapabilitiesCache::kCodecs = QStringLiteral("codecs");
const QString KVRPlayerCapabilitiesCache::kContainers = QStringLiteral("containers");
const QString KVRPlayerCapabilitiesCache::kProtocols = QStringLiteral("protocols");

KVRPlayerCapabilitiesCache& KVRPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache()
{
    // Made once under the static-initialisation lock; lives until exit.
    static KVRPlayerCapabilitiesCache* instance = new KVRPlayerCapabilitiesCache;
    return *instance;
}

KVRPlayerCapabilitiesCache::KVRPlayerCapabilitiesCache()
{
    // Loads before connecting the quit hook. Without a QCoreApplication no hook is installed, and
    // only the writes made on each change persist data.
    load();
    // A tray program never becomes inactive, so the cache is also written
    // whenever it changes; this catches the end of the program.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // DirectConnection runs writeCache on the thread that emits aboutToQuit; the lambda
        // captures this as a raw pointer.
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [this] { writeCache(); },
                         Qt::DirectConnection);
    }
}

void KVRPlayerCapabilitiesCache::load()
{
    // The resource is read before mutex_ is taken, so storage access does not block readers.
    const auto plist = KVRResourceManager::sharedResourceManager().propertyListWithContentsOfResource(kResourceName);
    QMutexLocker l(&mutex_);
    if (plist && plist->typeId() == QMetaType::QVariantMap)
        cache_ = plist->toMap();
    else
        cache_.reset();
}

void KVRPlayerCapabilitiesCache::reloadForTesting()
{
    // Replaces cache_ wholesale with the stored resource, discarding the in-memory map.
    load();
}

QString KVRPlayerCapabilitiesCache::playerDeviceName(const KVRPlayerDevice& device)
{
    // The returned name becomes the top-level key: all local devices share "iDevice", and every
    // network renderer without an alias shares "Unsupported".
    switch (device.deviceType()) {
    case KVRPlayerDevice::kLocalDevice:
        return QStringLiteral("iDevice");
    case KVRPlayerDevice::kNetworkRenderer:
        return KVRRendererAliasProvider::alias(device).value_or(QStringLiteral("Unsupported"));
    default:
        return QStringLiteral("Unknown");
    }
}

QString KVRPlayerCapabilitiesCache::keyPathForPlayerDeviceWithNameCapsType(const QString& name,
                                                                          const QString& capsType)
{
    // Example: name "TV" and capsType "codecs" give "TV.codecs".
    return name + u'.' + capsType;
}

void KVRPlayerCapabilitiesCache::setCacheValueForPlayerDeviceWithNameCapsType(const QVariant& value,
                                                                              const QString& name,
                                                                              const QString& capsType)
{
    bool changed = false;
    {
        QMutexLocker l(&mutex_);
        if (!cache_)
            return;
        // A new device gets a fresh one-entry map. For a known device the key path is used, which
        // changes nothing and writes nothing if that device's entry is not a map.
        if (!cache_->contains(name)) {
            cache_->insert(name, QVariantMap{{capsType, value}});
            changed = true;
        } else {
            changed = setValueForKeyPath(*cache_, keyPathForPlayerDeviceWithNameCapsType(name, capsType).split(u'.'),
                                         0, value);
        }
    }
    // Runs after mutex_ is released, because writeCache takes mutex_ itself and QMutex is not
    // recursive.
    if (changed)
        writeCache();
}

std::optional<QVariant> KVRPlayerCapabilitiesCache::cachedValueForPlayerDeviceWithNameCapsType(
    const QString& name, const QString& capsType) const
{
    QMutexLocker l(&mutex_);
    if (!cache_)
        return std::nullopt;
    return valueForKeyPath(*cache_, keyPathForPlayerDeviceWithNameCapsType(name, capsType));
}

QList<const KVRCodec*> KVRPlayerCapabilitiesCache::codecsForPlayerDevice(const KVRPlayerDevice& device) const
{
    // A missing entry, a non-list value and a stored empty list all give an empty result, so
    // callers cannot tell them apart here.
    const auto strings = toStringList(cachedValueForPlayerDeviceWithNameCapsType(playerDeviceName(device), kCodecs));
    if (!strings)
        return {};
    return KVRCodec::codecsArrayWithArray(*strings);
}

std::optional<QStringList> KVRPlayerCapabilitiesCache::containersForPlayerDevice(const KVRPlayerDevice& device) const
{
    // Unlike codecsForPlayerDevice, nullopt here means nothing is cached, while an empty list
    // means an empty list was stored.
    return toStringList(cachedValueForPlayerDeviceWithNameCapsType(playerDeviceName(device), kContainers));
}

std::optional<QStringList> KVRPlayerCapabilitiesCache::protocolsForPlayerDevice(const KVRPlayerDevice& device) const
{
    return toStringList(cachedValueForPlayerDeviceWithNameCapsType(playerDeviceName(device), kProtocols));
}

void KVRPlayerCapabilitiesCache::updateCodecsForPlayerDevice(const QStringList& codecs, const KVRPlayerDevice& device)
{
    const QString name = playerDeviceName(device);
    KVRLogWithSender(KVRSender("KVRPlayerCapabilitiesCache", this), QStringLiteral("PLAYER DEVICE NAME: %1").arg(name));
    setCacheValueForPlayerDeviceWithNameCapsType(toVariantList(codecs), name, kCodecs);
}

void KVRPlayerCapabilitiesCache::updateContainersForPlayerDevice(const QStringList& containers,
                                                                 const KVRPlayerDevice& device)
{
    setCacheValueForPlayerDeviceWithNameCapsType(toVariantList(containers), playerDeviceName(device), kContainers);
}

void KVRPlayerCapabilitiesCache::updateProtocolsForPlayerDevice(const QStringList& protocols,
                                                                const KVRPlayerDevice& device)
{
    setCacheValueForPlayerDeviceWithNameCapsType(toVariantList(protocols), playerDeviceName(device), kProtocols);
}

void KVRPlayerCapabilitiesCache::writeCache()
{
    // One writer at a time, so the file always ends with the latest snapshot.
    QMutexLocker writeLock(&writeMutex_);
    std::optional<QVariantMap> snapshot;
    {
        QMutexLocker l(&mutex_);
        // Copies under mutex_ and releases it before the resource write, so storage time never
        // holds up cache access.
        snapshot = cache_;
    }
    if (!snapshot)
        return;
    KVRResourceManager::sharedResourceManager().updateResourceWithPropertyList(kResourceName, *snapshot);
}
