// Reads one body as each action's answer, with the two statuses a set
// answers with, and checks what the reader promises: an answer is either a
// success with named out-arguments and no fault, or a failure with no
// out-arguments; a fault code is positive; only the action whose response
// element the body holds can succeed.
#include "KVRDLNA/renderer/upnp/KVRUPnPSOAPMessage.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

const char* const kActions[] = {"GetPositionInfo", "GetTransportInfo", "GetMediaInfo", "GetVolume", "GetMute",
                                "GetProtocolInfo", "Play", "Stop", "SetAVTransportURI", "Seek"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    int successes = 0;
    for (const char* action : kActions) {
        for (unsigned status : {200u, 500u, 404u}) {
            const KVRUPnPActionOutcome o = KVRUPnPSOAPMessage::readAnswer(status, body, QString::fromLatin1(action));
            if (o.resultCode == KVRUPnPActionOutcome::kSuccess) {
                if (status != 200) fail("a success without 200");
                if (o.upnpCode != 0 || !o.upnpDescription.isEmpty()) fail("a success that carries a fault");
                for (auto it = o.out.cbegin(); it != o.out.cend(); ++it)
                    if (it.key().isEmpty()) fail("an out-argument without a name");
                ++successes;
            } else {
                if (o.resultCode != KVRUPnPActionOutcome::kFailed) fail("a failure with another result code");
                if (!o.out.isEmpty()) fail("a failure with out-arguments");
                if (o.upnpCode < 0) fail("a negative fault code");
                if (status == 404 && o.upnpCode != 0) fail("a fault read from a 404");
            }
        }
    }
    if (successes > 1) fail("one body answered two actions");
    return 0;
}
