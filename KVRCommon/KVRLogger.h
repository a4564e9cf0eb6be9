#pragma once

#include "KVRCommon/KVRLog.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

// Notifications of the log upload (object: the logger). The user info holds
// under KVRLoggerRequestIDKey the id that sendLogFileEmail returned for the
// upload (quint64; 0 for uploads started otherwise), so a window tells its
// own upload's result from another's.
inline const QString KVRLoggerLogSentNotification = QStringLiteral("KVRLoggerLogSentNotification");
inline const QString KVRLoggerLogNotSentNotification = QStringLiteral("KVRLoggerLogNotSentNotification");
inline const QString KVRLoggerRequestIDKey = QStringLiteral("requestID");

// Settings of the log upload. The collection endpoint has no built-in value:
// with none set, uploads are off (each attempt says so and reports "not
// sent"). It is a base URL, http or https, such as "https://host:4242"; the
// path and query "/log.php?id=...&email=...&pos=N" are appended.
inline const QString KVRLogCollectionURLKey = QStringLiteral("KVRLogCollectionURL");
// Seconds an upload may take before it counts as failed (default 60).
inline const QString KVRLogUploadTimeoutKey = QStringLiteral("KVRLogUploadTimeout");

// The SDK's logger: one line per call into "kelvorotv.log" in the folder
// "KelvoroTV" of the user's library folder (after prepare), every line also
// echoed to standard error and the system log. prepare rotates the two
// previous runs' logs into ".1" and ".2". Safe from any thread: every line is
// written with one write under the logger's lock, so lines never interleave
// and nothing is written after the file was closed.
class KVRLogger {
public:
    static KVRLogger& instance();

    // The user's Documents folder.
    static QString logPath();

    void prepare();
    bool openLogFileWithURL(const QString& path);
    void closeLogFile();

    void _logSenderForceStderr(const std::optional<QString>& message, std::optional<KVRLogSender> sender,
                               bool forceStderr);

    QString logContentsOfURL(const QString& path) const;
    QByteArray _currentLogData();

    // Uploads: each returns at once and does its work on the main thread.
    void sendLogFile();
    void sendLogFile(const std::optional<QString>& description);
    // Returns the upload's id (never 0), carried by its notification.
    quint64 sendLogFileEmail(const std::optional<QString>& description, const std::optional<QString>& email);

    void _sendLogFile(const std::optional<QString>& description);
    void _sendLogDataIdentifierEmailDescription(const QByteArray& data, const QString& identifier,
                                                const QString& email, const std::optional<QString>& description,
                                                quint64 requestID = 0);
    void connectionDidFinishLoading(quint64 requestID = 0);
    void connectionDidFailWithError(const QString& errorDescription, quint64 requestID = 0);

    bool redirectNSLog();
    bool isNSLogRedirected() const { return redirected_.load(); }

    bool stderrLoggingEnabled() const { return stderrLoggingEnabled_.load(); }
    void setStderrLoggingEnabled(bool enabled) { stderrLoggingEnabled_.store(enabled); }

    const QString& processInfo() const { return processInfo_; }
    const QString& logDirURL() const { return logDirURL_; }
    const QString& currentLogURL() const { return currentLogURL_; }
    const QString& lastLogURL() const { return lastLogURL_; }
    const QString& oldLogURL() const { return oldLogURL_; }

    // The full line written to the file for a message (without sender
    // prefixing), for the given thread id.
    QString formatLine(const QString& message, quint64 threadId) const;

    // The SDK version used in upload identifiers; the SDK start sets it.
    static void setSDKVersionProvider(std::function<QString()> provider);
    static QString SDKVersion();
    static QString bundleIdentifier();

    // Routes Qt's and GLib's own log messages into KVRLogWithSender. Called by
    // prepare; safe to call again. Qt's "js" category (a web page's console
    // messages, which the web engine logs for a page without a handler of
    // its own) is page text: it reaches the log only while the setting
    // pageConsoleSettingKey() (the web view's debug console) is on, one line
    // per message, line breaks and control characters escaped, at most
    // kPageConsoleMessageMaxCharacters of it as written (escapes counted
    // whole, never cut), then "... (N characters)" when it was cut.
    static void installMessageRouting();
    static QString pageConsoleSettingKey() { return QStringLiteral("KVRWebViewDebugConsole"); }
    static constexpr qsizetype kPageConsoleMessageMaxCharacters = 1000;

    KVRLogger(const KVRLogger&) = delete;
    KVRLogger& operator=(const KVRLogger&) = delete;

private:
    KVRLogger();
    void writeToFile(const QByteArray& bytes);
    void echo(const QString& message, bool forceStderr);

    QString processInfo_;
    std::atomic<bool> stderrLoggingEnabled_{true};
    QString logDirURL_;
    QString currentLogURL_;
    QString lastLogURL_;
    QString oldLogURL_;
    std::mutex fileMutex_;
    int logFileHandle_ = -1;
    std::atomic<bool> redirected_{false};
};
