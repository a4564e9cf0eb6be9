#pragma once

#include "KVRDLNA/renderer/KVRRendererCapabilityList.h"
#include "KVRDLNA/renderer/KVRRendererResponseTimeouts.h"
#include "KVRDLNA/renderer/KVRRendererSequences.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class KVRRendererDevice;

// One load of the renderer capabilities data, immutable once built. Alias
// patterns are compiled when the tables are built, never at lookup time.
struct KVRRendererCapabilitiesTables {
    struct AliasPattern {
        QString pattern;
        QRegularExpression expression;
        QString alias;
    };
    struct ManufacturerPattern {
        QString pattern;
        QRegularExpression expression;
        QMap<QString, QString> aliasByManufacturer;
    };

    QVariantMap aliases;                // pattern -> alias, as loaded
    QVariantMap aliasesByManufacturer;  // pattern -> (manufacturer -> alias), as loaded
    QList<AliasPattern> aliasPatterns;  // compiled, in key order
    QList<ManufacturerPattern> manufacturerPatterns;
    KVRSequenceDescriptions sequenceDescriptions;
    QMap<QString, std::shared_ptr<const KVRRendererSequences>> rendererSequenceLists;
    QMap<QString, std::shared_ptr<const KVRRendererCapabilityList>> rendererCapabilityLists;
    QMap<QString, std::shared_ptr<const KVRRendererWorkarounds>> rendererWorkaroundsLists;
    QMap<QString, std::shared_ptr<const KVRRendererResponseTimeouts>> actionResponseTimeouts;
    QMap<QString, QMap<QString, QString>> extensionMappings;
    QMap<QString, QMap<QString, QString>> contentTypeMappings;
    QMap<QString, QVariantMap> keyValueSettings;

    void setAliases(const QVariantMap& aliases, const QStringList& allowList);
    void setAliasesByManufacturer(const QVariantMap& byManufacturer);
};

// The per-model database of renderer capabilities: aliases, action
// sequences, control abilities, workarounds, response time-outs, path and
// content-type mappings and key/value settings.
//
// Every load builds a whole new set of tables and swaps it in at once;
// lookups on any thread work on the snapshot that was current when they
// began, which stays alive as long as anybody holds it. A load that fails
// (unparsable, too large, wrong types) changes nothing.
class KVRRendererCapabilitiesManager {
public:
    // Largest capabilities document accepted (the built-in ones are ~30 KB).
    static constexpr qsizetype kMaxDocumentSize = 2 * 1024 * 1024;
    static inline const QString kResourceName = QStringLiteral("RendererCapabilities");

    // The process's manager, made on first use; it then reads the stored
    // (or shipped) "RendererCapabilities" list.
    static KVRRendererCapabilitiesManager& defaultManager();

    // A manager of its own; with readStoredList it reads the stored list
    // the way defaultManager's does. For tests and tools.
    explicit KVRRendererCapabilitiesManager(bool readStoredList = true);
    KVRRendererCapabilitiesManager(const KVRRendererCapabilitiesManager&) = delete;
    KVRRendererCapabilitiesManager& operator=(const KVRRendererCapabilitiesManager&) = delete;

    // --- Loading ---------------------------------------------------------
    // The downloaded list: Base64 text of the document. Unless
    // "KVRLocalUPnPSettings" is set it replaces the tables when the document
    // decodes, parses and validates; the device registry is then asked to
    // recheck its unsupported devices in every case. Returns whether the
    // tables were replaced.
    bool loadDeviceCapabilities(const QString& base64Text);
    bool loadDeviceCapabilities(const QByteArray& base64Bytes);
    // A document in any property-list format.
    bool setDevicesListFromData(const QByteArray& data);
    // A parsed document; false (nothing changed) when it is not a valid
    // capabilities list.
    bool setDevicesListFromPropertyList(const QVariant& propertyList);
    // Vantrel's built-in document, and loading it.
    static QString standardCapabilities();
    bool setDefaultDevicesList();
    // The older built-in list that both editions store on first use.
    static std::optional<QByteArray> builtInCapabilitiesData();
    // First use: when no "RendererCapabilities" copy exists in the library
    // folder, the built-in list becomes the process manager's data and is
    // stored there. Returns whether it was stored; with a copy present
    // nothing is touched.
    static bool storeBuiltInCapabilitiesIfMissing();

    void setSupportedAliases(const QStringList& aliases);  // applies from the next load
    QStringList supportedAliases() const;

    // Installed by the device registry: runs on the main thread after every
    // download.
    static void setRecheckUnsupportedDevicesHandler(std::function<void()> handler);

    // --- Queries (a null device has no alias) -----------------------------
    std::optional<QString> aliasForRendererDevice(const KVRRendererDevice* device) const;
    bool isMediaRendererSupported(const KVRRendererDevice* device) const;
    bool isMediaRendererSupportLimited() const;
    std::shared_ptr<const KVRRendererCapabilityList> getCapabilitiesForDevice(const KVRRendererDevice* device) const;
    std::shared_ptr<const KVRRendererSequences> getSequencesForDevice(const KVRRendererDevice* device) const;
    std::shared_ptr<const KVRRendererWorkarounds> getWorkaroundsForDevice(const KVRRendererDevice* device) const;
    std::shared_ptr<const KVRRendererResponseTimeouts> getResponseTimeoutsForDevice(
        const KVRRendererDevice* device) const;
    std::optional<QVariantMap> keyValueSettingsForDevice(const KVRRendererDevice* device) const;
    QString mappedPathForDevice(const QString& path, const KVRRendererDevice* device) const;
    QString mappedContentTypeForDevice(const QString& contentType, const KVRRendererDevice* device) const;
    bool isContentTypeMappedForDevice(const QString& contentType, const KVRRendererDevice* device) const;
    // Sharp televisions only: writes both out-values (features may be
    // nothing); for any other device leaves them untouched.
    void getContentTypeContentFeaturesForContentTypeForDevice(std::optional<QString>* contentType,
                                                              std::optional<QString>* contentFeatures,
                                                              const QString& forContentType,
                                                              const KVRRendererDevice* device) const;
    QString modelNameForRendererDevice(const KVRRendererDevice* device) const;

    // --- Tables ----------------------------------------------------------
    std::shared_ptr<const KVRRendererCapabilitiesTables> tables() const;
    QVariantMap aliases() const;
    void setAliases(const QVariantMap& aliases);
    QVariantMap aliasesByManufacturer() const;
    void setAliasesByManufacturer(const QVariantMap& aliasesByManufacturer);
    KVRSequenceDescriptions sequenceDescriptions() const;
    void setSequenceDescriptions(const KVRSequenceDescriptions& descriptions);
    QMap<QString, std::shared_ptr<const KVRRendererSequences>> rendererSequenceLists() const;
    void setRendererSequenceLists(const QMap<QString, std::shared_ptr<const KVRRendererSequences>>& lists);
    QMap<QString, std::shared_ptr<const KVRRendererCapabilityList>> rendererCapabilityLists() const;
    void setRendererCapabilityLists(const QMap<QString, std::shared_ptr<const KVRRendererCapabilityList>>& lists);
    QMap<QString, std::shared_ptr<const KVRRendererWorkarounds>> rendererWorkaroundsLists() const;
    void setRendererWorkaroundsLists(const QMap<QString, std::shared_ptr<const KVRRendererWorkarounds>>& lists);
    QMap<QString, std::shared_ptr<const KVRRendererResponseTimeouts>> actionResponseTimeouts() const;
    void setActionResponseTimeouts(const QMap<QString, std::shared_ptr<const KVRRendererResponseTimeouts>>& timeouts);

    // Why a document is not a capabilities list; nothing when it is one.
    static std::optional<QString> validationError(const QVariant& propertyList);

private:
    void swapTables(std::shared_ptr<const KVRRendererCapabilitiesTables> tables);
    void modifyTables(const std::function<void(KVRRendererCapabilitiesTables&)>& change);
    std::optional<QString> aliasIn(const KVRRendererCapabilitiesTables& t, const KVRRendererDevice* device) const;
    template <class T>
    std::shared_ptr<const T> perDevice(const QMap<QString, std::shared_ptr<const T>> KVRRendererCapabilitiesTables::*table,
                                       const KVRRendererDevice* device) const;

    mutable std::mutex tablesMutex_;  // guards the pointer swap and supportedAliases_
    std::shared_ptr<const KVRRendererCapabilitiesTables> tables_;
    QStringList supportedAliases_;
    std::mutex loadMutex_;  // one load (swap and write-back) at a time
};
