// The observer's views on widgets: the now-playing panel over the host's
// now-playing view, the test-play view, and the cast button that the
// movie-player controls adopt.
#include "tests/KVRDLNA/DeviceManager/PickerTestSupport.h"

#include "KVRViews/Cast/KVRButton.h"
#include "KVRViews/Cast/KVRButtonIconView.h"
#include "KVRViews/Cast/KVRCastViews.h"
#include "KVRViews/MoviePlayer/KVRFakeMoviePlayer.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayerControls.h"
#include "KVRViews/MoviePlayer/KVRTestPlayVC.h"
#include "KVRViews/NowPlaying/KVRNowPlayingView.h"

#include <QAbstractButton>
#include <QGraphicsEffect>
#include <QPropertyAnimation>

using namespace pickertest;

namespace {

class CastViewsTest : public PickerFixture {
protected:
    void SetUp() override
    {
        setUpWorld(false);
        host = std::make_unique<QWidget>();
        host->resize(500, 300);
        host->show();
        otherHost = std::make_unique<QWidget>();
        otherHost->resize(320, 120);
        otherHost->show();
        setHostView(host.get());
        KVRCastViews::install();
        castViews = std::dynamic_pointer_cast<KVRCastViews>(KVRMoviePlayerObserver::views());
        KVRMoviePlayerObserver::resetForTesting();
        addRenderer(QStringLiteral("a"), QStringLiteral("Living Room"));
        ASSERT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit(QStringLiteral("a"), true));
        renderer = registry->currentMediaRenderer();
        ASSERT_TRUE(renderer);
    }
    void TearDown() override
    {
        renderer.reset();
        castViews.reset();
        KVRMoviePlayer::setCastButtonProvider({});
        host.reset();
        otherHost.reset();
        PickerFixture::TearDown();
    }
    // The host's answer to viewForNowPlaying (none with nullptr).
    void setHostView(QWidget* view)
    {
        auto delegate = std::make_shared<KelvoroTVDelegate>();
        delegate->showSDKAlertForType = [](int32_t) { return true; };
        QPointer<QWidget> guarded(view);
        if (view) delegate->viewForNowPlaying = [guarded]() -> QObject* { return guarded.data(); };
        KVRDelegateAccess::resetForTesting();  // a host sets its delegate once
        KVRDelegateAccess::setDelegate(delegate);
    }
    static void finishAnimation(KVRNowPlayingView* panel)
    {
        if (auto* a = panel ? panel->alphaAnimation() : nullptr) a->setCurrentTime(a->duration());
    }

    std::unique_ptr<QWidget> host;
    std::unique_ptr<QWidget> otherHost;
    std::shared_ptr<KVRCastViews> castViews;
    KVRMediaRendererPtr renderer;
};

TEST_F(CastViewsTest, NowPlayingFillsTheHostViewFollowsTheRendererAndFadesIn)
{
    ASSERT_TRUE(castViews);
    castViews->showNowPlayingViewForRenderer(renderer);
    KVRNowPlayingView* panel = castViews->nowPlayingView();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->parentWidget(), host.get());
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 500, 300));
    EXPECT_EQ(panel->objectName(), QStringLiteral("nowPlaying"));
    EXPECT_EQ(panel->currentMediaRenderer(), renderer);
    EXPECT_TRUE(panel->isVisible());
    finishAnimation(panel);
    EXPECT_DOUBLE_EQ(panel->alpha(), 1.0);
    // Shown, it paints without its fade effect, so that the information
    // HUD's own effect inside it works (Qt does not nest effects).
    ASSERT_TRUE(panel->graphicsEffect());
    EXPECT_FALSE(panel->graphicsEffect()->isEnabled());

    // A second show (another pick) reuses the panel in the same view.
    castViews->showNowPlayingViewForRenderer(renderer);
    EXPECT_EQ(castViews->nowPlayingView(), panel);
}

TEST_F(CastViewsTest, CloseHidesThePanelAndTheNextShowBuildsItAgain)
{
    castViews->showNowPlayingViewForRenderer(renderer);
    QPointer<KVRNowPlayingView> first = castViews->nowPlayingView();
    ASSERT_TRUE(first);
    finishAnimation(first);
    // The panel's Close goes through the observer, whose hook the show
    // installed.
    observer().hideNowPlayingView();
    finishAnimation(first);
    spin();
    EXPECT_FALSE(first && first->isVisible());
    EXPECT_FALSE(first && first->parentWidget());

    castViews->showNowPlayingViewForRenderer(renderer);
    KVRNowPlayingView* second = castViews->nowPlayingView();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->parentWidget(), host.get());
    EXPECT_TRUE(second->isVisible());
    spin();
    EXPECT_FALSE(first);  // the taken-out panel is not left behind
}

TEST_F(CastViewsTest, AnotherHostViewGetsAPanelOfItsOwnAndNoViewGetsNone)
{
    castViews->showNowPlayingViewForRenderer(renderer);
    QPointer<KVRNowPlayingView> first = castViews->nowPlayingView();
    setHostView(otherHost.get());
    castViews->showNowPlayingViewForRenderer(renderer);
    KVRNowPlayingView* second = castViews->nowPlayingView();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->parentWidget(), otherHost.get());
    EXPECT_EQ(second->geometry(), QRect(0, 0, 320, 120));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    EXPECT_TRUE(host->findChildren<KVRNowPlayingView*>().isEmpty());

    // Without a view for it, nothing is built or changed.
    setHostView(nullptr);
    castViews->showNowPlayingViewForRenderer(nullptr);
    EXPECT_EQ(castViews->nowPlayingView(), second);
    EXPECT_EQ(second->currentMediaRenderer(), renderer);
}

TEST_F(CastViewsTest, HideTestPlayViewHidesTheTestPlayControllersView)
{
    castViews->hideTestPlayView();  // no view yet: nothing to do
    QWidget view(host.get());
    view.show();
    castViews->testPlayVC()->setView(&view);
    ASSERT_TRUE(view.isVisible());
    castViews->hideTestPlayView();
    EXPECT_FALSE(view.isVisible());
}

TEST_F(CastViewsTest, MoviePlayerControlsAdoptTheObserversButton)
{
    KVRFakeMoviePlayer player;
    QWidget* button = player.kelvoroTVButton();
    ASSERT_TRUE(button);
    EXPECT_EQ(button, observer().kelvoroTVButton());
    auto* cast = qobject_cast<KVRButton*>(button);
    ASSERT_TRUE(cast);
    EXPECT_FALSE(cast->standalone());
    ASSERT_TRUE(cast->inCustomControls());

    KVRMoviePlayerControls controls(host.get());
    QWidget* placeholder = controls.viewWithTag(KVRMoviePlayerControls::kKVRButtonPlaceholderTag);
    ASSERT_TRUE(placeholder);
    QWidget* placeholderParent = placeholder->parentWidget();
    controls.setKVRButton(button);
    EXPECT_FALSE(cast->inCustomControls());  // the property reaches the button itself
    EXPECT_EQ(button->parentWidget(), placeholderParent);
    // Its icon follows the placeholder's frame instead of overflowing it.
    controls.show();
    spin();
    EXPECT_EQ(button->size(), QSize(40, 40));  // the placeholder's
    EXPECT_EQ(cast->icon()->geometry(), button->rect());
    button->setParent(nullptr);  // the observer's, not the controls'
}

}  // namespace
