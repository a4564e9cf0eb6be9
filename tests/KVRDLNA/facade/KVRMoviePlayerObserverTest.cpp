/*
 * Tests the movie-player observer singleton by capturing every playlist it posts for the renderer
 * and every log line. The first fixture registers a playlist observer and a log tap around a fresh
 * singleton. The web-view fixture adds recording views, a fake scheduler, a host delegate and page
 * pause/resume hooks, so that button placement, timers and hand-offs can be checked call by call.
 * Deferred behaviour is driven by spinning the event loop or advancing the fake scheduler. Order
 * matters in setup: the views and delegate are installed before the singleton is reset, and the
 * scheduler after.
 */
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KVRWebViewHooks.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Edition.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

// Collects the playlists posted for the current renderer, and the log.
class ObserverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from a newly made singleton, so state from earlier tests cannot leak
        // in.
        KVRMoviePlayerObserver::resetForTesting();
        // The registration is tied to token_ through a weak pointer. A post whose object is not a
        // playlist pointer is recorded as null, so it still counts.
        KVRNotifications::RegisterObserverForNotificationWithSelector(
            std::weak_ptr<const void>(token_), KVR_SET_RENDERER_PLAYLIST, [this](const KVRNotification& n) {
                const auto* list = n.objectAs<KVRMediaPlayListPtr>();
                posted << (list ? *list : nullptr);
            });
        // Every log line is kept for the logged() and logsOf() checks.
        KVRLogSetTapForTesting([this](const QString& line) { logLines << line; });
    }
    void TearDown() override
    {
        KVRLogSetTapForTesting({});
        KVRNotifications::UnregisterObserver(token_.get());
        KVRMoviePlayerObserver::resetForTesting();
        // Restores the default edition, because a test switches it.
        Editions::setCurrent(Edition::Ostrel);
    }
    // Posted notifications arrive through the event loop, so each check of posted comes after a
    // short spin.
    void spin() { testsupport::spinFor(5ms); }
    bool logged(const QString& text) const
    {
        for (const auto& l : logLines)
            if (l.contains(text)) return true;
        return false;
    }

    KVRMoviePlayerObserver& observer() { return KVRMoviePlayerObserver::sharedInstance(); }

    QList<KVRMediaPlayListPtr> posted;
    QStringList logLines;

private:
    // Its lifetime bounds the registration held through the weak pointer.
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

TEST_F(ObserverTest, MirrorURLBecomesAOneItemVideoPlaylist)
{
    // Passes position 0 and duration 0.
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("mirror://OurScreen"), 0, 0);
    spin();
    ASSERT_EQ(posted.size(), 1);
    const auto list = posted.first();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1);
    const auto item = list->itemAtIndex(0);
    EXPECT_EQ(item->uri(), "mirror://OurScreen");
    EXPECT_EQ(item->objectID(), "mirror://OurScreen");
    // The title and filename are fixed values, not derived from the URL.
    EXPECT_EQ(item->title(), "KelvoroTV");
    EXPECT_EQ(item->filename(), std::optional<QString>("dummy.mp4"));
    EXPECT_EQ(item->mediaType(), KVRMediaItem::MediaTypeVideo);
    ASSERT_TRUE(item->mainResource());
    EXPECT_EQ(item->mainResource()->duration(), 0);
    EXPECT_EQ(list->playlistType(), 0);
    EXPECT_TRUE(list->seekAtStart());
    EXPECT_EQ(list->currentMediaIndex(), 0);
    EXPECT_EQ(list->currentTrackPosition(), 0);
    // The posted list is also kept as the standalone playlist, which the standalone test replays.
    EXPECT_EQ(observer().standalonePlaylist(), list);
}

TEST_F(ObserverTest, DurationIsWholeSecondsTowardZeroAndNonsenseBecomesZero)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double duration, position;
        qint64 wholeDuration;
        double storedPosition;
    };
    // Worked cases: 59.9 becomes 59, truncated toward zero. -0.5, NaN and infinity become 0. 1e30,
    // far out of range, becomes 0 while its position 3 is still stored. 5025 is kept as is.
    const Case cases[] = {{59.9, 12.5, 59, 12.5}, {-0.5, 0, 0, 0},   {nan, nan, 0, 0},
                          {inf, inf, 0, 0},       {1e30, 3, 0, 3},   {5025, 0, 5025, 0}};
    for (const auto& c : cases) {
        const auto list = KVRMoviePlayerObserver::mediaPlayListWithURLPlaybackTimeDurationTitle(
            QStringLiteral("http://10.0.0.5/a.mp4"), c.position, c.duration, "t");
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->itemAtIndex(0)->mainResource()->duration(), c.wholeDuration) << c.duration;
        EXPECT_EQ(list->currentTrackPosition(), c.storedPosition) << c.position;
    }
}

TEST_F(ObserverTest, VantrelTitlesItsItemsWithItsOwnName)
{
    // The edition alone changes the item's title.
    Editions::setCurrent(Edition::Vantrel);
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("mirror://OurScreen"), 0, 0);
    spin();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.first()->itemAtIndex(0)->title(), "SkyvaneTV");
}

TEST_F(ObserverTest, StandaloneReplaysThePreviousPlaylistAndIgnoresTheNewURL)
{
    // Nothing played yet: nothing to replay, and nothing empty is posted.
    observer().setStandalone(true);
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.5/new.mp4"), 0, 0);
    spin();
    EXPECT_TRUE(posted.isEmpty());

    observer().setStandalone(false);
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.5/first.mp4"), 0, 0);
    spin();
    observer().setStandalone(true);
    // The new second.mp4 URL is ignored while standalone.
    observer().transferPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.5/second.mp4"), 0, 0);
    spin();
    ASSERT_EQ(posted.size(), 2);
    // The replay posts the very same list object, not a rebuilt one.
    EXPECT_EQ(posted.at(1), posted.at(0));
    EXPECT_EQ(posted.at(1)->itemAtIndex(0)->uri(), "http://10.0.0.5/first.mp4");
    EXPECT_TRUE(logged("Playing standalone playlist"));
}

TEST_F(ObserverTest, NextURLAndPickerHandOffOnlyLogOutsideTheirStates)
{
    // In the initial idle state with no context, both hand-offs only log.
    observer().transferNextPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.5/next.mp4"), 0, 0);
    observer().transferPlaybackToCurrentRenderer();
    spin();
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_TRUE(logged("Not in KVRMoviePlayerStateNowPlaying state, not playing next url!"));
    EXPECT_TRUE(logged("Context not set (KVRMoviePlayerContextNone), not playing!"));

    // Setting the state directly lets the next-URL hand-off go through.
    observer().setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStateNowPlaying);
    observer().transferNextPlaybackToCurrentRendererPlaybackTimeDuration(QStringLiteral("http://10.0.0.5/next.mp4"), 0, 0);
    spin();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.first()->itemAtIndex(0)->uri(), "http://10.0.0.5/next.mp4");
    EXPECT_TRUE(logged("Transfering playback from next URL"));

    observer().setContext(KVRMoviePlayerObserver::KVRMoviePlayerContextWebView);
    // Switching context records the previous one, which was None.
    EXPECT_EQ(observer().oldContext(), KVRMoviePlayerObserver::KVRMoviePlayerContextNone);
    observer().setWebViewPlayerURL(QStringLiteral("http://10.0.0.5/page-video.mp4"));
    // In the web-view context the hand-off plays the stored web-view player URL.
    observer().transferPlaybackToCurrentRenderer();
    spin();
    ASSERT_EQ(posted.size(), 2);
    EXPECT_EQ(posted.at(1)->itemAtIndex(0)->uri(), "http://10.0.0.5/page-video.mp4");
}

TEST_F(ObserverTest, TestPlayNeedsAnHttpURL)
{
    // With no test URL nothing is posted. A file URL is refused too, and only the http URL plays,
    // with its own title.
    observer().playTest();
    spin();
    EXPECT_TRUE(posted.isEmpty());
    observer().setTestURL(QStringLiteral("file:///etc/passwd"));
    observer().playTest();
    spin();
    EXPECT_TRUE(posted.isEmpty());
    observer().setTestURL(QStringLiteral("http://10.0.0.5/test.mp4"));
    observer().playTest();
    spin();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted.first()->itemAtIndex(0)->title(), "KelvoroTV test");
}

TEST_F(ObserverTest, ViewOperationsGoToTheHooksTheViewsInstalled)
{
    // Without hooks the operations do nothing.
    observer().hideNowPlayingView();
    observer().showInfoViewInView(QStringLiteral("Waiting for device..."), nullptr);
    observer().hideInfoView();

    QStringList calls;
    QObject view;
    KVRMoviePlayerObserver::ViewHooks panel;
    panel.hideNowPlayingView = [&calls] { calls << "hide panel"; };
    // The first install sets only the panel hook.
    observer().installViewHooks(panel);
    KVRMoviePlayerObserver::ViewHooks info;
    info.showInfoViewInView = [&calls, &view](const QString& text, QObject* over) {
        calls << text + (over == &view ? " over view" : "");
    };
    info.hideInfoView = [&calls] { calls << "hide info"; };
    // A second library's hooks leave the first one's in place.
    observer().installViewHooks(info);

    observer().showInfoViewInView(QStringLiteral("Waiting for device..."), &view);
    observer().hideInfoView();
    observer().hideNowPlayingView();
    // Each operation goes to the hook installed for it, whichever install set it.
    EXPECT_EQ(calls, (QStringList{"Waiting for device... over view", "hide info", "hide panel"}));
}

}  // namespace

namespace {

// --- The web view's cast button and panel -------------------------------------------------

// Views without widgets: plain objects, whose parent is their superview and
// whose frame is a property; every call is recorded.
class RecordingViews final : public KVRMoviePlayerObserverViews {
public:
    // Every button is a child of the buttons holder. Its object name records whether it was made
    // standalone or embedded.
    QObject* createCastButton(const QRect&, bool standalone) override
    {
        auto* button = new QObject(&buttons);
        button->setObjectName(standalone ? QStringLiteral("standalone") : QStringLiteral("embedded"));
        return button;
    }
    bool showActionSheet(QObject*) override { return false; }
    void showNowPlayingViewForRenderer(const std::shared_ptr<KVRMediaRenderer>&) override {}
    void hideTestPlayView() override {}
    void showNowPlayingInView(QObject* host) override { calls << "panel in " + host->objectName(); }
    void removeNowPlayingFromSuperview() override { calls << QStringLiteral("panel out"); }
    // A parent equal to the holder counts as having no superview, so a fresh button looks
    // detached.
    QObject* superviewOf(QObject* view) override { return view->parent() == &buttons ? nullptr : view->parent(); }
    std::optional<QRect> frameOf(QObject* view) override
    {
        const QVariant frame = view->property("frame");
        // A view with no frame property has no frame.
        return frame.isValid() ? std::optional<QRect>(frame.toRect()) : std::nullopt;
    }
    bool addSubviewAtOrigin(QObject* superview, QObject* view, const QPoint& origin) override
    {
        calls << QStringLiteral("add %1 to %2 at %3,%4")
                     .arg(view->objectName(), superview->objectName())
                     .arg(origin.x())
                     .arg(origin.y());
        // Records the placement and always reports success.
        return true;
    }
    void removeFromSuperview(QObject* view) override { calls << "remove " + view->objectName(); }
    void makeFirstResponder(QObject* view) override { calls << "focus " + view->objectName(); }

    QObject buttons;
    QStringList calls;
};

class WebViewButtonTest : public ObserverTest {
protected:
    void SetUp() override
    {
        // The views and delegate go in before ObserverTest::SetUp, because its reset builds a new
        // observer that reads the delegate when it is made. The scheduler is attached after the
        // reset, to that new instance.
        views = std::make_shared<RecordingViews>();
        KVRMoviePlayerObserver::setViews(views);
        setDelegate(nullptr);
        ObserverTest::SetUp();
        observer().setScheduler(&scheduler);
        window.setObjectName(QStringLiteral("window"));
        page.setObjectName(QStringLiteral("page"));
        // The page sits in the window at (30,50), which the expected placements below build on.
        page.setParent(&window);
        page.setProperty("frame", QRect(30, 50, 640, 360));
        host.setObjectName(QStringLiteral("host"));
        KVRWebViewHooks hooks;
        // The hooks record pause and resume per web view.
        hooks.pauseActivePlayer = [this](QObject* webView) { pageCalls << "pause " + webView->objectName(); };
        hooks.unpauseLastActivePlayer = [this](QObject* webView) { pageCalls << "resume " + webView->objectName(); };
        KVRWebViewHooks::install(hooks);
    }
    void TearDown() override
    {
        KVRWebViewHooks::install({});
        ObserverTest::TearDown();
        KVRMoviePlayerObserver::setViews(nullptr);
        // Unregisters this fixture's own token_, which the layout-notification test registers
        // with.
        KVRNotifications::UnregisterObserver(token_.get());
        KVRDelegateAccess::resetForTesting();
    }
    // The host's answers: a view for the now-playing panel (none with
    // nullptr) and the automatic picker.
    void setDelegate(QObject* nowPlayingView, bool automaticPicker = false)
    {
        auto delegate = std::make_shared<KelvoroTVDelegate>();
        // QPointer makes a destroyed host view come back as null instead of a dangling pointer.
        QPointer<QObject> guarded(nowPlayingView);
        if (nowPlayingView) delegate->viewForNowPlaying = [guarded]() -> QObject* { return guarded.data(); };
        delegate->automaticDevicePicker = [automaticPicker] { return automaticPicker; };
        KVRDelegateAccess::resetForTesting();
        KVRDelegateAccess::setDelegate(delegate);
    }
    // Binds the page as a host does: the web-view context, the button placed
    // by us (not by the host).
    void bindPage()
    {
        observer().enableKelvoroTVForWebView(&page);
        // Clears what binding recorded, so tests see only what follows.
        views->calls.clear();
        logLines.clear();
    }
    // Converts seconds to nanoseconds, for example 14.9 to 14,900,000,000 ns.
    void advance(double seconds) { scheduler.advance(std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9))); }
    QStringList logsOf(const QStringList& wanted) const
    {
        // Lists each wanted text once per log line that contains it, in log order, so a test can
        // require exactly one reason.
        QStringList out;
        for (const QString& line : logLines)
            for (const QString& w : wanted)
                if (line.contains(w)) out << w;
        return out;
    }

    std::shared_ptr<RecordingViews> views;
    FakeScheduler scheduler;
    QObject window, page, host;
    QStringList pageCalls;
    // Hides the base fixture's private token of the same name.
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

const QUrl kVideo(QStringLiteral("http://10.0.0.5/page-video.mp4"));

TEST_F(WebViewButtonTest, ButtonGoesOverTheVideoFullscreenOrFromTheViewsOrigin)
{
    bindPage();
    observer().enableKelvoroTVButtonForURLInViewFullscreen(kVideo, &page, false);
    // The old button is removed first. It is then placed at the page's origin (30,50) plus the
    // offset (15,40), giving 45,90 in the window, and focused.
    EXPECT_EQ(views->calls, (QStringList{"remove embedded", "add embedded to window at 45,90", "focus embedded"}));
    EXPECT_EQ(observer().webViewPlayerURL(), std::optional<QUrl>(kVideo));
    EXPECT_TRUE(logged("Enabling kvr button QObject(embedded) for embedded in QObject(page)"));
    EXPECT_TRUE(pageCalls.isEmpty());  // state 0: the page's player plays on

    views->calls.clear();
    observer().enableKelvoroTVButtonForURLInViewFullscreen(kVideo, &page, true);
    // In fullscreen the button goes into the page itself, at 15,70.
    EXPECT_EQ(views->calls, (QStringList{"remove embedded", "add embedded to page at 15,70", "focus embedded"}));
    EXPECT_TRUE(logged("Enabling kvr button QObject(embedded) for fullscreen in QObject(page)"));

    // With the picker up the page's player is paused.
    observer().setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStatePickerShown);
    observer().enableKelvoroTVButtonForURLInViewFullscreen(kVideo, &page, true);
    // Only with the picker shown is the page's player paused.
    EXPECT_EQ(pageCalls, QStringList{"pause page"});
}

TEST_F(WebViewButtonTest, AHostThatLaysTheButtonOutItselfIsToldToDoSo)
{
    // Asking for the button is how a host takes over the layout.
    QObject* button = observer().kelvoroTVButtonForWebView(&page);
    ASSERT_TRUE(button);
    QList<QObject*> layouts;
    KVRNotifications::RegisterObserverForNotificationWithSelector(
        std::weak_ptr<const void>(token_), QStringLiteral("KVRButtonNeedsLayoutNotification"),
        [&layouts](const KVRNotification& n) {
            const auto* object = n.objectAs<QObject*>();
            layouts << (object ? *object : nullptr);
        });
    views->calls.clear();
    observer().enableKelvoroTVButtonForURLInViewFullscreen(kVideo, &page, false);
    spin();
    EXPECT_EQ(layouts, QList<QObject*>{button});
    // The button is removed and focused but not added; the host gets the layout notification
    // instead.
    EXPECT_EQ(views->calls, (QStringList{"remove embedded", "focus embedded"}));
}

TEST_F(WebViewButtonTest, EachMissingConditionIsLoggedAndPlacesNothing)
{
    // The reasons are matched verbatim as the observer logs them.
    const QStringList reasons{"CONTROLS HIDDEN", "uiView nil", "_playerState wrongl", "_webViewPlayerURL nil"};
    // Outside the web-view context nothing at all happens.
    observer().enableKelvoroTVButtonForURLInViewFullscreen(kVideo, &page, false);
    EXPECT_TRUE(views->calls.isEmpty());
    EXPECT_FALSE(logged("Disabling kvr button"));

    struct Case {
        const char* name;
        std::optional<QUrl> url;
        bool view;
        int32_t state;
        const char* reason;
    };
    // States 4 and 2 are refused, while 1 and 0 pass the state check. The file and data URLs are
    // treated like a missing URL.
    const Case cases[] = {
        {"no view", kVideo, false, 0, "uiView nil"},
        {"now playing", kVideo, true, 4, "_playerState wrongl"},
        {"more information", kVideo, true, 2, "_playerState wrongl"},
        {"no URL", std::nullopt, true, 1, "_webViewPlayerURL nil"},
        // A page is no judge of what this machine serves.
        {"file URL", QUrl(QStringLiteral("file:///home/user/private.mp4")), true, 0, "_webViewPlayerURL nil"},
        {"data URL", QUrl(QStringLiteral("data:video/mp4;base64,AAAA")), true, 0, "_webViewPlayerURL nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bindPage();
        observer().setWebViewPlayerURL(kVideo);
        observer().setNewPlayerState(c.state);
        observer().enableKelvoroTVButtonForURLInViewFullscreen(c.url, c.view ? &page : nullptr, false);
        // Every case only takes the button down.
        EXPECT_EQ(views->calls, QStringList{"remove embedded"});
        EXPECT_EQ(logsOf(reasons), QStringList{c.reason});
        EXPECT_TRUE(logged("Disabling kvr button"));
        // A refused URL also clears the stored one.
        if (QString(c.reason) == "_webViewPlayerURL nil") {
            EXPECT_FALSE(observer().webViewPlayerURL());
        }
        EXPECT_TRUE(pageCalls.isEmpty());
    }
}

TEST_F(WebViewButtonTest, WithTheAutomaticPickerTheButtonStaysDown)
{
    setDelegate(nullptr, true);
    // The automatic-picker answer is read only when the observer is made, hence the reset after
    // changing the delegate.
    KVRMoviePlayerObserver::resetForTesting();  // reads the delegate when it is made
    // The new instance needs the fake scheduler again.
    observer().setScheduler(&scheduler);
    ASSERT_TRUE(observer().automaticDevicePicker());
    bindPage();
    observer().enableKelvoroTVButtonForURLInViewFullscreen(kVideo, &page, false);
    EXPECT_EQ(views->calls, QStringList{"remove embedded"});
}

TEST_F(WebViewButtonTest, DisablingTakesTheButtonDownAndForgetsThePage)
{
    bindPage();
    observer().enableKelvoroTVButtonForURLInViewFullscreen(kVideo, &page, false);
    views->calls.clear();
    observer().disableKelvoroTVButtonForWebView();
    EXPECT_EQ(views->calls, QStringList{"remove embedded"});
    EXPECT_TRUE(logged("disableKelvoroTVButtonForWebView"));
    EXPECT_TRUE(logged("uiView nil"));
    EXPECT_EQ(observer().webView(), nullptr);
    EXPECT_FALSE(observer().webViewPlayerURL());
    EXPECT_FALSE(observer().kvrButtonInCustomView());
}

TEST_F(WebViewButtonTest, RemovingTheControlsTakesThePanelDownOnlyWithoutAHostView)
{
    // The host gives a view for the panel: the panel stays, the flow is idle
    // and the page is forgotten.
    setDelegate(&host);
    // With a host view given, binding shows the panel in it.
    observer().enableKelvoroTVForWebView(&page);
    EXPECT_EQ(views->calls, QStringList{"panel in host"});
    observer().enableKelvoroTVButtonForURLInViewFullscreen(kVideo, &page, false);
    observer().setNewPlayerState(KVRMoviePlayerObserver::KVRMoviePlayerStatePickerShown);
    views->calls.clear();
    // With a host view the panel stays; removal only makes the flow idle and forgets the page.
    observer().removeWebViewControls();
    EXPECT_TRUE(logged("All UIWebViews players removed"));
    EXPECT_EQ(observer().playerState(), KVRMoviePlayerObserver::KVRMoviePlayerStateIdle);
    EXPECT_TRUE(views->calls.isEmpty());
    EXPECT_EQ(observer().webView(), nullptr);
    EXPECT_FALSE(observer().webViewPlayerURL());

    // Without one, the panel leaves its view and the button comes down.
    setDelegate(nullptr);
    bindPage();
    observer().enableKelvoroTVButtonForURLInViewFullscreen(kVideo, &page, false);
    views->calls.clear();
    observer().removeWebViewControls();
    // Without a host view the panel leaves first, then the button comes down.
    EXPECT_EQ(views->calls, (QStringList{"panel out", "remove embedded"}));
}

TEST_F(WebViewButtonTest, BindingShowsThePanelOverTheHostsViewWhenItGivesOne)
{
    observer().enableKelvoroTVForWebView(&page);
    // With no host view nothing is shown on binding.
    EXPECT_TRUE(views->calls.isEmpty());
    setDelegate(&host);
    observer().enableKelvoroTVForWebView(&page);
    EXPECT_EQ(views->calls, QStringList{"panel in host"});
    EXPECT_EQ(observer().context(), KVRMoviePlayerObserver::KVRMoviePlayerContextWebView);
    EXPECT_EQ(observer().webView(), &page);
}

TEST_F(WebViewButtonTest, ReloadTimerMarksTheBoundPageForFifteenSeconds)
{
    bindPage();
    EXPECT_FALSE(observer().willReloadWebViewAutomatically(&page));
    // Starting marks the bound page for 15 s. Restarting at t = 10 moves expiry to 25, so the page
    // is still marked at 24.9, unmarked at 25.1, and the timeout is logged once.
    observer().startWebViewReloadTimer();
    EXPECT_TRUE(observer().willReloadWebViewAutomatically(&page));
    EXPECT_FALSE(observer().willReloadWebViewAutomatically(&host));
    advance(10);
    observer().startWebViewReloadTimer();  // a new start counts from now
    advance(14.9);
    EXPECT_TRUE(observer().willReloadWebViewAutomatically(&page));
    EXPECT_FALSE(logged("webViewReloadTimerTimeout"));
    advance(0.2);
    EXPECT_FALSE(observer().willReloadWebViewAutomatically(&page));
    EXPECT_EQ(logsOf({"webViewReloadTimerTimeout"}).size(), 1);

    observer().startWebViewReloadTimer();
    // Stopping cancels the pending timeout, so 20 s later the timeout has still been logged only
    // once.
    observer().stopWebViewReloadTimer();
    EXPECT_FALSE(observer().willReloadWebViewAutomatically(&page));
    advance(20);
    EXPECT_EQ(logsOf({"webViewReloadTimerTimeout"}).size(), 1);
}

TEST_F(WebViewButtonTest, PauseTimerFiresAtOnceAndOnlyStopsItself)
{
    // The pause timer has zero delay and runs on the next runPending, after which it reports not
    // running.
    observer().startPauseTimer();
    EXPECT_TRUE(observer().pauseTimerRunning());
    scheduler.runPending();
    EXPECT_FALSE(observer().pauseTimerRunning());
    observer().startPauseTimer();
    observer().stopPauseTimer();
    EXPECT_FALSE(observer().pauseTimerRunning());
    // Stopping removed the pending run, so nothing is left to run.
    EXPECT_EQ(scheduler.runPending(), 0u);
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_TRUE(pageCalls.isEmpty());
}

TEST_F(WebViewButtonTest, CancelledPickingStopsTheReloadAndResumesThePage)
{
    // Without a page nothing is resumed.
    observer().kelvoroTVDidCancelDeviceSelection(KVRNotification{});
    EXPECT_TRUE(pageCalls.isEmpty());

    bindPage();
    observer().startWebViewReloadTimer();
    // Cancelling stops the reload timer and resumes the bound page, so advancing 20 s logs no
    // timeout.
    observer().kelvoroTVDidCancelDeviceSelection(KVRNotification{});
    EXPECT_TRUE(logged("kelvoroTVDidCancelDeviceSelection PLAY"));
    EXPECT_EQ(pageCalls, QStringList{"resume page"});
    EXPECT_FALSE(observer().willReloadWebViewAutomatically(&page));
    advance(20);
    EXPECT_FALSE(logged("webViewReloadTimerTimeout"));

    // Without the web views' hook there is nothing to resume.
    KVRWebViewHooks::install({});
    // With the hooks cleared no call is recorded, and the list still holds the single earlier
    // resume.
    observer().kelvoroTVDidCancelDeviceSelection(KVRNotification{});
    EXPECT_EQ(pageCalls, QStringList{"resume page"});
}

TEST_F(WebViewButtonTest, AfterATurnTheButtonGoesBackOverItsViewHalfASecondLater)
{
    bindPage();
    observer().enableKelvoroTVButtonForURLInViewFullscreen(kVideo, &page, false);
    views->calls.clear();
    // The screen's own orientation is no turn.
    observer().deviceOrientationDidChange(Qt::PrimaryOrientation);
    advance(1);
    EXPECT_TRUE(views->calls.isEmpty());

    page.setProperty("frame", QRect(0, 0, 360, 640));  // the page laid out anew
    // A turn places the button 0.5 s later, and a new turn restarts the wait. Turns at 0 and 0.4
    // put it due at 0.9, so nothing has happened by 0.8 and it is placed by 1.0. The new frame's
    // origin (0,0) plus (15,40) gives 15,40.
    observer().deviceOrientationDidChange(Qt::PortraitOrientation);
    advance(0.4);
    observer().deviceOrientationDidChange(Qt::InvertedPortraitOrientation);  // a second turn counts from now
    advance(0.4);
    EXPECT_TRUE(views->calls.isEmpty());
    advance(0.2);
    EXPECT_EQ(views->calls, QStringList{"add embedded to window at 15,40"});

    // A button that was taken down stays down.
    observer().disableKelvoroTVButtonForWebView();
    views->calls.clear();
    // After disabling, no turn places the button again.
    observer().deviceOrientationDidChange(Qt::LandscapeOrientation);
    advance(1);
    EXPECT_TRUE(views->calls.isEmpty());
}

TEST_F(WebViewButtonTest, PropertiesAndOperationsThatDoNothing)
{
    EXPECT_EQ(observer().infoView(), nullptr);
    {
        QObject info;
        // The info view is held weakly, so it reads back null once the object is destroyed.
        observer().setInfoView(&info);
        EXPECT_EQ(observer().infoView(), &info);
    }
    EXPECT_EQ(observer().infoView(), nullptr);  // held weakly

    // Both images are 50 × 50.
    EXPECT_EQ(observer().messageBoxImage().size(), QSize(50, 50));
    EXPECT_EQ(observer().nowPlayingLogo().size(), QSize(50, 50));

    observer().setContext(KVRMoviePlayerObserver::KVRMoviePlayerContextMoviePlayer);
    // These setters are accepted, but none posts, touches a view or changes the context or state.
    observer().setMoviePlayerCurrentTime(12.5);
    observer().setMoviePlayerCurrentTimeURL(12.5, QUrl(QStringLiteral("http://10.0.0.5/a.mp4")));
    observer().setFramesAfterRotate();
    spin();
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_TRUE(views->calls.isEmpty());
    EXPECT_EQ(observer().context(), KVRMoviePlayerObserver::KVRMoviePlayerContextMoviePlayer);
    EXPECT_EQ(observer().playerState(), KVRMoviePlayerObserver::KVRMoviePlayerStateIdle);
}

}  // namespace
