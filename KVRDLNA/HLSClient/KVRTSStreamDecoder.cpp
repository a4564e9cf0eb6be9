/*
 * Wraps one owned decoder and passes it each packet at 188 bytes.
 */
#include "KVRDLNA/HLSClient/KVRTSStreamDecoder.h"

KVRTSStreamDecoder::KVRTSStreamDecoder() : decoder_(std::make_unique<TSStreamDecoder>()) {}

bool KVRTSStreamDecoder::decodePacket(uint8_t* packet)
{
    return decoder_->decodePacket(packet, 188);
}
