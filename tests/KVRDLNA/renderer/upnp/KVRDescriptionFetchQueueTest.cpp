#include "KVRDLNA/renderer/upnp/KVRDescriptionFetchQueue.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using Id = KVRDescriptionFetchQueue::Id;

// Records what the queue asks for; a job ends only when the test says so.
class DescriptionFetchQueueTest : public ::testing::Test {
protected:
    std::vector<Id> started, cancelled, dropped;
    KVRDescriptionFetchQueue queue{KVRDescriptionFetchQueue::Limits{4, 2, 64, 4},
                             KVRDescriptionFetchQueue::Hooks{[this](Id id) { started.push_back(id); },
                                                       [this](Id id) { cancelled.push_back(id); },
                                                       [this](Id id) { dropped.push_back(id); }}};

    // Ids 1000*h + i: the i-th job of host h (10.0.0.h), on port 80 unless
    // another is given.
    static Id job(int host, int i) { return Id(1000 * host + i); }
    static QString host(int h) { return QStringLiteral("10.0.0.%1").arg(h); }
    void submit(int h, int i, int port = 80) { queue.submit(job(h, i), host(h), host(h) + QStringLiteral(":%1").arg(port)); }
};

TEST_F(DescriptionFetchQueueTest, AFewAtOnceAndNeverTwoForOneEndpoint)
{
    submit(1, 0);
    submit(1, 1);  // waits for the first on the same port
    submit(2, 0);
    submit(3, 0);
    submit(4, 0);
    submit(5, 0);  // all four slots are taken
    EXPECT_EQ(started, (std::vector<Id>{job(1, 0), job(2, 0), job(3, 0), job(4, 0)}));
    EXPECT_EQ(queue.runningCount(), 4u);
    EXPECT_EQ(queue.queuedCount(), 2u);

    // A freed slot goes to the host that wants fewest (5 wants one, 1 wants one more).
    queue.finished(job(2, 0));
    EXPECT_EQ(started.back(), job(5, 0));
    queue.finished(job(1, 0));
    EXPECT_EQ(started.back(), job(1, 1));
    queue.finished(job(7, 7));  // not running: ignored
    EXPECT_EQ(started.size(), 6u);
    EXPECT_TRUE(cancelled.empty());
    EXPECT_TRUE(dropped.empty());
}

// A set whose one port never answers (its fetch runs to the deadline) does
// not hold up the other sets of its host: two ports of a host at once.
TEST_F(DescriptionFetchQueueTest, TwoPortsOfAHostAtOnceNeverMore)
{
    submit(1, 0, 10184);  // never answers
    submit(1, 1, 37904);
    submit(1, 2, 52235);
    EXPECT_EQ(started, (std::vector<Id>{job(1, 0), job(1, 1)}));
    queue.finished(job(1, 1));
    EXPECT_EQ(started.back(), job(1, 2));
    EXPECT_TRUE(queue.isRunning(job(1, 0)));
}

TEST_F(DescriptionFetchQueueTest, AFullQueueDropsTheOldestOfTheGreediestHost)
{
    // Host 1 floods: one running, 63 waiting; host 2 waits behind nothing of
    // its own but has no slot (three more flooding hosts hold the others).
    for (int h = 1; h <= 4; ++h) submit(h, 0);
    for (int i = 1; i < 64; ++i) submit(1, i);
    submit(2, 1);  // one waiting for host 2: 64 in the queue, none dropped
    EXPECT_TRUE(dropped.empty());
    submit(1, 64);
    submit(3, 1);
    EXPECT_EQ(dropped, (std::vector<Id>{job(1, 1), job(1, 2)}));
    EXPECT_EQ(queue.queuedCount(), 64u);
}

TEST_F(DescriptionFetchQueueTest, ASetThatAnnouncesItselfTakesTheSlotOfAFloodingHost)
{
    // Four hosts each start one job, then each announces many more.
    for (int h = 1; h <= 4; ++h) submit(h, 0);
    for (int i = 1; i <= 20; ++i)
        for (int h = 1; h <= 4; ++h) submit(h, i);
    ASSERT_EQ(started.size(), 4u);
    ASSERT_TRUE(cancelled.empty());

    // A television (one root device) appears: it runs at once, in place of a
    // flooding host's job, which is forgotten.
    submit(9, 0);
    EXPECT_EQ(started.back(), job(9, 0));
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(queue.runningCount(), 4u);
    EXPECT_FALSE(queue.isRunning(cancelled[0]));
    // Its slot, once free, goes to the flooding host that lost one, not back
    // to a host with a job running.
    const Id victimHost = cancelled[0] / 1000;
    queue.finished(job(9, 0));
    EXPECT_EQ(started.back() / 1000, victimHost);

    // A host with a few root devices is no flood: its first job takes a
    // flooding host's slot, the others follow in that slot, none cancelled.
    submit(8, 0);
    submit(8, 1);
    submit(8, 2);
    EXPECT_EQ(started.back(), job(8, 0));
    const size_t cancelledSoFar = cancelled.size();
    queue.finished(job(8, 0));
    EXPECT_EQ(started.back(), job(8, 1));
    queue.finished(job(8, 1));
    EXPECT_EQ(started.back(), job(8, 2));
    for (Id c : cancelled) EXPECT_NE(c / 1000, 8u);
    EXPECT_EQ(cancelled.size(), cancelledSoFar);
}

// Six hosts announcing in turn, as the flood of the field report: once each
// has shown itself flooding they never cancel one another (before, a host
// one job short of the limit took the slot of one at it, over and over, and
// every announcement cost a connection).
TEST_F(DescriptionFetchQueueTest, FloodingHostsNeverTakeSlotsFromEachOther)
{
    for (int i = 0; i < 30; ++i) submit(i % 6 + 1, i);
    const size_t early = cancelled.size();
    for (int i = 30; i < 3000; ++i) submit(i % 6 + 1, i);
    EXPECT_EQ(cancelled.size(), early);
    EXPECT_EQ(queue.runningCount(), 4u);
    EXPECT_EQ(queue.queuedCount(), 64u);
    // A set announcing itself still gets a slot at once.
    submit(9, 0);
    EXPECT_EQ(started.back(), job(9, 0));
    EXPECT_EQ(cancelled.size(), early + 1);
}

// A host is flooding only while its jobs keep coming: once they have all
// ended on their own it starts afresh.
TEST_F(DescriptionFetchQueueTest, AHostWhoseJobsEndedStartsAfresh)
{
    for (int h = 1; h <= 3; ++h)
        for (int i = 0; i < 10; ++i) submit(h, i);
    // Host 4 had many jobs, each ending before the next came.
    for (int i = 0; i < 10; ++i) {
        submit(4, i);
        ASSERT_EQ(started.back(), job(4, i));
        queue.finished(job(4, i));
    }
    submit(4, 10);
    submit(5, 0);  // four hosts hold the slots: 4 is no flood, 1 to 3 are
    EXPECT_EQ(started.back(), job(5, 0));
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_NE(cancelled[0] / 1000, 4u);
}

// Remembered sets may be off (each such inspection runs to a time-out): a
// set that answered a search goes before them and takes one's slot.
TEST_F(DescriptionFetchQueueTest, RememberedSetsGoAfterSignsOfLifeAndGiveWayToThem)
{
    using Kind = KVRDescriptionFetchQueue::Kind;
    for (int h = 1; h <= 6; ++h) queue.submit(job(h, 0), host(h), host(h) + ":80", Kind::Guess);
    EXPECT_EQ(started.size(), 4u);
    submit(9, 0);  // answered a search
    EXPECT_EQ(started.back(), job(9, 0));
    EXPECT_EQ(cancelled, (std::vector<Id>{job(1, 0)})) << "the longest-running guess gives way";
    submit(8, 0);
    EXPECT_EQ(started.back(), job(8, 0));
    EXPECT_EQ(cancelled, (std::vector<Id>{job(1, 0), job(2, 0)}));
    // Guesses take the slots that free, never one that runs.
    queue.finished(job(9, 0));
    EXPECT_EQ(started.back(), job(5, 0));
    queue.submit(job(7, 0), host(7), host(7) + ":80", Kind::Guess);
    EXPECT_EQ(cancelled.size(), 2u);
    EXPECT_FALSE(queue.isRunning(job(7, 0)));
}

TEST_F(DescriptionFetchQueueTest, HostsWithinTheirShareAreNeverCancelled)
{
    // Four sets with a few root devices each fill the slots: a fifth waits.
    for (int h = 1; h <= 4; ++h)
        for (int i = 0; i < 3; ++i) submit(h, i);
    submit(5, 0);
    EXPECT_TRUE(cancelled.empty());
    EXPECT_EQ(started.size(), 4u);
    // It goes first when a slot frees (it wants one, the others two).
    queue.finished(job(3, 0));
    EXPECT_EQ(started.back(), job(5, 0));
}

TEST_F(DescriptionFetchQueueTest, AJobEndingInsideItsStartLetsTheNextOneRun)
{
    std::vector<Id> order;
    KVRDescriptionFetchQueue* self = nullptr;
    KVRDescriptionFetchQueue q{KVRDescriptionFetchQueue::Limits{1, 1, 8, 4},
                         KVRDescriptionFetchQueue::Hooks{[&](Id id) {
                                                       order.push_back(id);
                                                       self->finished(id);  // refused at once
                                                   },
                                                   {}, {}}};
    self = &q;
    q.submit(1, host(1), host(1));
    q.submit(2, host(1), host(1));
    EXPECT_EQ(order, (std::vector<Id>{1, 2}));
    EXPECT_EQ(q.runningCount(), 0u);
    q.submit(3, host(2), host(2));
    EXPECT_EQ(order, (std::vector<Id>{1, 2, 3}));
}

TEST_F(DescriptionFetchQueueTest, ClearDropsTheWaitingAndForgetsTheRunning)
{
    for (int h = 1; h <= 5; ++h) submit(h, 0);
    queue.clear();
    EXPECT_EQ(dropped, (std::vector<Id>{job(5, 0)}));
    EXPECT_EQ(queue.runningCount(), 0u);
    queue.finished(job(1, 0));  // a late end of a forgotten job changes nothing
    submit(6, 0);
    EXPECT_EQ(started.back(), job(6, 0));
}

}  // namespace
