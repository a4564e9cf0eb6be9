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

}  // namespace
