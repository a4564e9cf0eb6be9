/*
 * Tests KVRAlertView on real QMessageBox widgets. showOnMainThread queues an alert, or a factory
 * that builds one, to the main thread without blocking the caller. The alert is then shown
 * non-modal with plain-text labels and deletes itself once closed. Alerts deleted before the
 * queued call runs, and null alerts, are skipped. setViewdelegate ties any std::any value to an
 * alert for the alert's lifetime, and the last test routes KVRCommon's SDK alert through the
 * installed presenter and checks the index reported for each pressed button.
 */
#include "KVRCommon/UIExtensions/KVRAlertView.h"
#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "tests/support/GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

void processDeferredDeletes()
{
    // Deletion after close() is posted as a DeferredDelete event, so it is flushed explicitly
    // before the QPointer is checked for null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

}  // namespace

TEST(AlertView, showOnMainThreadFromAnotherThreadShowsLaterWithoutBlocking)
{
    // The text contains markup characters, so rendering it as rich text would show up in the
    // plain-text checks below.
    QPointer<QMessageBox> alert = new QMessageBox(QMessageBox::Warning, "Device", "<b>TV</b> & <i>peer</i> text");
    alert->addButton("OK", QMessageBox::RejectRole);

    // Only the raw pointer crosses to the worker thread; the QPointer stays on the main thread to
    // observe the deletion.
    std::thread caller([box = alert.data()] { KVRAlertView::showOnMainThread(box); });
    caller.join();
    // The main thread has not run the queued call yet.
    EXPECT_FALSE(alert->isVisible());

    // The worker has joined but the main loop has not spun yet, so the alert only becomes visible
    // once spinUntil processes the queued call.
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return alert && alert->isVisible(); }));
    EXPECT_FALSE(alert->isModal());
    EXPECT_EQ(alert->windowModality(), Qt::NonModal);
    // Peer text is never taken as markup.
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    for (QLabel* label : alert->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);

    // Once closed it goes away by itself.
    alert->close();
    processDeferredDeletes();
    EXPECT_TRUE(alert.isNull());
}

// Counts the alerts put on screen (shown message boxes) while it lives.
class PresentationCounter : public QObject {
public:
    PresentationCounter() { qApp->installEventFilter(this); }
    ~PresentationCounter() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Counts the Show events of any QMessageBox and returns the base filter's answer, so every
        // event still goes through.
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched)) ++shown;
        return QObject::eventFilter(watched, event);
    }
};

TEST(AlertView, anAlertDeletedBeforeTheMainThreadRunsIsSkipped)
{
    PresentationCounter counter;
    auto* alert = new QMessageBox(QMessageBox::Information, "t", "m");
    KVRAlertView::showOnMainThread(alert);
    delete alert;
    // Runs the call queued for the deleted alert; counter.shown staying 0 shows that neither the
    // deleted alert nor the null one was presented.
    QCoreApplication::processEvents();  // must not touch the deleted alert
    KVRAlertView::showOnMainThread(static_cast<QMessageBox*>(nullptr));
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.shown, 0);

    // The counter sees a presentation that does happen.
    QPointer<QMessageBox> kept = new QMessageBox(QMessageBox::Information, "t", "m");
    KVRAlertView::showOnMainThread(kept.data());
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return counter.shown > 0; }));
    EXPECT_EQ(counter.shown, 1);
    kept->close();
    processDeferredDeletes();
    EXPECT_TRUE(kept.isNull());
}

TEST(AlertView, theFactoryRunsOnTheMainThread)
{
    QThread* madeOn = nullptr;
    QPointer<QMessageBox> made;
    std::thread caller([&] {
        // Wrapping the lambda in std::function selects the factory overload. The factory runs on
        // the main thread, as the madeOn check confirms, and the box it returns is shown there.
        KVRAlertView::showOnMainThread(std::function<QMessageBox*()>([&]() -> QMessageBox* {
            madeOn = QThread::currentThread();
            made = new QMessageBox(QMessageBox::Information, "Picker", "No device found");
            return made.data();
        }));
    });
    caller.join();
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return made && made->isVisible(); }));
    EXPECT_EQ(madeOn, QCoreApplication::instance()->thread());
    made->close();
    processDeferredDeletes();
    EXPECT_TRUE(made.isNull());
}

TEST(AlertView, viewdelegateIsKeptForTheAlertsLifetime)
{
    struct Extra {
        int value = 42;
    };
    auto* alert = new QMessageBox();
    EXPECT_FALSE(KVRAlertView::viewdelegate(alert).has_value());

    std::weak_ptr<Extra> watch;
    {
        // extra goes out of scope at the closing brace, so afterwards only the alert's own copy
        // keeps it alive.
        auto extra = std::make_shared<Extra>();
        watch = extra;
        KVRAlertView::setViewdelegate(alert, extra);
    }
    ASSERT_FALSE(watch.expired()) << "the alert must retain its view delegate";
    const auto held = std::any_cast<std::shared_ptr<Extra>>(KVRAlertView::viewdelegate(alert));
    EXPECT_EQ(held->value, 42);

    // Replacing it releases the first one (once our copy is gone too).
    auto second = std::make_shared<Extra>();
    // Replacing the value drops the alert's reference to the first Extra, and viewdelegate then
    // returns the new pointer.
    KVRAlertView::setViewdelegate(alert, second);
    EXPECT_EQ(std::any_cast<std::shared_ptr<Extra>>(KVRAlertView::viewdelegate(alert)), second);

    std::weak_ptr<Extra> watchSecond = second;
    // With the local reference gone, the alert's copy is the last owner, so deleting the alert
    // expires watchSecond.
    second.reset();
    EXPECT_FALSE(watchSecond.expired());
    delete alert;
    EXPECT_TRUE(watchSecond.expired()) << "deleting the alert must release its view delegate";

    auto* other = new QMessageBox();
    auto third = std::make_shared<Extra>();
    std::weak_ptr<Extra> watchThird = third;
    KVRAlertView::setViewdelegate(other, std::move(third));
    // Setting an empty std::any releases the held value, and viewdelegate then reports no value.
    KVRAlertView::setViewdelegate(other, std::any());
    EXPECT_TRUE(watchThird.expired());
    EXPECT_FALSE(KVRAlertView::viewdelegate(other).has_value());
    delete other;
}

// The SDK's alerts on real message boxes: the cancel button answers 0 and
// the further buttons 1, 2, ... in the order they were given, whichever the
// user presses.
TEST(AlertView, theSDKsAlertAnswersWithTheIndexOfThePressedButton)
{
    // The presenter is installed and a delegate allowing every type is set before any alert is
    // raised; both are undone after the loop.
    KVRAlertView::installAsSDKAlertPresenter();
    auto delegate = std::make_shared<KelvoroTVDelegate>();
    delegate->showSDKAlertForType = [](int32_t) { return true; };
    KVRDelegateAccess::resetForTesting();
    KVRDelegateAccess::setDelegate(delegate);

    const std::pair<const char*, int> presses[] = {{"Cancel", 0}, {"Retry", 1}, {"Details", 2}};
    // For each button, the alert is found among the top-level widgets by its unique title and its
    // three buttons are checked. One button is then clicked, and the callback must receive exactly
    // one answer: that button's index.
    for (const auto& [pressed, index] : presses) {
        SCOPED_TRACE(pressed);
        std::vector<int> answers;
        const QString title = QStringLiteral("Press %1").arg(QLatin1String(pressed));
        KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(
            1, title, QStringLiteral("The set answered."), [&answers](int i) { answers.push_back(i); },
            QStringLiteral("Cancel"), {QStringLiteral("Retry"), QStringLiteral("Details")});
        QPointer<QMessageBox> box;
        ASSERT_TRUE(guitestsupport::spinUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* candidate = qobject_cast<QMessageBox*>(w);
                if (candidate && candidate->isVisible() && candidate->windowTitle() == title) box = candidate;
            }
            return !box.isNull();
        }));
        QStringList texts;
        QAbstractButton* target = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            texts << b->text();
            if (b->text() == QLatin1String(pressed)) target = b;
        }
        // The texts are sorted so the check ignores the order in which the box lays out its
        // buttons.
        texts.sort();
        EXPECT_EQ(texts, (QStringList{"Cancel", "Details", "Retry"}));
        ASSERT_TRUE(target);
        target->click();
        EXPECT_TRUE(guitestsupport::spinUntil([&] { return !answers.empty(); }));
        EXPECT_EQ(answers, std::vector<int>{index});
        // Once an answer has arrived the box closes itself, and flushing deferred deletes must
        // leave the QPointer null.
        processDeferredDeletes();
        EXPECT_TRUE(box.isNull());
    }
    KVRCommon::setAlertPresenter({});
    KVRDelegateAccess::resetForTesting();
}
