#include "tests/KVRDLNA/DeviceManager/PickerTestSupport.h"

#include "KVRCommon/KVRLogger.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "KVRViews/Cast/KVRButton.h"
#include "KVRViews/Cast/KVRButtonIconView.h"
#include "platform/settings/Defaults.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>

using namespace pickertest;
using namespace std::chrono_literals;

namespace {

using S = KVRMoviePlayerObserver;

// A button on virtual time in a shown host window, over the picker's world.
class ButtonTest : public PickerFixture {
protected:
    void SetUp() override
    {
        setUpWorld(false);
        KelvoroTVPrivate::sharedInstance().setStatus(KelvoroTVStatus::ServicesRunning);
        host = std::make_unique<QWidget>();
        host->resize(300, 200);
        host->show();
        icon = QImage(QStringLiteral(":/bundle/play2tv.png"));
    }
    void TearDown() override
    {
        host.reset();
        Defaults::standard().removeObject(KVRLogCollectionURLKey);
        KelvoroTVPrivate::resetForTesting();
        PickerFixture::TearDown();
    }
    std::unique_ptr<KVRButton> makeButton(QWidget* parent)
    {
        auto b = std::make_unique<KVRButton>(QRect(15, 20, icon.width(), icon.height()), icon, scheduler, parent);
        b->setStandalone(true);
        b->show();
        return b;
    }
    void press(KVRButton& b)
    {
        QMouseEvent e(QEvent::MouseButtonPress, QPointF(5, 5), b.mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&b, &e);
    }
    void release(KVRButton& b)
    {
        QMouseEvent e(QEvent::MouseButtonRelease, QPointF(5, 5), b.mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&b, &e);
    }

    std::unique_ptr<QWidget> host;
    QImage icon;
};

TEST_F(ButtonTest, ShownOnlyWithARendererTheRunningStatusAndAParent)
{
    struct Case {
        const char* name;
        bool renderer;
        int32_t status;
        bool parent;
        bool visible;
    };
    const Case cases[] = {
        {"all three", true, 9, true, true},
        {"status 8", true, 8, true, false},
        {"no renderer", false, 9, true, false},
        {"no parent", true, 9, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry->removeDeviceWithUUID(QStringLiteral("uuid-1111"));
        spin();
        if (c.renderer) addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
        KelvoroTVPrivate::sharedInstance().setStatus(c.status);
        auto b = makeButton(c.parent ? host.get() : nullptr);
        spin();
        EXPECT_EQ(b->isButtonVisible(), c.visible);
        EXPECT_EQ(b->testAttribute(Qt::WA_TransparentForMouseEvents), !c.visible);
    }
}

TEST_F(ButtonTest, FollowsTheStatusAndTheDeviceList)
{
    KelvoroTVPrivate::sharedInstance().setStatus(KelvoroTVStatus::Started);
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    auto b = makeButton(host.get());
    spin();
    EXPECT_FALSE(b->isButtonVisible());
    KelvoroTVPrivate::sharedInstance().setStatus(KelvoroTVStatus::ServicesRunning);
    spin();
    EXPECT_TRUE(b->isButtonVisible());
    registry->removeDeviceWithUUID(QStringLiteral("uuid-1111"));
    spin();
    EXPECT_FALSE(b->isButtonVisible());
}

TEST_F(ButtonTest, IconPulsesRisingWaitingAndFalling)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    auto b = makeButton(host.get());
    spin();
    ASSERT_TRUE(b->isButtonVisible());
    ASSERT_TRUE(b->animating());
    // Sampled on virtual time from the start of the rise (the values
    // between the ends move by 1/30 s steps).
    struct Sample {
        int ms;
        double alpha;
    };
    const Sample samples[] = {{0, 0.0},    {350, 0.5},  {700, 1.0},  {800, 1.0}, {900, 1.0},
                              {1250, 0.5}, {1600, 0.0}, {1950, 0.5}, {2300, 1.0}};
    const uint64_t start = scheduler.nowNanoseconds();
    for (const auto& s : samples) {
        scheduler.advanceTo(start + uint64_t(s.ms) * 1'000'000ULL);
        EXPECT_NEAR(b->iconAlpha(), s.alpha, 0.06) << "at " << s.ms << " ms";
    }
    // Visible again while pulsing: no second pulse on top (the wait before
    // the fall goes on undisturbed).
    b->setButtonVisible(true);
    scheduler.advanceTo(start + 2450ULL * 1'000'000ULL);
    EXPECT_NEAR(b->iconAlpha(), 1.0, 0.01);
    scheduler.advanceTo(start + 2850ULL * 1'000'000ULL);
    EXPECT_NEAR(b->iconAlpha(), 0.5, 0.06);
}

TEST_F(ButtonTest, ANoLongerVisibleButtonEndsItsStepAndStaysDark)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    auto b = makeButton(host.get());
    spin();
    scheduler.advance(350ms);
    registry->removeDeviceWithUUID(QStringLiteral("uuid-1111"));  // no longer visible
    spin();
    ASSERT_FALSE(b->isButtonVisible());
    scheduler.advance(350ms);
    EXPECT_NEAR(b->iconAlpha(), 1.0, 0.01);  // the rise ends
    scheduler.advance(700ms);                 // then falls without the wait
    EXPECT_NEAR(b->iconAlpha(), 0.0, 0.01);
    scheduler.advance(5s);
    EXPECT_FALSE(b->animating());
    EXPECT_EQ(b->iconAlpha(), 0.0);
}

TEST_F(ButtonTest, TapOpensThePickerUnlessTheContextIsNone)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    auto b = makeButton(host.get());
    spin();
    b->click();
    EXPECT_EQ(manager().devicePicker(), nullptr);
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);

    observer().setContext(S::KVRMoviePlayerContextMoviePlayer);
    press(*b);
    scheduler.advance(1900ms);  // shorter than a long press: a tap
    release(*b);
    ASSERT_TRUE(manager().devicePicker());
    EXPECT_TRUE(manager().standalone());
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStatePickerShown);
}

// The long press used to upload the log without asking, and the release
// also counted as a tap, so the picker opened too.
TEST_F(ButtonTest, LongPressAsksBeforeOneUploadAndOpensNoPicker)
{
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    observer().setContext(S::KVRMoviePlayerContextMoviePlayer);
    auto b = makeButton(host.get());
    spin();

    // No address configured: nothing is asked and nothing is sent.
    press(*b);
    scheduler.advance(2s);
    release(*b);
    spin();
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(manager().devicePicker(), nullptr);

    Defaults::standard().setObject(KVRLogCollectionURLKey, QStringLiteral("http://user:secret@127.0.0.1:9/"));
    press(*b);
    scheduler.advance(2500ms);
    EXPECT_TRUE(alerts.empty());  // only once the finger lifts
    release(*b);
    spin();
    EXPECT_EQ(manager().devicePicker(), nullptr);
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.front().type, KelvoroTVAlertType::LogUpload);
    EXPECT_TRUE(alerts.front().message.contains("http://127.0.0.1:9/")) << alerts.front().message.toStdString();
    EXPECT_FALSE(alerts.front().message.contains("secret"));
    EXPECT_EQ(alerts.front().cancelButton, std::optional<QString>("Cancel"));
    EXPECT_EQ(alerts.front().otherButtons, QStringList({"Send"}));
    ASSERT_TRUE(alerts.front().onButton);

    // The answer decides: Cancel sends nothing, Send sends the log once, to
    // a collection server on loopback that counts what reaches it.
    LoopbackHttpServer server;
    Defaults::standard().setObject(KVRLogCollectionURLKey, server.baseURL() + QStringLiteral("/"));
    QStringList outcomes;
    auto token = std::make_shared<int>(0);
    for (const QString& name : {KVRLoggerLogSentNotification, KVRLoggerLogNotSentNotification})
        KVRNotificationCenter::defaultCenter().addObserver(std::weak_ptr<const void>(token), name,
                                                          [&outcomes](const KVRNotification& n) { outcomes << n.name; });
    struct Answer {
        const char* button;
        int index;
        int uploadsAfter;
    };
    for (const Answer& answer : {Answer{"Cancel", 0, 0}, Answer{"Send", 1, 1}}) {
        SCOPED_TRACE(answer.button);
        alerts.clear();
        press(*b);
        scheduler.advance(2s);
        release(*b);
        spin();
        ASSERT_EQ(alerts.size(), 1u);
        alerts.front().onButton(answer.index);
        if (answer.uploadsAfter > 0) {
            ASSERT_TRUE(guitestsupport::spinUntil([&] { return !outcomes.isEmpty(); }, 10s));
            EXPECT_EQ(outcomes, QStringList{KVRLoggerLogSentNotification});
        } else {
            guitestsupport::spinUntil([] { return false; }, 300ms);
            EXPECT_TRUE(outcomes.isEmpty());
        }
        EXPECT_EQ(server.requestCount(), answer.uploadsAfter);
        EXPECT_EQ(manager().devicePicker(), nullptr);
    }
    guitestsupport::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(server.requestCount(), 1);  // exactly one, none later
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().path(), QStringLiteral("/log.php"));
    KVRNotificationCenter::defaultCenter().removeObserver(token.get());
}

// A hidden button used to take Tab focus, and Space on it opened the
// picker: hidden, it takes neither focus nor keys.
TEST_F(ButtonTest, AHiddenButtonTakesNoFocusAndNoKeys)
{
    observer().setContext(S::KVRMoviePlayerContextMoviePlayer);
    auto* before = new QLineEdit(host.get());
    auto b = makeButton(host.get());  // no renderer yet: hidden
    auto* after = new QLineEdit(host.get());
    before->setGeometry(10, 100, 80, 24);
    after->setGeometry(200, 100, 80, 24);
    before->show();
    after->show();
    QWidget::setTabOrder(before, b.get());
    QWidget::setTabOrder(b.get(), after);
    host->activateWindow();
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return host->isActiveWindow(); }));
    auto key = [](QWidget* target, Qt::Key k) {
        QKeyEvent down(QEvent::KeyPress, k, Qt::NoModifier, k == Qt::Key_Space ? QStringLiteral(" ") : QString());
        QApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, k, Qt::NoModifier, k == Qt::Key_Space ? QStringLiteral(" ") : QString());
        QApplication::sendEvent(target, &up);
        QCoreApplication::processEvents();
    };
    auto tabFromBefore = [&] {
        before->setFocus(Qt::OtherFocusReason);
        QCoreApplication::processEvents();
        key(QApplication::focusWidget(), Qt::Key_Tab);
        return QApplication::focusWidget();
    };

    ASSERT_FALSE(b->isButtonVisible());
    EXPECT_EQ(tabFromBefore(), after);
    key(b.get(), Qt::Key_Space);
    EXPECT_EQ(manager().devicePicker(), nullptr);
    EXPECT_EQ(observer().playerState(), S::KVRMoviePlayerStateIdle);

    // Shown, it is in the Tab chain and Space taps it.
    addRenderer(QStringLiteral("uuid-1111"), QStringLiteral("Kitchen"));
    ASSERT_TRUE(b->isButtonVisible());
    EXPECT_EQ(tabFromBefore(), b.get());
    key(b.get(), Qt::Key_Space);
    ASSERT_TRUE(manager().devicePicker());
    manager().devicePicker()->reject();
    spin();
    host->activateWindow();  // back from the sheet's window
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return host->isActiveWindow(); }));

    // Hidden again while it has the focus: the focus leaves it.
    b->setFocus(Qt::OtherFocusReason);
    QCoreApplication::processEvents();
    ASSERT_TRUE(b->hasFocus());
    registry->removeDeviceWithUUID(QStringLiteral("uuid-1111"));
    spin();
    ASSERT_FALSE(b->isButtonVisible());
    EXPECT_FALSE(b->hasFocus());
    EXPECT_EQ(tabFromBefore(), after);
}

}  // namespace
