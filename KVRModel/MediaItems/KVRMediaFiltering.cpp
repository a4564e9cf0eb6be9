/*
 * Keeps one process-wide registry of player devices, indexed three ways by the codecs, containers
 * and protocols each device reports. It also holds the registration order and a persisted list of
 * known device uuids. One recursive mutex guards every table, so locking public methods can call
 * each other and the private ordered() helper while holding it. Device queries collect candidates
 * from a table and pass them to ordered(), which returns them in registration order. List
 * filtering writes its results back into a KVRMediaItemList, and the resource helpers sort an
 * item's resources and pick one by codec or by DLNA size name.
 */
#include "KVRModel/MediaItems/KVRMediaFiltering.h"

#include "KVRCommon/KVRLog.h"
#include "KVRModel/MediaItems/KVRMediaItemList.h"
#include "platform/settings/Defaults.h"

#include <QMutexLocker>

#include <algorithm>

// Settings key under which knownUUIDs_ is stored as a list of strings; the constructor registers
// an empty list as its default.
const QString KVRMediaFiltering::kKnownPlayerDevicesKey = QStringLiteral("KnownPlayerDevices");

namespace {

// Logs every message with the shared instance as sender, so lines from static methods carry the
// same sender as member calls.
void log(const QString& line)
{
    KVRLogWithSender(KVRSender("KVRMediaFiltering", &KVRMediaFiltering::sharedKVRMediaFiltering()), line);
}

// A null device prints as "(null)" and is not dereferenced; otherwise the name comes first with
// the uuid in parentheses, for example "Den (u1)".
QString deviceText(const KVRPlayerDevicePtr& d)
{
    if (!d)
        return QStringLiteral("(null)");
    return QStringLiteral("%1 (%2)").arg(d->name(), d->uuid());
}

// Joins the device texts into one parenthesised list, so two devices give "(Den (u1), Hall (u2))"
// and an empty list gives "()".
QString devicesText(const KVRMediaFiltering::DeviceList& list)
{
    QStringList parts;
    for (const auto& d : list)
        parts.append(deviceText(d));
    return QStringLiteral("(") + parts.join(QStringLiteral(", ")) + u')';
}

QString codecsText(const QList<const KVRCodec*>& codecs)
{
    return QStringLiteral("(") + KVRCodec::codecStringsArrayWithCodecArray(codecs).join(QStringLiteral(", ")) + u')';
}

QString stringsText(const QStringList& list)
{
    return QStringLiteral("(") + list.join(QStringLiteral(", ")) + u')';
}

// operator[] creates the key with an empty list when it is missing, so after a call the key holds
// at least this device, and a device is never listed twice under one key.
template <typename Key>
void addTo(QHash<Key, KVRMediaFiltering::DeviceList>& table, const Key& key, const KVRPlayerDevicePtr& device)
{
    auto& set = table[key];
    if (!set.contains(device))
        set.append(device);
}

// Drops the device from one key and erases the key once its list is empty, so contains() on a
// table means some device plays that key. A missing key is a no-op.
template <typename Key>
void removeFrom(QHash<Key, KVRMediaFiltering::DeviceList>& table, const Key& key, const KVRPlayerDevicePtr& device)
{
    auto it = table.find(key);
    if (it == table.end())
        return;
    it.value().removeAll(device);
    if (it.value().isEmpty())
        table.erase(it);
}

// Works like removeFrom but over every key, continuing from the iterator that erase returns so the
// walk stays valid after an entry is removed.
template <typename Key>
void removeEverywhere(QHash<Key, KVRMediaFiltering::DeviceList>& table, const KVRPlayerDevicePtr& device)
{
    for (auto it = table.begin(); it != table.end();) {
        it.value().removeAll(device);
        if (it.value().isEmpty())
            it = table.erase(it);
        else
            ++it;
    }
}

// Splits a DLNA profile name on '_' and reports whether there were exactly two parts. "JPEG_LRG"
// gives "LRG" with twoParts true, while "JPEG_LRG_X" or "JPEG" give an empty string and false.
QString secondPartOfProfile(const QString& dlnaPN, bool* twoParts)
{
    const QStringList parts = dlnaPN.split(u'_');
    *twoParts = parts.size() == 2;
    return *twoParts ? parts.at(1) : QString();
}

}  // namespace

// Created on first use by a function-local static, whose initialisation C++ runs once even across
// threads. The instance lives for the whole process, and the constructor is private.
KVRMediaFiltering& KVRMediaFiltering::sharedKVRMediaFiltering()
{
    static KVRMediaFiltering* instance = new KVRMediaFiltering;
    return *instance;
}

// Registering an empty list as the default lets the lookup below succeed on first run; value_or
// still falls back to an empty list if the stored value is not a string array.
KVRMediaFiltering::KVRMediaFiltering()
{
    Defaults::standard().registerDefaults({{kKnownPlayerDevicesKey, QVariantList()}});
    knownUUIDs_ = Defaults::standard().stringArrayForKey(kKnownPlayerDevicesKey).value_or(QStringList());
}

// Clears every table, containersList_ included, but reloads knownUUIDs_ from settings, so uuids
// persisted by earlier registrations survive a reset.
void KVRMediaFiltering::resetForTesting()
{
    QMutexLocker l(&mutex_);
    playableCodecs_.clear();
    playableContainers_.clear();
    playableProtocols_.clear();
    registeredPlayerDevices_.clear();
    containersList_.clear();
    knownUUIDs_ = Defaults::standard().stringArrayForKey(kKnownPlayerDevicesKey).value_or(QStringList());
}

// Persists the whole uuid list in its current order. It is called after each change to
// knownUUIDs_, so settings follow memory.
void KVRMediaFiltering::writeKnownUUIDs()
{
    QVariantList list;
    for (const QString& u : knownUUIDs_)
        list.append(u);
    Defaults::standard().setObject(kKnownPlayerDevicesKey, list);
}

// --- registration ---

void KVRMediaFiltering::registerPlayerDevice(const KVRPlayerDevicePtr& device)
{
    // A null device is ignored before locking. Capabilities are indexed on every call, while the
    // list placement below happens only when the device is not yet registered.
    if (!device)
        return;
    QMutexLocker l(&mutex_);
    for (const KVRCodec* codec : device->supportedCodecs())
        addTo(playableCodecs_, codec, device);
    for (const QString& c : device->supportedContainers())
        addTo(playableContainers_, c, device);
    for (const QString& p : device->supportedProtocols())
        addTo(playableProtocols_, p, device);

    // A device registered again keeps its one place in the list.
    if (!registeredPlayerDevices_.contains(device)) {
        // A uuid never seen before is appended to the known list and persisted, and the device
        // goes to the end of the registered list.
        const QString uuid = device->uuid();
        if (!knownUUIDs_.contains(uuid)) {
            knownUUIDs_.append(uuid);
            writeKnownUUIDs();
            registeredPlayerDevices_.append(device);
        } else {
            // For a known uuid, the device is inserted where its uuid sits in knownUUIDs_ relative
            // to the devices already registered. k advances each time a known uuid matches the
            // next registered device. Example: known [A, B, C], registered [A, C], registering B.
            // A matches registered[0], so k becomes 1; then B equals the uuid, so place is 1,
            // giving [A, B, C]. If k runs past the registered list, or that list is empty, place
            // stays -1 and the device is appended.
            qsizetype place = -1;
            qsizetype k = 0;
            if (!registeredPlayerDevices_.isEmpty()) {
                for (const QString& known : knownUUIDs_) {
                    if (known == uuid) {
                        place = k;
                        break;
                    }
                    if (known == registeredPlayerDevices_.at(k)->uuid()) {
                        ++k;
                        if (k >= registeredPlayerDevices_.size())
                            break;
                    }
                }
            }
            if (place >= 0)
                registeredPlayerDevices_.insert(place, device);
            else
                registeredPlayerDevices_.append(device);
        }
    }
    // The log lists the device's capabilities and the whole registered list, built while the lock
    // is still held.
    log(QStringLiteral("PlayOut device registered: %1\nsupported codecs:\n%2\nsupported containers:\n%3\n"
                       "supported protocols:\n%4\ncurrently registered devices:\n%5")
            .arg(deviceText(device), codecsText(device->supportedCodecs()), stringsText(device->supportedContainers()),
                 stringsText(device->supportedProtocols()), devicesText(registeredPlayerDevices_)));
}

void KVRMediaFiltering::unregisterPlayerDevice(const KVRPlayerDevicePtr& device)
{
    // A null device is ignored. removeAll drops every copy of the pointer from the registered
    // list, while knownUUIDs_ keeps the uuid, so a later registration lands back in its remembered
    // place.
    if (!device)
        return;
    QMutexLocker l(&mutex_);
    // Out of every set, also of capabilities the device no longer lists.
    removeEverywhere(playableCodecs_, device);
    removeEverywhere(playableContainers_, device);
    removeEverywhere(playableProtocols_, device);
    registeredPlayerDevices_.removeAll(device);
    log(QStringLiteral("PlayOut device unregistered: %1").arg(deviceText(device)));
}

// Re-indexes only the keys the device lists now. Each key is first cleared of the device and then
// gets it back, so the device appears once per key, at the end of that key's list. The registered
// list is left as it is.
void KVRMediaFiltering::updatePlayerDevice(const KVRPlayerDevicePtr& device)
{
    if (!device)
        return;
    QMutexLocker l(&mutex_);
    // Read once, so the indexing and the log below use the same snapshot of the device's lists.
    const auto codecs = device->supportedCodecs();
    for (const KVRCodec* c : codecs)
        removeFrom(playableCodecs_, c, device);
    for (const KVRCodec* c : codecs)
        addTo(playableCodecs_, c, device);
    const auto containers = device->supportedContainers();
    for (const QString& c : containers)
        removeFrom(playableContainers_, c, device);
    for (const QString& c : containers)
        addTo(playableContainers_, c, device);
    const auto protocols = device->supportedProtocols();
    for (const QString& p : protocols)
        removeFrom(playableProtocols_, p, device);
    for (const QString& p : protocols)
        addTo(playableProtocols_, p, device);
    log(QStringLiteral("PlayOut device updated: %1\nsupported codecs:\n%2\nsupported containers:\n%3\n"
                       "supported protocols:\n%4\ncurrently registered devices:\n%5")
            .arg(deviceText(device), codecsText(codecs), stringsText(containers), stringsText(protocols),
                 devicesText(registeredPlayerDevices_)));
}

// Moves the device to the front of the registered list only if it was registered. Its uuid always
// moves to the front of knownUUIDs_ and is persisted, so later registrations in another session
// place this device first.
void KVRMediaFiltering::setLastUsedPlayerDevice(const KVRPlayerDevicePtr& device)
{
    if (!device)
        return;
    QMutexLocker l(&mutex_);
    if (registeredPlayerDevices_.removeAll(device) > 0)
        registeredPlayerDevices_.prepend(device);
    knownUUIDs_.removeAll(device->uuid());
    knownUUIDs_.prepend(device->uuid());
    writeKnownUUIDs();
    log(devicesText(registeredPlayerDevices_));
}

// Each getter takes the lock and returns its table by value, so callers can keep the result
// without holding the mutex.
KVRMediaFiltering::DeviceList KVRMediaFiltering::playerDevices() const
{
    QMutexLocker l(&mutex_);
    return registeredPlayerDevices_;
}

QHash<const KVRCodec*, KVRMediaFiltering::DeviceList> KVRMediaFiltering::playableCodecs() const
{
    QMutexLocker l(&mutex_);
    return playableCodecs_;
}

QHash<QString, KVRMediaFiltering::DeviceList> KVRMediaFiltering::playableContainers() const
{
    QMutexLocker l(&mutex_);
    return playableContainers_;
}

QHash<QString, KVRMediaFiltering::DeviceList> KVRMediaFiltering::playableProtocols() const
{
    QMutexLocker l(&mutex_);
    return playableProtocols_;
}

QStringList KVRMediaFiltering::knownUUIDs() const
{
    QMutexLocker l(&mutex_);
    return knownUUIDs_;
}

// --- device queries ---

KVRMediaFiltering::DeviceList KVRMediaFiltering::ordered(const DeviceList& wanted) const
{
    // Callers already hold mutex_. The result keeps the order of registeredPlayerDevices_, drops
    // devices in wanted that are not registered, and lists each device once. For example,
    // registered [A, B, C] and wanted [C, A, C] give [A, C].
    DeviceList out;
    for (const auto& d : registeredPlayerDevices_) {
        if (wanted.contains(d) && !out.contains(d))
            out.append(d);
    }
    return out;
}

KVRMediaFiltering::DeviceList KVRMediaFiltering::playerDevicesCapableOfPlayingCodec(const KVRCodec* codec) const
{
    QMutexLocker l(&mutex_);
    // value() on a missing codec yields an empty list, so an unplayable codec gets no devices.
    return ordered(playableCodecs_.value(codec));
}

KVRMediaFiltering::DeviceList KVRMediaFiltering::playerDevicesCapableOfPlayingMediaItem(const KVRMediaItem& item) const
{
    // Takes the union of the devices for every resource's codec, skipping resources that are null
    // or have no codec; an item with no such resource returns an empty list.
    QMutexLocker l(&mutex_);
    DeviceList set;
    QList<const KVRCodec*> codecs;
    for (const auto& r : item.resourceList()) {
        if (!r || !r->codec())
            continue;
        codecs.append(r->codec());
        for (const auto& d : playableCodecs_.value(r->codec()))
            if (!set.contains(d))
                set.append(d);
    }
    log(QStringLiteral("Players capable of playing \"%1\" (required codecs: %2):\n%3")
            .arg(item.title(), codecsText(codecs), devicesText(set)));
    return ordered(set);
}

KVRMediaFiltering::DeviceList KVRMediaFiltering::playerDevicesCapableOfPlayingMediaItemByExt(
    const KVRMediaItem& item) const
{
    // Looks up each resource's container in lower case, so it matches only container keys that
    // devices reported in lower case; the union is then put in registered order.
    QMutexLocker l(&mutex_);
    DeviceList set;
    for (const auto& r : item.resourceList()) {
        if (!r)
            continue;
        const QString container = KVRMediaItem::containerForResource(*r).toLower();
        for (const auto& d : playableContainers_.value(container))
            if (!set.contains(d))
                set.append(d);
    }
    return ordered(set);
}

KVRMediaFiltering::DeviceList KVRMediaFiltering::playerDevicesCapableOfPlayingMediaItemFilterBy(
    const KVRMediaItem& item, qint32 mode) const
{
    if (mode == 1)
        return playerDevicesCapableOfPlayingMediaItemByExt(item);
    // Mode 2 (keep all) has no device answer of its own: by codec as well.
    return playerDevicesCapableOfPlayingMediaItem(item);
}

KVRMediaFiltering::DeviceList KVRMediaFiltering::playerDevicesOfType(qint32 type) const
{
    // Returns registered devices whose deviceType equals type, in registered order; devices that
    // appear only in the capability tables are not considered.
    QMutexLocker l(&mutex_);
    DeviceList out;
    for (const auto& d : registeredPlayerDevices_)
        if (d->deviceType() == type)
            out.append(d);
    return out;
}

QString KVRMediaFiltering::titleOfPlayerDeviceForMediaItem(const KVRPlayerDevice& device, const KVRMediaItem& item)
{
    // A local device showing an item whose media type shares any of these bits gets a longer title
    // naming a second way to play; every other pair gets the plain device name.
    if (device.deviceType() == KVRPlayerDevice::kLocalDevice && (item.mediaType() & (0x1 | 0x2 | 0x100)))
        return QStringLiteral("%1 or AirPlay").arg(device.name());
    return device.name();
}

bool KVRMediaFiltering::canPlayMediaItemOnPlayerDevice(const KVRMediaItem& item, const KVRPlayerDevice& device)
{
    // Static and independent of the registry: it returns true as soon as any resource's codec is
    // in the device's own codec list. An item with no resources gives false.
    const auto codecs = device.supportedCodecs();
    for (const auto& r : item.resourceList()) {
        if (r && r->codec() && codecs.contains(r->codec()))
            return true;
    }
    return false;
}

bool KVRMediaFiltering::codecListContainsPlayableCodec(const QList<const KVRCodec*>& codecs) const
{
    // True when any codec has at least one registered device, which holds because removeFrom and
    // removeEverywhere erase empty keys from playableCodecs_.
    QMutexLocker l(&mutex_);
    for (const KVRCodec* c : codecs)
        if (playableCodecs_.contains(c))
            return true;
    return false;
}

QStringList KVRMediaFiltering::ContainersListForPlayerDevice(const KVRPlayerDevice& device)
{
    return device.supportedContainers();
}

bool KVRMediaFiltering::CanPlayMediaItemByExtOnPlayerDevice(const KVRMediaItem& item, const KVRPlayerDevicePtr& device)
{
    if (!device)
        return false;
    // Picks the device's best resource by codec first, then checks that resource's container
    // case-insensitively. A null device or no codec match gives false.
    const auto best = bestResourceForPlayerDevice(item.resourceList(), device);
    if (!best)
        return false;
    return CanPlayContainerOnPlayerDevice(KVRMediaItem::containerForResource(*best), *device);
}

bool KVRMediaFiltering::CanPlayContainerOnPlayerDevice(const QString& container, const KVRPlayerDevice& device)
{
    return device.supportedContainers().contains(container, Qt::CaseInsensitive);
}

QString KVRMediaFiltering::ContainerForMimeType(const QString& mimeType)
{
    // Two MIME types map to fixed extensions. Any other takes the text after the first '/' up to a
    // ';'. For example, "video/mp4;codecs=avc1" gives "mp4", "image/png" gives "png", and "text"
    // with no slash gives an empty string.
    if (mimeType.compare(QLatin1String("audio/mpeg"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("mp3");
    if (mimeType.compare(QLatin1String("video/quicktime"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("mov");
    const QStringList parts = mimeType.split(u'/');
    if (parts.size() < 2)
        return QStringLiteral("");
    QString sub = parts.at(1);
    const qsizetype semicolon = sub.indexOf(u';');
    if (semicolon >= 0)
        sub.truncate(semicolon);
    return sub;
}

const KVRCodec* KVRMediaFiltering::CodecForExtension(const QString& extension)
{
    // Static, so it reaches the shared instance's table and lock. Keys are compared
    // case-insensitively, and a key mapped to a null codec is passed over. With no match, or with
    // the table still empty, it returns the unknown codec rather than null.
    KVRMediaFiltering& self = sharedKVRMediaFiltering();
    QMutexLocker l(&self.mutex_);
    for (auto it = self.containersList_.cbegin(); it != self.containersList_.cend(); ++it) {
        if (it.key().compare(extension, Qt::CaseInsensitive) == 0 && it.value())
            return it.value();
    }
    return KVRCodec::unknownCodec();
}

void KVRMediaFiltering::setContainersList(const QHash<QString, const KVRCodec*>& table)
{
    QMutexLocker l(&mutex_);
    containersList_ = table;
}

// --- list filtering ---

void KVRMediaFiltering::filterForCurrentDevicesWithContainers(KVRMediaItemList& list, bool withContainers)
{
    QMutexLocker l(&mutex_);
    // With no codec registered at all, nothing is filtered and the device list is set to the full
    // item list object.
    if (playableCodecs_.isEmpty()) {
        list.setDeviceMediaItemList(list.mediaItemListObject());
        return;
    }
    // The list's own filter mode picks the test: 0 filters by codec, 1 by container, and 2 keeps
    // every item. Any other value keeps nothing, leaving an empty device list.
    const qint32 mode = list.filterBy();
    if (mode == 0)
        log(QStringLiteral("Filtering mediaItemList by CODECS"));
    else if (mode == 1)
        log(QStringLiteral("Filtering mediaItemList by EXTENSION"));
    else if (mode == 2)
        log(QStringLiteral("Filtering mediaItemList by DLNA"));

    auto filtered = std::make_shared<KVRMediaItemArray>();
    for (const KVRMediaItemPtr& item : list.mediaItemList()) {
        if (!item)
            continue;
        // When withContainers is set, container items are kept without any test.
        if (withContainers && item->mediaType() == KVRMediaItem::MediaTypeContainer) {
            filtered->append(item);
            continue;
        }
        if (mode == 0) {
            for (const auto& r : item->resourceList()) {
                if (r && r->codec() && playableCodecs_.contains(r->codec())) {
                    filtered->append(item);
                    break;
                }
            }
        } else if (mode == 1) {
            bool playable = false;
            for (const auto& r : item->resourceList()) {
                // Container names are lower-cased before lookup, the same as in
                // playerDevicesCapableOfPlayingMediaItemByExt.
                if (r && playableContainers_.contains(KVRMediaItem::containerForResource(*r).toLower())) {
                    playable = true;
                    break;
                }
            }
            if (playable) {
                log(QStringLiteral("we can play item by extension"));
                filtered->append(item);
            } else {
                log(QStringLiteral("we can NOT play item by extension"));
            }
        } else if (mode == 2) {
            filtered->append(item);
        }
    }
    list.setDeviceMediaItemList(filtered);
}

void KVRMediaFiltering::filterMediaListForPlayerDeviceWithContainersUsingBlock(const KVRMediaItemList& list,
                                                                               const KVRPlayerDevice& device,
                                                                               bool withContainers,
                                                                               const FilterBlock& block)
{
    // Static and per device: it tests against the given device's codecs rather than the registry,
    // and hands each match to the block instead of building a list.
    const KVRMediaItemArray items = list.mediaItemList();
    bool stop = false;
    // stop is checked before each item, so a block that sets it ends the walk after the current
    // item. The index passed is the position in the original list, counting skipped null items.
    for (qsizetype i = 0; i < items.size() && !stop; ++i) {
        const auto& item = items.at(i);
        if (!item)
            continue;
        // With withContainers, items with no resources pass without a codec test.
        if ((withContainers && item->resourceList().isEmpty()) || canPlayMediaItemOnPlayerDevice(*item, device))
            block(item, i, stop);
    }
}

void KVRMediaFiltering::filterMatchingQueryQueryString(KVRMediaItemList& list, const std::optional<QString>& query,
                                                       const MatchMethod& matchMethod)
{
    // An empty query copies the device list to the search list unchanged. A missing query
    // (std::nullopt) yields an empty search list, and so do a null device list and a null matcher.
    if (query && query->isEmpty()) {
        list.setSearchMediaItemList(list.deviceMediaItemList());
        return;
    }
    auto result = std::make_shared<KVRMediaItemArray>();
    if (query) {
        // Splitting on single spaces keeps empty words for repeated spaces, and the matcher sees
        // them. An item is added once, on the first word that matches, in device-list order.
        const QStringList words = query->split(u' ');
        const auto device = list.deviceMediaItemList();
        if (device) {
            for (const auto& item : *device) {
                for (const QString& word : words) {
                    if (matchMethod && matchMethod(word, item)) {
                        result->append(item);
                        break;
                    }
                }
            }
        }
    }
    list.setSearchMediaItemList(result);
}

// --- resources ---

bool KVRMediaFiltering::resourceSortsBefore(const KVRMediaItemResource& a, const KVRMediaItemResource& b)
{
    // Strict ordering for stable_sort. Wider comes first, then taller, then lower bitrate, then a
    // codec whose container() is 1, then one whose videoCodec() is 1. For example, 1920x1080 sorts
    // before 1280x720, and of two 1280x720 resources at 4000 and 2000 the 2000 one comes first.
    // Resources equal on every key return false both ways.
    if (a.width() != b.width())
        return a.width() > b.width();
    if (a.height() != b.height())
        return a.height() > b.height();
    if (a.bitrate() != b.bitrate())
        return a.bitrate() < b.bitrate();
    const bool aContainer = a.codec() && a.codec()->container() == 1;
    const bool bContainer = b.codec() && b.codec()->container() == 1;
    if (aContainer != bContainer)
        return aContainer;
    const bool aVideo = a.codec() && a.codec()->videoCodec() == 1;
    const bool bVideo = b.codec() && b.codec()->videoCodec() == 1;
    if (aVideo != bVideo)
        return aVideo;
    return false;
}

namespace {
QList<KVRMediaItemResourcePtr> sorted(const QList<KVRMediaItemResourcePtr>& resources)
{
    // Null resources are dropped before sorting, so the comparator and the callers never
    // dereference one.
    QList<KVRMediaItemResourcePtr> out;
    for (const auto& r : resources)
        if (r)
            out.append(r);
    // Equal resources keep their list order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return KVRMediaFiltering::resourceSortsBefore(*a, *b);
    });
    return out;
}
}  // namespace

KVRMediaItemResourcePtr KVRMediaFiltering::bestResource(const QList<KVRMediaItemResourcePtr>& resources) const
{
    // Empty input and null-only input both give nullptr. With no registered codec the top-sorted
    // resource is returned; otherwise it returns the first sorted resource whose codec some device
    // plays, or nullptr if there is none.
    if (resources.isEmpty())
        return nullptr;
    QMutexLocker l(&mutex_);
    const auto list = sorted(resources);
    if (list.isEmpty())
        return nullptr;
    if (playableCodecs_.isEmpty())
        return list.first();
    for (const auto& r : list)
        if (r->codec() && playableCodecs_.contains(r->codec()))
            return r;
    return nullptr;
}

KVRMediaItemResourcePtr KVRMediaFiltering::bestResourceForPlayerDevice(const QList<KVRMediaItemResourcePtr>& resources,
                                                                       const KVRPlayerDevicePtr& device)
{
    // Makes the same choice against one device's codec list. A device that lists no codecs accepts
    // the top-sorted resource, and a null device gives nullptr.
    const auto list = sorted(resources);
    if (list.isEmpty() || !device)
        return nullptr;
    const auto codecs = device->supportedCodecs();
    if (codecs.isEmpty())
        return list.first();
    for (const auto& r : list)
        if (r->codec() && codecs.contains(r->codec()))
            return r;
    return nullptr;
}

qint64 KVRMediaFiltering::findResourceIndexWithDLNASize(const QList<KVRMediaItemResourcePtr>& resources,
                                                        const std::optional<QString>& size)
{
    // A missing size throws. An empty size picks the first resource whose profile contains LRG in
    // any case, and only if there is none, the first one containing MED. A non-empty size needs an
    // exact, case-sensitive match with the second part of a two-part profile. Returns -1 when
    // nothing matches.
    if (!size)
        throw KVRMediaFilteringException(QStringLiteral("KVRMediaFiltering:findResourceIndexWithDLNASize"),
                                         QStringLiteral("size argument cannot be nil!"));
    qint64 found = -1;
    if (size->isEmpty()) {
        log(QStringLiteral("Finding resource for DLNA tag: %1").arg(*size));
        // The found < 0 test ends each pass at the first match, so earlier resources win.
        for (qsizetype i = 0; i < resources.size() && found < 0; ++i) {
            const auto& r = resources.at(i);
            if (!r)
                continue;
            log(QStringLiteral("MediaResource:%1, url:%2, DLNA tag:%3").arg(i).arg(r->uri(), r->DLNA_PN()));
            if (r->DLNA_PN().contains(QLatin1String("LRG"), Qt::CaseInsensitive))
                found = i;
        }
        for (qsizetype i = 0; i < resources.size() && found < 0; ++i) {
            const auto& r = resources.at(i);
            if (r && r->DLNA_PN().contains(QLatin1String("MED"), Qt::CaseInsensitive))
                found = i;
        }
    } else {
        for (qsizetype i = 0; i < resources.size() && found < 0; ++i) {
            const auto& r = resources.at(i);
            if (!r || r->DLNA_PN().isEmpty())
                continue;
            bool twoParts = false;
            const QString second = secondPartOfProfile(r->DLNA_PN(), &twoParts);
            if (twoParts && second == *size)
                found = i;
        }
    }
    log(QStringLiteral("Final index:%1").arg(found));
    return found;
}

qint64 KVRMediaFiltering::indexOfResourceExpectedDLNASize(const QList<KVRMediaItemResourcePtr>& resources,
                                                          const std::optional<QString>& size)
{
    // A missing size throws and an empty list gives -1; every other path returns an index, falling
    // back to 0 when nothing better is found.
    if (!size)
        throw KVRMediaFilteringException(QStringLiteral("KVRMediaFiltering:indexOfBestIDevicePhotoResource"),
                                         QStringLiteral("size argument cannot be nil!"));
    // An empty list has no photo resource.
    if (resources.isEmpty())
        return -1;
    // An empty size uses the LRG-then-MED search and defaults to index 0.
    if (size->isEmpty()) {
        const qint64 i = findResourceIndexWithDLNASize(resources, *size);
        return i >= 0 ? i : 0;
    }
    static const QStringList kCascade = {"LRG", "MED", "SM", "TN"};
    // A size outside this list gives 0. A listed size tries itself and then every smaller name, so
    // "MED" tries MED, SM and TN, never LRG.
    const qsizetype start = kCascade.indexOf(*size);
    if (start < 0)
        return 0;
    for (qsizetype s = start; s < kCascade.size(); ++s) {
        const qint64 i = findResourceIndexWithDLNASize(resources, kCascade.at(s));
        if (i >= 0)
            return i;
    }
    // As a last resort, picks the smallest positive resourceSize among non-null resources with no
    // DLNA profile; sizes 500, 0 and 300 pick the 300 one. smallest only ever holds the index of a
    // checked, non-null resource.
    qint64 smallest = -1;
    for (qsizetype i = 0; i < resources.size(); ++i) {
        const auto& r = resources.at(i);
        if (!r || r->resourceSize() <= 0 || !r->DLNA_PN().isEmpty())
            continue;
        if (smallest < 0 || r->resourceSize() < resources.at(smallest)->resourceSize())
            smallest = i;
    }
    return smallest >= 0 ? smallest : 0;
}

KVRMediaItemResourcePtr KVRMediaFiltering::findResourceWithDLNASize(const QList<KVRMediaItemResourcePtr>& resources,
                                                                    const std::optional<QString>& size)
{
    // -1 becomes nullptr; every other index comes from within the loop bounds.
    const qint64 i = findResourceIndexWithDLNASize(resources, size);
    return i >= 0 ? resources.at(i) : nullptr;
}

KVRMediaItemResourcePtr KVRMediaFiltering::findResourceExpectedDLNASize(
    const QList<KVRMediaItemResourcePtr>& resources, const std::optional<QString>& size)
{
    const qint64 i = indexOfResourceExpectedDLNASize(resources, size);
    // The bounds check also turns the -1 of an empty list into nullptr.
    return i >= 0 && i < resources.size() ? resources.at(i) : nullptr;
}
