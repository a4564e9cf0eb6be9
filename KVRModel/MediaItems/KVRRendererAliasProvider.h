#pragma once

#include <QString>

#include <memory>
#include <optional>

class KVRPlayerDevice;

// Answers a television's alias (its family name in the capabilities data).
// The capabilities manager installs one at start; without one no device has
// an alias.
class KVRRendererAliasProvider {
public:
    virtual ~KVRRendererAliasProvider() = default;
    virtual std::optional<QString> aliasForRendererDevice(const KVRPlayerDevice& device) const = 0;

    static void setProvider(std::shared_ptr<KVRRendererAliasProvider> provider);
    static std::shared_ptr<KVRRendererAliasProvider> provider();
    static std::optional<QString> alias(const KVRPlayerDevice& device);
};
