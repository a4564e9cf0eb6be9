/*
 * Checks the overlay that KVRLoadingView builds over a parent widget. The tests cover what each
 * static constructor builds (geometry, text, corner mark and spinner layout), how the centre is
 * chosen, and how removal, parent resizing, input and drawing behave. Every test uses the
 * fixture's shown 400 x 300 parent with a button in its middle, so the expected rectangles are
 * worked out from those numbers and from the 200 x 200 box the overlay places around its centre.
 * Overlays held only by raw pointers are children of the parent and are deleted with it when the
 * fixture's unique_ptr goes.
 */
#include "KVRViews/Loading/KVRActivityIndicatorView.h"
#include "KVRViews/Loading/KVRLoadingView.h"
#include "tests/support/GuiTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include <functional>
#include <memory>

namespace {

using Make = std::function<KVRLoadingView*(QWidget*)>;
// A colour other than the clear colour, so a constructor given it adds the corner mark.
const QColor kRed(200, 0, 0);
// A centre away from the parent's middle: a box around it spans x 0..200 and y -20..180.
const QPointF kAt(100, 80);

// A shown parent of 400 x 300 with a button in its middle.
class LoadingViewTest : public ::testing::Test {
protected:
    // The parent is shown so that the overlays' isVisible checks can hold for children of a
    // visible window.
    void SetUp() override
    {
        parent = std::make_unique<QWidget>();
        parent->resize(400, 300);
        button = new QPushButton(QStringLiteral("below"), parent.get());
        // The button's centre is (200, 150), the parent's middle, so both the centred box and the
        // full-size overlay lie over it.
        button->setGeometry(150, 130, 100, 40);
        parent->show();
    }
    std::unique_ptr<QWidget> parent;
    QPushButton* button = nullptr;
};

// Runs every named constructor through one table against the shared layout: the overlay fills the
// parent, the box is 200 x 200 around the centre, the label is 196 x 50 inset 2 px, and the
// spinner sits just below the label.
TEST_F(LoadingViewTest, EveryConstructorOfTheTableBuildsItsOverlay)
{
    struct Case {
        const char* name;
        Make make;
        QString text;
        bool coloured;  // anything but the shared clear colour
        bool progressBar;
        QPointF center;
    };
    const QString t = QStringLiteral("Working");
    // The text expected from constructors that take no text.
    const QString loading = QStringLiteral("Loading...");
    const QPointF middle(200, 150);
    // The last case passes std::nullopt for the colour and expects no corner mark, the same as
    // giving no colour.
    const Case cases[] = {
        {"overlayInViewWithTextWithColor", [&](QWidget* p) { return KVRLoadingView::overlayInViewWithTextWithColor(p, t, kRed); }, t, true, false, middle},
        {"loadingViewInView", [&](QWidget* p) { return KVRLoadingView::loadingViewInView(p); }, loading, false, false, middle},
        {"loadingViewInViewWithColor", [&](QWidget* p) { return KVRLoadingView::loadingViewInViewWithColor(p, kRed); }, loading, true, false, middle},
        {"loadingViewInViewWithText", [&](QWidget* p) { return KVRLoadingView::loadingViewInViewWithText(p, t); }, t, false, false, middle},
        {"loadingViewInViewWithProgressBarAndText", [&](QWidget* p) { return KVRLoadingView::loadingViewInViewWithProgressBarAndText(p, true, t); }, t, false, true, middle},
        {"loadingViewInViewWithTextAndWithColorAndWithProgressBar", [&](QWidget* p) { return KVRLoadingView::loadingViewInViewWithTextAndWithColorAndWithProgressBar(p, t, kRed, true); }, t, true, true, middle},
        {"loadingViewInViewWithTextCenter", [&](QWidget* p) { return KVRLoadingView::loadingViewInViewWithTextCenter(p, t, kAt); }, t, false, false, kAt},
        {"loadingViewInViewWithColorCenter", [&](QWidget* p) { return KVRLoadingView::loadingViewInViewWithColorCenter(p, kRed, kAt); }, loading, true, false, kAt},
        {"loadingViewInViewCenter", [&](QWidget* p) { return KVRLoadingView::loadingViewInViewCenter(p, kAt); }, loading, false, false, kAt},
        {"loadingViewInViewWithTextAndWithColorAndWithProgressBarCenter", [&](QWidget* p) { return KVRLoadingView::loadingViewInViewWithTextAndWithColorAndWithProgressBarCenter(p, t, std::nullopt, false, kAt); }, t, false, false, kAt},
    };
    for (const auto& c : cases) {
        // Tags any failure with the constructor's name.
        SCOPED_TRACE(c.name);
        KVRLoadingView* v = c.make(parent.get());
        ASSERT_TRUE(v);
        EXPECT_EQ(v->parentWidget(), parent.get());
        EXPECT_EQ(v->aSuperview(), parent.get());
        // The overlay covers the whole parent, here 0,0 400 x 300.
        EXPECT_EQ(v->geometry(), parent->rect());
        EXPECT_EQ(v->text(), c.text);
        EXPECT_EQ(v->label()->text(), c.text);
        // For the middle (200, 150) this is QRectF(100, 50, 200, 200).
        EXPECT_EQ(v->rectangle(), QRectF(c.center.x() - 100, c.center.y() - 100, 200, 200));
        EXPECT_EQ(v->loadingViewBox()->geometry(), v->rectangle().toRect());
        EXPECT_EQ(v->cornerImage() != nullptr, c.coloured);
        // The mark is 50 x 50 in the parent's bottom-left corner: y = 300 - 50 = 250.
        if (c.coloured) EXPECT_EQ(v->cornerImage()->geometry(), QRect(0, 250, 50, 50));
        // The spinner runs only without a progress bar; the label sits
        // higher with one.
        const int spinnerHeight = v->activityIndicator()->height();
        EXPECT_EQ(v->activityIndicator()->isAnimating(), !c.progressBar);
        EXPECT_EQ(v->activityIndicator()->isVisible(), !c.progressBar);
        // With a 30 px spinner, for example, the label's top is floor(0.5 * (200 - 50 - 30)) = 60
        // without a progress bar and floor(0.3 * 120) = 36 with one.
        const double factor = c.progressBar ? 0.3 : 0.5;
        EXPECT_EQ(v->label()->geometry(), QRect(2, int(std::floor(factor * (200 - 50 - spinnerHeight))), 196, 50));
        // The spinner starts right under the 50 px label.
        EXPECT_EQ(v->activityIndicator()->y(), v->label()->y() + 50);
        EXPECT_TRUE(v->isVisible());
        // Building an overlay does not disable the parent.
        EXPECT_TRUE(parent->isEnabled());
        // Deleted before the next case, so each case starts on a parent with no overlay.
        delete v;
    }
}

// A centre of exactly (0, 0) selects the parent's middle. A centre with only one zero coordinate
// is used as given.
TEST_F(LoadingViewTest, CentreIsTakenAsGivenUnlessBothCoordinatesAreZero)
{
    struct Case {
        QPointF given;
        QPointF used;
    };
    for (const Case c : {Case{{0, 0}, {200, 150}}, Case{{0, 40}, {0, 40}}, Case{{40, 0}, {40, 0}}}) {
        std::unique_ptr<KVRLoadingView> v(KVRLoadingView::loadingViewInViewCenter(parent.get(), c.given));
        // The message prints the given centre of the failing case.
        EXPECT_EQ(v->rectangle().center(), c.used) << c.given.x() << "," << c.given.y();
    }
}

// Whether a corner mark appears depends on whether the colour is kClearColor, not on its alpha. A
// fully transparent black still gets a mark with a pixmap.
TEST_F(LoadingViewTest, AnyGivenColourEvenTransparentCarriesTheCornerMark)
{
    std::unique_ptr<KVRLoadingView> transparent(KVRLoadingView::loadingViewInViewWithColor(parent.get(), QColor(0, 0, 0, 0)));
    ASSERT_TRUE(transparent->cornerImage());
    EXPECT_FALSE(transparent->cornerImage()->pixmap().isNull());
    std::unique_ptr<KVRLoadingView> clear(KVRLoadingView::loadingViewInViewWithColor(parent.get(), KVRLoadingView::kClearColor));
    EXPECT_FALSE(clear->cornerImage());
}

// With a null parent the overlay stays a parentless widget. Neither building it nor showMyself may
// make it a visible top-level window.
TEST_F(LoadingViewTest, WithoutAParentNothingEverAppears)
{
    std::unique_ptr<KVRLoadingView> v(KVRLoadingView::loadingViewInView(nullptr));
    EXPECT_FALSE(v->isVisible());
    // Rules out the overlay appearing as a window of its own.
    EXPECT_FALSE(v->isWindow() && v->isVisible());
    v->showMyself();
    EXPECT_FALSE(v->isVisible());
    v->removeView();  // no parent: nothing happens, and it is still ours
    EXPECT_FALSE(v->isVisible());
}

// A redraw used to hide the overlay and bring it back 0.5 s later; with Qt,
// where showing repaints, that blinked for ever. Every drawing now leaves
// it up.
// Counts the Hide events a widget receives.
class HideCounter : public QObject {
public:
    // Returning false lets every event, Hide included, reach the overlay unchanged.
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Hide) ++hides;
        return false;
    }
    int hides = 0;
};

// A repaint must never hide the overlay, and drawing must not trigger further drawing.
TEST_F(LoadingViewTest, RedrawsLeaveTheOverlayUp)
{
    // A progress overlay: its spinner stands still, so nothing else draws.
    auto* v = KVRLoadingView::loadingViewInViewWithProgressBarAndText(parent.get(), true, QStringLiteral("p"));
    HideCounter counter;
    v->installEventFilter(&counter);
    // Waits for the first paint, so the counts below start from an overlay that has been drawn.
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return v->wasDrawn(); }));
    for (int i = 0; i < 3; ++i) {
        const int before = v->drawCount();
        v->update();
        // Each requested update must give at least one more paint.
        ASSERT_TRUE(guitestsupport::spinUntil([&] { return v->drawCount() > before; }));
        EXPECT_TRUE(v->isVisible()) << "after drawing " << v->drawCount();
    }
    // Nothing brings about more drawings by itself, and it never went away.
    const int drawn = v->drawCount();
    // A predicate that never holds makes spinUntil just run events for 700 ms, long enough for any
    // redraw the overlay schedules for itself to show up.
    guitestsupport::spinUntil([] { return false; }, std::chrono::milliseconds(700));
    EXPECT_EQ(v->drawCount(), drawn);
    EXPECT_TRUE(v->isVisible());
    // No Hide event reached the overlay during any of the paints.
    EXPECT_EQ(counter.hides, 0);
}

// The overlay takes the input itself; the parent's enabled state is never
// touched, so a disabled parent stays disabled and two overlays cannot
// re-enable the parent under each other.
TEST_F(LoadingViewTest, OverlayTakesInputAndLeavesTheParentsEnabledStateAlone)
{
    const QPoint onButton = button->geometry().center();
    EXPECT_EQ(parent->childAt(onButton), button);

    // The second overlay is created later, so it lies above the first.
    auto* first = KVRLoadingView::loadingViewInView(parent.get());
    auto* second = KVRLoadingView::loadingViewInViewWithText(parent.get(), QStringLiteral("second"));
    EXPECT_TRUE(parent->isEnabled());
    first->removeView();
    EXPECT_TRUE(parent->isEnabled());
    // The remaining overlay, or one of its children such as the box or the label, now takes the
    // hit instead of the button.
    QWidget* hit = parent->childAt(onButton);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit == second || second->isAncestorOf(hit)) << hit->objectName().toStdString();
    second->removeView();
    // With both overlays removed, clicks reach the button again.
    EXPECT_EQ(parent->childAt(onButton), button);

    // A parent disabled beforehand must stay disabled after an overlay has come and gone.
    parent->setEnabled(false);
    auto* third = KVRLoadingView::loadingViewInViewWithProgressBarAndText(parent.get(), true, QStringLiteral("p"));
    third->removeView();
    EXPECT_FALSE(parent->isEnabled());
}

// The overlay used to take its parent's size once: after the parent grew,
// the uncovered part took clicks again and the box sat off-centre.
TEST_F(LoadingViewTest, OverlayFollowsItsParentsSize)
{
    auto* centred = KVRLoadingView::loadingViewInViewWithColor(parent.get(), kRed);
    // Created second, so this overlay is on top for the hit tests below. Its centre kAt is fixed,
    // while the centred overlay follows the middle.
    auto* placed = KVRLoadingView::loadingViewInViewWithTextCenter(parent.get(), QStringLiteral("at"), kAt);
    struct Step {
        QSize size;
        QPoint uncoveredBefore;  // a point outside the first size
    };
    // Each uncoveredBefore point lies outside the 400 x 300 start and checks the newly grown area.
    // A null point skips the hit check on the shrinking steps.
    const Step steps[] = {{QSize(800, 500), QPoint(700, 450)}, {QSize(240, 180), QPoint()}, {QSize(120, 90), QPoint()},
                          {QSize(600, 420), QPoint(550, 400)}};
    for (const auto& step : steps) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(step.size.width()).arg(step.size.height()).toStdString());
        parent->resize(step.size);
        // Lets the parent's resize reach the overlays before they are checked.
        QCoreApplication::processEvents();
        for (KVRLoadingView* v : {centred, placed}) EXPECT_EQ(v->geometry(), QRect(QPoint(0, 0), step.size));
        // The default centre follows the middle; a given centre stays.
        const QRectF middle(step.size.width() / 2.0 - 100, step.size.height() / 2.0 - 100, 200, 200);
        EXPECT_EQ(centred->rectangle(), middle);
        EXPECT_EQ(centred->loadingViewBox()->geometry(), middle.toRect());
        EXPECT_EQ(placed->rectangle(), QRectF(kAt.x() - 100, kAt.y() - 100, 200, 200));
        // The corner mark stays in the bottom-left corner.
        EXPECT_EQ(centred->cornerImage()->geometry(), QRect(0, step.size.height() - 50, 50, 50));
        if (!step.uncoveredBefore.isNull()) {
            QWidget* hit = parent->childAt(step.uncoveredBefore);
            ASSERT_TRUE(hit);
            // The grown area must be covered by the top overlay, not left open to the parent.
            EXPECT_TRUE(hit == placed || placed->isAncestorOf(hit)) << hit->objectName().toStdString();
        }
    }
    // Once removed it no longer follows the parent.
    QPointer<KVRLoadingView> watch(centred);
    // After removal the overlay must not follow the parent's size any more.
    centred->removeView();
    parent->resize(300, 300);
    QCoreApplication::processEvents();
    // The QPointer reads null if the overlay has been deleted. A surviving overlay must have been
    // detached.
    if (watch) {
        EXPECT_EQ(watch->parentWidget(), nullptr);
    }
}

// The first removeView clears the shared active flag, hides and detaches the overlay and drops its
// cancel button. The second call changes none of this, so the flag set again stays true.
TEST_F(LoadingViewTest, RemovingTwiceDoesNothingTheSecondTime)
{
    QPointer<KVRLoadingView> v = KVRLoadingView::loadingViewInView(parent.get());
    KVRLoadingView::setIsLoadingViewActive(true);
    v->addCancellButtonWithFrameAndSelectorToTargetObject({}, nullptr);
    v->removeView();
    EXPECT_FALSE(KVRLoadingView::isLoadingViewActive());
    EXPECT_FALSE(v->isVisible());
    EXPECT_EQ(v->parentWidget(), nullptr);
    EXPECT_FALSE(v->cancelButton());
    KVRLoadingView::setIsLoadingViewActive(true);
    v->removeView();
    EXPECT_TRUE(KVRLoadingView::isLoadingViewActive());
    // The overlay's deletion is a posted DeferredDelete event. Delivering it lets the QPointer see
    // that the overlay is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(v.isNull());
}

TEST_F(LoadingViewTest, ProgressBarCancelButtonAndMarks)
{
    std::unique_ptr<KVRLoadingView> v(KVRLoadingView::loadingViewInViewWithProgressBarAndText(parent.get(), true, "p"));
    // An empty frame selects the default bar, centred in the 200 px box: (200 - 150) / 2 = 25.
    v->addProgressBarWithFrame({});
    ASSERT_TRUE(v->progressView());
    EXPECT_EQ(v->progressView()->geometry(), QRect(25, 100, 150, 20));
    // The fraction is scaled by 1000: 0.25 gives 250.
    v->updateProgress(0.25f);
    EXPECT_EQ(v->progressView()->value(), 250);
    // A non-empty frame is used as given.
    v->addProgressBarWithFrame(QRectF(10, 20, 30, 5));
    EXPECT_EQ(v->progressView()->geometry(), QRect(10, 20, 30, 5));

    int pressed = 0;
    // The default button is also centred in the box: (200 - 100) / 2 = 50.
    v->addCancellButtonWithFrameAndSelectorToTargetObject({}, [&] { ++pressed; });
    ASSERT_TRUE(v->cancelButton());
    EXPECT_EQ(v->cancelButton()->geometry(), QRect(50, 135, 100, 30));
    EXPECT_EQ(v->cancelButton()->text(), "Cancel");
    // Only the pressed signal is emitted here, and it alone must run the callback.
    v->cancelButton()->setDown(true);
    emit v->cancelButton()->pressed();  // touch-down, not the release
    EXPECT_EQ(pressed, 1);

    // The mark is expected to take the spinner's exact place, so the spinner's rectangle is kept
    // for comparison.
    const QRect spinner = v->activityIndicator()->geometry();
    v->addTick();
    ASSERT_TRUE(v->mark());
    EXPECT_EQ(v->mark()->text(), QStringLiteral("\u2713"));
    EXPECT_EQ(v->mark()->geometry(), spinner);
    EXPECT_EQ(v->mark()->font().pixelSize(), 28);
    EXPECT_TRUE(v->mark()->font().bold());
    // The cross replaces the tick in the same mark label, and the spinner keeps its geometry.
    v->addXMark();
    EXPECT_EQ(v->mark()->text(), QStringLiteral("\u2716"));
    EXPECT_EQ(v->activityIndicator()->geometry(), spinner);
}

// What the overlay looks like: the parent shows through around a dark box,
// the text is drawn in white inside it.
TEST_F(LoadingViewTest, GrabbedOverlayShowsADarkBoxWithItsText)
{
    // A light, filled background so the dark box and the white text stand out in the grab.
    QPalette pal = parent->palette();
    pal.setColor(QPalette::Window, QColor(240, 240, 240));
    parent->setPalette(pal);
    parent->setAutoFillBackground(true);
    // Hidden so the button's pixels do not mix into the samples.
    button->hide();
    auto* v = KVRLoadingView::loadingViewInViewWithText(parent.get(), QStringLiteral("WWWWWWWW"));
    const QImage shot = parent->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    const QPoint c(200, 150);
    // Outside the box: the parent's background.
    EXPECT_GT(qGray(shot.pixel(20, 20)), 200);
    // Inside the box, away from the text and the spinner: dark.
    EXPECT_LT(qGray(shot.pixel(c.x() - 85, c.y() + 85)), 60);
    // Somewhere in the label's row there is light text.
    const QRect label = v->label()->geometry().translated(v->loadingViewBox()->pos());
    int light = 0;
    for (int x = label.left(); x <= label.right(); ++x)
        for (int y = label.top(); y <= label.bottom(); ++y)
            if (qGray(shot.pixel(x, y)) > 200) ++light;
    // More than 20 light pixels are required, so a few stray bright ones do not pass.
    EXPECT_GT(light, 20);
    delete v;
}

}  // namespace
