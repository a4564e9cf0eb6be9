#include "KVRDLNA/HLSClient/KVRHLSClient.h"
#include "KVRDLNA/HLSClient/KVRHLSClientContext.h"
#include "KVRDLNA/HLSClient/KVRHLSPlaylist.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Defaults.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

KVRHLSPlaylist parse(const char* text, const char* url = "http://media.test/live/index.m3u8")
{
    return KVRHLSPlaylist(QUrl(QString::fromLatin1(url)), QByteArray(text));
}

TEST(KVRHLSPlaylist, MediaPlaylistTags)
{
    auto p = parse("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:41\n"
                   "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:5.5,first title\nseg41.ts\n# a comment\n"
                   "  #EXTINF:6.0,\r\n  http://cdn.test/seg42.ts\r\n\n#EXT-X-ENDLIST\n");
    EXPECT_TRUE(p.isValid());
    EXPECT_TRUE(p.isEndlist());
    EXPECT_TRUE(p.isStreamPlaylist());
    EXPECT_EQ(p.protocolVersion(), 3);
    EXPECT_EQ(p.targetDuration(), 6);
    EXPECT_EQ(p.mediaSequence(), 41);
    EXPECT_EQ(p.type(), KVRHLSPlaylist::VOD);
    ASSERT_EQ(p.items().size(), 2u);
    EXPECT_EQ(p.items()[0]->URL().toString(), QStringLiteral("http://media.test/live/seg41.ts"));
    EXPECT_DOUBLE_EQ(p.items()[0]->duration(), 5.5);
    EXPECT_EQ(p.items()[1]->URL().toString(), QStringLiteral("http://cdn.test/seg42.ts"));
    EXPECT_DOUBLE_EQ(p.totalDuration(), 11.5);
    EXPECT_TRUE(p.containsSequenceNumber(42));
    EXPECT_FALSE(p.containsSequenceNumber(43));
    EXPECT_FALSE(p.containsSequenceNumber(40));
    EXPECT_EQ(p.mediaSegmentWithSequenceNumber(42)->URL().toString(), QStringLiteral("http://cdn.test/seg42.ts"));
    EXPECT_EQ(p.description(), QStringLiteral("KVRHLSPlaylist {URL=http://media.test/live/index.m3u8, version=3, "
                                              "targetDuration=6, mediaSequence=41, endlist}"));
}

TEST(KVRHLSPlaylist, EdgeCasesTable)
{
    struct Case {
        const char* what;
        const char* text;
        size_t items;
        int64_t mediaSequence;
        double total;
        bool valid;
    } cases[] = {
        {"live playlist: no total without ENDLIST", "#EXTM3U\n#EXTINF:4,\na.ts\n#EXTINF:4,\nb.ts\n", 2, 0, 0, true},
        {"not a playlist: at most the first line's item", "a.ts\nb.ts\nc.ts\n", 1, 0, 0, false},
        {"an empty tag name stops reading", "#EXTM3U\n#EXTINF:4,\na.ts\n#EXT:x\nb.ts\n", 1, 0, 0, false},
        {"unknown tags ignored", "#EXTM3U\n#EXT-X-KEY:METHOD=NONE\n#EXT-X-FOO\n#EXTINF:2,\na.ts\n", 1, 0, 0, true},
        // A discontinuity drops what came before it, but the segments after it
        // keep their own sequence numbers: 10 + 2 dropped.
        {"discontinuity keeps numbering", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:10\n#EXTINF:4,\na.ts\n#EXTINF:4,\nb.ts\n"
                                          "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nc.ts\n#EXT-X-ENDLIST\n",
         1, 12, 12, true},
        {"empty text", "", 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        auto p = parse(c.text);
        EXPECT_EQ(p.items().size(), c.items) << c.what;
        EXPECT_EQ(p.mediaSequence(), c.mediaSequence) << c.what;
        EXPECT_DOUBLE_EQ(p.totalDuration(), c.total) << c.what;
        EXPECT_EQ(p.isValid(), c.valid) << c.what;
    }
    auto d = parse("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:10\n#EXTINF:4,\na.ts\n#EXTINF:4,\nb.ts\n"
                   "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nc.ts\n");
    ASSERT_TRUE(d.mediaSegmentWithSequenceNumber(12));
    EXPECT_TRUE(d.mediaSegmentWithSequenceNumber(12)->URL().toString().endsWith(QLatin1String("/c.ts")));
    EXPECT_FALSE(d.mediaSegmentWithSequenceNumber(10));
}

TEST(KVRHLSPlaylist, VariantsSortedByBandwidthQuotedAttributes)
{
    auto p = parse("#EXTM3U\n"
                   "#EXT-X-STREAM-INF:PROGRAM-ID=1,CODECS=\"avc1.4d401f,mp4a.40.2\",BANDWIDTH=3200000,RESOLUTION=1280x720\nhigh.m3u8\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=1600000,CODECS=\"a,b\"\nmid.m3u8\n");
    ASSERT_EQ(p.items().size(), 3u);
    EXPECT_FALSE(p.isStreamPlaylist());
    EXPECT_EQ(p.items()[0]->bandwidth(), 800000);
    EXPECT_EQ(p.items()[1]->bandwidth(), 1600000);
    EXPECT_EQ(p.items()[2]->bandwidth(), 3200000);
    EXPECT_EQ(p.items()[2]->itemType(), KVRHLSPlaylistItem::VariantPlaylist);
    EXPECT_EQ(p.items()[2]->URL().toString(), QStringLiteral("http://media.test/live/high.m3u8"));
}

// Sequence numbers at the ends of the 64-bit range neither overflow nor
// find segments that are not there.
TEST(KVRHLSPlaylist, ExtremeSequenceNumbers)
{
    auto negative = parse("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-9223372036854775807\n#EXTINF:1,\na.ts\n");
    EXPECT_FALSE(negative.containsSequenceNumber(INT64_MAX));
    EXPECT_TRUE(negative.containsSequenceNumber(-INT64_MAX));
    EXPECT_FALSE(negative.mediaSegmentWithSequenceNumber(INT64_MAX));
    auto top = parse("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
                     "#EXT-X-DISCONTINUITY\n#EXTINF:1,\nc.ts\n");
    EXPECT_EQ(top.mediaSequence(), INT64_MAX);
    ASSERT_TRUE(top.mediaSegmentWithSequenceNumber(INT64_MAX));
    EXPECT_FALSE(top.containsSequenceNumber(INT64_MIN));
}

TEST(KVRHLSClientContext, VariantChoiceTable)
{
    struct Case {
        int64_t count, setting, index;
    } cases[] = {
        {3, 0, 1}, {3, 1, 0}, {3, 2, 0}, {3, 7, 0}, {1, 0, 0}, {1, 1, 0}, {1, 2, 0},
        {4, 0, 2}, {4, 1, 1}, {6, 1, 2}, {2, 0, 0}, {2, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KVRHLSClientContext::variantIndexForSetting(c.count, c.setting), c.index)
            << c.count << " variants, setting " << c.setting;
}

TEST(KVRHLSClientContext, ReloadDelays)
{
    auto live = parse("#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:4.0,\na.ts\n#EXTINF:5.0,\nb.ts\n");
    EXPECT_DOUBLE_EQ(KVRHLSClientContext::reloadDelay(live, true), 5.0);   // last segment
    EXPECT_DOUBLE_EQ(KVRHLSClientContext::reloadDelay(live, false), 3.0);  // half the target
    auto odd = parse("#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:4.0,\na.ts\n");
    EXPECT_DOUBLE_EQ(KVRHLSClientContext::reloadDelay(odd, false), 2.5);
    auto zero = parse("#EXTM3U\n#EXT-X-TARGETDURATION:0\n#EXTINF:0,\na.ts\n");
    EXPECT_DOUBLE_EQ(KVRHLSClientContext::reloadDelay(zero, false), 10.0);
    EXPECT_DOUBLE_EQ(KVRHLSClientContext::reloadDelay(zero, true), 10.0);
    // Hostile durations: the delay stays within 0.5 s and 1 h (no overflow
    // of the timer's nanoseconds, no refetching back to back).
    struct Case {
        const char* tags;
        bool minimumInitialDelay;
        double delay;
    } hostile[] = {
        {"#EXT-X-TARGETDURATION:99999999999\n#EXTINF:4,\n", false, 3600},
        {"#EXT-X-TARGETDURATION:6\n#EXTINF:1e10,\n", true, 3600},
        {"#EXT-X-TARGETDURATION:6\n#EXTINF:1e999,\n", true, 10},  // no number: no duration
        {"#EXT-X-TARGETDURATION:-8\n#EXTINF:4,\n", false, 0.5},
        {"#EXT-X-TARGETDURATION:6\n#EXTINF:-3,\n", true, 0.5},
        {"#EXT-X-TARGETDURATION:1\n#EXTINF:0.001,\n", false, 0.5},
        {"#EXT-X-TARGETDURATION:0\n#EXTINF:0.01,\n", false, 0.5},
        {"#EXT-X-TARGETDURATION:-9223372036854775808\n#EXTINF:4,\n", false, 0.5},
    };
    for (const auto& c : hostile) {
        const QByteArray text = QByteArray("#EXTM3U\n") + c.tags + "a.ts\n";
        auto p = parse(text.constData());
        const double d = KVRHLSClientContext::reloadDelay(p, c.minimumInitialDelay);
        EXPECT_DOUBLE_EQ(d, c.delay) << c.tags;
    }
    EXPECT_EQ(KVRHLSClientContext::reloadBackoff(1), 1000ms);
    EXPECT_EQ(KVRHLSClientContext::reloadBackoff(2), 2000ms);
    EXPECT_EQ(KVRHLSClientContext::reloadBackoff(5), 16000ms);
    EXPECT_EQ(KVRHLSClientContext::reloadBackoff(50), 16000ms);
}

// Playlist texts by URL; every load is recorded with its virtual time and
// answered at once (or fails when the URL has no text).
class FakeLoader : public KVRHLSPlaylistLoader {
public:
    explicit FakeLoader(FakeScheduler& scheduler) : scheduler_(scheduler) {}
    std::shared_ptr<Load> loadURL(const QUrl& url, Completion completion) override
    {
        loads.push_back({url.toString(), scheduler_.nowNanoseconds()});
        auto it = texts.find(url.toString());
        if (it == texts.end()) completion(std::nullopt, QStringLiteral("unreachable"));
        else completion(it->second, QString());
        return nullptr;
    }
    std::map<QString, QByteArray> texts;
    std::vector<std::pair<QString, uint64_t>> loads;

private:
    FakeScheduler& scheduler_;
};

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override { Defaults::standard().removeObject(KVRHLSBandWidthSettingKey); }
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
    std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>(*scheduler);
    const QString master = QStringLiteral("http://media.test/master.m3u8");
    const QString mid = QStringLiteral("http://media.test/mid.m3u8");
};

TEST_F(ContextTest, OpenFollowsTheChosenVariantAndReloadsLivePlaylist)
{
    loader->texts[master] = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=3200000\nhigh.m3u8\n"
                            "#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=1600000\nmid.m3u8\n";
    loader->texts[mid] = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:6,\ns7.ts\n#EXTINF:4,\ns8.ts\n";
    auto context = KVRHLSClientContext::initWithPlaylistURL(QUrl(master), scheduler, loader);
    std::optional<std::optional<KVRHLSError>> result;
    context->openWithCompletionBlock([&](std::optional<KVRHLSError> e) { result = e; });
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(context->currentStreamIndex(), 1);
    EXPECT_EQ(context->currentMediaSequence(), 7);
    EXPECT_EQ(context->currentStreamPlaylistURL()->toString(), mid);
    ASSERT_EQ(loader->loads.size(), 2u);

    const uint64_t t0 = scheduler->nowNanoseconds();
    scheduler->advance(3999ms);
    EXPECT_EQ(loader->loads.size(), 2u);
    scheduler->advance(1ms);  // first reload after the last segment's duration (4 s)
    ASSERT_EQ(loader->loads.size(), 3u);
    EXPECT_EQ(loader->loads[2].second - t0, 4'000'000'000u);
    scheduler->advance(3s);  // unchanged: the next after half the target duration
    ASSERT_EQ(loader->loads.size(), 4u);

    // A new segment arrives; a pending lookup is answered by that reload.
    KVRHLSPlaylistItemPtr found;
    context->mediaSegmentWithMediaSequence(9, [&](KVRHLSPlaylistItemPtr item, std::optional<KVRHLSError> e) {
        EXPECT_FALSE(e.has_value());
        found = item;
    });
    scheduler->runPending();
    EXPECT_FALSE(found);
    loader->texts[mid] = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:8\n#EXTINF:4,\ns8.ts\n#EXTINF:5,\ns9.ts\n";
    scheduler->advance(3s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->URL().toString(), QStringLiteral("http://media.test/s9.ts"));

    // Lookups before the window and past an ended playlist fail with 2 and 3.
    std::optional<KVRHLSError> error;
    context->mediaSegmentWithMediaSequence(3, [&](KVRHLSPlaylistItemPtr, std::optional<KVRHLSError> e) { error = e; });
    EXPECT_FALSE(error);  // never inside the caller: on the context's queue
    scheduler->runPending();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 2);
    EXPECT_EQ(error->domain, QStringLiteral("com.kelvorotv.HLSClient"));

    // Closing stops the cycle: the reload that falls due finds nothing to do.
    context->close();
    const size_t loads = loader->loads.size();
    scheduler->advance(60s);
    EXPECT_EQ(loader->loads.size(), loads);
}

TEST_F(ContextTest, FailedReloadsBackOff)
{
    loader->texts[mid] = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns0.ts\n";
    auto context = KVRHLSClientContext::initWithPlaylistURL(QUrl(mid), scheduler, loader);
    context->openWithCompletionBlock([](std::optional<KVRHLSError>) {});
    loader->texts.erase(mid);  // the server goes away
    const uint64_t start = scheduler->nowNanoseconds();
    scheduler->advance(40s);
    std::vector<uint64_t> gaps;
    for (size_t i = 2; i < loader->loads.size(); ++i)
        gaps.push_back((loader->loads[i].second - loader->loads[i - 1].second) / 1'000'000);
    // first reload at 2 s, then 1, 2, 4, 8, 16, 16 ... s apart: never at once
    EXPECT_EQ(loader->loads[1].second - start, 2'000'000'000u);
    ASSERT_GE(gaps.size(), 5u);
    EXPECT_EQ(gaps[0], 1000u);
    EXPECT_EQ(gaps[1], 2000u);
    EXPECT_EQ(gaps[2], 4000u);
    EXPECT_EQ(gaps[3], 8000u);
    EXPECT_EQ(gaps[4], 16000u);
    EXPECT_LT(loader->loads.size(), 10u);

    // It recovers: the next success resets the back-off.
    loader->texts[mid] = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:2,\ns1.ts\n";
    scheduler->advance(20s);
    EXPECT_EQ(context->currentMediaSequence(), 1);
}

// Loads that answer only when the test says so (a server that trickles a
// byte every few seconds answers never, as far as a deadline is concerned).
class HeldLoader : public KVRHLSPlaylistLoader {
public:
    struct Held : Load {
        QString url;
        Completion completion;
        bool cancelled = false;
        void cancel() override { cancelled = true; }
        // Answers once and lets go of the completion, as the network
        // loader does: the completion holds the context's record of the
        // load, which holds this load.
        void answer(const std::optional<QByteArray>& body, const QString& error)
        {
            auto done = std::move(completion);
            completion = nullptr;
            if (done) done(body, error);
        }
    };
    std::shared_ptr<Load> loadURL(const QUrl& url, Completion completion) override
    {
        auto held = std::make_shared<Held>();
        held->url = url.toString();
        held->completion = std::move(completion);
        loads.push_back(held);
        return held;
    }
    std::vector<std::shared_ptr<Held>> loads;
};

// However steadily a playlist's bytes trickle in, its load (the open and
// every reload) ends at the deadline on the context's clock: cancelled,
// counted as failed (reported on the main thread, as loads are), and its
// late answer ignored. A load answered before the deadline is not touched.
TEST_F(ContextTest, PlaylistLoadsEndAtTheirDeadline)
{
    const auto deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(KVRHLSClientContext::kPlaylistLoadDeadline);
    const QByteArray live = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns0.ts\n";
    auto held = std::make_shared<HeldLoader>();
    // Virtual time, then what it posted to the main thread.
    auto advance = [this](std::chrono::nanoseconds by) {
        scheduler->advance(by);
        QCoreApplication::sendPostedEvents();
        scheduler->runPending();
    };

    // The open: fails with code 1 at the deadline, not before.
    auto context = KVRHLSClientContext::initWithPlaylistURL(QUrl(mid), scheduler, held);
    int completions = 0;
    std::optional<KVRHLSError> error;
    context->openWithCompletionBlock([&](std::optional<KVRHLSError> e) {
        ++completions;
        error = e;
    });
    ASSERT_EQ(held->loads.size(), 1u);
    advance(deadline - 1ms);
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(held->loads[0]->cancelled);
    advance(1ms);
    EXPECT_TRUE(held->loads[0]->cancelled);
    ASSERT_EQ(completions, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1);
    held->loads[0]->answer(live, QString());  // the late answer
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(context->playlist());

    // A reload that never ends: failed at the deadline, retried after the
    // first back-off; one answered in time opens and reloads as usual.
    auto reloading = KVRHLSClientContext::initWithPlaylistURL(QUrl(mid), scheduler, held);
    bool opened = false;
    reloading->openWithCompletionBlock([&](std::optional<KVRHLSError> e) { opened = !e; });
    ASSERT_EQ(held->loads.size(), 2u);
    advance(deadline - 1ms);
    held->loads[1]->answer(live, QString());
    EXPECT_TRUE(opened);
    EXPECT_FALSE(held->loads[1]->cancelled);
    advance(2s);  // the first reload, after the last segment's duration
    ASSERT_EQ(held->loads.size(), 3u);
    const uint64_t reloadStart = scheduler->nowNanoseconds();
    advance(deadline);
    EXPECT_TRUE(held->loads[2]->cancelled);
    EXPECT_EQ(held->loads.size(), 3u);
    advance(KVRHLSClientContext::reloadBackoff(1));
    ASSERT_EQ(held->loads.size(), 4u);
    EXPECT_EQ(scheduler->nowNanoseconds() - reloadStart,
              uint64_t((deadline + KVRHLSClientContext::reloadBackoff(1)) / 1ns));

    // Closing cancels a load under way.
    reloading->close();
    EXPECT_TRUE(held->loads[3]->cancelled);
}

TEST_F(ContextTest, OpenFailuresAndEndedPlaylists)
{
    // Nothing loads (also the "mirror" URL of the live screen): code 1.
    auto context = KVRHLSClientContext::initWithPlaylistURL(QUrl(QStringLiteral("mirror://OurScreen")), scheduler, loader);
    std::optional<KVRHLSError> error;
    context->openWithCompletionBlock([&](std::optional<KVRHLSError> e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1);

    // A variant that names itself is not followed forever.
    loader->texts[master] = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmaster.m3u8\n";
    auto loop = KVRHLSClientContext::initWithPlaylistURL(QUrl(master), scheduler, loader);
    error.reset();
    loop->openWithCompletionBlock([&](std::optional<KVRHLSError> e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1);

    // An ended playlist from data: no reloads; past its end is code 3.
    auto vod = KVRHLSClientContext::initWithPlaylistData("#EXTM3U\n#EXTINF:4,\nhttp://a.test/x.ts\n#EXT-X-ENDLIST\n",
                                                         scheduler, loader);
    error.reset();
    bool opened = false;
    vod->openWithCompletionBlock([&](std::optional<KVRHLSError> e) { opened = !e; });
    EXPECT_TRUE(opened);
    const size_t loads = loader->loads.size();
    scheduler->advance(60s);
    EXPECT_EQ(loader->loads.size(), loads);
    vod->mediaSegmentWithMediaSequence(5, [&](KVRHLSPlaylistItemPtr, std::optional<KVRHLSError> e) { error = e; });
    scheduler->runPending();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3);
}

// A lookup made before the first playlist arrived waits for it (instead of
// failing with code 1), and the handler runs on the context's queue.
TEST_F(ContextTest, LookupBeforeThePlaylistIsLoadedWaitsForIt)
{
    auto context = KVRHLSClientContext::initWithPlaylistURL(QUrl(mid), scheduler, loader);
    KVRHLSPlaylistItemPtr found;
    std::optional<KVRHLSError> error;
    context->mediaSegmentWithMediaSequence(4, [&](KVRHLSPlaylistItemPtr item, std::optional<KVRHLSError> e) {
        found = item;
        error = e;
    });
    scheduler->runPending();
    EXPECT_FALSE(found);
    EXPECT_FALSE(error);
    loader->texts[mid] = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:2,\ns4.ts\n";
    context->openWithCompletionBlock([](std::optional<KVRHLSError>) {});
    EXPECT_FALSE(found);
    scheduler->runPending();
    ASSERT_TRUE(found);
    EXPECT_FALSE(error);
    EXPECT_EQ(found->URL().toString(), QStringLiteral("http://media.test/s4.ts"));
}

// A pending lookup whose segment left the window before a reload saw it
// (reloads failed meanwhile) is answered with code 2 instead of waiting for
// good.
TEST_F(ContextTest, PendingLookupPassedByTheWindowAnswersCode2)
{
    loader->texts[mid] = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:2,\ns4.ts\n";
    auto context = KVRHLSClientContext::initWithPlaylistURL(QUrl(mid), scheduler, loader);
    context->openWithCompletionBlock([](std::optional<KVRHLSError>) {});
    std::optional<KVRHLSError> error;
    bool called = false;
    context->mediaSegmentWithMediaSequence(5, [&](KVRHLSPlaylistItemPtr, std::optional<KVRHLSError> e) {
        called = true;
        error = e;
    });
    scheduler->runPending();
    EXPECT_FALSE(called);
    loader->texts[mid] = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:2,\ns9.ts\n";
    scheduler->advance(2s);
    ASSERT_TRUE(called);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 2);
}

// The reload timer's block holds the context while the registry drops its
// reference: the context and its queue are destroyed on that queue's own
// thread. Run under AddressSanitizer this catches a queue that outlives
// itself.
TEST(KVRHLSClientContext, ClosedFromTheRegistryWhileItsReloadRuns)
{
    struct BlockingLoader : KVRHLSPlaylistLoader {
        std::promise<void> entered;
        std::shared_future<void> release;
        std::atomic<int> calls{0};
        std::shared_ptr<Load> loadURL(const QUrl&, Completion completion) override
        {
            if (calls++ == 0) {
                completion(QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\nhttp://a.test/s0.ts\n"),
                           QString());
                return nullptr;
            }
            if (calls == 2) {
                entered.set_value();
                release.wait();
            }
            return nullptr;
        }
    };
    auto loader = std::make_shared<BlockingLoader>();
    std::promise<void> release;
    loader->release = release.get_future().share();
    auto entered = loader->entered.get_future();
    auto& client = KVRHLSClient::sharedClient();
    client.closeContextWithID(std::nullopt);
    std::weak_ptr<KVRHLSClientContext> weak;
    {
        // The context's own queue (no scheduler given) runs the reload.
        auto context = client.addContext(KVRHLSClientContext::initWithPlaylistURL(QUrl(QStringLiteral("http://a.test/x.m3u8")),
                                                                                   nullptr, loader));
        weak = context;
        context->openWithCompletionBlock([](std::optional<KVRHLSError>) {});
    }
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);  // the reload block runs
    client.closeContextWithID(std::nullopt);
    release.set_value();
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
    std::this_thread::sleep_for(5ms);  // the queue's thread leaves its loop
}

TEST(KVRHLSClient, RegistryIdsAndClose)
{
    auto& client = KVRHLSClient::sharedClient();
    client.closeContextWithID(std::nullopt);
    QSet<QString> ids;
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{40}$"));
    for (int i = 0; i < 50; ++i) {
        auto c = client.createContextWithPlaylistURLForRendererDevice(QUrl(QStringLiteral("mirror://OurScreen")), nullptr);
        EXPECT_TRUE(hex.match(c->contextID()).hasMatch()) << c->contextID().toStdString();
        ids.insert(c->contextID());
        EXPECT_EQ(client.contextWithID(c->contextID()), c);
    }
    EXPECT_EQ(ids.size(), 50);  // same URL, same instant: still all different
    EXPECT_EQ(client.contextCount(), 50u);
    EXPECT_FALSE(client.contextWithID(QStringLiteral("0000000000000000000000000000000000000000")));

    auto one = client.contextWithID(*ids.begin());
    client.closeContextWithID(QStringLiteral("not-an-id"));  // closes every context
    EXPECT_EQ(client.contextCount(), 0u);
    EXPECT_TRUE(one->isClosed());
}

TEST(KVRHLSClientContext, TypesForAliases)
{
    auto c = KVRHLSClientContext::initWithPlaylistData("");
    EXPECT_EQ(c->httpContentType(), QStringLiteral("video/vnd.dlna.mpeg-tts"));
    EXPECT_EQ(c->didlContentType(), QStringLiteral("video/vnd.dlna.mpeg-tts"));
    EXPECT_EQ(c->protocolInfo(), QStringLiteral("*"));
    c->setRendererAlias(QStringLiteral("SamsungTV"));
    EXPECT_EQ(c->didlContentType(), QStringLiteral("video/mp4"));
    EXPECT_EQ(c->protocolInfo(),
              QStringLiteral("DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;"));
    EXPECT_EQ(c->contentFeatures(), QStringLiteral("DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000"));
}

}  // namespace
