#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "app/KeyframeSchedule.h"

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kP24 = 1'000'000'000 / 24;

// Pictures every period from time 0 to `until`; before each picture the
// events due by then run (joins and leaves, as readers' threads make them).
// Returns the times of the pictures the schedule asked to be IDR pictures
// for follow-ups.
struct PictureRun {
    KeyframeSchedule schedule;
    std::multimap<uint64_t, std::function<void()>> events;
    std::vector<uint64_t> followUps;

    void at(uint64_t t, std::function<void()> f) { events.emplace(t, std::move(f)); }
    void pictures(uint64_t until, uint64_t period = kP24, uint64_t from = 0)
    {
        for (uint64_t t = from; t <= until; t += period) {
            while (!events.empty() && events.begin()->first <= t) {
                events.begin()->second();
                events.erase(events.begin());
            }
            if (schedule.keyframeDue(t)) followUps.push_back(t);
        }
    }
};

std::vector<uint64_t> expectedAfter(uint64_t firstPicture)
{
    std::vector<uint64_t> out;
    for (uint64_t d : KeyframeSchedule::kFollowUpsNs) out.push_back(firstPicture + d);
    return out;
}

// The picture at or after each time, on a grid of one period from 0.
std::vector<uint64_t> onGrid(const std::vector<uint64_t>& times, uint64_t period = kP24)
{
    std::vector<uint64_t> out;
    for (uint64_t t : times) out.push_back((t + period - 1) / period * period);
    return out;
}

TEST(KeyframeSchedule, AReaderGetsItsFollowUpsAndThenNoKeyframeAtAll)
{
    PictureRun run;
    const uint64_t join = 10 * kP24;
    run.at(join - 1, [&] { run.schedule.join(7); });
    run.pictures(30'000 * kMs);
    // The follow-ups, each on the first picture at or after its time; then
    // nothing for the remaining 28 seconds.
    EXPECT_EQ(run.followUps, onGrid(expectedAfter(join)));
    EXPECT_EQ(run.schedule.pendingReaders(), 0u);
    // Every follow-up falls within the reader's first 1.5 s, so a still
    // screen is sharp again well before its third second.
    EXPECT_LE(KeyframeSchedule::kFollowUpsNs.back(), 1'500 * kMs);
    // Two follow-ups are further apart than the sharing window plus a
    // picture: a reader's own follow-ups never swallow each other.
    for (size_t i = 1; i < KeyframeSchedule::kFollowUpsNs.size(); ++i)
        EXPECT_GT(KeyframeSchedule::kFollowUpsNs[i] - KeyframeSchedule::kFollowUpsNs[i - 1],
                  KeyframeSchedule::kSharedWithinNs + 1'000'000'000 / 24);
}

TEST(KeyframeSchedule, NobodyJoiningMeansNoKeyframe)
{
    PictureRun run;
    run.pictures(60'000 * kMs);
    EXPECT_TRUE(run.followUps.empty());
}

// A reader that leaves takes its follow-ups with it: the probe GET before
// the player's GET, a set that reconnects, a reader taken over.
TEST(KeyframeSchedule, AReaderThatLeavesForcesNothingMore)
{
    struct Case {
        const char* name;
        uint64_t leaveAfter;  // after its first picture
        size_t followUps;     // it still got
    };
    for (const Case& c : {Case{"leaves at once", 100 * kMs, 0}, Case{"leaves after the first", 700 * kMs, 1},
                          Case{"leaves after the third", 1'100 * kMs, 3},
                          Case{"stays", 60'000 * kMs, KeyframeSchedule::kFollowUpsNs.size()}}) {
        SCOPED_TRACE(c.name);
        PictureRun run;
        run.at(0, [&] { run.schedule.join(1); });
        run.at(c.leaveAfter, [&] { run.schedule.leave(1); });
        run.pictures(10'000 * kMs);
        EXPECT_EQ(run.followUps.size(), c.followUps);
        EXPECT_EQ(run.schedule.pendingReaders(), 0u);
    }
}

// Kodi: a short GET for the MIME type, then its player's GET 0.1 to 0.3 s
// later. The first reader leaves, so the player alone gets follow-ups; and
// when both stay (two sets at once), each of the second reader's follow-ups
// is served by a keyframe at most the sharing window before it fell due,
// and no more keyframes than one reader gets when they join within that
// window.
TEST(KeyframeSchedule, ReadersJoiningCloseTogetherShareTheirFollowUps)
{
    for (const uint64_t gap : {2 * kP24, 100 * kMs, 150 * kMs, 300 * kMs}) {
        SCOPED_TRACE(gap / kMs);
        for (const bool firstLeaves : {true, false}) {
            SCOPED_TRACE(firstLeaves ? "the first leaves" : "both stay");
            PictureRun run;
            run.at(0, [&] { run.schedule.join(1); });
            const uint64_t second = (gap + kP24 - 1) / kP24 * kP24;  // its first picture
            run.at(gap, [&] {
                if (firstLeaves) run.schedule.leave(1);
                run.schedule.join(2);
            });
            run.pictures(10'000 * kMs);
            if (firstLeaves) {
                EXPECT_EQ(run.followUps, onGrid(expectedAfter(second)));
                continue;
            }
            // Every keyframe the readers see: both first pictures and the
            // follow-ups.
            std::vector<uint64_t> keyframes = {0, second};
            keyframes.insert(keyframes.end(), run.followUps.begin(), run.followUps.end());
            for (uint64_t first : {uint64_t(0), second}) {
                for (uint64_t due : expectedAfter(first)) {
                    bool served = false;
                    for (uint64_t k : keyframes) served |= k + KeyframeSchedule::kSharedWithinNs >= due && k <= due + kP24;
                    EXPECT_TRUE(served) << "follow-up due at " << due / kMs << " ms";
                }
            }
            // Within the sharing window the second reader adds nothing;
            // beyond it at most its own.
            const size_t own = KeyframeSchedule::kFollowUpsNs.size();
            EXPECT_LE(run.followUps.size(), second <= KeyframeSchedule::kSharedWithinNs ? own : 2 * own);
        }
    }
}

// However many readers join, follow-up keyframes come no closer together
// than the sharing window, and they stop once the readers' first seconds
// are over.
TEST(KeyframeSchedule, ManyReadersDoNotMultiplyKeyframes)
{
    PictureRun run;
    for (uint64_t i = 0; i < 60; ++i) run.at(i * 50 * kMs, [&run, i] { run.schedule.join(100 + i); });
    run.pictures(20'000 * kMs);
    ASSERT_FALSE(run.followUps.empty());
    for (size_t i = 1; i < run.followUps.size(); ++i)
        EXPECT_GT(run.followUps[i] - run.followUps[i - 1], KeyframeSchedule::kSharedWithinNs) << i;
    // The last reader joined at 2.95 s; nothing after its last follow-up.
    EXPECT_LE(run.followUps.back(), 2'950 * kMs + KeyframeSchedule::kFollowUpsNs.back() + kP24);
    // Only the newest 16 readers are remembered.
    EXPECT_EQ(run.schedule.pendingReaders(), 0u);
    KeyframeSchedule bounded;
    for (uint64_t i = 0; i < 40; ++i) bounded.join(i);
    EXPECT_EQ(bounded.pendingReaders(), KeyframeSchedule::kMaxReaders);
}

// A set that reconnects every few seconds: each connection gets its own
// first IDR picture and follow-ups, and the picture is free of keyframes
// for the rest of each connection.
TEST(KeyframeSchedule, ASetThatReconnectsEveryFewSeconds)
{
    PictureRun run;
    const uint64_t every = 4'000 * kMs;
    std::vector<uint64_t> expected;
    for (uint64_t i = 0; i < 5; ++i) {
        const uint64_t t = i * every + 1;
        run.at(t, [&run, i] {
            if (i > 0) run.schedule.leave(i);
            run.schedule.join(i + 1);
        });
        const uint64_t first = (t + kP24 - 1) / kP24 * kP24;
        for (uint64_t d : onGrid(expectedAfter(first))) expected.push_back(d);
    }
    run.pictures(20'000 * kMs);
    EXPECT_EQ(run.followUps, expected);
}

// No picture is captured during an acceleration window (or while capture
// is late): follow-ups that fell due meanwhile make one IDR picture, not
// one each.
TEST(KeyframeSchedule, FollowUpsMissedWithoutPicturesMakeOneKeyframe)
{
    PictureRun run;
    run.at(0, [&] { run.schedule.join(3); });
    run.pictures(200 * kMs);
    run.pictures(5'000 * kMs, kP24, 2'000 * kMs);
    EXPECT_EQ(run.followUps, std::vector<uint64_t>({2'000 * kMs}));
}

// The same reader joining again (it was forgotten as known, or tools that
// read as one reader) starts its follow-ups afresh; a cleared schedule (a new
// session) forgets every reader.
TEST(KeyframeSchedule, JoiningAgainRestartsAndClearForgets)
{
    PictureRun run;
    run.at(0, [&] { run.schedule.join(5); });
    run.at(5'000 * kMs, [&] { run.schedule.join(5); });
    run.pictures(8'000 * kMs);
    std::vector<uint64_t> expected = onGrid(expectedAfter(0));
    for (uint64_t d : onGrid(expectedAfter(onGrid({5'000 * kMs})[0]))) expected.push_back(d);
    EXPECT_EQ(run.followUps, expected);

    KeyframeSchedule schedule;
    schedule.join(1);
    EXPECT_FALSE(schedule.keyframeDue(0));
    schedule.clear();
    EXPECT_EQ(schedule.pendingReaders(), 0u);
    for (uint64_t t = 0; t < 5'000 * kMs; t += kP24) ASSERT_FALSE(schedule.keyframeDue(t));
}

}  // namespace
