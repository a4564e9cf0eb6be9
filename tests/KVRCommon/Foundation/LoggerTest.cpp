/*
 * Tests the logger singleton. It writes lines to a current log file with an optional stderr echo,
 * rotates files across runs, receives Qt and GLib messages, filters and caps web page console
 * messages, and uploads the three logs gzipped. KVRLoggerTest::SetUp deletes every log file and
 * then calls prepare, so each test starts as a first run. KVRLogUploadTest points the collection
 * endpoint at a loopback HTTP server and, on teardown, resets settings and the edition and waits
 * for network activity to reach zero. NotificationLog records the sent/not-sent notifications, so
 * upload tests wait on the outcome instead of a fixed time.
 */
#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRCore.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRLogger.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "platform/settings/Defaults.h"
#include "platform/settings/Edition.h"
#include "platform/settings/Paths.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <thread>
#include <vector>

namespace {

// An unopenable file reads as empty, so callers can compare contents without checking existence
// first.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.readAll();
}

// An ASSERT inside a void helper only returns from the helper; the calling test carries on.
// Truncate replaces any earlier contents.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

QString documentsNSLog()
{
    // The folder is created first so that writeFile can create NSLog.txt in it.
    QDir().mkpath(KVRLogger::logPath());
    return KVRLogger::logPath() + "/NSLog.txt";
}

// Removes every log file, so each test starts from a first run.
void freshLogs()
{
    auto& logger = KVRLogger::instance();
    // The file is closed before removal, so the logger holds no handle on a file being deleted.
    logger.closeLogFile();
    for (const QString& p : {logger.currentLogURL(), logger.lastLogURL(), logger.oldLogURL(), documentsNSLog()})
        QFile::remove(p);
}

// Prefix of every file line: date, process[pid:thread] and the closing bracket.
QString linePattern()
{
    // The pattern is anchored at the line start: "YYYY-MM-DD HH:MM:SS.mmm name[pid:hexthread] ".
    // The process name is escaped because it may contain regex characters.
    return QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} %1\[%2:[0-9a-f]+\] )")
        .arg(QRegularExpression::escape(QString::fromLocal8Bit(program_invocation_short_name)))
        .arg(QCoreApplication::applicationPid());
}

// Records the logger's notifications.
struct NotificationLog {
    NotificationLog()
    {
        // One observer, registered under the same token, handles both notification names.
        for (const QString& name : {KVRLoggerLogSentNotification, KVRLoggerLogNotSentNotification})
            KVRNotificationCenter::defaultCenter().addObserver(token, name, [this](const KVRNotification& n) {
                names << n.name;
                const auto* object = n.objectAs<KVRLogger*>();
                // objectIsLogger is true only when the notification's object holds a KVRLogger
                // pointer equal to the singleton.
                objectIsLogger = object && *object == &KVRLogger::instance();
            });
    }
    // Removing by token stops the callback, which captures this, from running after the struct is
    // gone.
    ~NotificationLog() { KVRNotificationCenter::defaultCenter().removeObserver(token.get()); }
    // The token's only role is its unique address, which keys the observer registration.
    std::shared_ptr<int> token = std::make_shared<int>(0);
    QStringList names;
    bool objectIsLogger = false;
};

}  // namespace

class KVRLoggerTest : public ::testing::Test {
protected:
    // The order matters: files are deleted before prepare, so prepare sees a first run and leaves
    // only an empty current file.
    void SetUp() override
    {
        KVRLogger::instance().setStderrLoggingEnabled(true);
        freshLogs();
        KVRLogger::instance().prepare();
    }
    // Returns empty when the current file is missing.
    QByteArray currentLog() { return readFile(KVRLogger::instance().currentLogURL()); }
};

TEST_F(KVRLoggerTest, LinesFollowTheFormat)
{
    auto& logger = KVRLogger::instance();
    EXPECT_EQ(logger.logDirURL(), Paths::libraryFolder() + "/KelvoroTV");
    // processInfo ends at the pid without a closing bracket; each line adds ":thread] " after it.
    EXPECT_EQ(logger.processInfo(),
              QStringLiteral("%1[%2").arg(program_invocation_short_name).arg(QCoreApplication::applicationPid()));

    // Minutes taken before and after logging bracket the lines, so the check holds even if the
    // minute changes during the test.
    const auto before = runTool("date", {"+%Y-%m-%d %H:%M"});
    int object = 0;
    // A sender with an object prints "[class:0xaddress]", and a class-only sender still prints
    // some hex value. A nullopt sender prints no bracket, and a nullopt message is written as
    // "(null)".
    KVRLogWithSender(KVRSender("KVRMediaRenderer", &object), QStringLiteral("instance line"));
    KVRLogWithSender(KVRSender("KVRGzipUtility"), QStringLiteral("class line"));
    KVRLogWithSender(std::nullopt, QStringLiteral("plain line"));
    KVRLogWithSender(std::nullopt, std::nullopt);
    const auto after = runTool("date", {"+%Y-%m-%d %H:%M"});
    ASSERT_TRUE(before && after);

    const QStringList lines = QString::fromUtf8(currentLog()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    const QString prefix = linePattern();
    // The kernel thread id in hex must appear as the thread part, since this thread wrote the
    // lines.
    const QString tid = QString::number(::syscall(SYS_gettid), 16);
    const QString address = QString::number(quintptr(&object), 16);
    EXPECT_TRUE(QRegularExpression(prefix + R"(\[KVRMediaRenderer:0x)" + address + R"(\] instance line$)")
                    .match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(QRegularExpression(prefix + R"(\[KVRGzipUtility:0x[0-9a-f]+\] class line$)").match(lines[1]).hasMatch())
        << lines[1].toStdString();
    EXPECT_TRUE(QRegularExpression(prefix + "plain line$").match(lines[2]).hasMatch()) << lines[2].toStdString();
    EXPECT_TRUE(QRegularExpression(prefix + R"(\(null\)$)").match(lines[3]).hasMatch()) << lines[3].toStdString();
    EXPECT_TRUE(lines[2].contains(":" + tid + "] plain line"));
    // The first 16 characters are "YYYY-MM-DD HH:MM", the same layout the date tool printed.
    const QString minute = lines[0].left(16);
    EXPECT_TRUE(minute == QString::fromLatin1(before->trimmed()) || minute == QString::fromLatin1(after->trimmed()))
        << minute.toStdString();
}

TEST_F(KVRLoggerTest, PrepareRotatesThreeRunsAndTakesOverNSLog)
{
    auto& logger = KVRLogger::instance();
    // First run: only an empty current file.
    EXPECT_TRUE(QFile::exists(logger.currentLogURL()));
    EXPECT_EQ(QFileInfo(logger.currentLogURL()).size(), 0);
    EXPECT_FALSE(QFile::exists(logger.lastLogURL()));
    EXPECT_FALSE(QFile::exists(logger.oldLogURL()));
    KVRLogWithSender(std::nullopt, QStringLiteral("run one"));

    // Second run with a Documents NSLog.txt and no ".1": NSLog ends up in ".2".
    writeFile(documentsNSLog(), "nslog text\n");
    // This prepare moves the current file to the last slot. With no earlier last file, NSLog.txt
    // becomes the old file and is removed from its place.
    logger.prepare();
    KVRLogWithSender(std::nullopt, QStringLiteral("run two"));
    EXPECT_TRUE(readFile(logger.lastLogURL()).contains("run one"));
    EXPECT_EQ(readFile(logger.oldLogURL()), "nslog text\n");
    EXPECT_FALSE(QFile::exists(documentsNSLog()));

    // Third run with NSLog.txt and a ".1": NSLog is deleted.
    writeFile(documentsNSLog(), "dropped\n");
    // Now that a last file exists, rotation shifts it to old and current to last, and NSLog.txt is
    // deleted rather than kept.
    logger.prepare();
    KVRLogWithSender(std::nullopt, QStringLiteral("run three"));
    EXPECT_FALSE(QFile::exists(documentsNSLog()));
    EXPECT_TRUE(readFile(logger.oldLogURL()).contains("run one"));
    EXPECT_TRUE(readFile(logger.lastLogURL()).contains("run two"));
    const QByteArray current = currentLog();
    EXPECT_TRUE(current.contains("run three"));
    EXPECT_FALSE(current.contains("run two"));

    // Another prepare shifts everything once more, so old now holds run two and last holds run
    // three.
    logger.prepare();
    EXPECT_TRUE(readFile(logger.oldLogURL()).contains("run two"));
    EXPECT_TRUE(readFile(logger.lastLogURL()).contains("run three"));
}

TEST_F(KVRLoggerTest, EightThreadsLeaveEveryLineIntact)
{
    auto& logger = KVRLogger::instance();
    // The echo is off so 40000 lines do not flood the test output, and it is turned back on after
    // the join.
    logger.setStderrLoggingEnabled(false);
    constexpr int kThreads = 8;
    constexpr int kLines = 5000;
    // A 150-character payload plus the two-byte "ü" makes each line long, so interleaved writes
    // would visibly break lines.
    const QString payload(150, QChar('x'));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i)
                KVRLogWithSender(KVRSender("Stress"), QStringLiteral("T%1 L%2 %3 ü").arg(t).arg(i).arg(payload));
        });
    for (auto& th : threads) th.join();
    logger.setStderrLoggingEnabled(true);

    const QByteArray data = currentLog();
    // A final newline shows that the last write was complete.
    ASSERT_TRUE(data.endsWith('\n'));
    const QList<QByteArray> lines = data.split('\n');
    // Each line must match whole, with thread and line numbers captured.
    const QRegularExpression re(linePattern() + R"(\[Stress:0x[0-9a-f]+\] T(\d) L(\d+) x{150} ü$)");
    QSet<int> seen;
    int bad = 0;
    for (const QByteArray& raw : lines) {
        if (raw.isEmpty()) continue;
        const auto m = re.match(QString::fromUtf8(raw));
        if (!m.hasMatch()) {
            // Only the first two bad lines are printed, which keeps a failure's output short.
            if (++bad < 3) ADD_FAILURE() << raw.left(300).toStdString();
            continue;
        }
        seen.insert(m.captured(1).toInt() * kLines + m.captured(2).toInt());
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(seen.size(), kThreads * kLines);
}

TEST_F(KVRLoggerTest, NoWriteAfterCloseWhileThreadsLog)
{
    auto& logger = KVRLogger::instance();
    logger.setStderrLoggingEnabled(false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stop] {
            while (!stop.load()) KVRLogWithSender(std::nullopt, QStringLiteral("busy line"));
        });
    // This gives the threads time to be writing when the file is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    logger.closeLogFile();
    const QByteArray atClose = currentLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& th : threads) th.join();
    logger.setStderrLoggingEnabled(true);
    // The file must not change after closeLogFile, even though threads keep calling the logger.
    EXPECT_EQ(currentLog(), atClose);
    // Anything written must end in a whole line, so the close never cut a line in half.
    EXPECT_TRUE(atClose.isEmpty() || atClose.endsWith("busy line\n"));
}

TEST_F(KVRLoggerTest, QtAndGLibMessagesReachTheLog)
{
    // Qt and GLib messages, including the structured API, must all reach the file with their level
    // prefixes.
    qWarning("qt warning routed %d", 7);
    qInfo() << "qt info routed";
    g_warning("glib warning routed %d", 8);
    g_message("glib message routed");
    g_log_structured("KVRTestDomain", G_LOG_LEVEL_WARNING, "MESSAGE", "structured routed %d", 9);
    const QString log = QString::fromUtf8(currentLog());
    EXPECT_TRUE(log.contains("Qt warning: qt warning routed 7")) << log.toStdString();
    EXPECT_TRUE(log.contains("qt info routed"));
    EXPECT_TRUE(log.contains("WARNING **: glib warning routed 8"));
    EXPECT_TRUE(log.contains("glib message routed"));
    EXPECT_TRUE(log.contains("KVRTestDomain-WARNING **: structured routed 9"));
}

TEST_F(KVRLoggerTest, WebPageConsoleMessagesNeedTheConsoleSettingAndStayOneBoundedLine)
{
    // What the web engine logs for a page's console.error (category "js").
    auto pageSays = [](const QString& text) {
        // A message in category "js" is what the web engine emits for a page's console.
        QMessageLogger(__FILE__, __LINE__, nullptr, "js").warning().noquote() << text;
    };
    // The text contains a newline followed by a fake log prefix, a carriage return and an escape
    // sequence. That is one message shaped to look like two lines.
    const QString forged = QStringLiteral("first\n2026-01-01 00:00:00.000 ostrel[1:1] [KelvoroTV:0x1] forged line\r\x1b[2J");
    // 200000 characters, far beyond the cap.
    const QString huge(200 * 1000, QLatin1Char('x'));
    pageSays(forged);
    pageSays(huge);
    // The setting is off by default, so neither message may appear.
    QString log = QString::fromUtf8(currentLog());
    EXPECT_FALSE(log.contains("forged line")) << log.toStdString();
    EXPECT_FALSE(log.contains("xxxxxxxxxx"));

    // Enable page console logging, and remove the setting again once both messages are logged.
    Defaults::standard().setBool(KVRLogger::pageConsoleSettingKey(), true);
    pageSays(forged);
    pageSays(huge);
    Defaults::standard().removeObject(KVRLogger::pageConsoleSettingKey());
    log = QString::fromUtf8(currentLog());
    const QStringList lines = log.split('\n', Qt::SkipEmptyParts);
    int forgedLines = 0, hugeLines = 0;
    for (const QString& line : lines) {
        // Every line of the page's text is one whole log line of its own.
        EXPECT_TRUE(QRegularExpression(linePattern()).match(line).hasMatch() || !line.contains("forged"))
            << line.left(200).toStdString();
        if (!line.contains("js: ")) continue;
        // Each page line stays within the cap plus room for the prefix and the length suffix.
        EXPECT_LT(line.size(), KVRLogger::kPageConsoleMessageMaxCharacters + 200) << line.left(200).toStdString();
        if (line.endsWith(QStringLiteral("js: first\\n2026-01-01 00:00:00.000 ostrel[1:1] [KelvoroTV:0x1] forged line\\r\\u001b[2J")))
            ++forgedLines;
        // An over-long message is cut and ends with its original length.
        if (line.contains("js: xxxx") && line.endsWith(QStringLiteral("... (200000 characters)"))) ++hugeLines;
    }
    EXPECT_EQ(forgedLines, 1) << log.toStdString();
    EXPECT_EQ(hugeLines, 1);
    // Other categories are logged as before.
    qWarning("qt warning still routed");
    EXPECT_TRUE(QString::fromUtf8(currentLog()).contains("Qt warning: qt warning still routed"));
}

// The bound is on the line as written: escapes count whole and are never
// cut, nor is a character outside the basic plane.
TEST_F(KVRLoggerTest, WebPageConsoleLinesAreCappedAsWritten)
{
    const qsizetype cap = KVRLogger::kPageConsoleMessageMaxCharacters;
    struct Case {
        const char* name;
        QString message;
        QString shown;  // the message part of the line
    };
    const QString x999(cap - 1, QLatin1Char('x'));
    const QString face = QString::fromUcs4(U"\U0001F600");
    const Case cases[] = {
        {"control characters only", QString(cap, QChar(0x01)),
         QStringLiteral("\\u0001").repeated(cap / 6) + QStringLiteral("... (1000 characters)")},
        {"an escape that would pass the bound", x999 + QStringLiteral("\n"), x999 + QStringLiteral("... (1000 characters)")},
        {"a pair that would pass the bound", x999 + face, x999 + QStringLiteral("... (1001 characters)")},
        {"exactly the bound", QString(cap - 2, QLatin1Char('x')) + QStringLiteral("\t"),
         QString(cap - 2, QLatin1Char('x')) + QStringLiteral("\\t")},
        {"a pair that fits", QString(cap - 2, QLatin1Char('x')) + face, QString(cap - 2, QLatin1Char('x')) + face},
    };
    Defaults::standard().setBool(KVRLogger::pageConsoleSettingKey(), true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString line;
        // The tap receives each line as it is written, so the test reads it without going through
        // the file.
        KVRLogSetTapForTesting([&line](const QString& l) { line = l; });
        QMessageLogger(__FILE__, __LINE__, nullptr, "js").warning().noquote() << c.message;
        // The tap is removed before any assertion can return early.
        KVRLogSetTapForTesting({});
        const qsizetype at = line.indexOf(QStringLiteral("js: "));
        ASSERT_GE(at, 0) << line.left(200).toStdString();
        const QString part = line.mid(at + 4);
        EXPECT_EQ(part.toStdString(), c.shown.toStdString());
        const qsizetype suffix = part.indexOf(QStringLiteral("... ("));
        // Whatever precedes the suffix is never longer than the cap.
        EXPECT_LE(suffix < 0 ? part.size() : suffix, cap);
    }
    Defaults::standard().removeObject(KVRLogger::pageConsoleSettingKey());
}

TEST_F(KVRLoggerTest, DataContentsAreLoggedAsTextOrNull)
{
    // Valid UTF-8 data is logged as text after the prefix line. Bytes that are not valid UTF-8 are
    // logged as "(null)".
    KVRCommon::logDataContentsWithPrefix(QStringLiteral("größe").toUtf8(), QStringLiteral("reply:"));
    KVRCommon::logDataContentsWithPrefix(QByteArray("\xff\xfe", 2), QStringLiteral("binary:"));
    const QString log = QString::fromUtf8(currentLog());
    EXPECT_TRUE(log.contains("[KVRCommon:0x")) << log.toStdString();
    EXPECT_TRUE(log.contains("reply:\ngröße\n"));
    EXPECT_TRUE(log.contains("binary:\n(null)\n"));
}

TEST_F(KVRLoggerTest, UncreatableLogFolderLeavesOnlyTheEcho)
{
    auto& logger = KVRLogger::instance();
    logger.closeLogFile();
    // A file put where the folder belongs makes folder creation in prepare fail.
    ASSERT_TRUE(QDir(logger.logDirURL()).removeRecursively());
    writeFile(logger.logDirURL(), "a file where the folder should be");
    logger.prepare();
    KVRLogWithSender(std::nullopt, QStringLiteral("goes to the echo only"));
    // Logging still works through the echo and leaves the blocking file untouched.
    EXPECT_EQ(readFile(logger.logDirURL()), "a file where the folder should be");

    QFile::remove(logger.logDirURL());
    // With the file gone, prepare recreates the folder and file logging resumes.
    logger.prepare();
    KVRLogWithSender(std::nullopt, QStringLiteral("back in the file"));
    EXPECT_TRUE(currentLog().contains("back in the file"));
}

class KVRLogUploadTest : public KVRLoggerTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first so logs are fresh. Removing the timeout key lets the default
        // timeout apply.
        KVRLoggerTest::SetUp();
        Defaults::standard().setString(KVRLogCollectionURLKey, server.baseURL());
        Defaults::standard().removeObject(KVRLogUploadTimeoutKey);
    }
    void TearDown() override
    {
        Defaults::standard().removeObject(KVRLogCollectionURLKey);
        Defaults::standard().removeObject(KVRLogUploadTimeoutKey);
        Editions::setCurrent(Edition::Ostrel);
        // Waiting until no upload is in flight keeps a late reply from leaking into the next test.
        testsupport::spinUntil([] { return KVRCore::kvrCore().networkActivityCounter() == 0; });
    }
    bool waitForOutcome(NotificationLog& log, std::chrono::milliseconds t = std::chrono::seconds(10))
    {
        // Returns true once any notification arrived within t.
        return testsupport::spinUntil([&] { return !log.names.isEmpty(); }, t);
    }
    LoopbackHttpServer server;
};

TEST_F(KVRLogUploadTest, UploadCarriesEscapedIdentifiersAndGzipOfTheThreeLogs)
{
    auto& logger = KVRLogger::instance();
    // Three runs put one line into each of the old, last and current files.
    KVRLogWithSender(std::nullopt, QStringLiteral("first run line"));
    logger.prepare();
    KVRLogWithSender(std::nullopt, QStringLiteral("second run line"));
    logger.prepare();
    KVRLogWithSender(std::nullopt, QStringLiteral("third run line"));

    NotificationLog notes;
    const QString description = QStringLiteral("Problem ü");
    // The email contains '+', '@', '&' and '=' to check escaping in the query.
    const QString email = QStringLiteral("me+tv@example.com&x=1");
    logger.sendLogFileEmail(description, email);
    ASSERT_TRUE(waitForOutcome(notes));
    EXPECT_EQ(notes.names, QStringList{KVRLoggerLogSentNotification});
    EXPECT_TRUE(notes.objectIsLogger);

    ASSERT_EQ(server.requestCount(), 1);
    const auto request = server.requests().first();
    EXPECT_EQ(request.method, "POST") << request.target.toStdString();
    EXPECT_EQ(request.path(), "/log.php");
    const QString bundle = KVRLogger::bundleIdentifier();
    // The identifiers join platform, version, "nokey" and the revision. pos counts UTF-8 bytes of
    // the description plus its newline: 10 + 1 = 11, with "ü" taking two bytes.
    const QList<std::pair<QString, QString>> expectedQuery = {
        {"id", "iOSSDK0.90.7173M-nokey-7173"},
        {"email", "iOS-SDK-0.90.7173M-" + bundle + "-" + email + "-7173"},
        {"pos", "11"}};  // "Problem ü" is 10 UTF-8 bytes
    EXPECT_EQ(request.queryItems(), expectedQuery);
    // Percent-encoding keeps '&' and '=' from splitting the email into extra query items.
    EXPECT_TRUE(request.target.contains("me%2Btv%40example.com%26x%3D1")) << request.target.toStdString();
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.header("Content-Length").toLongLong(), request.body.size());

    auto plain = runTool("gzip", {"-d", "-c"}, request.body);
    ASSERT_TRUE(plain);
    const QString text = QString::fromUtf8(*plain);
    // The sections come in the order old, previous, current, joined by three newlines, and the
    // description comes last.
    const qsizetype oldAt = text.indexOf("OLD LOG CONTENTS\n");
    const qsizetype previousAt = text.indexOf("\n\n\nPREVIOUS LOG CONTENTS\n");
    const qsizetype currentAt = text.indexOf("\n\n\nCURRENT LOG CONTENTS\n");
    EXPECT_EQ(oldAt, 0);
    EXPECT_LT(oldAt, previousAt);
    EXPECT_LT(previousAt, currentAt);
    EXPECT_TRUE(text.indexOf("first run line") > oldAt && text.indexOf("first run line") < previousAt);
    EXPECT_TRUE(text.indexOf("second run line") > previousAt && text.indexOf("second run line") < currentAt);
    EXPECT_GT(text.indexOf("third run line"), currentAt);
    EXPECT_TRUE(text.contains(">>>> Problem description from user :\n\nProblem ü\n"));
    // The last pos bytes are the description and its newline.
    EXPECT_EQ(plain->right(11), (description + "\n").toUtf8());
    // A successful upload is also written to the current log.
    EXPECT_TRUE(currentLog().contains("Log sent."));
}

TEST_F(KVRLogUploadTest, ShortUploadWithoutDescriptionAndActivityCount)
{
    NotificationLog notes;
    server.setResponder([](const LoopbackHttpServer::Request&) {
        // The responder runs while the request is in flight, so the activity counter must be 1
        // there and back at 0 afterwards.
        EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), 1);
        return LoopbackHttpServer::Reply{200, "text/plain", "ok"};
    });
    KVRLogger::instance().sendLogFile();
    ASSERT_TRUE(waitForOutcome(notes));
    EXPECT_EQ(notes.names, QStringList{KVRLoggerLogSentNotification});
    ASSERT_EQ(server.requestCount(), 1);
    const QList<std::pair<QString, QString>> expectedQuery = {
        {"id", "iOSSDK0.90.7173M-nokey"}, {"email", "iOS-SDK-0.90.7173M-" + KVRLogger::bundleIdentifier()}, {"pos", "1"}};
    EXPECT_EQ(server.requests().first().queryItems(), expectedQuery);
    EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), 0);
}

TEST_F(KVRLogUploadTest, VantrelIdentifiersAndEmptyEmail)
{
    Editions::setCurrent(Edition::Vantrel);
    NotificationLog notes;
    // The other edition switches prefix and version text, and an empty email leaves "--" between
    // bundle and revision. The 10-byte description gives pos 11.
    KVRLogger::instance().sendLogFileEmail(QStringLiteral("0123456789"), QString());
    ASSERT_TRUE(waitForOutcome(notes));
    ASSERT_EQ(server.requestCount(), 1);
    const QString bundle = KVRLogger::bundleIdentifier();
    const QList<std::pair<QString, QString>> expectedQuery = {
        {"id", "OSXSDK0.90.Unversioned directory-nokey-7173"},
        {"email", "OSX-SDK-0.90.Unversioned directory-" + bundle + "--7173"},
        {"pos", "11"}};
    EXPECT_EQ(server.requests().first().queryItems(), expectedQuery);
    // The space in the version text must be percent-encoded in the request target.
    EXPECT_FALSE(server.requests().first().target.contains(' '));
}

TEST_F(KVRLogUploadTest, OnlyA2xxReplyCountsAsSent)
{
    server.setResponder([](const LoopbackHttpServer::Request&) {
        // Any non-2xx status, here 500, makes the upload count as not sent.
        return LoopbackHttpServer::Reply{500, "text/plain", "broken"};
    });
    NotificationLog notes;
    KVRLogger::instance().sendLogFile(QStringLiteral("x"));
    ASSERT_TRUE(waitForOutcome(notes));
    EXPECT_EQ(notes.names, QStringList{KVRLoggerLogNotSentNotification});
    EXPECT_TRUE(currentLog().contains("Sending log failed with error: The server answered with HTTP status 500."));
}

TEST_F(KVRLogUploadTest, UnsetEndpointMeansOff)
{
    // With no endpoint, the upload ends as not sent without any request being made.
    Defaults::standard().removeObject(KVRLogCollectionURLKey);
    NotificationLog notes;
    KVRLogger::instance().sendLogFile();
    ASSERT_TRUE(waitForOutcome(notes));
    EXPECT_EQ(notes.names, QStringList{KVRLoggerLogNotSentNotification});
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(currentLog().contains("Log upload is off: no log collection endpoint (KVRLogCollectionURL) is set."));

    // A scheme other than HTTP or HTTPS also ends as not sent.
    Defaults::standard().setString(KVRLogCollectionURLKey, "ftp://127.0.0.1:1");
    notes.names.clear();
    KVRLogger::instance().sendLogFile();
    ASSERT_TRUE(waitForOutcome(notes));
    EXPECT_EQ(notes.names, QStringList{KVRLoggerLogNotSentNotification});
}

TEST_F(KVRLogUploadTest, SilentEndpointTimesOut)
{
    server.setResponder([](const LoopbackHttpServer::Request&) {
        // A silent reply never answers, so only the upload timeout can end the request.
        LoopbackHttpServer::Reply r;
        r.silent = true;
        return r;
    });
    // A short timeout makes the logger give up on its own within the 15-second wait.
    Defaults::standard().setInteger(KVRLogUploadTimeoutKey, 1);
    NotificationLog notes;
    KVRLogger::instance().sendLogFile();
    ASSERT_TRUE(waitForOutcome(notes, std::chrono::seconds(15)));
    EXPECT_EQ(notes.names, QStringList{KVRLoggerLogNotSentNotification});
}

TEST_F(KVRLogUploadTest, HttpsIsCheckedAndNeverFallsBackToPlainText)
{
    // A plain HTTP peer behind an https URL: the TLS handshake fails.
    Defaults::standard().setString(KVRLogCollectionURLKey, "https://127.0.0.1:" + QString::number(server.port()));
    // The timeout bounds how long the failed handshake can take.
    Defaults::standard().setInteger(KVRLogUploadTimeoutKey, 3);
    NotificationLog notes;
    KVRLogger::instance().sendLogFile();
    ASSERT_TRUE(waitForOutcome(notes));
    EXPECT_EQ(notes.names, QStringList{KVRLoggerLogNotSentNotification});
}

TEST_F(KVRLogUploadTest, MissingLogsAreReportedInTheirSections)
{
    auto& logger = KVRLogger::instance();
    // Missing older logs do not stop the upload; each one's section reports the path that could
    // not be read.
    QFile::remove(logger.lastLogURL());
    QFile::remove(logger.oldLogURL());
    NotificationLog notes;
    logger.sendLogFile();
    ASSERT_TRUE(waitForOutcome(notes));
    ASSERT_EQ(server.requestCount(), 1);
    auto plain = runTool("gzip", {"-d", "-c"}, server.requests().first().body);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->startsWith("OLD LOG CONTENTS\nCouldn't read log file " + logger.oldLogURL().toUtf8() + " - "));
    EXPECT_TRUE(plain->contains("PREVIOUS LOG CONTENTS\nCouldn't read log file " + logger.lastLogURL().toUtf8()));
}

TEST_F(KVRLogUploadTest, HttpsUploadNeedsATrustedCertificate)
{
    // Both a TLS backend and a generated certificate are needed, otherwise the test is skipped
    // rather than failed.
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
    TestCertificate cert;
    if (!cert.valid()) GTEST_SKIP() << "openssl could not make a test certificate";
    // This server's certificate is not in the trust store, so the handshake fails and no request
    // reaches it.
    LoopbackHttpServer untrusted(cert.serverConfiguration());
    Defaults::standard().setString(KVRLogCollectionURLKey, untrusted.baseURL());
    NotificationLog notes;
    KVRLogger::instance().sendLogFile();
    ASSERT_TRUE(waitForOutcome(notes));
    EXPECT_EQ(notes.names, QStringList{KVRLoggerLogNotSentNotification});
    EXPECT_EQ(untrusted.requestCount(), 0);

    LoopbackHttpServer trusted(cert.serverConfiguration());
    Defaults::standard().setString(KVRLogCollectionURLKey, trusted.baseURL());
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    // Adding the certificate as a CA to the default configuration makes an identical server
    // trusted.
    trusting.addCaCertificate(cert.certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    notes.names.clear();
    KVRLogger::instance().sendLogFile();
    const bool done = waitForOutcome(notes);
    // The default configuration is restored before the assertions, so a failure cannot leave the
    // extra CA in place.
    QSslConfiguration::setDefaultConfiguration(original);
    ASSERT_TRUE(done);
    EXPECT_EQ(notes.names, QStringList{KVRLoggerLogSentNotification});
    ASSERT_EQ(trusted.requestCount(), 1);
    // The trusted upload's body must still be valid gzip.
    EXPECT_TRUE(runTool("gzip", {"-d", "-c"}, trusted.requests().first().body).has_value());
}
