#pragma once

#include <QString>

#include <memory>

// What the metadata writer asks of a television's controller: whether one of
// its named per-model workarounds is on. The renderer controller implements it.
class KVRWorkaroundSource {
public:
    virtual ~KVRWorkaroundSource() = default;
    virtual bool isWorkaroundEnabled(const QString& name) const = 0;
};

using KVRWorkaroundSourcePtr = std::shared_ptr<const KVRWorkaroundSource>;
