// What the programs' start-up installs before the loop runs: SDK alerts the
// host lets the SDK show appear as message boxes.
#include "app/ApplicationMain.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "tests/support/GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>

#include <gtest/gtest.h>

namespace {

// Returns the first visible message box among the top-level widgets, or null when none is showing;
// the test polls it until the alert appears.
QPointer<QMessageBox> visibleAlert()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

}  // namespace

TEST(ApplicationStartup, SDKAlertsTheHostLetsTheSDKShowAppear)
{
    QMutex mutex;
    QStringList logged;
    // Log lines are collected under the mutex so that the end of the test can check that none says
    // no alert view was available.
    KVRLogSetTapForTesting([&](const QString& line) {
        QMutexLocker l(&mutex);
        logged << line;
    });
    auto delegate = std::make_shared<KelvoroTVDelegate>();
    // The delegate allows only alert type 1, which is the type raised below.
    delegate->showSDKAlertForType = [](int32_t type) { return type == 1; };
    // Clears any delegate left by an earlier test so that setDelegate can take this one.
    KVRDelegateAccess::resetForTesting();
    ASSERT_TRUE(KVRDelegateAccess::setDelegate(delegate));

    // Runs after the delegate is set and before the alert is raised.
    installApplicationUserInterface();

    std::vector<int> pressed;
    KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(
        1, "Device", "<b>Living room</b> stopped", [&](int index) { pressed.push_back(index); }, "Cancel",
        {"Retry", "Help"});
    ASSERT_TRUE(guitestsupport::spinUntil([] { return !visibleAlert().isNull(); }));
    QPointer<QMessageBox> alert = visibleAlert();
    EXPECT_EQ(alert->windowTitle(), "Device");
    EXPECT_EQ(alert->text(), "<b>Living room</b> stopped");
    // Plain text means the markup in the message is shown as written, not rendered.
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    EXPECT_FALSE(alert->isModal());
    QStringList titles;
    for (QAbstractButton* b : alert->buttons()) titles << b->text();
    // The titles are sorted so that only the set of buttons is compared, not their order.
    titles.sort();
    EXPECT_EQ(titles, QStringList({"Cancel", "Help", "Retry"}));

    // The delegate hears the button's index: cancel 0, then the others in order.
    for (QAbstractButton* b : alert->buttons())
        if (b->text() == "Help") b->click();
    // Cancel is 0 and Retry is 1, so Help, the second of the other buttons, reports 2.
    EXPECT_EQ(pressed, std::vector<int>{2});
    // The QPointer becomes null if the box is deleted, so a deleted box and a hidden box both
    // count as closed.
    EXPECT_TRUE(guitestsupport::spinUntil([&] { return alert.isNull() || !alert->isVisible(); }));

    {
        QMutexLocker l(&mutex);
        for (const QString& line : logged) EXPECT_FALSE(line.contains("No alert view available")) << line.toStdString();
    }
    // Removes the tap, the presenter and the delegate so that later tests start without them.
    KVRLogSetTapForTesting({});
    KVRCommon::setAlertPresenter(nullptr);
    KVRDelegateAccess::resetForTesting();
}
