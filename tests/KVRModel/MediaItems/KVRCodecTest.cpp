/*
 * Covers KVRCodec: one interned instance per exact server string, lenient parsing of three
 * slash-separated numbers, and null plus an error log line for bad text. The tests also cover the
 * array helpers, encode and decode, concurrent interning, and the fake device seen through the
 * KVRPlayerDevice interface.
 */
#include "KVRModel/MediaItems/KVRCodec.h"

#include "FakePlayerDevice.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <QSet>

#include <limits>
#include <thread>
#include <vector>

// Asking twice for the same text gives the same pointer, and "0/0/0" is the unknown codec itself.
// The description equals the raw server string.
TEST(KVRCodecTest, SameStringGivesSameInstance)
{
    const KVRCodec* a = KVRCodec::codecWithServerString("2/1/3");
    const KVRCodec* b = KVRCodec::codecWithServerString("2/1/3");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->videoCodec(), 2);
    EXPECT_EQ(a->audioCodec(), 1);
    EXPECT_EQ(a->container(), 3);
    EXPECT_EQ(a->serverString(), "2/1/3");
    EXPECT_EQ(a->description(), "2/1/3");
    EXPECT_EQ(KVRCodec::unknownCodec(), KVRCodec::codecWithServerString("0/0/0"));
}

TEST(KVRCodecTest, ParsingTable)
{
    // One parsing case: the input text, whether it should parse, and the expected video, audio and
    // container numbers.
    struct Case {
        const char* text;
        bool valid;
        qint64 v, a, c;
    };
    // The table shows the rules. A part keeps its leading number and drops trailing characters
    // ("5abc" gives 5). A part without a number gives 0, but "a/b/c" and "//", where no part has a
    // number, fail. A leading space and "+" are accepted, and "-" gives a negative. Overflow
    // clamps to the qint64 maximum. Two or four parts fail.
    const Case cases[] = {
        {"2/x/3", true, 2, 0, 3},
        {" 7/-2/+4", true, 7, -2, 4},
        {"5abc/1 /2z", true, 5, 1, 2},
        {"x/y/9", true, 0, 0, 9},
        {"99999999999999999999/0/0", true, std::numeric_limits<qint64>::max(), 0, 0},
        {"2/1", false, 0, 0, 0},
        {"a/b/c", false, 0, 0, 0},
        {"1/2/3/4", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"//", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Created inside the loop, so each capture only sees the log line of its own case.
        LogCapture log;
        const KVRCodec* codec = KVRCodec::codecWithServerString(c.text);
        SCOPED_TRACE(c.text);
        if (!c.valid) {
            EXPECT_EQ(codec, nullptr);
            EXPECT_TRUE(log.contains(
                QString("[Codec]: Error while parsing codec information from the server (invalid string: %1)")
                    .arg(c.text)));
            continue;
        }
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(codec->videoCodec(), c.v);
        EXPECT_EQ(codec->audioCodec(), c.a);
        EXPECT_EQ(codec->container(), c.c);
        // The raw text is kept as it was given, so " 7/-2/+4" is not normalised.
        EXPECT_EQ(codec->serverString(), c.text);
    }
}

// Both strings parse to 1, 2 and 3, yet they are separate instances with different hashes and
// isEqual is false. Interning is keyed on the exact text.
TEST(KVRCodecTest, DifferentSpellingsAreDifferentCodecs)
{
    const KVRCodec* a = KVRCodec::codecWithServerString("1/2/3");
    const KVRCodec* b = KVRCodec::codecWithServerString("01/2/3");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_FALSE(a->isEqual(b));
    EXPECT_TRUE(a->isEqual(a));
    EXPECT_NE(a->hash(), b->hash());
}

TEST(KVRCodecTest, EqualityWithStringLogsFixme)
{
    const KVRCodec* a = KVRCodec::codecWithServerString("4/4/4");
    LogCapture log;
    EXPECT_TRUE(a->isEqual(QString("4/4/4")));
    EXPECT_FALSE(a->isEqual(QString("04/4/4")));
    EXPECT_EQ(log.count("FIXME: CODEC AS STRING!!"), 2);
}

TEST(KVRCodecTest, ArraysSkipInvalidAndRoundTrip)
{
    // "bad" is dropped, and the two valid codecs keep their input order in both conversions.
    const auto codecs = KVRCodec::codecsArrayWithArray({"1/1/1", "bad", "2/2/2"});
    ASSERT_EQ(codecs.size(), 2);
    EXPECT_EQ(KVRCodec::codecStringsArrayWithCodecArray(codecs), QStringList({"1/1/1", "2/2/2"}));
}

TEST(KVRCodecTest, DecodingAnswersTheInternedCodec)
{
    // encodeWithCoder text decodes back to the same interned pointer, and unparseable text decodes
    // to null.
    const KVRCodec* a = KVRCodec::codecWithServerString("3/3/3");
    const QString stored = a->encodeWithCoder();
    EXPECT_EQ(KVRCodec::decodeWithCoder(stored), a);
    EXPECT_EQ(KVRCodec::decodeWithCoder("nonsense"), nullptr);
}

// The intern table is reached from the registry, renderer devices and the
// metadata reader at once: every thread must get the one instance.
TEST(KVRCodecTest, ConcurrentInterningYieldsOneInstance)
{
    // Eight threads intern the same 200 strings, "i/9/77", in the same order. Each thread writes
    // only to its own vector, so nothing is shared until the joins.
    constexpr int kThreads = 8;
    constexpr int kStrings = 200;
    std::vector<std::vector<const KVRCodec*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < kStrings; ++i)
                seen[t].push_back(KVRCodec::codecWithServerString(QString("%1/9/77").arg(i)));
        });
    }
    for (auto& th : threads)
        th.join();
    // At every index, all threads must have received the pointer that thread 0 received.
    for (int i = 0; i < kStrings; ++i) {
        ASSERT_NE(seen[0][i], nullptr);
        for (int t = 1; t < kThreads; ++t)
            EXPECT_EQ(seen[t][i], seen[0][i]);
    }
}

TEST(KVRPlayerDeviceTest, DeviceIsSeenThroughTheInterface)
{
    // "0/0/0" is kept in the codec list as the unknown codec rather than being dropped as invalid.
    auto fake = FakePlayerDevice::make("Living room", "uuid-1", {"1/1/1", "0/0/0"}, {"mp4"}, {"http-get"});
    KVRPlayerDevicePtr device = fake;
    EXPECT_EQ(device->name(), "Living room");
    EXPECT_EQ(device->uuid(), "uuid-1");
    EXPECT_EQ(device->deviceType(), KVRPlayerDevice::kNetworkRenderer);
    ASSERT_EQ(device->supportedCodecs().size(), 2);
    EXPECT_EQ(device->supportedCodecs().at(1), KVRCodec::unknownCodec());
    EXPECT_EQ(device->supportedContainers(), QStringList{"mp4"});
    EXPECT_EQ(device->protocolInfo(), nullptr);
}
