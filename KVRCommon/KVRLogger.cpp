/*
 * Writes the process's log lines to a rotating file, to standard error and to the system log, and
 * uploads the collected logs gzip-compressed over HTTP. The constructor derives the three log
 * paths. prepare installs the Qt and GLib message routing, rotates the older logs and opens the
 * current file. _logSenderForceStderr prefixes the sender, writes one formatted line under
 * fileMutex_, and echoes it unless stderr was redirected into the file. An upload is posted to the
 * main thread, reads all three logs, builds its URL from the settings and posts on the network
 * thread; its outcome returns to the main thread as a notification carrying the request id.
 */
#include "KVRCommon/KVRLogger.h"

#include <atomic>

#include "KVRCommon/KVRCore.h"
#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRGzipUtility.h"
#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRCommon/KVRVersionInfo.h"
#include "platform/dispatch/MainThread.h"
#include "platform/settings/Defaults.h"
#include "platform/settings/Edition.h"
#include "platform/settings/Paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStringDecoder>
#include <QUrl>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Guards gSDKVersionProvider. SDKVersion copies the provider out under this lock and calls it only
// after the lock is released.
QMutex gVersionMutex;
std::function<QString()> gSDKVersionProvider;

const char kLoggerClass[] = "KVRLogger";

quint64 currentThreadId()
{
    // This is the kernel thread id rather than the pthread handle; formatLine prints it in hex.
    return static_cast<quint64>(::syscall(SYS_gettid));
}

QString processName()
{
    // The GNU program_invocation_short_name is the program name without its directory.
    return QString::fromLocal8Bit(program_invocation_short_name);
}

bool writeAll(int fd, const char* data, size_t length)
{
    // write may accept fewer bytes than asked, so this loops until all are written. It retries on
    // EINTR and gives up on any other error.
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Moves without overwriting an existing target.
bool moveItem(const QString& from, const QString& to)
{
    // Fails when the target exists or the rename fails, so a rotation step never replaces a log
    // that is still there.
    if (QFileInfo::exists(to)) return false;
    return QFile::rename(from, to);
}

QString formatArg(const std::optional<QString>& v)
{
    return v.value_or(QStringLiteral("(null)"));
}

}  // namespace

KVRLogger& KVRLogger::instance()
{
    static KVRLogger* logger = new KVRLogger();  // lives until the process ends
    return *logger;
}

KVRLogger::KVRLogger()
{
    // The bracket stays open here; formatLine closes it after the thread id, giving
    // "name[1234:1a2b]".
    processInfo_ = QStringLiteral("%1[%2").arg(processName()).arg(::getpid());
    // LOG_PID makes each syslog entry carry the pid, so echo sends syslog only the bare message.
    openlog(program_invocation_short_name, LOG_PID, LOG_USER);
    const QString library = Paths::libraryFolder();
    // With no library folder all path fields stay empty. prepare then reports the failure, and
    // openLogFileWithURL reports "no log file location".
    if (library.isEmpty()) {
        // No file is open yet, so this reaches only stderr and syslog, and only while stderr
        // logging is on.
        _logSenderForceStderr(QStringLiteral("Can't find Library directory!"), std::nullopt, false);
        return;
    }
    logDirURL_ = library + QStringLiteral("/KelvoroTV");
    currentLogURL_ = logDirURL_ + QStringLiteral("/kelvorotv.log");
    lastLogURL_ = logDirURL_ + QStringLiteral("/kelvorotv.log.1");
    oldLogURL_ = logDirURL_ + QStringLiteral("/kelvorotv.log.2");
}

QString KVRLogger::logPath()
{
    return QDir::cleanPath(Paths::documentsFolder());
}

void KVRLogger::prepare()
{
    // Routing is installed first, so Qt and GLib messages raised during rotation also pass through
    // the logger.
    installMessageRouting();
    const KVRLogSender self = KVRSender(kLoggerClass, this);
    if (logDirURL_.isEmpty() || !QDir().mkpath(logDirURL_)) {
        _logSenderForceStderr(
            QStringLiteral("KelvoroTV: Couldn't create log directory! All debug messages will be sent to stderr!"),
            self, false);
    } else {
        const QString nslog = logPath() + QStringLiteral("/NSLog.txt");
        // A leftover NSLog.txt takes the ".1" slot only if that slot is free; otherwise it is
        // deleted. It then moves on to ".2" in the steps below.
        if (!moveItem(nslog, lastLogURL_)) QFile::remove(nslog);
        // Removing ".2" first frees it, so ".1" can move there, and the current log can then move
        // to ".1".
        QFile::remove(oldLogURL_);
        moveItem(lastLogURL_, oldLogURL_);
        moveItem(currentLogURL_, lastLogURL_);
        // QSaveFile writes a temporary file and renames it on commit, so the current log ends up
        // existing and empty even if a file was still at that path.
        QSaveFile empty(currentLogURL_);
        if (!empty.open(QIODevice::WriteOnly) || !empty.commit())
            _logSenderForceStderr(QStringLiteral("Couldn't create log file %1").arg(currentLogURL_), std::nullopt,
                                  false);
    }
    // This runs even when the directory step failed. With an empty path the handle stays -1 and
    // lines go only to stderr and syslog.
    openLogFileWithURL(currentLogURL_);
}

bool KVRLogger::openLogFileWithURL(const QString& path)
{
    closeLogFile();
    // There is no O_CREAT, so the file must already exist (prepare creates it). There is no
    // O_APPEND, so writes start at offset 0. O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = path.isEmpty() ? -1 : ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        const QString error = path.isEmpty() ? QStringLiteral("no log file location") : QString::fromLocal8Bit(strerror(errno));
        _logSenderForceStderr(QStringLiteral("Opening log failed: %1").arg(error), std::nullopt, false);
        return false;
    }
    std::lock_guard<std::mutex> l(fileMutex_);
    logFileHandle_ = fd;
    return true;
}

void KVRLogger::closeLogFile()
{
    std::lock_guard<std::mutex> l(fileMutex_);
    // Resetting to -1 makes writeToFile, _currentLogData and redirectNSLog skip the file.
    if (logFileHandle_ >= 0) ::close(logFileHandle_);
    logFileHandle_ = -1;
}

QString KVRLogger::formatLine(const QString& message, quint64 threadId) const
{
    const QString date = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    // The line has the form "<date> name[pid:tid-in-hex] message\n", with the local time to the
    // millisecond.
    return QStringLiteral("%1 %2:%3] %4\n").arg(date, processInfo_, QString::number(threadId, 16), message);
}

void KVRLogger::writeToFile(const QByteArray& bytes)
{
    std::lock_guard<std::mutex> l(fileMutex_);
    // Each line goes out under the lock, so lines from different threads do not interleave. A
    // closed file is skipped.
    if (logFileHandle_ < 0) return;
    writeAll(logFileHandle_, bytes.constData(), static_cast<size_t>(bytes.size()));
}

void KVRLogger::_logSenderForceStderr(const std::optional<QString>& message, std::optional<KVRLogSender> sender,
                                      bool forceStderr)
{
    QString text = message.value_or(QStringLiteral("(null)"));
    // A sender adds the prefix "[KVRLogger:0x55d0] text". An instance sender supplies its own
    // address.
    if (sender && sender->className) {
        // A class-level sender has no instance; the address of its name
        // stands for the class object.
        const void* address = sender->address ? sender->address : static_cast<const void*>(sender->className);
        text = QStringLiteral("[%1:0x%2] %3")
                   .arg(QString::fromLatin1(sender->className), QString::number(quintptr(address), 16), text);
    }
    KVRLogTapForTesting(text);
    bool fileOpen;
    {
        std::lock_guard<std::mutex> l(fileMutex_);
        // The handle is checked here and locked again in writeToFile, which checks it once more. A
        // close in between makes the write a no-op.
        fileOpen = logFileHandle_ >= 0;
    }
    if (fileOpen) writeToFile(formatLine(text, currentThreadId()).toUtf8());
    // After redirectNSLog, stderr is the log file itself, so echoing would write each line into it
    // a second time. Syslog is skipped as well.
    if (redirected_.load()) return;
    // forceStderr echoes even while stderr logging is off, and it raises the syslog level from
    // notice to warning.
    if (stderrLoggingEnabled_.load() || forceStderr) echo(text, forceStderr);
}

void KVRLogger::echo(const QString& message, bool forceStderr)
{
    const QByteArray utf8 = message.toUtf8();
    // Stderr gets the full dated line, while syslog gets the plain text through "%s", so a '%' in
    // a message is not read as a format directive.
    const QByteArray line = (formatLine(message, currentThreadId())).toUtf8();
    writeAll(STDERR_FILENO, line.constData(), static_cast<size_t>(line.size()));
    syslog(forceStderr ? LOG_WARNING : LOG_NOTICE, "%s", utf8.constData());
}

QString KVRLogger::logContentsOfURL(const QString& path) const
{
    QFile f(path);
    // Each failure returns an explanatory line instead of the contents, so _currentLogData still
    // builds all three sections.
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly))
        return QStringLiteral("Couldn't read log file %1 - %2\n").arg(path, path.isEmpty() ? QStringLiteral("no location") : f.errorString());
    const QByteArray data = f.readAll();
    if (f.error() != QFileDevice::NoError)
        return QStringLiteral("Couldn't read log file %1 - %2\n").arg(path, f.errorString());
    // A stateless decoder checks the whole file at once; any invalid UTF-8 replaces that section
    // with an error line.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return QStringLiteral("Couldn't read log file %1 - %2\n").arg(path, QStringLiteral("not valid UTF-8 text"));
    return text;
}

QByteArray KVRLogger::_currentLogData()
{
    {
        std::lock_guard<std::mutex> l(fileMutex_);
        // Flushes the lines already written before the file is read back through a separate QFile.
        if (logFileHandle_ >= 0) ::fdatasync(logFileHandle_);
    }
    // Sections run oldest first: ".2", then ".1", then the current log.
    QString text = QStringLiteral("OLD LOG CONTENTS\n");
    text += logContentsOfURL(oldLogURL_);
    text += QStringLiteral("\n\n\nPREVIOUS LOG CONTENTS\n");
    text += logContentsOfURL(lastLogURL_);
    text += QStringLiteral("\n\n\nCURRENT LOG CONTENTS\n");
    text += logContentsOfURL(currentLogURL_);
    return text.toUtf8();
}

void KVRLogger::sendLogFile()
{
    MainThread::async([this] { _sendLogFile(std::nullopt); });
}

void KVRLogger::sendLogFile(const std::optional<QString>& description)
{
    MainThread::async([this, description] {
        // The description is logged before _currentLogData reads the current file, so it appears
        // in the uploaded text.
        if (description)
            _logSenderForceStderr(QStringLiteral("\n>>>> Problem description from user :\n\n%1").arg(*description),
                                  KVRSender(kLoggerClass, this), false);
        _sendLogFile(description);
    });
}

quint64 KVRLogger::sendLogFileEmail(const std::optional<QString>& description, const std::optional<QString>& email)
{
    static std::atomic<quint64> lastRequestID{0};
    // The counter is shared by all calls and pre-incremented, so the first id is 1. Uploads
    // started otherwise report 0.
    const quint64 requestID = ++lastRequestID;
    MainThread::async([this, description, email, requestID] {
        if (description)
            _logSenderForceStderr(QStringLiteral("\n>>>> Problem description from user :\n\n%1").arg(*description),
                                  KVRSender(kLoggerClass, this), false);
        const QString os = Editions::isVantrel() ? QStringLiteral("OSX") : QStringLiteral("iOS");
        const QString revision = formatArg(KVRVersionInfo::revision());
        // This gives "iOS-SDK-<version>-<bundle id>-<email>-<revision>", or the same without the
        // email part when no email is given.
        const QString emailField =
            email ? QStringLiteral("%1-SDK-%2-%3-%4-%5").arg(os, SDKVersion(), bundleIdentifier(), *email, revision)
                  : QStringLiteral("%1-SDK-%2-%3-%4").arg(os, SDKVersion(), bundleIdentifier(), revision);
        const QString identifier = QStringLiteral("%1SDK%2-%3-%4").arg(os, SDKVersion(), QStringLiteral("nokey"), revision);
        _sendLogDataIdentifierEmailDescription(_currentLogData(), identifier, emailField, description, requestID);
    });
    return requestID;
}

// Unlike sendLogFileEmail, the identifier and email field carry no revision, and the request id
// stays 0.
void KVRLogger::_sendLogFile(const std::optional<QString>& description)
{
    const bool vantrel = Editions::isVantrel();
    const QString os = vantrel ? QStringLiteral("OSX") : QStringLiteral("iOS");
    const QString identifier = QStringLiteral("%1SDK%2-%3").arg(os, SDKVersion(), QStringLiteral("nokey"));
    const QString emailField = QStringLiteral("%1-SDK-%2-%3").arg(os, SDKVersion(), bundleIdentifier());
    _sendLogDataIdentifierEmailDescription(_currentLogData(), identifier, emailField, description);
    if (!vantrel) KVRCore::kvrCore().didStartNetworkActivity();
}

void KVRLogger::_sendLogDataIdentifierEmailDescription(const QByteArray& data, const QString& identifier,
                                                       const QString& email,
                                                       const std::optional<QString>& description,
                                                       quint64 requestID)
{
    // If compression fails, the body is empty and is still posted.
    const QByteArray body = KVRGzipUtility::gzipData(data).value_or(QByteArray());
    // pos is the description's UTF-8 byte length plus one: "no video" gives 9, and no description
    // gives 1.
    const int pos = description ? int(description->toUtf8().size()) + 1 : 1;

    // The value is trimmed. It must parse, have a host, and use http or https; otherwise the
    // upload is reported as not sent.
    const QString base = Defaults::standard().stringForKey(KVRLogCollectionURLKey).value_or(QString()).trimmed();
    const QUrl baseUrl(base);
    if (base.isEmpty() || !baseUrl.isValid() || baseUrl.host().isEmpty() ||
        (baseUrl.scheme() != QLatin1String("http") && baseUrl.scheme() != QLatin1String("https"))) {
        _logSenderForceStderr(
            QStringLiteral("Log upload is off: no log collection endpoint (%1) is set.").arg(KVRLogCollectionURLKey),
            KVRSender(kLoggerClass, this), false);
        // The failure is queued rather than called here, so its notification comes from a later
        // main-thread task, just as on the network path.
        MainThread::async([this, requestID] {
            connectionDidFailWithError(QStringLiteral("No log collection endpoint is set."), requestID);
        });
        return;
    }

    QString urlText = base;
    while (urlText.endsWith('/')) urlText.chop(1);
    urlText += QStringLiteral("/log.php?id=%1&email=%2&pos=%3")
                   .arg(KVRURLEncodeQueryComponent(identifier), KVRURLEncodeQueryComponent(email),
                        QString::number(pos));  // one pass: the escaped texts hold "%2B" and the like
    // StrictMode makes a malformed URL invalid instead of letting Qt correct it.
    const QUrl url(urlText, QUrl::StrictMode);

    // A missing, zero or negative setting means 60 seconds; a setting of 30 gives a 30000 ms
    // transfer timeout.
    qint64 timeoutSeconds = Defaults::standard().contains(KVRLogUploadTimeoutKey)
                                ? Defaults::standard().integerForKey(KVRLogUploadTimeoutKey)
                                : 60;
    if (timeoutSeconds <= 0) timeoutSeconds = 60;

    // The request is built and posted on the network thread because the access manager lives
    // there. The URL and body are captured by value.
    KVRNetworkThreadHook::async([this, url, body, timeoutSeconds, requestID] {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        request.setRawHeader("Content-Encoding", "gzip");
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        // A 3xx answer is not followed; since it falls outside 200–299, it counts as a failure
        // below.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(int(timeoutSeconds * 1000));
        QNetworkReply* reply = KVRNetworkThreadHook::networkAccessManager()->post(request, body);
        // The reply's body is not used; drain it so it cannot pile up.
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
        // Using the reply as context ties both connections to the reply's lifetime.
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, requestID] {
            // The status is 0 when no HTTP answer arrived, so the reply's error text is used
            // instead.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            QString error;
            if (status <= 0)
                error = reply->errorString();  // no HTTP reply: transport failure or time-out
            else if (status < 200 || status > 299)
                error = QStringLiteral("The server answered with HTTP status %1.").arg(status);
            // deleteLater is used because the reply is still emitting finished when this runs.
            reply->deleteLater();
            // The outcome goes back to the main thread, where notification observers and the
            // network-activity counter are used.
            MainThread::async([this, error, requestID] {
                if (error.isEmpty())
                    connectionDidFinishLoading(requestID);
                else
                    connectionDidFailWithError(error, requestID);
            });
        });
    });
}

void KVRLogger::connectionDidFinishLoading(quint64 requestID)
{
    _logSenderForceStderr(QStringLiteral("Log sent."), KVRSender(kLoggerClass, this), false);
    // The request id lets a caller of sendLogFileEmail tell its own upload's result from
    // another's.
    KVRNotificationCenter::defaultCenter().post(
        KVRNotification{KVRLoggerLogSentNotification, this, {{KVRLoggerRequestIDKey, requestID}}});
    // Both outcomes, including an unset endpoint, end with didStopNetworkActivity.
    KVRCore::kvrCore().didStopNetworkActivity();
}

void KVRLogger::connectionDidFailWithError(const QString& errorDescription, quint64 requestID)
{
    _logSenderForceStderr(QStringLiteral("Sending log failed with error: %1").arg(errorDescription),
                          KVRSender(kLoggerClass, this), false);
    KVRNotificationCenter::defaultCenter().post(
        KVRNotification{KVRLoggerLogNotSentNotification, this, {{KVRLoggerRequestIDKey, requestID}}});
    KVRCore::kvrCore().didStopNetworkActivity();
}

bool KVRLogger::redirectNSLog()
{
    // prepare rotates the logs and reopens the current file. dup2 then makes descriptor 2 refer to
    // that file, so anything the process writes to stderr lands in the log.
    prepare();
    int fd;
    {
        std::lock_guard<std::mutex> l(fileMutex_);
        // The dup2 runs under the lock, so the handle cannot be closed during the call.
        fd = logFileHandle_ >= 0 ? ::dup2(logFileHandle_, STDERR_FILENO) : -1;
    }
    if (fd < 0) {
        _logSenderForceStderr(QStringLiteral("Couldn't redirect stderr"), KVRSender(kLoggerClass, this), false);
        return false;
    }
    // From here on, echo is skipped (see _logSenderForceStderr).
    redirected_.store(true);
    return true;
}

void KVRLogger::setSDKVersionProvider(std::function<QString()> provider)
{
    QMutexLocker l(&gVersionMutex);
    gSDKVersionProvider = std::move(provider);
}

QString KVRLogger::SDKVersion()
{
    std::function<QString()> provider;
    {
        QMutexLocker l(&gVersionMutex);
        provider = gSDKVersionProvider;
    }
    // The provider is called outside the lock, so it may itself call setSDKVersionProvider without
    // deadlocking on the non-recursive mutex.
    if (provider) return provider();
    return Editions::isVantrel() ? QStringLiteral("0.90.Unversioned directory") : QStringLiteral("0.90.7173M");
}

QString KVRLogger::bundleIdentifier()
{
    const QString domain = QCoreApplication::organizationDomain();
    const QString name = QCoreApplication::applicationName();
    // A domain "example.org" and name "Player" give "example.org.Player"; with no domain the
    // result is just the name.
    return domain.isEmpty() ? name : domain + '.' + name;
}

// ---- routing of Qt's and GLib's own messages -------------------------------

namespace {

// A web page's console messages: page text, which goes into the log only
// when the developer turned the page console on, one bounded line each. The
// bound counts the line as written: an escape counts with all its
// characters, and is never cut in half (nor is a surrogate pair).
QString pageConsoleLine(const QString& message)
{
    constexpr qsizetype cap = KVRLogger::kPageConsoleMessageMaxCharacters;
    QString line;
    // The extra 32 characters leave room for the "... (N characters)" suffix.
    line.reserve(std::min<qsizetype>(message.size(), cap) + 32);
    qsizetype i = 0;
    for (; i < message.size(); ++i) {
        const char16_t u = message.at(i).unicode();
        // Only a high surrogate followed by a low one forms a pair; a lone surrogate is copied as
        // a single unit.
        const bool pair = QChar::isHighSurrogate(u) && i + 1 < message.size() && message.at(i + 1).isLowSurrogate();
        QString piece;
        switch (u) {
        case '\\': piece = QStringLiteral("\\\\"); break;
        case '\n': piece = QStringLiteral("\\n"); break;
        case '\r': piece = QStringLiteral("\\r"); break;
        case '\t': piece = QStringLiteral("\\t"); break;
        default:
            if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
                piece = QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
            else if (pair)
                piece = message.mid(i, 2);
            else
                piece = QChar(u);
        }
        // The loop stops before any piece that would exceed the cap, so an escape or a pair is
        // never split. i then points inside the message, which adds the suffix.
        if (line.size() + piece.size() > cap) break;
        line += piece;
        // Skips the low half that was already copied with the pair.
        if (pair) ++i;
    }
    // A plain 1500-unit message keeps its first 1000 units, followed by "... (1500 characters)".
    // The count is in UTF-16 units of the original.
    if (i < message.size()) line += QStringLiteral("... (%1 characters)").arg(message.size());
    return line;
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Page console messages are handled apart from Qt's level names and are dropped entirely while
    // the setting is off.
    if (context.category && std::strcmp(context.category, "js") == 0) {
        if (!Defaults::standard().boolForKey(KVRLogger::pageConsoleSettingKey())) return;
        KVRLogWithSender(std::nullopt, QStringLiteral("js: %1").arg(pageConsoleLine(message)));
        return;
    }
    const char* level = "debug";
    switch (type) {
    case QtDebugMsg: level = "debug"; break;
    case QtInfoMsg: level = "info"; break;
    case QtWarningMsg: level = "warning"; break;
    case QtCriticalMsg: level = "critical"; break;
    case QtFatalMsg: level = "fatal"; break;
    }
    // The "default" category (plain qDebug and the like) is shown as "Qt".
    const QString category = context.category && std::strcmp(context.category, "default") != 0
                                 ? QString::fromLatin1(context.category)
                                 : QStringLiteral("Qt");
    KVRLogWithSender(std::nullopt, QStringLiteral("%1 %2: %3").arg(category, QLatin1String(level), message),
                     type == QtCriticalMsg || type == QtFatalMsg);
    // The process ends only after the line has been written to the log.
    if (type == QtFatalMsg) std::abort();
}

const char* glibLevelName(GLogLevelFlags level)
{
    // Levels are tested from most to least severe, so the first match wins: ERROR|FLAG_FATAL gives
    // "ERROR".
    if (level & G_LOG_LEVEL_ERROR) return "ERROR";
    if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
    if (level & G_LOG_LEVEL_WARNING) return "WARNING";
    if (level & G_LOG_LEVEL_MESSAGE) return "Message";
    if (level & G_LOG_LEVEL_INFO) return "INFO";
    return "DEBUG";
}

void logGLibMessage(const char* domain, GLogLevelFlags level, const char* message)
{
    // This applies GLib's own filtering, such as G_MESSAGES_DEBUG for debug and info messages,
    // before anything is logged.
    if (g_log_writer_default_would_drop(level, domain)) return;
    // Errors, criticals and fatal messages are forced to stderr.
    const bool serious = level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL);
    KVRLogWithSender(std::nullopt,
                     QStringLiteral("%1-%2 **: %3")
                         .arg(QString::fromUtf8(domain ? domain : "GLib"), QLatin1String(glibLevelName(level)),
                              QString::fromUtf8(message ? message : "(null)")),
                     serious);
}

void glibDefaultHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    logGLibMessage(domain, level, message);
}

GLogWriterOutput glibWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer)
{
    const char* domain = nullptr;
    QByteArray message;
    for (gsize i = 0; i < count; ++i) {
        // The domain is taken only when it is given as a NUL-terminated string (length < 0). The
        // message is copied in either form, using its explicit length when one is given.
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = static_cast<const char*>(fields[i].value);
        else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
            message = fields[i].length < 0 ? QByteArray(static_cast<const char*>(fields[i].value))
                                           : QByteArray(static_cast<const char*>(fields[i].value), fields[i].length);
    }
    logGLibMessage(domain, level, message.constData());
    // Reporting the message as handled keeps GLib from writing it a second time.
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void KVRLogger::installMessageRouting()
{
    // call_once installs the handlers once, even when prepare runs repeatedly or from several
    // threads.
    static std::once_flag once;
    std::call_once(once, [] {
        qInstallMessageHandler(qtMessageHandler);
        // The default handler catches classic g_log calls and the writer catches structured
        // logging, so messages on either path reach the logger.
        g_log_set_default_handler(glibDefaultHandler, nullptr);
        g_log_set_writer_func(glibWriter, nullptr, nullptr);
    });
}
