#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <optional>

struct KVRNotification;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The window in which a Vantrel user describes a problem and sends it,
// with the program's logs, to the log collection address. At most one
// exists. It stays open while the report is on its way and closes only when
// the upload is confirmed; when the upload fails (or no address is set) it
// says so and keeps what the user typed.
class DiagnosticWindow : public QDialog {
    Q_OBJECT
public:
    // Creates the shared window when there is none, retitles it when a title
    // is given, and shows it in front.
    static DiagnosticWindow* showDiagnosticWindowWithTitle(const std::optional<QString>& title);
    // The shared window, or none.
    static DiagnosticWindow* sharedWindow();

    // The report sent with the logs, with this description.
    static QString reportWithDescription(const QString& description);

    void windowDidBecomeKey();
    void submitLog();
    void submitLogAndOpenWebSupport();
    void closeWindow();

    QPlainTextEdit* userDescriptionTextView() const { return userDescriptionTextView_; }
    QLineEdit* emailField() const { return emailField_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QPushButton* sendButton() const { return sendButton_; }
    QPushButton* sendAndSupportButton() const { return sendAndSupportButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    bool isSending() const { return sending_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    explicit DiagnosticWindow(QWidget* parent = nullptr);
    ~DiagnosticWindow() override;
    void setSending(bool sending);
    bool isOwnUpload(const KVRNotification& notification) const;
    void logSent();
    void logNotSent();

    QPlainTextEdit* userDescriptionTextView_ = nullptr;
    QLineEdit* emailField_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    QPushButton* sendAndSupportButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    bool sending_ = false;
    quint64 uploadRequestID_ = 0;  // the upload this window waits for
};
