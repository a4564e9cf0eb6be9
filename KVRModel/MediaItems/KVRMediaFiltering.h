#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "KVRModel/MediaItems/KVRPlayerDevice.h"

#include <QHash>
#include <QList>
#include <QRecursiveMutex>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

class KVRMediaItemList;

// A named error with a reason, raised by media filtering for misuse.
class KVRMediaFilteringException : public std::runtime_error {
public:
    KVRMediaFilteringException(QString name, QString reason)
        : std::runtime_error((name + ": " + reason).toStdString()), name_(std::move(name)), reason_(std::move(reason))
    {
    }
    const QString& name() const { return name_; }
    const QString& reason() const { return reason_; }

private:
    QString name_;
    QString reason_;
};

// The process-wide registry of player devices indexed by what they play
// (codecs, containers, protocols), with the best-resource choice and the
// DLNA image-size lookups.
class KVRMediaFiltering {
public:
    using DeviceList = QList<KVRPlayerDevicePtr>;

    static KVRMediaFiltering& sharedKVRMediaFiltering();
    static const QString kKnownPlayerDevicesKey;  // "KnownPlayerDevices"

    // --- registration ---
    void registerPlayerDevice(const KVRPlayerDevicePtr& device);
    void unregisterPlayerDevice(const KVRPlayerDevicePtr& device);
    void updatePlayerDevice(const KVRPlayerDevicePtr& device);
    void setLastUsedPlayerDevice(const KVRPlayerDevicePtr& device);
    DeviceList playerDevices() const;
    QHash<const KVRCodec*, DeviceList> playableCodecs() const;
    QHash<QString, DeviceList> playableContainers() const;
    QHash<QString, DeviceList> playableProtocols() const;
    QStringList knownUUIDs() const;

    // --- device queries (answers in registered order) ---
    DeviceList playerDevicesCapableOfPlayingCodec(const KVRCodec* codec) const;
    DeviceList playerDevicesCapableOfPlayingMediaItem(const KVRMediaItem& item) const;
    DeviceList playerDevicesCapableOfPlayingMediaItemByExt(const KVRMediaItem& item) const;
    // Mode 1 by extension; every other mode by codec.
    DeviceList playerDevicesCapableOfPlayingMediaItemFilterBy(const KVRMediaItem& item, qint32 mode) const;
    DeviceList playerDevicesOfType(qint32 type) const;
    static QString titleOfPlayerDeviceForMediaItem(const KVRPlayerDevice& device, const KVRMediaItem& item);
    static bool canPlayMediaItemOnPlayerDevice(const KVRMediaItem& item, const KVRPlayerDevice& device);
    bool codecListContainsPlayableCodec(const QList<const KVRCodec*>& codecs) const;
    static QStringList ContainersListForPlayerDevice(const KVRPlayerDevice& device);
    static bool CanPlayMediaItemByExtOnPlayerDevice(const KVRMediaItem& item, const KVRPlayerDevicePtr& device);
    static bool CanPlayContainerOnPlayerDevice(const QString& container, const KVRPlayerDevice& device);
    static QString ContainerForMimeType(const QString& mimeType);
    static const KVRCodec* CodecForExtension(const QString& extension);
    // The extension -> codec table read by CodecForExtension (empty unless set).
    void setContainersList(const QHash<QString, const KVRCodec*>& table);

    // --- list filtering ---
    void filterForCurrentDevicesWithContainers(KVRMediaItemList& list, bool withContainers);
    void filterForCurrentDevices(KVRMediaItemList& list) { filterForCurrentDevicesWithContainers(list, false); }
    using FilterBlock = std::function<void(const KVRMediaItemPtr& item, qsizetype index, bool& stop)>;
    static void filterMediaListForPlayerDeviceWithContainersUsingBlock(const KVRMediaItemList& list,
                                                                       const KVRPlayerDevice& device,
                                                                       bool withContainers, const FilterBlock& block);
    // The matcher stands for the target object and its match method.
    using MatchMethod = std::function<bool(const QString& word, const KVRMediaItemPtr& item)>;
    static void filterMatchingQueryQueryString(KVRMediaItemList& list, const std::optional<QString>& query,
                                               const MatchMethod& matchMethod);

    // --- resources ---
    KVRMediaItemResourcePtr bestResource(const QList<KVRMediaItemResourcePtr>& resources) const;
    static KVRMediaItemResourcePtr bestResourceForPlayerDevice(const QList<KVRMediaItemResourcePtr>& resources,
                                                               const KVRPlayerDevicePtr& device);
    // The index of the photo resource for a DLNA size name, cascading from
    // large to small; -1 for an empty list.
    static qint64 indexOfResourceExpectedDLNASize(const QList<KVRMediaItemResourcePtr>& resources,
                                                  const std::optional<QString>& size);
    static qint64 findResourceIndexWithDLNASize(const QList<KVRMediaItemResourcePtr>& resources,
                                                const std::optional<QString>& size);
    static KVRMediaItemResourcePtr findResourceWithDLNASize(const QList<KVRMediaItemResourcePtr>& resources,
                                                            const std::optional<QString>& size);
    static KVRMediaItemResourcePtr findResourceExpectedDLNASize(const QList<KVRMediaItemResourcePtr>& resources,
                                                                const std::optional<QString>& size);
    static KVRMediaItemResourcePtr findResource(const QList<KVRMediaItemResourcePtr>& resources)
    {
        return findResourceExpectedDLNASize(resources, QStringLiteral("LRG"));
    }
    // The order both best-resource choices sort by (true: a before b).
    static bool resourceSortsBefore(const KVRMediaItemResource& a, const KVRMediaItemResource& b);

    // Tests: an empty registry that reads "KnownPlayerDevices" again.
    void resetForTesting();

private:
    KVRMediaFiltering();
    DeviceList ordered(const DeviceList& wanted) const;
    void writeKnownUUIDs();

    mutable QRecursiveMutex mutex_;
    QHash<const KVRCodec*, DeviceList> playableCodecs_;
    QHash<QString, DeviceList> playableContainers_;
    QHash<QString, DeviceList> playableProtocols_;
    DeviceList registeredPlayerDevices_;
    QStringList knownUUIDs_;
    QHash<QString, const KVRCodec*> containersList_;
};
