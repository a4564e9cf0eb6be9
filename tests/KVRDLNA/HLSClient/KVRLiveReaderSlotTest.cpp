#include "KVRDLNA/HLSClient/KVRLiveReaderSlot.h"

#include <gtest/gtest.h>

namespace {

// Before: a reader that came in just after its context was closed took the
// slot over and streamed on from a closed context.
TEST(KVRLiveReaderSlot, AClosedSlotRefusesTakeOvers)
{
    KVRLiveReaderSlot slot;
    int woken = 0;
    const uint64_t first = slot.takeOver([&] { ++woken; });
    ASSERT_NE(first, 0u);
    std::optional<QByteArray> block;
    EXPECT_EQ(slot.take(first, block), KVRLiveReaderSlot::Take::StartRead);

    slot.endReader();
    EXPECT_EQ(woken, 1) << "the current reader is told";
    EXPECT_TRUE(slot.isClosed());
    EXPECT_EQ(slot.take(first, block), KVRLiveReaderSlot::Take::Replaced);

    const uint64_t late = slot.takeOver([&] { ++woken; });
    EXPECT_EQ(late, 0u);
    EXPECT_FALSE(slot.isCurrent(late));
    EXPECT_EQ(slot.take(late, block), KVRLiveReaderSlot::Take::Replaced);
    slot.deliver(QByteArray("late data"));  // a read that was out answers: nobody takes it
    EXPECT_EQ(woken, 1);
}

TEST(KVRLiveReaderSlot, TakeOverWakesTheReaderBeforeAndLeavesTheSlotOpen)
{
    KVRLiveReaderSlot slot;
    int firstWoken = 0;
    const uint64_t first = slot.takeOver([&] { ++firstWoken; });
    const uint64_t second = slot.takeOver([] {});
    EXPECT_EQ(firstWoken, 1);
    EXPECT_NE(second, 0u);
    EXPECT_FALSE(slot.isCurrent(first));
    EXPECT_TRUE(slot.isCurrent(second));
    slot.leave(second);
    EXPECT_FALSE(slot.isClosed());
    EXPECT_NE(slot.takeOver([] {}), 0u) << "a reader after one that left is welcome";
}

// Before: a block the source delivered for the reader before a take-over
// went to the new reader as its first data. That block continues the old
// reader's stream (the host serves each reader its own), so the new
// television's stream began in the middle of a picture or with audio
// packets ahead of the first PAT. Now the new reader's first data comes
// from its own request, whether the old block was waiting or still out.
TEST(KVRLiveReaderSlot, ANewReaderNeverGetsTheBlockOfTheReaderBefore)
{
    struct Case {
        const char* name;
        bool deliveredBeforeTakeOver;  // else the request is still out at the take-over
    };
    for (const Case& c : {Case{"block waiting untaken", true}, Case{"request still out", false}}) {
        SCOPED_TRACE(c.name);
        KVRLiveReaderSlot slot;
        int secondWoken = 0;
        const uint64_t first = slot.takeOver([] {});
        std::optional<QByteArray> block;
        ASSERT_EQ(slot.take(first, block), KVRLiveReaderSlot::Take::StartRead);
        if (c.deliveredBeforeTakeOver) slot.deliver(QByteArray("first reader's data"));

        const uint64_t second = slot.takeOver([&] { ++secondWoken; });
        EXPECT_EQ(slot.take(first, block), KVRLiveReaderSlot::Take::Replaced);
        if (!c.deliveredBeforeTakeOver) {
            // One request at a time: the second waits for the first's answer,
            // which is dropped and wakes it.
            EXPECT_EQ(slot.take(second, block), KVRLiveReaderSlot::Take::Wait);
            slot.deliver(QByteArray("first reader's data"));
            EXPECT_EQ(secondWoken, 1);
        }
        block.reset();
        ASSERT_EQ(slot.take(second, block), KVRLiveReaderSlot::Take::StartRead) << "its own request";
        EXPECT_FALSE(block.has_value());
        slot.deliver(QByteArray("second reader's data"));
        ASSERT_EQ(slot.take(second, block), KVRLiveReaderSlot::Take::Data);
        EXPECT_EQ(*block, QByteArray("second reader's data"));
    }
}

// A reader that left while its request was out: the answer reaches nobody,
// and the next reader starts with a request of its own.
TEST(KVRLiveReaderSlot, TheAnswerForAReaderThatLeftIsDropped)
{
    KVRLiveReaderSlot slot;
    const uint64_t first = slot.takeOver([] {});
    std::optional<QByteArray> block;
    ASSERT_EQ(slot.take(first, block), KVRLiveReaderSlot::Take::StartRead);
    slot.leave(first);
    slot.deliver(QByteArray("for nobody"));
    const uint64_t next = slot.takeOver([] {});
    EXPECT_EQ(slot.take(next, block), KVRLiveReaderSlot::Take::StartRead);
    EXPECT_FALSE(block.has_value());
}

}  // namespace
