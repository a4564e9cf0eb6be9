#pragma once

#include "KVRDLNA/HLSClient/TSStreamDecoder.h"

#include <cstdint>
#include <memory>

// The relay's handle on one stream's fix-up decoder.
class KVRTSStreamDecoder {
public:
    KVRTSStreamDecoder();
    // One 188-byte packet, changed in place.
    bool decodePacket(uint8_t* packet);

private:
    std::unique_ptr<TSStreamDecoder> decoder_;
};
