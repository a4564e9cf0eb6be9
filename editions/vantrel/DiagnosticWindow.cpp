/*
 * Builds the single problem-report dialog and drives its send cycle. submitLog builds the report
 * text and the stored e-mail, locks the form through setSending, and asks the logger to send. It
 * keeps the request ID the logger returns. The two logger notifications reach logSent or
 * logNotSent only when isOwnUpload matches that ID. The window then either closes or unlocks the
 * form with an error message. gShared holds the open window: closeWindow and closeEvent clear it,
 * so the next showDiagnosticWindowWithTitle call creates a fresh window.
 */
#include "editions/vantrel/DiagnosticWindow.h"

#include "KVRCommon/KVRLogger.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRCommon/KVRVersionInfo.h"
#include "app/AppDelegate.h"
#include "platform/settings/Defaults.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#ifndef SKYVANE_BUILD_ID
#define SKYVANE_BUILD_ID "unknown"
#endif

namespace {

// The defaults key that holds the user's e-mail. The field writes it on every edit, and submitLog
// and windowDidBecomeKey read it back.
const QString kUserEmailKey = QStringLiteral("diagnosticUserEmail");
// A QPointer becomes null once the window is deleted, so sharedWindow cannot return a pointer to a
// window that is gone.
QPointer<DiagnosticWindow> gShared;

}  // namespace

DiagnosticWindow* DiagnosticWindow::sharedWindow()
{
    return gShared.data();
}

DiagnosticWindow* DiagnosticWindow::showDiagnosticWindowWithTitle(const std::optional<QString>& title)
{
    // The window is created on the first request; a later request without a title keeps the
    // current title.
    if (!gShared) gShared = new DiagnosticWindow();
    DiagnosticWindow* window = gShared.data();
    if (title) window->setWindowTitle(*title);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

DiagnosticWindow::DiagnosticWindow(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("DiagnosticWindow"));
    // Closing deletes the window, and the destructor then unregisters its observers.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Describe the problem. The report is sent together with the "
                                            "program's log files."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* form = new QFormLayout();
    emailField_ = new QLineEdit(this);
    emailField_->setObjectName(QStringLiteral("emailField"));
    emailField_->setPlaceholderText(QStringLiteral("you@example.org"));
    emailField_->setText(Defaults::standard().stringForKey(kUserEmailKey).value_or(QString()));
    // Saving on every keystroke keeps the stored value equal to the field, and that stored value
    // is what submitLog sends.
    connect(emailField_, &QLineEdit::textChanged, this,
            [](const QString& text) { Defaults::standard().setString(kUserEmailKey, text); });
    form->addRow(QStringLiteral("Your e-mail:"), emailField_);
    layout->addLayout(form);

    userDescriptionTextView_ = new QPlainTextEdit(this);
    userDescriptionTextView_->setObjectName(QStringLiteral("userDescriptionTextView"));
    userDescriptionTextView_->setMinimumSize(420, 180);
    layout->addWidget(userDescriptionTextView_, 1);

    statusLabel_ = new QLabel(this);
    statusLabel_->setObjectName(QStringLiteral("statusLabel"));
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setWordWrap(true);
    layout->addWidget(statusLabel_);

    auto* buttons = new QHBoxLayout();
    closeButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    sendAndSupportButton_ = new QPushButton(QStringLiteral("Send and open support page"), this);
    sendButton_ = new QPushButton(QStringLiteral("Send"), this);
    sendButton_->setDefault(true);
    buttons->addWidget(closeButton_);
    buttons->addStretch(1);
    buttons->addWidget(sendAndSupportButton_);
    buttons->addWidget(sendButton_);
    layout->addLayout(buttons);
    connect(closeButton_, &QPushButton::clicked, this, [this] { closeWindow(); });
    connect(sendButton_, &QPushButton::clicked, this, [this] { submitLog(); });
    connect(sendAndSupportButton_, &QPushButton::clicked, this, [this] { submitLogAndOpenWebSupport(); });

    // Only the answer to this window's own upload counts: an earlier
    // window's upload may still finish while this one is open.
    KVRNotificationCenter::defaultCenter().addObserver(this, KVRLoggerLogSentNotification,
                                                       [this](const KVRNotification& n) {
                                                           if (isOwnUpload(n)) logSent();
                                                       });
    KVRNotificationCenter::defaultCenter().addObserver(this, KVRLoggerLogNotSentNotification,
                                                       [this](const KVRNotification& n) {
                                                           if (isOwnUpload(n)) logNotSent();
                                                       });
}

DiagnosticWindow::~DiagnosticWindow()
{
    // Unregisters the observer lambdas, which capture this, together with the window.
    KVRNotificationCenter::defaultCenter().removeObserver(this);
}

QString DiagnosticWindow::reportWithDescription(const QString& description)
{
    // The Operating system line appears only when macOSVersion gives a value; with no revision the
    // Version line ends in empty parentheses.
    QString report;
    report += QStringLiteral("Product:  %1\n").arg(AppDelegate::applicationName());
    report += QStringLiteral("Version:  %1 (%2)\n")
                  .arg(QCoreApplication::applicationVersion(), KVRVersionInfo::revision().value_or(QString()));
    report += QStringLiteral("Build ID:  %1\n").arg(QStringLiteral(SKYVANE_BUILD_ID));
    if (const auto os = AppDelegate::macOSVersion()) report += QStringLiteral("Operating system:  %1\n").arg(*os);
    report += QStringLiteral("\n***** User description: *****\n");
    report += description;
    return report;
}

void DiagnosticWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Once shown the window has the keyboard; put the cursor where typing
    // should start.
    QTimer::singleShot(0, this, [this] { windowDidBecomeKey(); });
}

void DiagnosticWindow::windowDidBecomeKey()
{
    const QString email = Defaults::standard().stringForKey(kUserEmailKey).value_or(QString());
    // Decides from the stored e-mail, which matches the field because textChanged writes through.
    if (!email.isEmpty())
        userDescriptionTextView_->setFocus(Qt::OtherFocusReason);
    else
        emailField_->setFocus(Qt::OtherFocusReason);
}

bool DiagnosticWindow::isOwnUpload(const KVRNotification& notification) const
{
    const quint64 id = notification.userInfo.value(KVRLoggerRequestIDKey).toULongLong();
    // An ID of 0 never matches, so notifications without a request ID, or ones arriving while
    // nothing is being sent, are ignored.
    return sending_ && id != 0 && id == uploadRequestID_;
}

void DiagnosticWindow::setSending(bool sending)
{
    sending_ = sending;
    // Forgetting the ID makes any later notification about the finished upload fail isOwnUpload.
    if (!sending) uploadRequestID_ = 0;
    sendButton_->setEnabled(!sending);
    sendAndSupportButton_->setEnabled(!sending);
    // Makes the description and e-mail read-only while they are being sent.
    userDescriptionTextView_->setReadOnly(sending);
    emailField_->setReadOnly(sending);
}

void DiagnosticWindow::submitLog()
{
    // A second click during a send is ignored, so only one upload is ever outstanding.
    if (sending_) return;
    const QString report = reportWithDescription(userDescriptionTextView_->toPlainText());
    const QString email = Defaults::standard().stringForKey(kUserEmailKey).value_or(QString());
    setSending(true);
    statusLabel_->setText(QStringLiteral("Sending the report…"));
    // The returned ID is what isOwnUpload compares incoming notifications against.
    uploadRequestID_ = KVRLogger::instance().sendLogFileEmail(report, email);
}

void DiagnosticWindow::submitLogAndOpenWebSupport()
{
    // The support page opens even when submitLog returned early because a send was already under
    // way.
    submitLog();
    if (AppDelegate* delegate = AppDelegate::applicationDelegate()) delegate->requestSupportOnWeb(nullptr);
}

void DiagnosticWindow::logSent()
{
    // A stray call while nothing is being sent changes nothing.
    if (!sending_) return;
    setSending(false);
    // The window closes only after a confirmed upload.
    closeWindow();
}

void DiagnosticWindow::logNotSent()
{
    if (!sending_) return;
    // The buttons and fields are enabled again, and the description is left as typed so the user
    // can retry.
    setSending(false);
    statusLabel_->setText(QStringLiteral("The report could not be sent. Check the network connection and try "
                                         "again; your description is kept."));
}

void DiagnosticWindow::closeWindow()
{
    // Clearing the pointer before close, which deletes the window, makes the next request build a
    // new window instead of reusing the closing one.
    if (gShared == this) gShared = nullptr;
    close();
}

void DiagnosticWindow::closeEvent(QCloseEvent* event)
{
    // Also covers closes that do not go through closeWindow, such as the window manager's close
    // button.
    if (gShared == this) gShared = nullptr;
    QDialog::closeEvent(event);
}
