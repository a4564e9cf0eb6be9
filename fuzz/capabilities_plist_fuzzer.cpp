// Reads arbitrary bytes as the renderer capabilities document the program
// downloads (XML or binary property list, through libplist and the QVariant
// bridge) and loads it into a capabilities manager of its own, then asks
// the manager about a few televisions. Checks the promises: what the bridge
// reads it writes back (XML and binary) and reads again unchanged; a load
// succeeds exactly when the document validates, a failed load changes
// nothing, and a loaded document's aliases are its own.
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "platform/plist/PropertyList.h"
#include "KVRCommon/KVRLogger.h"
#include "platform/settings/Paths.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QVariant>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

[[noreturn]] void fail(const char* what, const QVariant& a = QVariant(), const QVariant& b = QVariant())
{
    QString text;
    QDebug(&text) << a << "\n---\n" << b;
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, text.toUtf8().constData());
    std::abort();
}

// Equality of bridged values, with NaN equal to itself; XML dates carry
// whole seconds only (the format's own precision), so with wholeSeconds
// dates compare to the second.
bool same(const QVariant& a, const QVariant& b, bool wholeSeconds = false)
{
    if (a.typeId() != b.typeId()) return false;
    switch (a.typeId()) {
    case QMetaType::Double: {
        const double x = a.toDouble(), y = b.toDouble();
        return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap(), y = b.toMap();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i.key() != j.key() || !same(i.value(), j.value(), wholeSeconds)) return false;
        return true;
    }
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size()) return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!same(x.at(i), y.at(i), wholeSeconds)) return false;
        return true;
    }
    case QMetaType::QDateTime:
        if (wholeSeconds) return std::abs(a.toDateTime().msecsTo(b.toDateTime())) < 1000;
        return a == b;
    default:
        return a == b;
    }
}

std::shared_ptr<KVRRendererDevice> television(const QString& model, const QString& manufacturer)
{
    auto device = std::make_shared<KVRRendererDevice>();
    device->setModelName(model);
    device->setManufacturer(manufacturer);
    device->setFriendlyName(QStringLiteral("Fuzz TV"));
    return device;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    // The readers log what they refuse; the fuzzer keeps quiet.
    KVRLogger::instance().setStderrLoggingEnabled(false);
    // A loaded document is stored in the library folder: keep it in memory
    // where the system offers a memory file system, never in the user's.
    static QTemporaryDir folder(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/skyvane-fuzz-XXXXXX")
                                                                         : QDir::tempPath() + QStringLiteral("/skyvane-fuzz-XXXXXX"));
    if (!folder.isValid()) std::abort();
    Paths::setLibraryFolderOverride(folder.path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto parsed = PropertyList::parse(bytes);

    if (parsed) {
        // The bridge: what it reads it writes, and reads back the same, in
        // either format (one trip settles text that had no exact form, such
        // as invalid UTF-8 or sub-millisecond dates).
        const auto xml = PropertyList::toXml(*parsed);
        const auto binary = PropertyList::toBinary(*parsed);
        if (!xml || !binary) fail("what the bridge reads it can write");
        const auto fromXml = PropertyList::parse(*xml);
        const auto fromBinary = PropertyList::parse(*binary);
        if (!fromXml || !fromBinary) fail("what the bridge writes it reads");
        if (!same(*fromXml, *fromBinary, true)) fail("XML and binary carry the same value", *fromXml, *fromBinary);
        if (const auto twice = PropertyList::parse(*PropertyList::toBinary(*fromBinary)); !twice || !same(*twice, *fromBinary))
            fail("a written value reads back unchanged");
    }

    KVRRendererCapabilitiesManager manager(false);
    const auto before = manager.tables();
    const bool loaded = manager.setDevicesListFromData(bytes);
    const bool valid = parsed && !KVRRendererCapabilitiesManager::validationError(*parsed);
    if (loaded != valid) fail("a document loads exactly when it validates");
    if (!loaded) {
        if (manager.tables() != before) fail("a failed load changes nothing");
        return 0;
    }
    const QVariantMap root = parsed->toMap();
    const QVariantMap aliases = manager.aliases();
    for (auto it = aliases.begin(); it != aliases.end(); ++it)
        if (root.value(QStringLiteral("Aliases")).toMap().value(it.key()) != it.value())
            fail("the loaded aliases are the document's");

    // Televisions named by the document's own patterns, and a plain one.
    QList<std::shared_ptr<KVRRendererDevice>> sets{television(QStringLiteral("UE40ES6100"), QStringLiteral("Samsung")),
                                                   television(QString(), QString())};
    for (auto it = aliases.begin(); it != aliases.end() && sets.size() < 6; ++it)
        sets.append(television(it.key(), it.value().toString()));
    for (const auto& device : sets) {
        const auto alias = manager.aliasForRendererDevice(device.get());
        (void)manager.isMediaRendererSupported(device.get());
        if (auto capabilities = manager.getCapabilitiesForDevice(device.get())) (void)capabilities->actionsList();
        (void)manager.getSequencesForDevice(device.get());
        if (auto workarounds = manager.getWorkaroundsForDevice(device.get()))
            (void)workarounds->isWorkaroundEnabled(QStringLiteral("UnescapeURLInDidl"));
        (void)manager.getResponseTimeoutsForDevice(device.get());
        (void)manager.keyValueSettingsForDevice(device.get());
        const QString path = QStringLiteral("/media/clip.mp4");
        const QString mapped = manager.mappedPathForDevice(path, device.get());
        if (!mapped.startsWith(path)) fail("a mapped path only gains an extension");
        (void)manager.mappedContentTypeForDevice(QStringLiteral("video/mp4"), device.get());
        std::optional<QString> type, features;
        manager.getContentTypeContentFeaturesForContentTypeForDevice(&type, &features, QStringLiteral("video/mp4"),
                                                                     device.get());
        (void)manager.modelNameForRendererDevice(device.get());
        (void)alias;
    }
    return 0;
}
