// The diagnostics window on the offscreen platform: one window at most, the
// e-mail setting, where typing starts, the report, and what happens when the
// upload fails or succeeds (against a loopback log server).
#include "editions/vantrel/DiagnosticWindow.h"

#include "KVRCommon/KVRLogger.h"
#include "app/AppDelegate.h"
#include "platform/settings/Defaults.h"
#include "platform/settings/Edition.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/support/GuiTestSupport.h"
#include "KVRCommon/KVRNotificationCenter.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSysInfo>

#include <gtest/gtest.h>

namespace {

// The settings key that the email field reads and writes.
const QString kEmailKey = QStringLiteral("diagnosticUserEmail");

class DiagnosticWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Editions::setCurrent(Edition::Vantrel);
        // Clearing the email and the log address means the email field starts empty and, unless a
        // test sets an address, an upload has nowhere to go.
        Defaults::standard().removeObject(kEmailKey);
        Defaults::standard().removeObject(KVRLogCollectionURLKey);
        KVRLogger::instance().prepare();
    }
    void TearDown() override
    {
        // Closing is followed by spinning the event loop until the shared window is gone, so the
        // next test opens a fresh window instead of reusing this one.
        if (DiagnosticWindow* w = DiagnosticWindow::sharedWindow()) w->closeWindow();
        guitestsupport::spinUntil([] { return DiagnosticWindow::sharedWindow() == nullptr; });
        Defaults::standard().removeObject(KVRLogCollectionURLKey);
    }
};

}  // namespace

TEST_F(DiagnosticWindowTest, OneWindowAtATimeRetitledByEachOpening)
{
    DiagnosticWindow* first = DiagnosticWindow::showDiagnosticWindowWithTitle(QStringLiteral("Vantrel - Diagnostics"));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(first->isModal());
    first->userDescriptionTextView()->setPlainText("half typed");
    // A second opening returns the same window, retitles it and keeps its typed text.
    DiagnosticWindow* second = DiagnosticWindow::showDiagnosticWindowWithTitle(QStringLiteral("Other title"));
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->windowTitle(), "Other title");
    EXPECT_EQ(second->userDescriptionTextView()->toPlainText(), "half typed");
    // No title keeps the title the window already has.
    DiagnosticWindow::showDiagnosticWindowWithTitle(std::nullopt);
    EXPECT_EQ(second->windowTitle(), "Other title");
    int windows = 0;
    // Counts the top-level diagnostic windows to show that no second one was created.
    for (QWidget* w : QApplication::topLevelWidgets()) windows += qobject_cast<DiagnosticWindow*>(w) ? 1 : 0;
    EXPECT_EQ(windows, 1);

    // Closed, the next opening makes a fresh window.
    QPointer<DiagnosticWindow> old(first);
    first->closeWindow();
    // The shared pointer is cleared at once, but the widget is deleted later, so the test spins
    // until the QPointer goes null before opening again.
    EXPECT_EQ(DiagnosticWindow::sharedWindow(), nullptr);
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return old.isNull(); }));
    DiagnosticWindow* fresh = DiagnosticWindow::showDiagnosticWindowWithTitle(QStringLiteral("Vantrel - Diagnostics"));
    EXPECT_TRUE(fresh->userDescriptionTextView()->toPlainText().isEmpty());
}

TEST_F(DiagnosticWindowTest, EmailFieldIsTheSettingAndDecidesWhereTypingStarts)
{
    DiagnosticWindow* w = DiagnosticWindow::showDiagnosticWindowWithTitle(std::nullopt);
    EXPECT_TRUE(w->emailField()->text().isEmpty());
    // With the email field empty, focus starts there.
    w->windowDidBecomeKey();
    EXPECT_EQ(w->focusWidget(), w->emailField());
    // Editing the field writes the setting at once, with no save step.
    w->emailField()->setText("someone@example.org");
    EXPECT_EQ(Defaults::standard().stringForKey(kEmailKey), "someone@example.org");
    w->closeWindow();
    guitestsupport::spinUntil([] { return DiagnosticWindow::sharedWindow() == nullptr; });

    DiagnosticWindow* again = DiagnosticWindow::showDiagnosticWindowWithTitle(std::nullopt);
    EXPECT_EQ(again->emailField()->text(), "someone@example.org");
    // Once an email is stored, focus starts in the description instead.
    again->windowDidBecomeKey();
    EXPECT_EQ(again->focusWidget(), again->userDescriptionTextView());
}

TEST_F(DiagnosticWindowTest, ReportNamesProgramVersionAndSystem)
{
    const QString report = DiagnosticWindow::reportWithDescription("The picture freezes.\nEvery time.");
    const QStringList lines = report.split('\n');
    // Entries 0 to 3 are product, version, build id and operating system; the user's description
    // closes the report after a blank line and a marker line.
    ASSERT_GE(lines.size(), 6);
    EXPECT_EQ(lines[0], "Product:  " + AppDelegate::applicationName());
    EXPECT_TRUE(lines[1].startsWith("Version:  ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("Build ID:  ")) << lines[2].toStdString();
    const auto os = AppDelegate::macOSVersion();
    ASSERT_TRUE(os.has_value()) << "the system names itself";
    EXPECT_EQ(*os, QSysInfo::prettyProductName());
    // The operating system name is the system's own pretty product name and must not contain the
    // old Mac OS X name.
    EXPECT_FALSE(os->contains("Mac OS X"));
    EXPECT_EQ(lines[3], "Operating system:  " + *os);
    EXPECT_TRUE(report.endsWith("\n\n***** User description: *****\nThe picture freezes.\nEvery time."));
}

TEST_F(DiagnosticWindowTest, FailedUploadKeepsTheWindowAndTheText)
{
    // No log address set: the upload cannot happen.
    DiagnosticWindow* w = DiagnosticWindow::showDiagnosticWindowWithTitle(std::nullopt);
    QPointer<DiagnosticWindow> guard(w);
    w->userDescriptionTextView()->setPlainText("Sound is missing");
    w->sendButton()->click();
    // Sending disables the button for as long as the upload is pending.
    EXPECT_TRUE(w->isSending());
    EXPECT_FALSE(w->sendButton()->isEnabled());
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return guard && !guard->isSending(); }));
    EXPECT_TRUE(guard->isVisible());
    EXPECT_EQ(DiagnosticWindow::sharedWindow(), guard.data());
    EXPECT_EQ(guard->userDescriptionTextView()->toPlainText(), "Sound is missing");
    EXPECT_TRUE(guard->sendButton()->isEnabled());
    // A failure leaves the window open with its text and an enabled button, so the user can send
    // again.
    EXPECT_TRUE(guard->statusLabel()->text().contains("could not be sent"));

    // A server that refuses the upload: the same.
    LoopbackHttpServer server;
    server.setResponder([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        r.status = 500;
        return r;
    });
    // Pointing the log address at a server that answers 500 gives the same outcome, with exactly
    // one request reaching the server.
    Defaults::standard().setString(KVRLogCollectionURLKey, server.baseURL());
    guard->sendButton()->click();
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return guard && !guard->isSending(); }, std::chrono::seconds(20)));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(guard->isVisible());
    EXPECT_EQ(guard->userDescriptionTextView()->toPlainText(), "Sound is missing");
}

TEST_F(DiagnosticWindowTest, ConfirmedUploadClosesTheWindow)
{
    LoopbackHttpServer server;
    Defaults::standard().setString(KVRLogCollectionURLKey, server.baseURL());
    Defaults::standard().setString(kEmailKey, "user@example.org");
    DiagnosticWindow* w = DiagnosticWindow::showDiagnosticWindowWithTitle(std::nullopt);
    QPointer<DiagnosticWindow> guard(w);
    w->userDescriptionTextView()->setPlainText("Distinctive words 4711");
    w->sendButton()->click();
    // The window stays open while the upload is pending and closes by itself once the server
    // confirms it.
    EXPECT_TRUE(guard->isVisible()) << "open until the upload is confirmed";
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return DiagnosticWindow::sharedWindow() == nullptr; },
                                          std::chrono::seconds(20)));
    ASSERT_EQ(server.requestCount(), 1);
    const auto request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path(), "/log.php");
    // The email travels in the query string of a POST to /log.php, and the log travels in the
    // body.
    EXPECT_TRUE(request.query().queryItemValue("email", QUrl::FullyDecoded).contains("user@example.org"));
    EXPECT_FALSE(request.body.isEmpty());
    // The report went into the uploaded log.
    EXPECT_TRUE(KVRLogger::instance()._currentLogData().contains("Distinctive words 4711"));
    EXPECT_TRUE(KVRLogger::instance()._currentLogData().contains("***** User description: *****"));
}

TEST_F(DiagnosticWindowTest, AnEarlierWindowsUploadResultDoesNotEndTheNewOne)
{
    // Send, Cancel, open again and Send again: the first upload's answer
    // belongs to the closed window, not to the one waiting now.
    LoopbackHttpServer server;
    server.setResponder([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        r.silent = true;  // the answer never comes: each upload ends at its time-out
        return r;
    });
    Defaults::standard().setString(KVRLogCollectionURLKey, server.baseURL());
    int notSent = 0;
    int sentOrNot = 0;
    QObject observer;
    // The comma operator counts a failure in both tallies, while a success counts only in
    // sentOrNot.
    KVRNotificationCenter::defaultCenter().addObserver(&observer, KVRLoggerLogNotSentNotification,
                                                       [&](const KVRNotification&) { ++notSent, ++sentOrNot; });
    KVRNotificationCenter::defaultCenter().addObserver(&observer, KVRLoggerLogSentNotification,
                                                       [&](const KVRNotification&) { ++sentOrNot; });

    // A one-second time-out makes the first upload fail soon after its window is closed.
    Defaults::standard().setInteger(KVRLogUploadTimeoutKey, 1);
    QPointer<DiagnosticWindow> first(DiagnosticWindow::showDiagnosticWindowWithTitle(std::nullopt));
    first->userDescriptionTextView()->setPlainText("First");
    first->sendButton()->click();
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return server.requestCount() == 1; }, std::chrono::seconds(10)));
    // Closing while the first upload is pending discards that window.
    first->closeButton()->click();
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return first.isNull(); }));

    // The second upload gets a long time-out so it is still pending when the first one fails.
    Defaults::standard().setInteger(KVRLogUploadTimeoutKey, 120);
    QPointer<DiagnosticWindow> second(DiagnosticWindow::showDiagnosticWindowWithTitle(std::nullopt));
    second->userDescriptionTextView()->setPlainText("Second");
    second->sendButton()->click();
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return server.requestCount() == 2; }, std::chrono::seconds(10)));

    // The first upload fails (its time-out); an upload started elsewhere
    // succeeds. Neither is the second window's.
    ASSERT_TRUE(guitestsupport::spinUntil([&] { return notSent == 1; }, std::chrono::seconds(20)));
    // Finishing the logger's connection by hand raises a sent notification that no window of this
    // test started.
    KVRLogger::instance().connectionDidFinishLoading();
    // One failure and one success were posted, yet the second window is still sending and shows no
    // failure text.
    EXPECT_EQ(sentOrNot, 2);
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isVisible());
    EXPECT_TRUE(second->isSending()) << "still waiting for its own upload";
    EXPECT_FALSE(second->statusLabel()->text().contains("could not be sent"));
    EXPECT_EQ(second->userDescriptionTextView()->toPlainText(), "Second");
    // The time-out setting and the observer are removed so later tests use the default time-out
    // and no longer bump these counters, whose lambdas capture locals of this test.
    Defaults::standard().removeObject(KVRLogUploadTimeoutKey);
    KVRNotificationCenter::defaultCenter().removeObserver(&observer);
}
