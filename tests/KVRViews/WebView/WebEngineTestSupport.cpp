/*
 * Helpers for the web-engine tests that build a video clip, run scripts in a page and click its
 * elements. makeClip runs ffmpeg once per length and caches the bytes. mainWorld runs a script in
 * the page's main world and spins the event loop until the result arrives. userClick builds on
 * mainWorld and centreOf, counting trusted presses in the page and retrying the click until one is
 * seen.
 */
#include "WebEngineTestSupport.h"

#include "tests/support/TestSupport.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

using namespace std::chrono_literals;

namespace webenginetest {

QByteArray makeClip(int seconds)
{
    static QMap<int, QByteArray> clips;
    if (clips.contains(seconds)) return clips.value(seconds);
    // The entry is created before ffmpeg runs, so a failed run leaves an empty cached value and
    // later calls with that length return it without retrying.
    QByteArray& clip = clips[seconds];
    // The directory and its file are removed when this returns, after the bytes are read.
    QTemporaryDir dir;
    const QString path = dir.filePath("clip.webm");
    QProcess p;
    testsupport::endWithTest(p);
    p.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                       QString::number(seconds), "-c:v", "libvpx", "-b:v", "100k", "-y", path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return clip;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) clip = f.readAll();
    return clip;
}

QString mainWorld(QWebEnginePage* page, const QString& script)
{
    QString result;
    bool done = false;
    page->runJavaScript(script, QWebEngineScript::MainWorld, [&](const QVariant& v) {
        result = v.toString();
        done = true;
    });
    // If ten seconds pass with no callback, the result is still empty.
    testsupport::spinUntil([&] { return done; }, 10s);
    return result;
}

QPoint centreOf(QWebEnginePage* page, const QString& id)
{
    const QStringList xy = mainWorld(page, QStringLiteral(
                                               "(function () { var e = document.getElementById('%1');"
                                               " if (!e) { return ''; } var r = e.getBoundingClientRect();"
                                               " return Math.round(r.left + r.width / 2) + ',' + "
                                               "Math.round(r.top + r.height / 2); })()")
                                               .arg(id))
                               .split(',');
    // For example "80,60" gives (80, 60); the empty reply splits into one part, giving (-1, -1).
    return xy.size() == 2 ? QPoint(xy[0].toInt(), xy[1].toInt()) : QPoint(-1, -1);
}

::testing::AssertionResult userClick(QWebEngineView* view, const QString& id)
{
    QWebEnginePage* page = view->page();
    // The flag adds the capturing listener only once per document, while the count is reset on
    // every call.
    mainWorld(page, "window.testPresses = 0;"
                    " if (!window.testPressesCounted) { window.testPressesCounted = true;"
                    " document.addEventListener('mousedown', function (e) { if (e.isTrusted) { window.testPresses++; } }, true); }"
                    " 'ready'");
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QPoint at = centreOf(page, id);
        if (at.x() < 0) return ::testing::AssertionFailure() << "no element " << id.toStdString();
        QWidget* input = view->focusProxy() ? view->focusProxy() : view;
        QTest::mouseMove(input, at);
        QTest::mouseClick(input, Qt::LeftButton, {}, at);
        // Each attempt waits up to two seconds for the page to count a press.
        if (testsupport::spinUntil([&] { return mainWorld(page, "String(window.testPresses)") != "0"; }, 2s))
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the page never saw the click on " << id.toStdString();
}

}  // namespace webenginetest
