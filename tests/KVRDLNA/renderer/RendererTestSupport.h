/*
 * Shared helpers for the renderer tests: gtest printers for Qt strings, the built-in and standard
 * capability documents as bytes, and a property-list parser that yields an empty map on failure.
 * Also a capabilities manager loaded from a document, a bare device, and expected command lists.
 */
#pragma once

#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "platform/plist/PropertyList.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// gtest uses these to print QString values quoted and lists bracketed in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }

namespace renderertest {

inline QByteArray legacyDocument()
{
    auto data = KVRRendererCapabilitiesManager::builtInCapabilitiesData();
    return data ? *data : QByteArray();
}

inline QByteArray standardDocument() { return KVRRendererCapabilitiesManager::standardCapabilities().toUtf8(); }

inline QVariantMap parsed(const QByteArray& document)
{
    auto v = PropertyList::parse(document);
    return v ? v->toMap() : QVariantMap();
}

// A manager of its own holding the given document.
inline std::unique_ptr<KVRRendererCapabilitiesManager> managerWith(const QByteArray& document)
{
    auto m = std::make_unique<KVRRendererCapabilitiesManager>(false);
    // A failed load is only a non-fatal expectation, so the manager is returned either way.
    EXPECT_TRUE(m->setDevicesListFromData(document));
    return m;
}

inline std::shared_ptr<KVRRendererDevice> device(const QString& modelName, const QString& manufacturer = QString(),
                                                 const QString& friendlyName = QString())
{
    auto d = std::make_shared<KVRRendererDevice>();
    d->setModelName(modelName);
    d->setManufacturer(manufacturer);
    d->setFriendlyName(friendlyName);
    return d;
}

// Expected command lists: each holds SetURI, preceded by Stop or by Stop and Reset, or followed by
// Play.
inline const QStringList kStop{"Stop", "SetURI"};
inline const QStringList kStandard{"SetURI"};
inline const QStringList kReset{"Stop", "Reset", "SetURI"};
inline const QStringList kStandardPlusPlay{"SetURI", "Play"};

}  // namespace renderertest
