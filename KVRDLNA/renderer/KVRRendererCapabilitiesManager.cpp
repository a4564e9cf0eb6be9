/*
 * Keeps per-renderer tables loaded from a property-list document: model aliases, command
 * sequences, capabilities, workarounds, response timeouts, extension and content-type mappings,
 * and key-value settings. A document is validated and turned into a complete new
 * KVRRendererCapabilitiesTables off-lock, then swapped in. Readers take a shared snapshot through
 * tables() and keep it even if a newer load replaces it. A device is matched to an alias by
 * regular expressions on its model name, checking the manufacturer table first; per-device lookups
 * try the exact model name before the alias. Setters copy the current tables, change the copy and
 * swap it in under loadMutex_, so loads and changes never interleave.
 */
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"

#include "KVRCommon/KVRCommon.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRModel/MediaItems/KVRResourceManager.h"
#include "platform/dispatch/MainThread.h"
#include "platform/plist/PropertyList.h"

#include <QFileInfo>

#include <cstdlib>

namespace {

// Top-level keys of the document. Validation requires at least one of them and ignores any other
// key.
const QString kAliases = QStringLiteral("Aliases");
const QString kAliasesByManufacturer = QStringLiteral("AliasesByManufacturer");
const QString kSequenceDescriptions = QStringLiteral("SequenceDescriptions");
const QString kRendererSequences = QStringLiteral("RendererSequences");
const QString kRendererCapabilities = QStringLiteral("RendererCapabilities");
const QString kRendererWorkarounds = QStringLiteral("RendererWorkarounds");
const QString kActionResponseTimeouts = QStringLiteral("ActionResponseTimeouts");
const QString kExtensionMappings = QStringLiteral("ExtensionMappings");
const QString kContentTypeMappings = QStringLiteral("ContentTypeMappings");
const QString kKeyValueSettings = QStringLiteral("KeyValueSettings");

const QStringList& knownKeys()
{
    static const QStringList keys{kAliases,           kAliasesByManufacturer, kSequenceDescriptions,
                                  kRendererSequences, kRendererCapabilities,  kRendererWorkarounds,
                                  kActionResponseTimeouts, kExtensionMappings, kContentTypeMappings,
                                  kKeyValueSettings};
    return keys;
}

KVRLogSender sender(const void* self) { return KVRSender("KVRRendererCapabilitiesManager", self); }

// The recheck handler has its own lock, apart from the manager's table locks.
std::mutex& recheckMutex()
{
    static std::mutex m;
    return m;
}
std::function<void()>& recheckHandler()
{
    static std::function<void()> h;
    return h;
}

// Checks the exact stored type, so a number, or a byte array holding text, does not count as a
// string.
bool isMap(const QVariant& v) { return v.typeId() == QMetaType::QVariantMap; }
bool isList(const QVariant& v) { return v.typeId() == QMetaType::QVariantList; }
bool isString(const QVariant& v) { return v.typeId() == QMetaType::QString; }

bool isMapOfStrings(const QVariant& v)
{
    if (!isMap(v)) return false;
    const QVariantMap m = v.toMap();
    for (auto it = m.begin(); it != m.end(); ++it)
        if (!isString(it.value())) return false;
    return true;
}

bool isListOfStrings(const QVariant& v)
{
    if (!isList(v)) return false;
    for (const QVariant& e : v.toList())
        if (!isString(e)) return false;
    return true;
}

// Entries that are not strings are dropped: ["a", 3, "b"] gives ["a", "b"].
QStringList toStringList(const QVariant& v)
{
    QStringList out;
    for (const QVariant& e : v.toList())
        if (isString(e)) out.append(e.toString());
    return out;
}

QMap<QString, QString> toStringMap(const QVariant& v)
{
    QMap<QString, QString> out;
    const QVariantMap m = v.toMap();
    for (auto it = m.begin(); it != m.end(); ++it)
        if (isString(it.value())) out.insert(it.key(), it.value().toString());
    return out;
}

// An invalid pattern is logged and returned as a default expression with an empty pattern, which
// the callers use to tell failure apart.
QRegularExpression compiled(const QString& pattern, const void* self)
{
    QRegularExpression expression(pattern);
    if (!expression.isValid()) {
        KVRLogWithSender(sender(self), QStringLiteral("Invalid alias pattern \"%1\": %2")
                                           .arg(pattern, expression.errorString()));
        return QRegularExpression();
    }
    expression.optimize();
    return expression;
}

// The file-name extension of the path's last component ("" when none).
QString pathExtension(const QString& path)
{
    // "a/b.tar.gz" gives "gz", "a.b/c" gives "", and ".hidden" gives "hidden".
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString last = path.mid(slash + 1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return QString();
    return last.mid(dot + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables

void KVRRendererCapabilitiesTables::setAliases(const QVariantMap& all, const QStringList& allowList)
{
    aliases.clear();
    aliasPatterns.clear();
    // The entries arrive in QVariantMap order, sorted by pattern text, so aliasIn tries the
    // patterns in that order and the first match wins.
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (!isString(it.value())) continue;
        const QString alias = it.value().toString();
        // An empty allow list keeps every alias.
        if (!allowList.isEmpty() && !allowList.contains(alias)) continue;
        aliases.insert(it.key(), alias);
        QRegularExpression expression = compiled(it.key(), this);
        // An empty result from a non-empty key means the pattern failed to compile, and it is
        // skipped. An empty key is kept, and matches every model name.
        if (expression.pattern().isEmpty() && !it.key().isEmpty()) continue;
        aliasPatterns.append(AliasPattern{it.key(), expression, alias});
    }
}

void KVRRendererCapabilitiesTables::setAliasesByManufacturer(const QVariantMap& byManufacturer)
{
    // The raw map is kept whole. Only entries whose value is a dictionary get a compiled pattern;
    // non-string values in them are dropped by toStringMap.
    aliasesByManufacturer = byManufacturer;
    manufacturerPatterns.clear();
    for (auto it = byManufacturer.begin(); it != byManufacturer.end(); ++it) {
        if (!isMap(it.value())) continue;
        QRegularExpression expression = compiled(it.key(), this);
        if (expression.pattern().isEmpty() && !it.key().isEmpty()) continue;
        manufacturerPatterns.append(ManufacturerPattern{it.key(), expression, toStringMap(it.value())});
    }
}

// ---------------------------------------------------------------------------
// Creation and loading

KVRRendererCapabilitiesManager& KVRRendererCapabilitiesManager::defaultManager()
{
    // A function-local static is created once, under the runtime's lock.
    static KVRRendererCapabilitiesManager* manager = new KVRRendererCapabilitiesManager(true);
    return *manager;
}

KVRRendererCapabilitiesManager::KVRRendererCapabilitiesManager(bool readStoredList)
    : tables_(std::make_shared<const KVRRendererCapabilitiesTables>())
{
    // Tables start empty rather than null, so tables() always has something to return. A missing
    // or invalid stored list leaves them empty.
    if (!readStoredList) return;
    auto list = KVRResourceManager::sharedResourceManager().propertyListWithContentsOfResource(kResourceName);
    if (list) setDevicesListFromPropertyList(*list);
}

void KVRRendererCapabilitiesManager::setRecheckUnsupportedDevicesHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> g(recheckMutex());
    recheckHandler() = std::move(handler);
}

bool KVRRendererCapabilitiesManager::loadDeviceCapabilities(const QString& base64Text)
{
    return loadDeviceCapabilities(base64Text.toLatin1());
}

bool KVRRendererCapabilitiesManager::loadDeviceCapabilities(const QByteArray& base64Bytes)
{
    bool loaded = false;
    // With this variable enabled the given text is ignored, but the recheck handler below still
    // runs.
    if (!KVRCommon::EnvironmentVariableEnabled(QStringLiteral("KVRLocalUPnPSettings"))) {
        // Base64 grows by 4/3; anything longer cannot hold an acceptable document.
        if (base64Bytes.size() > kMaxDocumentSize / 3 * 4 + 4) {
            // Integer arithmetic: for a limit of 3000 bytes the cut-off is 3000 / 3 * 4 + 4 = 4004
            // Base64 characters.
            KVRLogWithSender(sender(this), QStringLiteral("PROPERTY LIST PARSE ERROR: %1")
                                               .arg(QStringLiteral("document of %1 bytes is too large")
                                                        .arg(base64Bytes.size())));
        } else {
            // Any character outside the Base64 alphabet makes the result false instead of being
            // skipped.
            auto decoded = QByteArray::fromBase64Encoding(base64Bytes, QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) {
                KVRLogWithSender(sender(this),
                                 QStringLiteral("PROPERTY LIST PARSE ERROR: %1").arg(QStringLiteral("invalid Base64 text")));
            } else {
                KVRLogWithSender(sender(this), QString::fromUtf8(*decoded));
                loaded = setDevicesListFromData(*decoded);
                if (loaded) KVRLogWithSender(sender(this), QStringLiteral("Loaded renderer capabilities."));
            }
        }
    }
    // The handler is copied under its lock and run later on the main thread, outside the lock,
    // whether or not loading succeeded.
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> g(recheckMutex());
        handler = recheckHandler();
    }
    if (handler) MainThread::async(handler);
    return loaded;
}

bool KVRRendererCapabilitiesManager::setDevicesListFromData(const QByteArray& data)
{
    // The size is checked before parsing, so an oversized document is never parsed.
    if (data.size() > kMaxDocumentSize) {
        KVRLogWithSender(sender(this), QStringLiteral("PROPERTY LIST PARSE ERROR: %1")
                                           .arg(QStringLiteral("document of %1 bytes is too large").arg(data.size())));
        return false;
    }
    auto list = PropertyList::parse(data);
    if (!list) {
        KVRLogWithSender(sender(this), QStringLiteral("PROPERTY LIST PARSE ERROR: %1")
                                           .arg(QStringLiteral("the data is not a property list")));
        return false;
    }
    return setDevicesListFromPropertyList(*list);
}

std::optional<QString> KVRRendererCapabilitiesManager::validationError(const QVariant& propertyList)
{
    // Keys that are absent are fine, but a present key must hold a dictionary whose every value
    // passes its check. {"Aliases": {"^X": 5}} fails with "\"Aliases\" has a bad entry \"^X\"".
    if (!isMap(propertyList)) return QStringLiteral("the root is not a dictionary");
    const QVariantMap root = propertyList.toMap();
    bool anyKnown = false;
    for (const QString& key : knownKeys()) anyKnown = anyKnown || root.contains(key);
    if (!anyKnown) return QStringLiteral("none of the capabilities keys is present");

    auto eachValue = [&](const QString& key, const std::function<bool(const QVariant&)>& ok) -> std::optional<QString> {
        if (!root.contains(key)) return std::nullopt;
        const QVariant table = root.value(key);
        if (!isMap(table)) return QStringLiteral("\"%1\" is not a dictionary").arg(key);
        const QVariantMap m = table.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            if (!ok(it.value())) return QStringLiteral("\"%1\" has a bad entry \"%2\"").arg(key, it.key());
        return std::nullopt;
    };
    // Each renderer's sequence entry is a dictionary of strings or of string-to-string
    // dictionaries.
    const auto sequenceDictionary = [](const QVariant& v) {
        if (!isMap(v)) return false;
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            if (!isString(it.value()) && !isMapOfStrings(it.value())) return false;
        return true;
    };
    // Checked in this order, and the first failing key's message is returned.
    const std::pair<QString, std::function<bool(const QVariant&)>> checks[] = {
        {kAliases, isString},
        {kAliasesByManufacturer, isMapOfStrings},
        {kSequenceDescriptions, isListOfStrings},
        {kRendererSequences, sequenceDictionary},
        {kRendererCapabilities, isMap},
        {kRendererWorkarounds, isListOfStrings},
        {kActionResponseTimeouts, isMap},
        {kExtensionMappings, isMapOfStrings},
        {kContentTypeMappings, isMapOfStrings},
        {kKeyValueSettings, isMap},
    };
    for (const auto& [key, ok] : checks)
        if (auto error = eachValue(key, ok)) return error;
    return std::nullopt;
}

bool KVRRendererCapabilitiesManager::setDevicesListFromPropertyList(const QVariant& propertyList)
{
    if (auto error = validationError(propertyList)) {
        KVRLogWithSender(sender(this), QStringLiteral("PROPERTY LIST VALIDATION ERROR: %1").arg(*error));
        return false;
    }
    // The new tables are built without any lock. A rejected document leaves the previous tables in
    // use.
    const QVariantMap root = propertyList.toMap();
    auto t = std::make_shared<KVRRendererCapabilitiesTables>();

    // The supported-alias list filters aliases at load time, so an alias outside it gets no
    // pattern at all.
    t->setAliases(root.value(kAliases).toMap(), supportedAliases());
    t->setAliasesByManufacturer(root.value(kAliasesByManufacturer).toMap());

    const QVariantMap descriptions = root.value(kSequenceDescriptions).toMap();
    for (auto it = descriptions.begin(); it != descriptions.end(); ++it)
        t->sequenceDescriptions.insert(it.key(), toStringList(it.value()));

    const QVariantMap sequences = root.value(kRendererSequences).toMap();
    for (auto it = sequences.begin(); it != sequences.end(); ++it)
        t->rendererSequenceLists.insert(
            it.key(), std::make_shared<const KVRRendererSequences>(it.value().toMap(), t->sequenceDescriptions));

    const QVariantMap capabilities = root.value(kRendererCapabilities).toMap();
    for (auto it = capabilities.begin(); it != capabilities.end(); ++it)
        t->rendererCapabilityLists.insert(it.key(),
                                          std::make_shared<const KVRRendererCapabilityList>(it.value().toMap()));

    const QVariantMap workarounds = root.value(kRendererWorkarounds).toMap();
    for (auto it = workarounds.begin(); it != workarounds.end(); ++it)
        t->rendererWorkaroundsLists.insert(it.key(),
                                           std::make_shared<const KVRRendererWorkarounds>(toStringList(it.value())));

    const QVariantMap timeouts = root.value(kActionResponseTimeouts).toMap();
    for (auto it = timeouts.begin(); it != timeouts.end(); ++it)
        t->actionResponseTimeouts.insert(it.key(),
                                         std::make_shared<const KVRRendererResponseTimeouts>(it.value().toMap()));

    const QVariantMap extensions = root.value(kExtensionMappings).toMap();
    for (auto it = extensions.begin(); it != extensions.end(); ++it)
        t->extensionMappings.insert(it.key(), toStringMap(it.value()));
    const QVariantMap contentTypes = root.value(kContentTypeMappings).toMap();
    for (auto it = contentTypes.begin(); it != contentTypes.end(); ++it)
        t->contentTypeMappings.insert(it.key(), toStringMap(it.value()));
    const QVariantMap settings = root.value(kKeyValueSettings).toMap();
    for (auto it = settings.begin(); it != settings.end(); ++it) t->keyValueSettings.insert(it.key(), it.value().toMap());

    // Shares loadMutex_ with modifyTables, so a concurrent setter cannot swap in a copy made from
    // the older tables. The accepted document is also stored, for the next construction to read.
    std::lock_guard<std::mutex> load(loadMutex_);
    swapTables(std::move(t));
    KVRResourceManager::sharedResourceManager().updateResourceWithPropertyList(kResourceName, propertyList);
    return true;
}

QString KVRRendererCapabilitiesManager::standardCapabilities()
{
    auto data = KVRResourceManager::sharedResourceManager().bundledData(QStringLiteral("StandardCapabilities"),
                                                                         QStringLiteral("plist"));
    return data ? QString::fromUtf8(*data) : QString();
}

bool KVRRendererCapabilitiesManager::setDefaultDevicesList()
{
    // If the bundled file is missing, the empty text fails to parse and the result is false.
    return setDevicesListFromData(standardCapabilities().toUtf8());
}

std::optional<QByteArray> KVRRendererCapabilitiesManager::builtInCapabilitiesData()
{
    return KVRResourceManager::sharedResourceManager().bundledData(kResourceName, QStringLiteral("plist"));
}

bool KVRRendererCapabilitiesManager::storeBuiltInCapabilitiesIfMissing()
{
    auto path = KVRResourceManager::sharedResourceManager().pathForResourceInLibrary(kResourceName,
                                                                                     QStringLiteral("plist"));
    // Acts only when the library path can be resolved and no file exists there yet. The load goes
    // through the default manager, which also stores the document.
    if (!path || QFileInfo::exists(*path)) return false;
    auto data = builtInCapabilitiesData();
    if (!data) return false;
    return defaultManager().setDevicesListFromData(*data);
}

void KVRRendererCapabilitiesManager::setSupportedAliases(const QStringList& aliases)
{
    std::lock_guard<std::mutex> g(tablesMutex_);
    supportedAliases_ = aliases;
}

QStringList KVRRendererCapabilitiesManager::supportedAliases() const
{
    std::lock_guard<std::mutex> g(tablesMutex_);
    return supportedAliases_;
}

void KVRRendererCapabilitiesManager::swapTables(std::shared_ptr<const KVRRendererCapabilitiesTables> tables)
{
    std::shared_ptr<const KVRRendererCapabilitiesTables> old;
    {
        std::lock_guard<std::mutex> g(tablesMutex_);
        old = std::move(tables_);
        tables_ = std::move(tables);
    }
    // The old tables go here, outside the lock, unless a reader still holds them.
}

std::shared_ptr<const KVRRendererCapabilitiesTables> KVRRendererCapabilitiesManager::tables() const
{
    std::lock_guard<std::mutex> g(tablesMutex_);
    return tables_;
}

void KVRRendererCapabilitiesManager::modifyTables(const std::function<void(KVRRendererCapabilitiesTables&)>& change)
{
    // The copy is made and swapped under loadMutex_, so two changes made at the same time each see
    // the other's result.
    std::lock_guard<std::mutex> load(loadMutex_);
    auto copy = std::make_shared<KVRRendererCapabilitiesTables>(*tables());
    change(*copy);
    swapTables(std::move(copy));
}

// ---------------------------------------------------------------------------
// Queries

std::optional<QString> KVRRendererCapabilitiesManager::aliasIn(const KVRRendererCapabilitiesTables& t,
                                                               const KVRRendererDevice* device) const
{
    if (!device) return std::nullopt;
    const QString model = device->modelName();
    // Only the first manufacturer pattern matching the model counts. If that pattern's map has no
    // entry for the device's manufacturer, the search moves on to the plain alias patterns. For
    // example, a model matching a pattern that lists only another manufacturer falls through to
    // the alias table.
    for (const auto& entry : t.manufacturerPatterns) {
        if (!entry.expression.match(model).hasMatch()) continue;
        const QString manufacturer = device->manufacturer();
        auto it = entry.aliasByManufacturer.constFind(manufacturer);
        if (!manufacturer.isNull() && it != entry.aliasByManufacturer.constEnd()) return *it;
        break;
    }
    // The first plain pattern, in sorted key order, that matches the model gives the alias.
    for (const auto& entry : t.aliasPatterns)
        if (entry.expression.match(model).hasMatch()) return entry.alias;
    return std::nullopt;
}

std::optional<QString> KVRRendererCapabilitiesManager::aliasForRendererDevice(const KVRRendererDevice* device) const
{
    return aliasIn(*tables(), device);
}

bool KVRRendererCapabilitiesManager::isMediaRendererSupported(const KVRRendererDevice* device) const
{
    const auto alias = aliasForRendererDevice(device);
    // A device with no alias is never supported. With an empty allow list, every device that has
    // an alias is.
    if (!alias) return false;
    const QStringList allow = supportedAliases();
    return allow.isEmpty() || allow.contains(*alias);
}

bool KVRRendererCapabilitiesManager::isMediaRendererSupportLimited() const
{
    return !supportedAliases().isEmpty();
}

template <class T>
std::shared_ptr<const T> KVRRendererCapabilitiesManager::perDevice(
    const QMap<QString, std::shared_ptr<const T>> KVRRendererCapabilitiesTables::*table,
    const KVRRendererDevice* device) const
{
    // The exact model name is tried first, then the alias. A null model name skips the exact
    // lookup, but an empty one looks up the "" key.
    if (!device) return nullptr;
    const auto t = tables();
    const auto& map = (*t).*table;
    const QString model = device->modelName();
    if (!model.isNull()) {
        auto it = map.constFind(model);
        if (it != map.constEnd()) return *it;
    }
    const auto alias = aliasIn(*t, device);
    if (!alias) return nullptr;
    return map.value(*alias);
}

std::shared_ptr<const KVRRendererCapabilityList> KVRRendererCapabilitiesManager::getCapabilitiesForDevice(
    const KVRRendererDevice* device) const
{
    return perDevice(&KVRRendererCapabilitiesTables::rendererCapabilityLists, device);
}

std::shared_ptr<const KVRRendererSequences> KVRRendererCapabilitiesManager::getSequencesForDevice(
    const KVRRendererDevice* device) const
{
    return perDevice(&KVRRendererCapabilitiesTables::rendererSequenceLists, device);
}

std::shared_ptr<const KVRRendererWorkarounds> KVRRendererCapabilitiesManager::getWorkaroundsForDevice(
    const KVRRendererDevice* device) const
{
    return perDevice(&KVRRendererCapabilitiesTables::rendererWorkaroundsLists, device);
}

std::shared_ptr<const KVRRendererResponseTimeouts> KVRRendererCapabilitiesManager::getResponseTimeoutsForDevice(
    const KVRRendererDevice* device) const
{
    return perDevice(&KVRRendererCapabilitiesTables::actionResponseTimeouts, device);
}

std::optional<QVariantMap> KVRRendererCapabilitiesManager::keyValueSettingsForDevice(
    const KVRRendererDevice* device) const
{
    const auto t = tables();
    // Settings are found by alias only, never by model name.
    const auto alias = aliasIn(*t, device);
    if (!alias) return std::nullopt;
    auto it = t->keyValueSettings.constFind(*alias);
    if (it == t->keyValueSettings.constEnd()) return std::nullopt;
    return *it;
}

QString KVRRendererCapabilitiesManager::mappedPathForDevice(const QString& path, const KVRRendererDevice* device) const
{
    const auto t = tables();
    const auto alias = aliasIn(*t, device);
    if (!alias) return path;
    // The extension is lower-cased for lookup, and the mapped extension is appended, not swapped
    // in. With {"mkv": "mp4"}, "/x/movie.MKV" becomes "/x/movie.MKV.mp4"; a mapping to the same
    // extension leaves the path unchanged.
    const QString extension = pathExtension(path).toLower();
    const auto mapping = t->extensionMappings.value(*alias);
    auto it = mapping.constFind(extension);
    if (it == mapping.constEnd() || *it == extension) return path;
    return path + QLatin1Char('.') + *it;
}

QString KVRRendererCapabilitiesManager::mappedContentTypeForDevice(const QString& contentType,
                                                                   const KVRRendererDevice* device) const
{
    const auto t = tables();
    const auto alias = aliasIn(*t, device);
    if (!alias) return contentType;
    const auto mapping = t->contentTypeMappings.value(*alias);
    auto it = mapping.constFind(contentType);
    if (it == mapping.constEnd() || *it == contentType) return contentType;
    return *it;
}

bool KVRRendererCapabilitiesManager::isContentTypeMappedForDevice(const QString& contentType,
                                                                  const KVRRendererDevice* device) const
{
    const auto t = tables();
    const auto alias = aliasIn(*t, device);
    if (!alias) return false;
    // True for any listed type, even one that maps to itself.
    return t->contentTypeMappings.value(*alias).contains(contentType);
}

void KVRRendererCapabilitiesManager::getContentTypeContentFeaturesForContentTypeForDevice(
    std::optional<QString>* contentType, std::optional<QString>* contentFeatures, const QString& forContentType,
    const KVRRendererDevice* device) const
{
    // Only for a device whose alias is "SharpTV"; for any other device both outputs are left
    // untouched.
    if (aliasForRendererDevice(device) != QStringLiteral("SharpTV")) return;
    QString type = mappedContentTypeForDevice(forContentType, device);
    // Applied after the mapping, so a type mapped to "video/x-msvideo" also ends up as "video/avi"
    // and gets that type's features.
    if (type == QLatin1String("video/x-msvideo")) type = QStringLiteral("video/avi");
    std::optional<QString> features;
    if (type == QLatin1String("video/mp4"))
        features = QStringLiteral("DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    else if (type == QLatin1String("audio/mp4"))
        features = QString(QLatin1String(""));
    else if (type == QLatin1String("audio/mpeg"))
        features = QStringLiteral("DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000");
    else if (type == QLatin1String("image/jpeg"))
        features = QStringLiteral("DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000");
    else if (type == QLatin1String("video/avi"))
        features = QStringLiteral("DLNA.ORG_OP=01");
    if (contentType) *contentType = type;
    // Types not listed above set the features to nullopt, overwriting any earlier value.
    // "audio/mp4" gives an empty string instead.
    if (contentFeatures) *contentFeatures = features;
}

QString KVRRendererCapabilitiesManager::modelNameForRendererDevice(const KVRRendererDevice* device) const
{
    if (!device) return QString();
    const auto philips = QStringLiteral("PHILIPS");
    // The Philips check comes first and looks at the description, the model URL and the
    // manufacturer, but not at the friendly name.
    if (device->modelDescription().contains(philips, Qt::CaseInsensitive) ||
        device->modelURL().contains(philips, Qt::CaseInsensitive) ||
        device->manufacturer().contains(philips, Qt::CaseInsensitive))
        return QStringLiteral("NMR");
    const QString model = device->modelName();
    if (!model.isEmpty()) {
        if (model.startsWith(QLatin1String("NFLC SDK")) && device->friendlyName().startsWith(QLatin1String("SHARPTV")))
            return QStringLiteral("AQUOS LC-99Z");
    } else if (device->friendlyName().contains(QLatin1String("PHILIPS TV"), Qt::CaseInsensitive)) {
        return QStringLiteral("NMR");
    }
    // Any other device keeps its own model name, null or empty included.
    return model;
}

// ---------------------------------------------------------------------------
// Table accessors

QVariantMap KVRRendererCapabilitiesManager::aliases() const { return tables()->aliases; }

void KVRRendererCapabilitiesManager::setAliases(const QVariantMap& aliases)
{
    // Passes an empty allow list, so unlike a document load, every alias is kept whatever
    // supportedAliases holds.
    modifyTables([&](KVRRendererCapabilitiesTables& t) { t.setAliases(aliases, QStringList()); });
}

QVariantMap KVRRendererCapabilitiesManager::aliasesByManufacturer() const { return tables()->aliasesByManufacturer; }

void KVRRendererCapabilitiesManager::setAliasesByManufacturer(const QVariantMap& byManufacturer)
{
    // Like every setter here, it builds a changed copy of the tables. Readers holding the old
    // snapshot keep it unchanged.
    modifyTables([&](KVRRendererCapabilitiesTables& t) { t.setAliasesByManufacturer(byManufacturer); });
}

KVRSequenceDescriptions KVRRendererCapabilitiesManager::sequenceDescriptions() const
{
    return tables()->sequenceDescriptions;
}

void KVRRendererCapabilitiesManager::setSequenceDescriptions(const KVRSequenceDescriptions& descriptions)
{
    modifyTables([&](KVRRendererCapabilitiesTables& t) { t.sequenceDescriptions = descriptions; });
}

QMap<QString, std::shared_ptr<const KVRRendererSequences>> KVRRendererCapabilitiesManager::rendererSequenceLists() const
{
    // Returns the map as it stands in the current snapshot; a later swap does not change what the
    // caller has.
    return tables()->rendererSequenceLists;
}

void KVRRendererCapabilitiesManager::setRendererSequenceLists(
    const QMap<QString, std::shared_ptr<const KVRRendererSequences>>& lists)
{
    modifyTables([&](KVRRendererCapabilitiesTables& t) { t.rendererSequenceLists = lists; });
}

QMap<QString, std::shared_ptr<const KVRRendererCapabilityList>>
KVRRendererCapabilitiesManager::rendererCapabilityLists() const
{
    return tables()->rendererCapabilityLists;
}

void KVRRendererCapabilitiesManager::setRendererCapabilityLists(
    const QMap<QString, std::shared_ptr<const KVRRendererCapabilityList>>& lists)
{
    modifyTables([&](KVRRendererCapabilitiesTables& t) { t.rendererCapabilityLists = lists; });
}

QMap<QString, std::shared_ptr<const KVRRendererWorkarounds>>
KVRRendererCapabilitiesManager::rendererWorkaroundsLists() const
{
    return tables()->rendererWorkaroundsLists;
}

void KVRRendererCapabilitiesManager::setRendererWorkaroundsLists(
    const QMap<QString, std::shared_ptr<const KVRRendererWorkarounds>>& lists)
{
    modifyTables([&](KVRRendererCapabilitiesTables& t) { t.rendererWorkaroundsLists = lists; });
}

QMap<QString, std::shared_ptr<const KVRRendererResponseTimeouts>>
KVRRendererCapabilitiesManager::actionResponseTimeouts() const
{
    return tables()->actionResponseTimeouts;
}

void KVRRendererCapabilitiesManager::setActionResponseTimeouts(
    const QMap<QString, std::shared_ptr<const KVRRendererResponseTimeouts>>& timeouts)
{
    modifyTables([&](KVRRendererCapabilitiesTables& t) { t.actionResponseTimeouts = timeouts; });
}
