// Lookups on several threads while the tables are replaced again and again.
// Built once under ThreadSanitizer as well.
#include "RendererTestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace renderertest;

TEST(KVRRendererCapabilitiesConcurrency, TableSwapUnderConcurrentReaders)
{
    const QByteArray legacy = legacyDocument();
    const QByteArray standard = standardDocument();
    KVRRendererCapabilitiesManager m(false);
    ASSERT_TRUE(m.setDevicesListFromData(legacy));

    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    // Four readers run the lookups. Odd ones look LG up as LG TV and even ones as MediaRenderer,
    // so both routes are exercised during swaps.
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&, r] {
            auto lg = device(r % 2 ? "LG TV" : "MediaRenderer", "LG Electronics");
            auto samsung = device("UE55H6400");
            auto hub = device("Blu-ray Disc Player", "Panasonic");
            std::shared_ptr<const KVRRendererSequences> held;
            while (!stop.load(std::memory_order_relaxed)) {
                // One snapshot is one document, never a mix.
                auto t = m.tables();
                // The counts pair with the documents: 50 aliases, 15 capability lists and
                // key-value settings for standard, against 24, 13 and none for legacy.
                const bool isStandard = t->aliases.size() == 50;
                if (!isStandard && t->aliases.size() != 24) inconsistent++;
                if (t->rendererCapabilityLists.size() != (isStandard ? 15 : 13)) inconsistent++;
                if (t->keyValueSettings.isEmpty() == isStandard) inconsistent++;

                // Lookups through the manager answer from whichever document is current.
                if (m.aliasForRendererDevice(samsung.get()) != QStringLiteral("SamsungTV")) inconsistent++;
                const auto alias = m.aliasForRendererDevice(hub.get());
                if (alias && *alias != QStringLiteral("PanasonicTV")) inconsistent++;
                auto caps = m.getCapabilitiesForDevice(lg.get());
                if (caps) {
                    const qint64 v = caps->getCapabilitiesForMediaType(1);
                    // LG's media type 1 is 121 in the standard document and 127 in the legacy one.
                    if (v != 121 && v != 127) inconsistent++;
                }
                // held keeps a sequences object from an earlier snapshot alive across swaps.
                // Samsung's default is kStop in both documents.
                if (auto seq = m.getSequencesForDevice(samsung.get())) held = seq;
                if (held && held->defaultSequence() != kStop) inconsistent++;
                (void)m.mappedPathForDevice("movie.mov", samsung.get());
                (void)m.mappedContentTypeForDevice("video/quicktime", samsung.get());
                (void)m.getWorkaroundsForDevice(lg.get());
                (void)m.getResponseTimeoutsForDevice(lg.get());
                lookups++;
            }
        });

    // Sixty replacements alternate standard and legacy. Then stop is set, and each reader is
    // joined before the counters are read; the join is what orders those reads after the relaxed
    // loads.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(m.setDevicesListFromData(i % 2 ? legacy : standard));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_GT(lookups.load(), 0);
}
