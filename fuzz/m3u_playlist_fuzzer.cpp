// Parses arbitrary text as an M3U8 playlist, with and without a base URL,
// and runs every query a context makes on the result.
#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/HLSClient/KVRHLSPlaylist.h"

#include <QByteArray>
#include <QUrl>

#include <cstddef>
#include <cstdint>

// The parser logs every text it reads; the fuzzer keeps quiet.
void KVRLogWithSender(std::optional<KVRLogSender>, const std::optional<QString>&, bool) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    static const QUrl base(QStringLiteral("http://media.test/live/index.m3u8"));
    for (const std::optional<QUrl>& url : {std::optional<QUrl>(base), std::optional<QUrl>()}) {
        KVRHLSPlaylist playlist(url, text);
        (void)playlist.description();
        (void)playlist.isStreamPlaylist();
        (void)playlist.isEqualToPlaylist(playlist);
        // Sequence numbers around the playlist's (wrapping, as the harness's
        // own arithmetic must not overflow).
        const uint64_t first = uint64_t(playlist.mediaSequence());
        const uint64_t count = playlist.items().size();
        for (uint64_t u : {first - 1, first, first + count - 1, first + count, uint64_t(INT64_MIN), uint64_t(INT64_MAX)}) {
            const int64_t n = int64_t(u);
            if (auto item = playlist.mediaSegmentWithSequenceNumber(n)) (void)item->description();
            (void)playlist.containsSequenceNumber(n);
        }
        for (const auto& item : playlist.items()) (void)item->description();
    }
    return 0;
}
