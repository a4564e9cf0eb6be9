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
#include <QGuiApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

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

    QPointer<QWidget> watch(button);
    {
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
    }
    // The button is the observer's, not the controls': they give it back
    // when they go, out of any view and not a window of its own.
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->parentWidget(), nullptr);
    EXPECT_FALSE(watch->isVisible());
    EXPECT_EQ(observer().kelvoroTVButton(), watch.data());
    EXPECT_EQ(observer().kelvoroTVButtonForWebView(host.get()), watch.data());

    // The next player's controls adopt the same button.
    KVRFakeMoviePlayer nextPlayer;
    EXPECT_EQ(nextPlayer.kelvoroTVButton(), watch.data());
    KVRMoviePlayerControls nextControls(host.get());
    nextControls.setKVRButton(nextPlayer.kelvoroTVButton());
    EXPECT_TRUE(nextControls.isAncestorOf(watch));
}

// A host that lays the web view's button out itself gets it at the origin of
// whatever holds it, with its size, wherever it stood before.
TEST_F(CastViewsTest, TheWebViewsButtonComesAtTheOriginForTheHostToPlace)
{
    auto* button = qobject_cast<QWidget*>(observer().kelvoroTVButton());
    ASSERT_TRUE(button);
    QWidget page(host.get());
    button->setParent(host.get());
    button->move(120, 80);
    const QSize size = button->size();
    EXPECT_EQ(observer().kelvoroTVButtonForWebView(&page), button);
    EXPECT_EQ(button->pos(), QPoint(0, 0));
    EXPECT_EQ(button->size(), size);
    EXPECT_EQ(button->parentWidget(), host.get());  // placing it is the host's part
    EXPECT_TRUE(observer().kvrButtonInCustomView());
    EXPECT_EQ(observer().context(), KVRMoviePlayerObserver::KVRMoviePlayerContextWebView);
    EXPECT_EQ(observer().webView(), &page);
}

// The controls went with a window that held them: the one that holds the
// button gives it back; the ones that lost it to later controls take
// nothing with them.
TEST_F(CastViewsTest, ControlsThatGoWithTheirWindowGiveTheButtonBack)
{
    QPointer<QWidget> button = qobject_cast<QWidget*>(observer().kelvoroTVButton());
    ASSERT_TRUE(button);
    auto first = std::make_unique<QWidget>();
    auto* firstControls = new KVRMoviePlayerControls(first.get());
    firstControls->setKVRButton(button);
    auto second = std::make_unique<QWidget>();
    auto* secondControls = new KVRMoviePlayerControls(second.get());
    secondControls->setKVRButton(button);
    ASSERT_TRUE(secondControls->isAncestorOf(button));
    first.reset();  // had lost the button to the second controls
    ASSERT_TRUE(button);
    EXPECT_TRUE(secondControls->isAncestorOf(button));
    second.reset();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->parentWidget(), nullptr);
}

// A host that destroyed the observer's button (deleted the view it had
// placed it in) gets a new one, as do later players.
TEST_F(CastViewsTest, ADestroyedEmbeddingButtonIsMadeAgain)
{
    QPointer<QWidget> first = qobject_cast<QWidget*>(observer().kelvoroTVButton());
    ASSERT_TRUE(first);
    {
        QWidget holder;
        first->setParent(&holder);
    }
    ASSERT_FALSE(first);
    auto* again = qobject_cast<KVRButton*>(observer().kelvoroTVButton());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->standalone());
    EXPECT_EQ(observer().kelvoroTVButtonForWebView(host.get()), again);
    KVRFakeMoviePlayer player;
    EXPECT_EQ(player.kelvoroTVButton(), again);

    QPointer<QWidget> standalone = qobject_cast<QWidget*>(observer().standaloneKelvoroTVButton());
    ASSERT_TRUE(standalone);
    delete standalone.data();
    auto* standaloneAgain = qobject_cast<KVRButton*>(observer().standaloneKelvoroTVButton());
    ASSERT_TRUE(standaloneAgain);
    EXPECT_TRUE(standaloneAgain->standalone());
}

// The sheet is shown over the window of the host's picker view, as its
// child; that window going while the sheet is up cancels the picking, so a
// later tap opens a sheet again.
TEST_F(CastViewsTest, ASheetOverAWindowThatGoesCancelsThePicking)
{
    auto window = std::make_unique<QWidget>();
    window->resize(400, 300);
    auto* pickerView = new QWidget(window.get());
    window->show();
    auto delegate = std::make_shared<KelvoroTVDelegate>();
    QPointer<QWidget> guarded(pickerView);
    delegate->viewForDevicePicker = [guarded]() -> QObject* { return guarded.data(); };
    KVRDelegateAccess::resetForTesting();
    KVRDelegateAccess::setDelegate(delegate);
    observer().setContext(KVRMoviePlayerObserver::KVRMoviePlayerContextMoviePlayer);

    ASSERT_TRUE(manager().showDevicePicker());
    QPointer<KVRDevicePicker> sheet = manager().devicePicker();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->parentWidget(), window.get());
    window.reset();
    EXPECT_TRUE(sheet.isNull());
    spin();
    EXPECT_EQ(observer().playerState(), KVRMoviePlayerObserver::KVRMoviePlayerStateIdle);
    EXPECT_EQ(cancelPosts, 1);
    ASSERT_TRUE(manager().showDevicePicker());  // no window: a sheet of its own
    EXPECT_TRUE(manager().devicePicker()->isVisible());
    manager().devicePicker()->reject();
}

// --- The web view's binding on widgets ---------------------------------------------------

TEST_F(CastViewsTest, FindsTheFirstSubviewOfAClassDepthFirst)
{
    QWidget root;
    auto* first = new QWidget(&root);
    auto* deep = new QPushButton(first);         // in the first subtree, two levels down
    auto* shallow = new QPushButton(&root);      // a later subview, one level down
    auto* label = new QLabel(shallow);
    new QTimer(&root);                            // not a view
    deep->setObjectName(QStringLiteral("deep"));
    shallow->setObjectName(QStringLiteral("shallow"));

    const auto find = [&root](const char* name) {
        return KVRMoviePlayerObserver::findClassInViewHierarchyName(&root, QString::fromLatin1(name));
    };
    EXPECT_EQ(find("QPushButton"), deep);
    EXPECT_EQ(find("QLabel"), label);
    EXPECT_EQ(find("QWidget"), first);  // the class itself, not a subclass
    EXPECT_EQ(find("QAbstractButton"), nullptr);
    EXPECT_EQ(find("QTimer"), nullptr);  // only views are searched
    EXPECT_EQ(KVRMoviePlayerObserver::findClassInViewHierarchyName(first, QStringLiteral("QWidget")), nullptr);
    EXPECT_EQ(KVRMoviePlayerObserver::findClassInViewHierarchyName(nullptr, QStringLiteral("QWidget")), nullptr);
}

TEST_F(CastViewsTest, BindingAWebViewShowsThePanelWithoutCloseAndWithoutAnItem)
{
    QWidget page(host.get());
    page.setGeometry(0, 0, 500, 300);
    observer().enableKelvoroTVForWebView(&page);
    KVRNowPlayingView* panel = castViews->nowPlayingView();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->parentWidget(), host.get());
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 500, 300));
    EXPECT_TRUE(panel->isVisible());
    ASSERT_TRUE(panel->alphaAnimation());
    EXPECT_EQ(panel->alphaAnimation()->endValue().toDouble(), 1.0);
    ASSERT_TRUE(panel->outlets().closeButton);
    EXPECT_FALSE(panel->outlets().closeButton->isEnabled());
    EXPECT_TRUE(panel->outlets().closeButton->isHidden());
    EXPECT_EQ(panel->outlets().titleLabel->text(), QStringLiteral("Please select content to play."));
    EXPECT_EQ(panel->currentMediaRenderer(), nullptr);

    // Without a view from the host there is no panel to take down; with
    // one, removing the web view's controls leaves the panel where it is.
    observer().removeWebViewControls();
    EXPECT_EQ(panel->parentWidget(), host.get());
    setHostView(nullptr);
    observer().removeWebViewControls();
    EXPECT_EQ(panel->parentWidget(), nullptr);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(CastViewsTest, TheCastButtonGoesOverTheWebViewsVideo)
{
    KelvoroTVPrivate::sharedInstance().setStatus(KelvoroTVStatus::ServicesRunning);
    auto* page = new QWidget(host.get());
    page->setGeometry(30, 50, 400, 200);
    page->show();
    observer().enableKelvoroTVForWebView(page);
    auto* button = qobject_cast<KVRButton*>(observer().kelvoroTVButton());
    ASSERT_TRUE(button);
    const QUrl video(QStringLiteral("http://10.0.0.5/page-video.mp4"));

    observer().enableKelvoroTVButtonForURLInViewFullscreen(video, page, false);
    EXPECT_EQ(button->parentWidget(), host.get());
    EXPECT_EQ(button->pos(), QPoint(45, 90));
    EXPECT_TRUE(button->isVisible());
    EXPECT_TRUE(button->isButtonVisible());  // a set is listed and the SDK runs

    observer().enableKelvoroTVButtonForURLInViewFullscreen(video, page, true);
    EXPECT_EQ(button->parentWidget(), page);
    EXPECT_EQ(button->pos(), QPoint(15, 70));

    // After a turn of the screen it goes back over the page laid out anew.
    FakeScheduler turns;
    observer().setScheduler(&turns);
    observer().enableKelvoroTVButtonForURLInViewFullscreen(video, page, false);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    auto& obs = observer();
    QObject::connect(screen, &QScreen::orientationChanged, &*host,
                     [&obs](Qt::ScreenOrientation o) { obs.deviceOrientationDidChange(o); });
    page->setGeometry(10, 20, 200, 400);
    emit screen->orientationChanged(Qt::PortraitOrientation);
    turns.advance(std::chrono::milliseconds(400));
    EXPECT_EQ(button->pos(), QPoint(45, 90));
    turns.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(button->pos(), QPoint(25, 60));
    observer().setScheduler(nullptr);

    // Taken down, it leaves every view.
    observer().disableKelvoroTVButtonForWebView();
    EXPECT_EQ(button->parentWidget(), nullptr);
    EXPECT_FALSE(button->isVisible());
    KelvoroTVPrivate::resetForTesting();
}

}  // namespace
