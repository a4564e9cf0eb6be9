// The HLS relay's data side: the transport-stream handler's store and
// cursors, the stream reader's loading, filler and end, the standard segment
// loader against a loopback server, and the "/hls" response.
#include "KVRDLNA/HLSClient/KVRHLSClient.h"
#include "KVRDLNA/HLSClient/KVRHLSClientContext.h"
#include "KVRDLNA/HLSClient/KVRHLSPlaylistLoader.h"
#include "KVRDLNA/HLSClient/KVRHLSSegmentLoader.h"
#include "KVRDLNA/HLSClient/KVRHLSStreamReader.h"
#include "KVRDLNA/HLSClient/KVRHLSTransportStreamHandler.h"
#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"
#include "KVRDLNA/server/KVRHLSClientResponse.h"
#include "platform/dispatch/Scheduler.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr size_t kIn = 188, kOut = 192;

// `count` 188-byte packets on a PID no table names (the decoder leaves them
// alone), numbered from `first` in their payload.
QByteArray packets(size_t count, uint32_t first = 0)
{
    QByteArray data(qsizetype(count * kIn), '\0');
    for (size_t i = 0; i < count; ++i) {
        char* p = data.data() + i * kIn;
        p[0] = 0x47;
        p[1] = 0x07;
        p[2] = 0x77;
        p[3] = 0x10;
        const uint32_t n = first + uint32_t(i);
        std::memcpy(p + 4, &n, 4);
        std::memset(p + 8, int(n & 0xFF), kIn - 8);
    }
    return data;
}

// The number carried by each relayed packet; -1 for a packet not framed as
// the relay frames it.
std::vector<int64_t> numbers(const QByteArray& relayed)
{
    std::vector<int64_t> out;
    for (qsizetype at = 0; at + qsizetype(kOut) <= relayed.size(); at += kOut) {
        const char* p = relayed.constData() + at;
        if (std::memcmp(p, "\0\0\0\0\x47", 5) != 0) {
            out.push_back(-1);
            continue;
        }
        uint32_t n;
        std::memcpy(&n, p + 8, 4);
        out.push_back(n);
    }
    return out;
}

std::vector<int64_t> range(int64_t from, int64_t to)
{
    std::vector<int64_t> v;
    for (int64_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(KVRHLSTransportStreamHandler, CutsFramesAndDropsPartialPacketsAtSegmentEnds)
{
    KVRHLSTransportStreamHandler handler;
    const QByteArray data = packets(40);
    // Writes of every awkward size: packets are cut every 188 bytes from
    // where the previous cut ended.
    qsizetype at = 0;
    for (qsizetype size : {1, 187, 189, 376, 1000, 7}) {
        handler.writeData(data.mid(at, size));
        at += size;
    }
    handler.writeData(data.mid(at));
    uint64_t cursor = handler.windowStart();
    QByteArray out = handler.readDataWithLength(cursor, 1 << 20);
    EXPECT_EQ(numbers(out), range(0, 40));
    EXPECT_EQ(std::memcmp(out.constData() + 4, data.constData(), kIn), 0);

    // A segment that ends with half a packet: the half is dropped, the next
    // segment's packets are cut from its own start.
    handler.writeData(packets(3, 100).left(2 * kIn + 50));
    handler.endSegment();
    handler.writeData(packets(2, 200));
    out = handler.readDataWithLength(cursor, 1 << 20);
    EXPECT_EQ(numbers(out), (std::vector<int64_t>{100, 101, 200, 201}));
    EXPECT_EQ(handler.dataAvailable(cursor), 0u);
}

// Reads hand out whole packets; behind the furthest cursor about 2.5 MiB are
// kept and replayed to a cursor that starts at the window (a television that
// reconnects). Each cursor is its own: two readers see the same bytes.
TEST(KVRHLSTransportStreamHandler, KeptWindowRewindAndOneCursorPerReader)
{
    KVRHLSTransportStreamHandler handler;
    const size_t total = 6'000'000 / kOut;
    for (size_t i = 0; i < total; i += 1000) handler.writeData(packets(std::min<size_t>(1000, total - i), uint32_t(i)));
    uint64_t first = handler.windowStart();
    uint64_t read = 0;
    std::vector<int64_t> seen;
    while (read < 3'000'000) {
        const QByteArray block = handler.readDataWithLength(first, 100000);
        ASSERT_EQ(block.size() % kOut, 0);
        ASSERT_GT(block.size(), 100000 - int(kOut));
        read += uint64_t(block.size());
        auto n = numbers(block);
        seen.insert(seen.end(), n.begin(), n.end());
    }
    EXPECT_EQ(seen, range(0, int64_t(seen.size())));
    const uint64_t behind = handler.readHead() - handler.windowStart();
    EXPECT_LE(behind, KVRHLSTransportStreamHandler::kKeptWindow);
    EXPECT_GT(behind, KVRHLSTransportStreamHandler::kKeptWindow - kOut);

    // A rewound cursor replays the kept window, then goes on with new data.
    uint64_t second = handler.windowStart();
    const int64_t firstKept = int64_t(seen.size() - behind / kOut);
    QByteArray replay = handler.readDataWithLength(second, behind);
    EXPECT_EQ(numbers(replay), range(firstKept, int64_t(seen.size())));
    // Both cursors now read the same next packets independently.
    EXPECT_EQ(numbers(handler.readDataWithLength(second, 10 * kOut)),
              numbers(handler.readDataWithLength(first, 10 * kOut)));
    // Below one packet nothing is handed out.
    EXPECT_TRUE(handler.readDataWithLength(first, kOut - 1).isEmpty());
    // A cursor left far behind (a stalled reader) continues at the window.
    uint64_t stalled = 0;
    EXPECT_EQ(numbers(handler.readDataWithLength(stalled, kOut)).front(), int64_t(handler.windowStart() / kOut));
    // Cleared: nothing to read, cursors start again from the empty window.
    handler.clearData();
    EXPECT_EQ(handler.dataAvailable(first), 0u);
    handler.writeData(packets(2, 7000000));
    EXPECT_EQ(numbers(handler.readDataWithLength(first, 1 << 20)), (std::vector<int64_t>{7000000, 7000001}));
}

// Segments by URL; a test decides when each download sends data and ends.
class FakeSegmentLoader : public KVRHLSSegmentLoader {
public:
    struct FakeDownload : Download {
        QUrl url;
        DataHandler onData;
        Completion onEnd;
        bool cancelled = false;
        void cancel() override { cancelled = true; }
    };
    std::shared_ptr<Download> load(const QUrl& url, DataHandler onData, Completion onEnd) override
    {
        auto d = std::make_shared<FakeDownload>();
        d->url = url;
        d->onData = std::move(onData);
        d->onEnd = std::move(onEnd);
        std::lock_guard l(mutex);
        downloads.push_back(d);
        return d;
    }
    // For tests where the context's own queue starts the downloads.
    size_t count()
    {
        std::lock_guard l(mutex);
        return downloads.size();
    }
    std::shared_ptr<FakeDownload> at(size_t index)
    {
        std::lock_guard l(mutex);
        return downloads.at(index);
    }
    // Sends `data` and ends the download well (or with an error).
    void answer(size_t index, const QByteArray& data, bool ok = true)
    {
        auto& d = *downloads.at(index);
        if (!data.isEmpty()) d.onData(data);
        d.onEnd(ok, ok ? QString() : QStringLiteral("connection reset"));
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeDownload>> downloads;
};

// A live playlist at a URL whose every reload answers the current text.
struct TextPlaylistLoader : KVRHLSPlaylistLoader {
    QByteArray text;
    std::shared_ptr<Load> loadURL(const QUrl&, Completion completion) override
    {
        completion(text, QString());
        return nullptr;
    }
};

class ReaderTest : public ::testing::Test {
protected:
    void open(const QByteArray& playlist)
    {
        context = KVRHLSClientContext::initWithPlaylistData(playlist, scheduler);
        startReader();
    }
    // Opens the live playlist kLive from a URL; the test changes its text
    // for later reloads.
    std::shared_ptr<TextPlaylistLoader> openLive();
    void startReader()
    {
        context->openWithCompletionBlock([](std::optional<KVRHLSError>) {});
        reader = KVRHLSStreamReader::initWithContext(context, loader);
        reader->setSleeper([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
    }
    // One read; the completion's block, or none when it did not run.
    std::optional<QByteArray> read(uint64_t& cursor, uint64_t n, KVRHLSStreamReader::Read* result = nullptr)
    {
        std::optional<QByteArray> block;
        auto r = reader->readDataOfLength(cursor, n, [&](const QByteArray& d) { block = d; });
        if (result) *result = r;
        return block;
    }
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
    std::shared_ptr<FakeSegmentLoader> loader = std::make_shared<FakeSegmentLoader>();
    KVRHLSClientContextPtr context;
    std::shared_ptr<KVRHLSStreamReader> reader;
    std::vector<std::chrono::milliseconds> sleeps;
};

const QByteArray kLive = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:5\n"
                         "#EXTINF:2,\nhttp://media.test/s5.ts\n#EXTINF:2,\nhttp://media.test/s6.ts\n";
std::shared_ptr<TextPlaylistLoader> ReaderTest::openLive()
{
    auto playlists = std::make_shared<TextPlaylistLoader>();
    playlists->text = kLive;
    context = KVRHLSClientContext::initWithPlaylistURL(QUrl(QStringLiteral("http://media.test/live.m3u8")), scheduler,
                                                       playlists);
    startReader();
    return playlists;
}

const QByteArray kVod = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nhttp://media.test/a.ts\n"
                        "#EXTINF:2,\nhttp://media.test/b.ts\n#EXT-X-ENDLIST\n";

// A reader asked before its context has a playlist (a television that
// connects while the open is under way) starts with the first segment the
// playlist lists once it is there.
TEST_F(ReaderTest, StartsAtTheFirstListedSegmentOnceThePlaylistIsThere)
{
    context = KVRHLSClientContext::initWithPlaylistData(kLive, scheduler);
    reader = KVRHLSStreamReader::initWithContext(context, loader);
    reader->setSleeper([](std::chrono::milliseconds) {});
    reader->prebuffer();
    scheduler->runPending();
    EXPECT_TRUE(loader->downloads.empty());
    context->openWithCompletionBlock([](std::optional<KVRHLSError>) {});
    reader->prebuffer();
    scheduler->runPending();
    ASSERT_EQ(loader->downloads.size(), 1u);
    EXPECT_EQ(loader->downloads[0]->url.toString(), QStringLiteral("http://media.test/s5.ts"));
}

// When the next segment has left a live window (reloads failed for a
// while), the reader goes on with the first segment the window lists.
TEST_F(ReaderTest, CatchesUpWithALiveWindowThatMovedOn)
{
    auto playlists = openLive();
    reader->prebuffer();
    scheduler->runPending();
    loader->answer(0, packets(2));
    scheduler->runPending();
    loader->answer(1, packets(2, 2));
    scheduler->runPending();
    ASSERT_EQ(loader->downloads.size(), 2u);  // s7 is not listed yet: pending
    playlists->text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:20\n"
                      "#EXTINF:2,\nhttp://media.test/s20.ts\n#EXTINF:2,\nhttp://media.test/s21.ts\n";
    scheduler->advance(2s);  // the reload sees the moved window
    ASSERT_EQ(loader->downloads.size(), 3u);
    EXPECT_EQ(loader->downloads[2]->url.toString(), QStringLiteral("http://media.test/s20.ts"));
}

TEST_F(ReaderTest, UnderrunAnswersWithNullPacketsAfterASleep)
{
    open(kLive);
    struct Case {
        uint64_t asked;
        size_t packets;
    } cases[] = {{524288, 2720}, {3071, 0}, {3072, 16}, {100, 0}};
    uint64_t cursor = reader->resetConnection();
    for (const auto& c : cases) {
        sleeps.clear();
        auto block = read(cursor, c.asked);
        ASSERT_TRUE(block) << c.asked;
        EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{1000ms}) << c.asked;
        ASSERT_EQ(size_t(block->size()), c.packets * kOut) << c.asked;
        for (size_t i = 0; i < c.packets; ++i) {
            const auto* p = reinterpret_cast<const uint8_t*>(block->constData()) + i * kOut;
            ASSERT_EQ(std::memcmp(p, "\0\0\0\0\x47\x1F\xFF", 7), 0) << i;
            ASSERT_EQ(p[7], 0x10 | (i % 16)) << i;
            ASSERT_EQ(p[191], 0xFF);
        }
    }
}

// Segment lookups run on the context's queue: the reader is never entered
// again from inside its own call, and loads one segment at a time, in order.
TEST_F(ReaderTest, LoadsSegmentsInOrderOneAtATimeFromTheContextsQueue)
{
    open(kLive);
    reader->prebuffer();
    EXPECT_TRUE(loader->downloads.empty());
    scheduler->runPending();
    ASSERT_EQ(loader->downloads.size(), 1u);
    EXPECT_EQ(loader->downloads[0]->url.toString(), QStringLiteral("http://media.test/s5.ts"));
    reader->prebuffer();
    scheduler->runPending();
    EXPECT_EQ(loader->downloads.size(), 1u);  // one download at a time

    // 600000 bytes of packets arrive: a read takes whole packets at once
    // (no sleep) and the next segment starts.
    const size_t count = 600000 / kOut + 1;
    loader->answer(0, packets(count));
    scheduler->runPending();
    ASSERT_EQ(loader->downloads.size(), 2u);
    EXPECT_EQ(loader->downloads[1]->url.toString(), QStringLiteral("http://media.test/s6.ts"));
    uint64_t cursor = reader->resetConnection();
    sleeps.clear();
    auto block = read(cursor, 524288);
    ASSERT_TRUE(block);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(block->size(), 524288 / kOut * kOut);
    EXPECT_EQ(numbers(*block), range(0, 524288 / kOut));

    // s7 is not listed yet: the lookup waits for a reload that lists it.
    loader->answer(1, packets(10, 100000));
    scheduler->runPending();
    EXPECT_EQ(loader->downloads.size(), 2u);
    EXPECT_EQ(reader->nextMediaSequence(), 7u);
}

// A download that breaks off is tried again; the bytes it had relayed
// already are not relayed twice. A segment answered with an error status is
// a failed download: nothing of it reaches the stream.
TEST_F(ReaderTest, FailedDownloadsAreRetriedWithoutDuplicates)
{
    open(kVod);
    reader->prebuffer();
    scheduler->runPending();
    const QByteArray whole = packets(50);
    loader->answer(0, whole.left(20 * kIn + 17), false);
    EXPECT_FALSE(reader->isBuffering());
    uint64_t cursor = reader->resetConnection();
    read(cursor, 20 * kOut);  // a read starts the retry
    scheduler->runPending();
    ASSERT_EQ(loader->downloads.size(), 2u);
    EXPECT_EQ(loader->downloads[1]->url, loader->downloads[0]->url);
    loader->answer(1, whole);
    scheduler->runPending();
    ASSERT_EQ(loader->downloads.size(), 3u);
    loader->answer(2, packets(5, 1000));
    scheduler->runPending();
    cursor = reader->resetConnection();
    auto all = read(cursor, 1 << 20);
    ASSERT_TRUE(all);
    auto expected = range(0, 50);
    for (int64_t i = 1000; i < 1005; ++i) expected.push_back(i);
    EXPECT_EQ(numbers(*all), expected);
}

// A segment that keeps failing (a refused URL, an error status) is skipped
// after a few attempts instead of holding the relay on filler for good.
TEST_F(ReaderTest, ASegmentThatKeepsFailingIsSkipped)
{
    open(kVod);
    uint64_t cursor = reader->resetConnection();
    reader->prebuffer();
    scheduler->runPending();
    for (int attempt = 0; attempt < KVRHLSStreamReader::kMaxSegmentAttempts; ++attempt) {
        ASSERT_EQ(loader->downloads.size(), size_t(attempt + 1));
        EXPECT_EQ(loader->downloads.back()->url.toString(), QStringLiteral("http://media.test/a.ts"));
        loader->answer(size_t(attempt), packets(1).left(100), false);
        read(cursor, kOut);
        scheduler->runPending();
    }
    ASSERT_EQ(loader->downloads.size(), size_t(KVRHLSStreamReader::kMaxSegmentAttempts + 1));
    EXPECT_EQ(loader->downloads.back()->url.toString(), QStringLiteral("http://media.test/b.ts"));
    loader->answer(loader->downloads.size() - 1, packets(3, 50));
    scheduler->runPending();
    auto block = read(cursor, 1 << 20);
    ASSERT_TRUE(block);
    EXPECT_EQ(numbers(*block), (std::vector<int64_t>{50, 51, 52}));  // the broken half packet is gone
}

// A VOD playlist of two 20 s segments: their downloads may take up to 60 s.
const QByteArray kLongVod = "#EXTM3U\n#EXT-X-TARGETDURATION:20\n#EXTINF:20,\nhttp://media.test/a.ts\n"
                            "#EXTINF:20,\nhttp://media.test/b.ts\n#EXT-X-ENDLIST\n";

// A segment server that accepts and then goes silent (before the body or
// in the middle of it) is given up after the no-data time-out, on the
// context's clock: the relay goes on with the next segment instead of
// sending filler for good. Data that keeps coming, however slowly, is no
// no-data time-out (the whole download's deadline is its own test: the
// trickle here stays well inside it).
TEST_F(ReaderTest, SilentSegmentDownloadIsGivenUpAfterTheNoDataTimeout)
{
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(KVRHLSStreamReader::kSegmentNoDataTimeout);
    struct Case {
        const char* name;
        bool trickle;       // bytes come slowly first, each just inside the time-out
        QByteArray before;  // what the server sends before it goes silent
        std::vector<int64_t> relayed;
    } cases[] = {
        {"silent before any byte", false, QByteArray(), {}},
        {"silent inside a packet after a trickle", true, packets(4, 3).left(3 * kIn + 50), {900, 901, 902, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loader = std::make_shared<FakeSegmentLoader>();
        open(kLongVod);
        reader->prebuffer();
        scheduler->runPending();
        ASSERT_EQ(loader->downloads.size(), 1u);
        for (int i = 0; c.trickle && i < 3; ++i) {
            scheduler->advance(timeout - 1ms);
            loader->downloads[0]->onData(packets(1, uint32_t(900 + i)));
        }
        ASSERT_EQ(loader->downloads.size(), 1u);
        EXPECT_FALSE(loader->downloads[0]->cancelled);
        if (!c.before.isEmpty()) loader->downloads[0]->onData(c.before);
        scheduler->advance(timeout - 1ms);
        EXPECT_EQ(loader->downloads.size(), 1u);
        scheduler->advance(1ms);
        EXPECT_TRUE(loader->downloads[0]->cancelled);
        ASSERT_EQ(loader->downloads.size(), 2u);
        EXPECT_EQ(loader->downloads[1]->url.toString(), QStringLiteral("http://media.test/b.ts"));
        loader->downloads[0]->onData(packets(2, 500));  // late bytes of the abandoned download
        loader->answer(1, packets(2, 100));
        scheduler->runPending();
        uint64_t cursor = reader->resetConnection();
        auto block = read(cursor, 1 << 20);
        ASSERT_TRUE(block);
        auto expected = c.relayed;
        expected.push_back(100);
        expected.push_back(101);
        EXPECT_EQ(numbers(*block), expected);
        EXPECT_TRUE(reader->doneReadingData());
    }
}

// However steadily a segment's bytes trickle in (a packet every 9 s keeps
// the no-data time-out away for good), its download is given up at its
// deadline on the context's clock: three times the segment's duration,
// within 10 s and 60 s. What it relayed stays, the next segment follows at
// once, and its late bytes are dropped.
TEST_F(ReaderTest, TricklingSegmentDownloadIsGivenUpAtItsDeadline)
{
    struct Case {
        const char* name;
        const char* duration;
        std::chrono::seconds deadline;
    } cases[] = {
        {"a 2 s segment: the 10 s floor", "2", 10s},
        {"a 6 s segment: three times its duration", "6", 18s},
        {"a hostile duration: the 60 s ceiling", "100000", 60s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loader = std::make_shared<FakeSegmentLoader>();
        open(QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:") + c.duration +
             ",\nhttp://media.test/a.ts\n#EXTINF:2,\nhttp://media.test/b.ts\n#EXT-X-ENDLIST\n");
        reader->prebuffer();
        scheduler->runPending();
        ASSERT_EQ(loader->downloads.size(), 1u);
        const uint64_t start = scheduler->nowNanoseconds();
        const uint64_t deadline = start + uint64_t(std::chrono::nanoseconds(c.deadline).count());
        const uint64_t step = 9'000'000'000ULL;
        std::vector<int64_t> expected;
        for (uint32_t n = 900; scheduler->nowNanoseconds() + step < deadline; ++n) {
            scheduler->advance(std::chrono::nanoseconds(step));
            loader->downloads[0]->onData(packets(1, n));
            expected.push_back(n);
        }
        scheduler->advanceTo(deadline - 1'000'000);
        EXPECT_FALSE(loader->downloads[0]->cancelled);
        EXPECT_EQ(loader->downloads.size(), 1u);
        scheduler->advanceTo(deadline);
        EXPECT_TRUE(loader->downloads[0]->cancelled);
        ASSERT_EQ(loader->downloads.size(), 2u);
        EXPECT_EQ(loader->downloads[1]->url.toString(), QStringLiteral("http://media.test/b.ts"));
        loader->downloads[0]->onData(packets(2, 500));  // late bytes of the abandoned download
        loader->answer(1, packets(2, 100));
        scheduler->runPending();
        uint64_t cursor = reader->resetConnection();
        auto block = read(cursor, 1 << 20);
        ASSERT_TRUE(block);
        expected.push_back(100);
        expected.push_back(101);
        EXPECT_EQ(numbers(*block), expected);
    }
}

TEST(KVRHLSStreamReader, SegmentDeadlines)
{
    struct Case {
        double duration;
        std::chrono::milliseconds deadline;
    } cases[] = {
        {2, 10000ms}, {3.34, 10020ms}, {6, 18000ms}, {19.5, 58500ms}, {20, 60000ms}, {1e300, 60000ms},
        {0, 10000ms}, {-5, 10000ms}, {std::numeric_limits<double>::quiet_NaN(), 10000ms},
        {std::numeric_limits<double>::infinity(), 60000ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(KVRHLSStreamReader::segmentDeadline(c.duration)),
                  c.deadline)
            << c.duration;
}

// A live playlist whose next segment is not listed yet when the silent one
// is given up: the next reload that lists it starts it.
TEST_F(ReaderTest, AfterASilentSegmentTheNextOneFollowsWithinOneReload)
{
    auto playlists = openLive();
    reader->prebuffer();
    scheduler->runPending();
    loader->answer(0, packets(2));
    scheduler->runPending();
    ASSERT_EQ(loader->downloads.size(), 2u);  // s6, which goes silent
    const uint64_t silentSince = scheduler->nowNanoseconds();
    scheduler->advance(KVRHLSStreamReader::kSegmentNoDataTimeout);
    EXPECT_TRUE(loader->downloads[1]->cancelled);
    ASSERT_EQ(loader->count(), 2u);  // s7 is not listed yet
    playlists->text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:6\n"
                      "#EXTINF:2,\nhttp://media.test/s6.ts\n#EXTINF:2,\nhttp://media.test/s7.ts\n";
    const auto step = 100ms;
    while (loader->count() < 3 && scheduler->nowNanoseconds() - silentSince < 60'000'000'000ULL) scheduler->advance(step);
    ASSERT_EQ(loader->count(), 3u);
    EXPECT_EQ(loader->downloads[2]->url.toString(), QStringLiteral("http://media.test/s7.ts"));
    const uint64_t timeout = uint64_t(std::chrono::nanoseconds(KVRHLSStreamReader::kSegmentNoDataTimeout).count());
    const double reload = KVRHLSClientContext::reloadDelay(*context->playlist(), false);
    EXPECT_LE(scheduler->nowNanoseconds() - silentSince,
              timeout + uint64_t(reload * 1e9) + uint64_t(std::chrono::nanoseconds(step).count()));
}

// An ended playlist: once everything was loaded and read, reads end the
// relay (and do not sleep); a second reader replays the kept window first.
TEST_F(ReaderTest, EndedPlaylistEndsTheRelayAfterTheLastByte)
{
    open(kVod);
    reader->prebuffer();
    scheduler->runPending();
    loader->answer(0, packets(10));
    scheduler->runPending();
    loader->answer(1, packets(10, 10));
    scheduler->runPending();
    uint64_t cursor = reader->resetConnection();
    KVRHLSStreamReader::Read result;
    auto block = read(cursor, 1 << 20, &result);
    EXPECT_TRUE(reader->doneReadingData());
    ASSERT_TRUE(block);
    EXPECT_EQ(numbers(*block), range(0, 20));
    sleeps.clear();
    EXPECT_FALSE(read(cursor, 1 << 20, &result));
    EXPECT_EQ(result, KVRHLSStreamReader::Read::Ended);
    EXPECT_TRUE(sleeps.empty());
    uint64_t again = reader->resetConnection();
    block = read(again, 1 << 20, &result);
    ASSERT_TRUE(block);
    EXPECT_EQ(numbers(*block).size(), 20u);
}

TEST_F(ReaderTest, StopCancelsTheDownloadEmptiesTheStoreAndEndsReads)
{
    open(kLive);
    reader->prebuffer();
    scheduler->runPending();
    ASSERT_EQ(loader->downloads.size(), 1u);
    loader->downloads[0]->onData(packets(3000));
    uint64_t cursor = reader->resetConnection();
    reader->stopReading();
    EXPECT_TRUE(loader->downloads[0]->cancelled);
    EXPECT_EQ(reader->streamhandler().dataAvailable(), 0u);
    KVRHLSStreamReader::Read result;
    EXPECT_FALSE(read(cursor, 524288, &result));
    EXPECT_EQ(result, KVRHLSStreamReader::Read::Stopped);
    loader->downloads[0]->onData(packets(10));  // a late report changes nothing
    EXPECT_EQ(reader->streamhandler().dataAvailable(), 0u);
}

// Several responses read while a segment arrives on another thread and the
// reader stops in the middle (run under ThreadSanitizer too): every reader
// sees the packets in order, none twice, and all of them end.
TEST(KVRHLSStreamReaderThreads, ConcurrentReadsWritesAndStop)
{
    auto loader = std::make_shared<FakeSegmentLoader>();
    // The context's own queue runs the lookups (no fake scheduler here).
    auto context = KVRHLSClientContext::initWithPlaylistData(kVod);
    context->openWithCompletionBlock([](std::optional<KVRHLSError>) {});
    auto reader = KVRHLSStreamReader::initWithContext(context, loader);
    reader->setSleeper([](std::chrono::milliseconds) { std::this_thread::yield(); });
    reader->prebuffer();
    ASSERT_TRUE(testsupport::spinUntil([&] { return loader->count() > 0; }, 10s));
    auto download = loader->at(0);

    std::atomic<bool> stopReading{false};
    std::vector<std::vector<int64_t>> seen(3);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < seen.size(); ++r) {
        readers.emplace_back([&, r] {
            uint64_t cursor = reader->resetConnection();
            while (!stopReading) {
                QByteArray block;
                const auto result =
                    reader->readDataOfLength(cursor, 50 * kOut, [&](const QByteArray& d) { block = d; });
                if (result != KVRHLSStreamReader::Read::Delivered) break;
                for (int64_t n : numbers(block)) {
                    EXPECT_NE(n, -1);  // every packet framed
                    if (n >= 0 && n < 1000000) seen[r].push_back(n);  // not filler
                }
            }
        });
    }
    std::thread network([&] {
        for (uint32_t i = 0; i < 20000; i += 100) download->onData(packets(100, i));
    });
    network.join();
    std::this_thread::sleep_for(20ms);
    reader->stopReading();
    stopReading = true;
    for (auto& t : readers) t.join();
    for (const auto& numbersSeen : seen) {
        EXPECT_FALSE(numbersSeen.empty());
        for (size_t i = 1; i < numbersSeen.size(); ++i) ASSERT_GT(numbersSeen[i], numbersSeen[i - 1]);
    }
    context->close();
}

// The standard loaders against a real HTTP server on loopback (the address
// check switched off for it): a 2xx body is relayed; an error status (with a
// body), a non-web scheme, a redirection to one and a redirection loop fail;
// redirections are followed hop by hop, at most kMaxRedirects of them, and
// never from https to http. With the address check on, a loopback URL is
// refused before any request.
TEST(KVRHLSLoaders, FollowRedirectionsHopByHopThroughTheTargetPolicy)
{
    LoopbackHttpServer server;
    server.setResponder([&server](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        reply.contentType = "video/mp2t";
        const QString path = r.path();
        if (path == QLatin1String("/ok.ts")) {
            reply.body = packets(100);
        } else if (path == QLatin1String("/to-ok")) {
            reply.status = 302;
            reply.headers.append(std::make_pair(QByteArray("Location"), QByteArray("/ok.ts")));
        } else if (path == QLatin1String("/to-file")) {
            reply.status = 302;
            reply.headers.append(std::make_pair(QByteArray("Location"), QByteArray("file:///etc/passwd")));
        } else if (path == QLatin1String("/loop")) {
            reply.status = 302;
            reply.headers.append(std::make_pair(QByteArray("Location"), (server.baseURL() + QStringLiteral("/loop")).toUtf8()));
        } else {
            reply.status = 404;
            reply.body = QByteArray(5000, 'x');
        }
        return reply;
    });
    struct Case {
        QString url;
        bool allowLoopback;
        bool ok;
        qsizetype requests;  // that reached the server
    } cases[] = {
        {server.baseURL() + "/ok.ts", true, true, 1},
        {server.baseURL() + "/to-ok", true, true, 2},
        {server.baseURL() + "/missing.ts", true, false, 1},
        {QStringLiteral("file:///etc/passwd"), true, false, 0},
        {server.baseURL() + "/to-file", true, false, 1},
        {server.baseURL() + "/loop", true, false, 1 + KVRHLSSegmentLoader::kMaxRedirects},
        {server.baseURL() + "/ok.ts", false, false, 0},
        {QStringLiteral("http://localhost:%1/ok.ts").arg(server.port()), false, false, 0},
    };
    static_assert(KVRHLSSegmentLoader::kMaxRedirects == KVRHLSPlaylistLoader::kMaxRedirects);
    // Loads the URL with both loaders; each must succeed (with the 100
    // packets of /ok.ts) or fail as `ok` says.
    auto loadWithBoth = [](const QString& url, bool ok) {
        auto received = std::make_shared<std::atomic<qsizetype>>(0);
        auto ended = std::make_shared<std::atomic<int>>(-1);
        auto download = KVRHLSSegmentLoader::standard()->load(
            QUrl(url), [received](const QByteArray& d) { *received += d.size(); },
            [ended](bool ok, const QString&) { *ended = ok ? 1 : 0; });
        ASSERT_TRUE(testsupport::spinUntil([&] { return ended->load() >= 0; }, 10s));
        EXPECT_EQ(ended->load(), ok ? 1 : 0) << "segment loader";
        EXPECT_EQ(received->load(), ok ? qsizetype(100 * kIn) : 0) << "segment loader";
        std::optional<std::optional<QByteArray>> body;
        KVRHLSPlaylistLoader::standard()->loadURL(QUrl(url), [&body](std::optional<QByteArray> b, const QString&) {
            body = std::move(b);
        });
        ASSERT_TRUE(testsupport::spinUntil([&] { return body.has_value(); }, 10s));
        EXPECT_EQ(body->has_value(), ok) << "playlist loader";
        if (ok && body->has_value()) {
            EXPECT_EQ(body->value().size(), qsizetype(100 * kIn)) << "playlist loader";
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString() + (c.allowLoopback ? "" : " (loopback not allowed)"));
        KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(c.allowLoopback);
        const qsizetype before = server.requestCount();
        loadWithBoth(c.url, c.ok);
        EXPECT_EQ(server.requestCount() - before, 2 * c.requests) << "once for each loader";
    }

    // Never from https down to http: the plain server is not asked.
    TestCertificate cert;
    if (!cert.valid()) {
        KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(false);
        GTEST_SKIP() << "openssl could not make a certificate";
    }
    LoopbackHttpServer secure(cert.serverConfiguration());
    secure.setResponder([&server](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        reply.contentType = "video/mp2t";
        if (r.path() == QLatin1String("/ok.ts")) {
            reply.body = packets(100);
        } else {
            reply.status = 302;
            reply.headers.append(std::make_pair(QByteArray("Location"), (server.baseURL() + QStringLiteral("/ok.ts")).toUtf8()));
        }
        return reply;
    });
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificate(cert.certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(true);
    const qsizetype before = server.requestCount();
    {
        SCOPED_TRACE("https");
        loadWithBoth(secure.baseURL() + QStringLiteral("/ok.ts"), true);
    }
    {
        SCOPED_TRACE("https redirected to http");
        loadWithBoth(secure.baseURL() + QStringLiteral("/to-http"), false);
    }
    EXPECT_EQ(server.requestCount(), before);
    EXPECT_EQ(secure.requestCount(), 4);
    QSslConfiguration::setDefaultConfiguration(original);
    KVRProxyTargetPolicy::setAllowLocalTargetsForTesting(false);
}

// The "/hls" response: headers, a cursor of its own (GET from the kept
// window, HEAD from the read head), the end of an ended playlist, and 404
// (none) for an unknown id.
TEST(KVRHLSClientResponse, OwnCursorsHeadersAndEnd)
{
    auto scheduler = std::make_shared<FakeScheduler>();
    auto loader = std::make_shared<FakeSegmentLoader>();
    KVRHLSClientContext::setStreamReaderFactory([loader](const KVRHLSClientContextPtr& c) {
        auto reader = KVRHLSStreamReader::initWithContext(c, loader);
        reader->setSleeper([](std::chrono::milliseconds) {});
        return reader;
    });
    auto& client = KVRHLSClient::sharedClient();
    client.closeContextWithID(std::nullopt);
    auto context = client.addContext(KVRHLSClientContext::initWithPlaylistData(kVod, scheduler));
    context->openWithCompletionBlock([](std::optional<KVRHLSError>) {});

    EXPECT_FALSE(KVRHLSClientResponse::initWithClientContextIDForConnectionResetPostion(
        QStringLiteral("0000000000000000000000000000000000000000"), nullptr, true));
    auto first = KVRHLSClientResponse::initWithClientContextIDForConnectionResetPostion(context->contextID(), nullptr, true);
    ASSERT_TRUE(first);
    const KVRHTTPResponse::Headers expected{
        {QStringLiteral("Content-type"), QStringLiteral("video/vnd.dlna.mpeg-tts")},
        {QStringLiteral("contentFeatures.dlna.org"), QStringLiteral("DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000")},
        {QStringLiteral("Cache-Control"), QStringLiteral("no-store, no-cache, must-revalidate")},
    };
    EXPECT_EQ(first->httpHeaders(), expected);
    EXPECT_EQ(first->contentLength(), KVRHTTPResponse::kUnknownLength);
    scheduler->runPending();
    loader->answer(0, packets(30));
    scheduler->runPending();
    auto part = first->readDataOfLength(10 * kOut);
    ASSERT_TRUE(part);
    EXPECT_EQ(numbers(*part), range(0, 10));

    // A HEAD does not rewind anyone; a second GET starts at the window and
    // leaves the first response's position alone.
    auto head = KVRHLSClientResponse::initWithClientContextIDForConnectionResetPostion(context->contextID(), nullptr, false);
    auto second = KVRHLSClientResponse::initWithClientContextIDForConnectionResetPostion(context->contextID(), nullptr, true);
    ASSERT_TRUE(head && second);
    EXPECT_EQ(numbers(*second->readDataOfLength(5 * kOut)), range(0, 5));
    EXPECT_EQ(numbers(*first->readDataOfLength(5 * kOut)), range(10, 15));
    EXPECT_EQ(numbers(*head->readDataOfLength(5 * kOut)), range(10, 15));

    loader->answer(1, packets(2, 30));
    scheduler->runPending();
    EXPECT_EQ(numbers(*first->readDataOfLength(1 << 20)), range(15, 32));
    EXPECT_FALSE(first->readDataOfLength(1 << 20));
    EXPECT_TRUE(first->isDone());
    EXPECT_FALSE(second->isDone());

    client.closeContextWithID(std::nullopt);
    EXPECT_FALSE(second->readDataOfLength(1 << 20));
    EXPECT_TRUE(second->isDone());
    KVRHLSClientContext::setStreamReaderFactory(nullptr);
}

}  // namespace
