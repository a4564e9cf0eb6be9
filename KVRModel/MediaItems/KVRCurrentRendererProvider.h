#pragma once

#include "KVRModel/MediaItems/KVRWorkaroundSource.h"

#include <memory>

// Answers the controller of the currently selected television. The device
// registry installs one at start; without one there is no current renderer.
class KVRCurrentRendererProvider {
public:
    virtual ~KVRCurrentRendererProvider() = default;
    virtual KVRWorkaroundSourcePtr currentMediaRenderer() const = 0;

    static void setProvider(std::shared_ptr<KVRCurrentRendererProvider> provider);
    static std::shared_ptr<KVRCurrentRendererProvider> provider();
    // The installed provider's answer, or nothing.
    static KVRWorkaroundSourcePtr current();
};
