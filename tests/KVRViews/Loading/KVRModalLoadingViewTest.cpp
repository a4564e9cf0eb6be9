/*
 * Checks KVRModalLoadingView, which keeps one current modal overlay and runs on a FakeScheduler.
 * Shows and hides are queued and only take effect when runPending runs. The hide and progress
 * timers fire as advance moves virtual time forward. The tests cover the interval timer, the
 * parentless fallback, a second show replacing a pending one, ordering across threads, progress
 * ticks and cancel, weakly held parents and delegates, the device-search overlay, and the hook
 * that lower layers call through.
 */
#include "KVRDLNA/renderer/controller/KVRModalOverlayHook.h"
#include "KVRViews/Loading/KVRActivityIndicatorView.h"
#include "KVRViews/Loading/KVRLoadingView.h"
#include "KVRViews/Loading/KVRModalLoadingView.h"
#include "KVRViews/Loading/ProgressViewDelegate.h"
#include "platform/dispatch/Scheduler.h"
#include "tests/support/GuiTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>

#include <memory>

using namespace std::chrono_literals;

namespace {

// Counts the protocol calls it receives. A plain QObject without ProgressViewDelegate is refused
// further down.
class Delegate : public QObject, public ProgressViewDelegate {
public:
    void progressCancel() override { ++cancels; }
    void progressTimer(const TimerHandle&) override { ++ticks; }
    int cancels = 0;
    int ticks = 0;
};

// The holder on virtual time, over a shown 400 x 300 parent.
class ModalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        parent = std::make_unique<QWidget>();
        parent->resize(400, 300);
        parent->show();
    }
    // Destroys the holder, then delivers deferred deletes, so no overlay it scheduled for deletion
    // outlives the test.
    void TearDown() override
    {
        holder.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The overlays the parent shows now.
    QList<KVRLoadingView*> shown() const
    {
        QList<KVRLoadingView*> out;
        // Only direct, visible children count as shown overlays.
        for (auto* v : parent->findChildren<KVRLoadingView*>(Qt::FindDirectChildrenOnly))
            if (v->isVisible()) out << v;
        return out;
    }

    // Declared before holder, which keeps a reference to it, so the scheduler outlives the holder.
    FakeScheduler scheduler;
    std::unique_ptr<QWidget> parent;
    std::unique_ptr<KVRModalLoadingView> holder = std::make_unique<KVRModalLoadingView>(scheduler);
};

TEST_F(ModalTest, ShowRunsOnTheMainQueueAndHidesAfterTheInterval)
{
    holder->showModalLoadingViewIntervalInView(QStringLiteral("Logging out.."), 5, parent.get());
    EXPECT_EQ(holder->modalLoadingView(), nullptr);  // queued, not yet built
    scheduler.runPending();
    ASSERT_TRUE(holder->modalLoadingView());
    EXPECT_EQ(holder->modalLoadingView()->text(), "Logging out..");
    EXPECT_EQ(shown().size(), 1);
    EXPECT_TRUE(holder->hasHideTimer());
    // The interval is in seconds: 5 gives an overlay still up at 4.9 s and gone at 5.1 s.
    scheduler.advance(4900ms);
    EXPECT_TRUE(holder->modalLoadingView());
    scheduler.advance(200ms);
    EXPECT_EQ(holder->modalLoadingView(), nullptr);
    EXPECT_TRUE(shown().isEmpty());
    EXPECT_FALSE(holder->hasHideTimer());
}

TEST_F(ModalTest, IntervalOfZeroOrBelowLeavesTheOverlayUpUntilHidden)
{
    // A zero or negative interval starts no hide timer. Only hideModalLoadingView takes the
    // overlay down.
    for (double interval : {0.0, -3.0}) {
        holder->showModalLoadingViewIntervalInView(QStringLiteral("x"), interval, parent.get());
        scheduler.runPending();
        EXPECT_FALSE(holder->hasHideTimer());
        scheduler.advance(100s);
        EXPECT_TRUE(holder->modalLoadingView()) << interval;
        holder->hideModalLoadingView();
        scheduler.runPending();
        EXPECT_EQ(holder->modalLoadingView(), nullptr);
    }
    holder->hideModalLoadingView();  // nothing shown: nothing happens
    scheduler.runPending();
}

// With no arguments and no default view, the holder builds an unseen, parentless overlay with this
// text and drops it after 20 s.
TEST_F(ModalTest, WithoutAParentTheOverlayIsKeptUnseenAndDroppedAfterTwentySeconds)
{
    holder->showModalLoadingView();
    scheduler.runPending();
    QPointer<KVRLoadingView> v = holder->modalLoadingView();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text(), "Waiting for Device...");
    EXPECT_EQ(v->parentWidget(), nullptr);
    EXPECT_FALSE(v->isVisible());
    scheduler.advance(19s);
    EXPECT_TRUE(holder->modalLoadingView());
    // 19 s + 1 s reaches the 20 s limit, so the drop fires exactly then.
    scheduler.advance(1s);
    EXPECT_EQ(holder->modalLoadingView(), nullptr);
    // The dropped overlay is deleted as a posted DeferredDelete.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(v.isNull());
}

// Two shows made before the main queue runs: the first one's overlay used
// to stay on screen for good, and its timer later hid the second early.
TEST_F(ModalTest, TwoShowsInOneTurnLeaveOnlyTheSecondAndItsOwnTimer)
{
    holder->showModalLoadingViewIntervalInView(QStringLiteral("first"), 1, parent.get());
    // Both shows are queued before the queue runs. Only the second overlay is built, and only its
    // 10 s timer counts.
    holder->showModalLoadingViewIntervalInView(QStringLiteral("second"), 10, parent.get());
    scheduler.runPending();
    ASSERT_EQ(shown().size(), 1);
    EXPECT_EQ(shown().first()->text(), "second");
    EXPECT_EQ(holder->modalLoadingView()->text(), "second");
    scheduler.advance(1500ms);  // the first one's time
    ASSERT_TRUE(holder->modalLoadingView());
    EXPECT_EQ(holder->modalLoadingView()->text(), "second");
    EXPECT_EQ(shown().size(), 1);
    // 1.5 s + 9 s = 10.5 s passes the second overlay's 10 s.
    scheduler.advance(9s);
    EXPECT_EQ(holder->modalLoadingView(), nullptr);
    EXPECT_TRUE(shown().isEmpty());
}

TEST_F(ModalTest, ShowAndHideFromAnyThreadKeepTheirOrder)
{
    // Calls from another thread are queued in call order. Running them gives show a, hide, show b,
    // which leaves b up.
    std::thread t([&] {
        holder->showModalLoadingViewIntervalInView(QStringLiteral("a"), 0, parent.get());
        holder->hideModalLoadingView();
        holder->showModalLoadingViewIntervalInView(QStringLiteral("b"), 0, parent.get());
    });
    t.join();
    scheduler.runPending();
    ASSERT_TRUE(holder->modalLoadingView());
    EXPECT_EQ(holder->modalLoadingView()->text(), "b");
    EXPECT_EQ(shown().size(), 1);
}

TEST_F(ModalTest, ProgressOverlayTicksEveryTenthOfASecondUntilCancelled)
{
    Delegate delegate;
    // Progress shows pass no parent, so the default iPod view is used.
    holder->setDefaultIPodView(parent.get());
    holder->showModalProgressViewDelegate(QStringLiteral("Copying"), &delegate);
    scheduler.runPending();
    KVRLoadingView* v = holder->modalLoadingView();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->progressView());
    ASSERT_TRUE(v->cancelButton());
    EXPECT_FALSE(v->activityIndicator()->isAnimating());
    EXPECT_TRUE(holder->hasProgressTimer());
    // Ticks come every 100 ms: within 350 ms they fire at 100, 200 and 300.
    scheduler.advance(350ms);
    EXPECT_EQ(delegate.ticks, 3);
    holder->updateModalProgress(0.5f);
    scheduler.runPending();
    EXPECT_EQ(v->progressView()->value(), 500);

    // The cancel press reaches the delegate at once. Removing the overlay and the progress timer
    // waits for the queue.
    emit v->cancelButton()->pressed();
    EXPECT_EQ(delegate.cancels, 1);
    scheduler.runPending();
    EXPECT_EQ(holder->modalLoadingView(), nullptr);
    EXPECT_FALSE(holder->hasProgressTimer());
    scheduler.advance(1s);
    // The count is still 3, so no tick fires after cancel.
    EXPECT_EQ(delegate.ticks, 3);
}

TEST_F(ModalTest, ADelegateWithoutTheProtocolIsRefusedAndTheCurrentOverlayStays)
{
    holder->showModalLoadingViewIntervalInView(QStringLiteral("up"), 0, parent.get());
    scheduler.runPending();
    QObject plain;
    try {
        // A delegate that lacks ProgressViewDelegate throws at once, and nothing is queued that
        // would replace the current overlay.
        holder->showModalProgressViewDelegate(QStringLiteral("p"), &plain);
        FAIL() << "no error";
    } catch (const KVRModalLoadingView::ProgressDelegateError& e) {
        EXPECT_NE(std::string(e.what()).find("progressDelegate not conforms to protocol ProgressViewDelegate"),
                  std::string::npos);
    }
    scheduler.runPending();
    ASSERT_TRUE(holder->modalLoadingView());
    EXPECT_EQ(holder->modalLoadingView()->text(), "up");
}

// Parents and delegates are held weakly: one destroyed while its overlay
// and timers are up is not reached again.
TEST_F(ModalTest, ParentOrDelegateDestroyedFirstIsNeverReached)
{
    auto delegate = std::make_unique<Delegate>();
    holder->setDefaultIPodView(parent.get());
    holder->showModalProgressViewDelegate(QStringLiteral("p"), delegate.get());
    scheduler.runPending();
    scheduler.advance(100ms);
    EXPECT_EQ(delegate->ticks, 1);
    // The delegate is destroyed while the tick timer is still running.
    delegate.reset();
    scheduler.advance(500ms);  // ticks with the delegate gone

    holder->showModalLoadingViewIntervalInView(QStringLiteral("x"), 2, parent.get());
    holder->showModalLoadingViewIntervalInView(QStringLiteral("y"), 2, parent.get());
    parent.reset();  // before the queue builds in it
    scheduler.runPending();
    ASSERT_TRUE(holder->modalLoadingView());
    // The parent was destroyed first, so the overlay is built without one.
    EXPECT_EQ(holder->modalLoadingView()->parentWidget(), nullptr);
    // 3 s passes the 2 s interval of the second show.
    scheduler.advance(3s);
    EXPECT_EQ(holder->modalLoadingView(), nullptr);
    // The default view was held weakly and reads null once the parent is gone.
    EXPECT_EQ(holder->defaultIPodView(), nullptr);
}

TEST_F(ModalTest, DeviceSearchOverlayTimesOutAndNeverReplacesACurrentOne)
{
    holder->setDefaultIPadView(parent.get());
    // Unlike the other shows, this one takes effect without runPending.
    holder->searchingDevicesInfo();
    ASSERT_TRUE(holder->modalLoadingView());
    EXPECT_EQ(holder->modalLoadingView()->text(), "Searching for\n devices...");
    KVRLoadingView* first = holder->modalLoadingView();
    // While an overlay is up, a further call leaves it in place.
    holder->searchingDevicesInfo();
    EXPECT_EQ(holder->modalLoadingView(), first);
    // The search overlay's timeout is 5 s: still up at 5.0 s, gone at 5.2 s.
    scheduler.advance(5000ms);
    EXPECT_TRUE(holder->modalLoadingView());
    scheduler.advance(200ms);
    EXPECT_EQ(holder->modalLoadingView(), nullptr);
}

TEST_F(ModalTest, LowerLayersReachTheHolderThroughTheHook)
{
    KVRModalOverlayHook::showModalLoadingViewInterval(QStringLiteral("nobody"), 1);  // none installed: nothing
    // Installs one show and one hide callback, both forwarding to this test's holder and parent.
    KVRModalOverlayHook::install({
        [this](const QString& text, double seconds) {
            holder->showModalLoadingViewIntervalInView(text, seconds, parent.get());
        },
        [this] { holder->hideModalLoadingView(); },
    });
    KVRModalOverlayHook::showModalLoadingViewInterval(QStringLiteral("Logging out.."), 20);
    scheduler.runPending();
    ASSERT_TRUE(holder->modalLoadingView());
    EXPECT_EQ(holder->modalLoadingView()->text(), "Logging out..");
    KVRModalOverlayHook::hideModalLoadingView();
    scheduler.runPending();
    EXPECT_EQ(holder->modalLoadingView(), nullptr);
    // Uninstalls the hook, so later tests start with none installed.
    KVRModalOverlayHook::uninstall();
}

}  // namespace
