/*
 * Exercises KVRNotifications, a name-keyed notification center that delivers posts to observers on
 * the main thread after the posting call returns. Observers are registered either as
 * KVRNotificationObserver instances or as a weak owner plus a callback. Each test unregisters its
 * observers so the shared default center starts clean for the next test. PostWithObject posts wait
 * and coalesce by name, while PostWithObjectPostNow drops waiting posts of the same name. The
 * posting style is recorded under KVRPostingStyleKey in userInfo, and drain spins the event loop
 * so queued deliveries run before the checks.
 */
#include "KVRCommon/KVRNotifications.h"
#include "platform/dispatch/MainThread.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Collects what it receives; records on which thread.
struct Recorder : KVRNotificationObserver {
    std::vector<KVRNotification> got;
    std::vector<bool> onMain;
    // Records both the notification and whether it arrived on the main thread, so each delivery's
    // thread can be checked afterwards.
    void didReceiveNotification(const KVRNotification& n) override
    {
        got.push_back(n);
        onMain.push_back(MainThread::isMainThread());
    }
};

void drain()
{
    // A fixed 30 ms spin; the tests that use it expect every waiting delivery to have run by the
    // time it ends.
    testsupport::spinFor(std::chrono::milliseconds(30));
}

}  // namespace

TEST(KVRNotifications, BackgroundPostIsDeliveredOnMainAfterThePostReturns)
{
    auto rec = std::make_shared<Recorder>();
    KVRNotifications::RegisterObserverForNotification(rec, "T.bg");
    std::atomic<bool> postReturned{false};
    std::atomic<bool> deliveredBeforeReturn{false};
    // watcher serves only as the weak owner of the second registration, whose callback flags any
    // delivery that arrives before the background post has returned.
    auto watcher = std::make_shared<int>(0);
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(watcher), "T.bg", [&](const KVRNotification&) {
            if (!postReturned.load()) deliveredBeforeReturn = true;
        });
    std::thread t([&] {
        // Passing true chooses post-now, and the test expects that choice to appear as true under
        // KVRPostingStyleKey in the delivered userInfo.
        KVRNotifications::PostWithObjectPostNow("T.bg", std::any(42), true);
        postReturned = true;
    });
    t.join();
    // The posting thread has already joined, so delivery has to come from the main thread's loop,
    // which spinUntil keeps running until the recorder holds one notification.
    ASSERT_TRUE(testsupport::spinUntil([&] { return rec->got.size() == 1; }));
    EXPECT_TRUE(rec->onMain[0]);
    EXPECT_FALSE(deliveredBeforeReturn.load());
    ASSERT_NE(rec->got[0].objectAs<int>(), nullptr);
    EXPECT_EQ(*rec->got[0].objectAs<int>(), 42);
    EXPECT_EQ(rec->got[0].userInfo.value(KVRPostingStyleKey), QVariant(true));
    KVRNotifications::UnregisterObserver(rec.get());
    KVRNotifications::UnregisterObserver(watcher.get());
}

TEST(KVRNotifications, PostFromMainIsDeferredUntilTheCallReturns)
{
    auto rec = std::make_shared<Recorder>();
    KVRNotifications::RegisterObserverForNotification(rec, "T.main");
    // Even on the main thread a post-now is not delivered synchronously: got stays empty until
    // drain runs the loop.
    KVRNotifications::PostWithObjectPostNow("T.main", {}, true);
    EXPECT_TRUE(rec->got.empty());
    drain();
    EXPECT_EQ(rec->got.size(), 1u);
    KVRNotifications::UnregisterObserver(rec.get());
}

TEST(KVRNotifications, CoalescesAsapPostsByNameAndKeepsOrderOfNames)
{
    auto rec = std::make_shared<Recorder>();
    for (auto name : {"T.a", "T.b", "T.c"}) KVRNotifications::RegisterObserverForNotification(rec, name);
    // All within one main-thread callout.
    KVRNotifications::PostWithObject("T.a", std::any(1));
    KVRNotifications::PostWithObject("T.b", std::any(2));
    KVRNotifications::PostWithObject("T.a", std::any(3));
    KVRNotifications::PostWithObject("T.c", std::any(4));
    KVRNotifications::PostWithObject("T.b", std::any(5));
    drain();
    ASSERT_EQ(rec->got.size(), 3u);
    EXPECT_EQ(rec->got[0].name, "T.a");
    EXPECT_EQ(rec->got[1].name, "T.b");
    EXPECT_EQ(rec->got[2].name, "T.c");
    EXPECT_EQ(*rec->got[0].objectAs<int>(), 3);  // the latest object wins
    EXPECT_EQ(*rec->got[1].objectAs<int>(), 5);
    // Coalesced posts are marked false under KVRPostingStyleKey.
    for (const auto& n : rec->got) EXPECT_EQ(n.userInfo.value(KVRPostingStyleKey), QVariant(false));
    KVRNotifications::UnregisterObserver(rec.get());
}

TEST(KVRNotifications, PostNowDropsWaitingNotificationsOfTheSameName)
{
    auto rec = std::make_shared<Recorder>();
    KVRNotifications::RegisterObserverForNotification(rec, "T.now");
    // The waiting T.now post carrying 1 is dropped by the post-now that follows, so only the
    // object 2 is delivered.
    KVRNotifications::PostWithObject("T.now", std::any(1));
    KVRNotifications::PostWithObjectPostNow("T.now", std::any(2), true);
    drain();
    ASSERT_EQ(rec->got.size(), 1u);
    EXPECT_EQ(*rec->got[0].objectAs<int>(), 2);
    KVRNotifications::UnregisterObserver(rec.get());
}

TEST(KVRNotifications, PostNotificationKeepsOtherUserInfoAndForcesAsap)
{
    auto rec = std::make_shared<Recorder>();
    KVRNotifications::RegisterObserverForNotification(rec, "T.info");
    KVRNotification n;
    n.name = "T.info";
    // The caller's true under KVRPostingStyleKey is expected to be overwritten with false, while
    // other keys such as extra pass through untouched.
    n.userInfo = {{"extra", "value"}, {KVRPostingStyleKey, true}};
    KVRNotifications::PostNotification(n);
    drain();
    ASSERT_EQ(rec->got.size(), 1u);
    EXPECT_EQ(rec->got[0].userInfo.value("extra"), QVariant("value"));
    EXPECT_EQ(rec->got[0].userInfo.value(KVRPostingStyleKey), QVariant(false));
    KVRNotifications::UnregisterObserver(rec.get());
}

TEST(KVRNotifications, RegistrationFromBackgroundIsInPlaceWhenItReturns)
{
    auto rec = std::make_shared<Recorder>();
    std::atomic<bool> done{false};
    std::thread t([&] {
        KVRNotifications::RegisterObserverForNotification(rec, "T.reg");
        // registered already: a post made right away reaches it
        KVRNotifications::Post("T.reg");
        done = true;
    });
    // done is awaited with spinUntil before the join, so the main thread keeps spinning while the
    // worker registers and posts.
    ASSERT_TRUE(testsupport::spinUntil([&] { return done.load(); }));
    t.join();
    ASSERT_TRUE(testsupport::spinUntil([&] { return rec->got.size() == 1; }));
    KVRNotifications::UnregisterObserver(rec.get());
}

TEST(KVRNotifications, DestroyedObserverIsNeverCalled)
{
    auto rec = std::make_shared<Recorder>();
    std::atomic<int> calls{0};
    // Registered through a weak_ptr, so once rec.reset() expires the owner, the waiting post skips
    // the callback.
    KVRNotifications::RegisterObserverForNotificationWithSelector(std::weak_ptr<const void>(rec), "T.gone",
                                                                  [&](const KVRNotification&) { calls++; });
    KVRNotifications::Post("T.gone");
    rec.reset();  // destroyed without unregistering, with a post waiting
    drain();
    EXPECT_EQ(calls.load(), 0);

    auto* qobj = new QObject;
    // With a QObject as owner, deleting the object is expected to remove its registration, which
    // the observerCount of zero below checks.
    KVRNotifications::RegisterObserverForNotificationWithSelector(qobj, "T.gone",
                                                                  [&](const KVRNotification&) { calls++; });
    delete qobj;
    KVRNotifications::Post("T.gone");
    drain();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(KVRNotificationCenter::defaultCenter().observerCount("T.gone"), 0u);
}

TEST(KVRNotifications, UnregisterByNameKeepsTheObserversOtherNames)
{
    auto rec = std::make_shared<Recorder>();
    KVRNotifications::RegisterObserverForNotification(rec, "T.x");
    KVRNotifications::RegisterObserverForNotification(rec, "T.y");
    // Only the T.x registration is removed; the T.y one stays until UnregisterObserver drops every
    // name registered for rec.
    KVRNotifications::UnregisterObserverForNotification(rec.get(), "T.x");
    KVRNotifications::Post("T.x");
    KVRNotifications::Post("T.y");
    drain();
    ASSERT_EQ(rec->got.size(), 1u);
    EXPECT_EQ(rec->got[0].name, "T.y");
    KVRNotifications::UnregisterObserver(rec.get());
    KVRNotifications::Post("T.y");
    drain();
    EXPECT_EQ(rec->got.size(), 1u);
}

TEST(KVRNotifications, ObserverRemovedDuringDeliveryIsNotCalledAfterwards)
{
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    int secondCalls = 0;
    // The first callback unregisters the second observer in the middle of a delivery. secondCalls
    // stays 0 only if the observers are called in registration order and the removal takes effect
    // at once.
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(first), "T.rm",
        [&](const KVRNotification&) { KVRNotifications::UnregisterObserver(second.get()); });
    KVRNotifications::RegisterObserverForNotificationWithSelector(std::weak_ptr<const void>(second), "T.rm",
                                                                  [&](const KVRNotification&) { secondCalls++; });
    KVRNotifications::Post("T.rm");
    drain();
    EXPECT_EQ(secondCalls, 0);
    KVRNotifications::UnregisterObserver(first.get());
}
