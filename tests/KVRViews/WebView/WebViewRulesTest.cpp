// The web-view pieces that need no web engine: the interception rules, the
// generated page and its escaping, the report parser, the bridge's table of
// reports, the detection script's options, and the debug console over a
// loopback socket.
#include "KVRViews/WebView/KVRDebugConsole.h"
#include "KVRViews/WebView/KVRWebPageAccess.h"
#include "KVRViews/WebView/KVRWebViewBridge.h"
#include "KVRViews/WebView/KVRWebViewController.h"
#include "KVRViews/WebView/KVRWebViewMessage.h"
#include "KVRViews/WebView/KVRWebViewProxyProtocol.h"
#include "KVRViews/WebView/KVRWebViewScript.h"
#include "KVRViews/WebView/KVRWebViewText.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "platform/settings/Defaults.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Action = KVRWebViewProxyProtocol::Action;
using Kind = KVRWebViewProxyProtocol::LoadKind;

namespace {

struct RuleCase {
    const char* url;
    Kind kind;
    bool byUser;
    Action expected;
};

TEST(WebViewProxyProtocol, InterceptionTable)
{
    // The rows show which rules win. A script or JSON path passes even when the user opened it. A
    // query that mentions .js or .mp4 does not make a page a script or a media file. An encoded
    // dot (clip%2Emp4) still counts as a media extension. An uppercase extension, a longer one
    // (.mp4x) and a host name ending in .mov are forwarded like ordinary pages.
    const RuleCase cases[] = {
        // scripts and JSON are never touched, by their path
        {"http://h/data.json?x=1", Kind::MainFrame, true, Action::Pass},
        {"https://h/app.js", Kind::Other, false, Action::Pass},
        {"https://h/lib.min.js?v=3#top", Kind::Other, false, Action::Pass},
        // an HTML page whose query mentions a script is still a page
        {"https://site/page?x=a.js", Kind::MainFrame, true, Action::Forward},
        {"https://site/page?u=clip.mp4", Kind::MainFrame, true, Action::Forward},
        // http and https only
        {"ftp://h/clip.mp4", Kind::MainFrame, true, Action::Pass},
        {"file:///home/u/clip.mp4", Kind::MainFrame, true, Action::Pass},
        {"data:text/html,hi", Kind::MainFrame, true, Action::Pass},
        {"kvr-media:play?url=x", Kind::MainFrame, true, Action::Pass},
        // the user's main-frame navigation to a media file gets the generated page
        {"http://h/clip.mp4?start=5", Kind::MainFrame, true, Action::GeneratedPage},
        {"http://h/live/clip.m3u8", Kind::MainFrame, true, Action::GeneratedPage},
        {"https://h/a/b.mov", Kind::MainFrame, true, Action::GeneratedPage},
        {"http://h/clip%2Emp4", Kind::MainFrame, true, Action::GeneratedPage},
        {"http://h/clip.mp4x", Kind::MainFrame, true, Action::Forward},
        {"http://host.mov:8080/", Kind::MainFrame, true, Action::Forward},
        {"http://h/clip.MP4", Kind::MainFrame, true, Action::Forward},
        // a page that navigates itself to one is loaded as it is
        {"http://h/clip.mp4?start=5", Kind::MainFrame, false, Action::Forward},
        {"http://h/live/clip.m3u8", Kind::MainFrame, false, Action::Forward},
        // the page's own media, frames and the rest go to the network untouched
        {"http://h/clip.mp4", Kind::Media, true, Action::Forward},
        {"http://h/clip.mp4", Kind::SubFrame, true, Action::Forward},
        {"http://h/clip.mp4", Kind::Other, true, Action::Forward},
        {"http://h/index.html", Kind::MainFrame, true, Action::Forward},
    };
    for (const RuleCase& c : cases) {
        // Each failing row reports its URL, its load kind as a number and its by-user flag, so the
        // failing row can be found in the table.
        EXPECT_EQ(KVRWebViewProxyProtocol::actionForRequest(QUrl(QString::fromLatin1(c.url)), c.kind, c.byUser), c.expected)
            << c.url << " kind " << int(c.kind) << " by user " << c.byUser;
    }
}

TEST(WebViewProxyProtocol, MediaPageURLCarriesTheMediaURLAndRefusesOtherSchemes)
{
    // These URLs carry escaped spaces, ampersands, a fragment and single quotes, the characters
    // most likely to be changed by query encoding on the way in and out.
    for (const char* media : {"http://h/clip.mp4", "https://h/a%20b/c.mp4?t=1&x=%27y%27#f", "http://h/it's.mp4?q=');x"}) {
        const QUrl url(QString::fromLatin1(media));
        const QUrl page = KVRWebViewProxyProtocol::mediaPageURL(url);
        EXPECT_EQ(page.scheme(), KVRWebViewProxyProtocol::kMediaPageScheme);
        // Each mediaPageURL call issues its own token, so each round trip here is served by the
        // fresh URL made one line above.
        EXPECT_EQ(KVRWebViewProxyProtocol::mediaURLFromPageURL(page), url) << media;
    }
    // A forged page URL cannot make the page script report something that is
    // not http(s).
    for (const char* forged : {"kvr-media:play?url=javascript%3Aalert(1)", "kvr-media:play?url=file%3A%2F%2F%2Fetc%2Fpasswd",
                               "kvr-media:play", "http://h/play?url=http%3A%2F%2Fh%2Fclip.mp4"}) {
        // Each URL comes back empty: one targets a scheme other than http(s), one has no url item,
        // and one has the wrong scheme on the page URL itself. None of them carries an issued
        // token.
        EXPECT_TRUE(KVRWebViewProxyProtocol::mediaURLFromPageURL(QUrl(QString::fromLatin1(forged))).isEmpty()) << forged;
    }
}

TEST(WebViewProxyProtocol, OnlyOurOwnRedirectReachesTheGeneratedPageAndOnlyOnce)
{
    // The protocol keeps static state shared by every test, so it is reset first and nothing left
    // by an earlier test changes the outcome.
    KVRWebViewProxyProtocol::resetHandledURLsForTesting();
    const QUrl media(QStringLiteral("http://h/clip.mp4"));
    const QUrl page = KVRWebViewProxyProtocol::mediaPageURL(media);
    // The token travels as the token query item, next to the url item that holds the media URL.
    const QString token = QUrlQuery(page).queryItemValue(QStringLiteral("token"));
    EXPECT_EQ(token.size(), 32);
    // A second page URL for the same media gets a different token, so a token cannot be worked out
    // from the media URL alone.
    EXPECT_NE(QUrlQuery(KVRWebViewProxyProtocol::mediaPageURL(media)).queryItemValue(QStringLiteral("token")), token);

    // Any http URL of a page's choice, without a token or with a made-up one.
    for (const char* forged : {"kvr-media:play?url=http%3A%2F%2F127.0.0.1%3A8080%2Fstatus",
                               "kvr-media:play?url=http%3A%2F%2Fh%2Fclip.mp4&token=00000000000000000000000000000000"}) {
        EXPECT_FALSE(KVRWebViewProxyProtocol::isPendingMediaPageURL(QUrl(QString::fromLatin1(forged)))) << forged;
        EXPECT_TRUE(KVRWebViewProxyProtocol::mediaURLFromPageURL(QUrl(QString::fromLatin1(forged))).isEmpty()) << forged;
    }
    // Our token with another media URL is refused (and used up).
    QUrl swapped = page;
    QUrlQuery swappedQuery;
    swappedQuery.addQueryItem(QStringLiteral("url"), QStringLiteral("http%3A%2F%2Fevil%2Fx.mp4"));
    swappedQuery.addQueryItem(QStringLiteral("token"), token);
    swapped.setQuery(swappedQuery);
    // This token is issued before the swapped attempt, so it is still pending when the swapped URL
    // uses up page's token.
    const QUrl other = KVRWebViewProxyProtocol::mediaPageURL(media);
    // The swapped URL presents page's token with another media URL and is refused. The next line
    // shows that the token was spent by the refusal, because page itself now fails.
    EXPECT_TRUE(KVRWebViewProxyProtocol::mediaURLFromPageURL(swapped).isEmpty());
    EXPECT_TRUE(KVRWebViewProxyProtocol::mediaURLFromPageURL(page).isEmpty());

    // The real one works once; a replay (back, forward) finds nothing.
    EXPECT_TRUE(KVRWebViewProxyProtocol::isPendingMediaPageURL(other));
    EXPECT_EQ(KVRWebViewProxyProtocol::mediaURLFromPageURL(other), media);
    // After one successful mediaURLFromPageURL the token is gone, so a back or forward replay of
    // the same URL finds nothing.
    EXPECT_FALSE(KVRWebViewProxyProtocol::isPendingMediaPageURL(other));
    EXPECT_TRUE(KVRWebViewProxyProtocol::mediaURLFromPageURL(other).isEmpty());

    // Tokens never taken back do not pile up: the oldest are forgotten.
    const QUrl oldest = KVRWebViewProxyProtocol::mediaPageURL(media);
    QUrl newest;
    // Issuing kMaxPendingTokens more URLs after oldest pushes oldest out, while the newest is
    // still accepted. The set of pending tokens is bounded and drops the oldest first.
    for (int i = 0; i < KVRWebViewProxyProtocol::kMaxPendingTokens; ++i) newest = KVRWebViewProxyProtocol::mediaPageURL(media);
    EXPECT_FALSE(KVRWebViewProxyProtocol::isPendingMediaPageURL(oldest));
    EXPECT_EQ(KVRWebViewProxyProtocol::mediaURLFromPageURL(newest), media);
}

TEST(WebViewProxyProtocol, RegisteringAfterTheApplicationObjectFailsAndSaysSo)
{
    // The test's application object exists: the engine would ignore a scheme
    // registered now.
    ASSERT_TRUE(QCoreApplication::instance());
    // Log lines are gathered through the log tap only between setting it and clearing it with an
    // empty function.
    std::vector<QString> lines;
    KVRLogSetTapForTesting([&lines](const QString& line) { lines.push_back(line); });
    const bool first = KVRWebViewProxyProtocol::registerProtocol();
    const bool again = KVRWebViewProxyProtocol::registerProtocol();
    KVRLogSetTapForTesting({});
    // Both the first call and a repeated call report failure, so a second attempt does not pretend
    // to succeed.
    EXPECT_FALSE(first);
    EXPECT_FALSE(again);
    EXPECT_FALSE(KVRWebViewProxyProtocol::isRegistered());
    bool said = false;
    // One captured line with the message is enough.
    for (const QString& line : lines) said = said || line.contains(QStringLiteral("cannot register the kvr-media scheme"));
    EXPECT_TRUE(said);
}

TEST(WebViewProxyProtocol, RequestsCarryTheirTagAndDescription)
{
    KVRWebViewProxyProtocol::resetHandledURLsForTesting();
    // The URL holds credentials, a query and a fragment, so the checks below can show that the
    // description drops all three.
    KVRWebViewProxyRequest request(QUrl(QStringLiteral("https://user:pw@h/v.mp4?sig=SECRET#t")),
                                   KVRWebViewProxyRequest::LoadKind::MainFrame);
    // A new request starts at TagNone, and TagCreated is the value 1, as the description's ":1"
    // below also shows.
    EXPECT_EQ(request.kvr_tag(), KVRWebViewProxyProtocol::TagNone);
    request.kvr_setTag(KVRWebViewProxyProtocol::TagCreated);
    EXPECT_EQ(request.kvr_tag(), 1);
    // The description reads "<", the request's address in hex, ":", the tag, a space, then the URL
    // without credentials, query or fragment.
    const QRegularExpression description(QStringLiteral("^<0x[0-9a-f]+:1 https://h/v\\.mp4>$"));
    EXPECT_TRUE(description.match(request.kvr_description()).hasMatch()) << request.kvr_description().toStdString();

    // The canonical request is the request; no two requests share a cache entry.
    const KVRWebViewProxyRequest canonical = KVRWebViewProxyProtocol::canonicalRequestForRequest(request);
    EXPECT_EQ(canonical.URL, request.URL);
    EXPECT_EQ(canonical.kind, request.kind);
    EXPECT_EQ(canonical.kvr_tag(), request.kvr_tag());
    // The canonical request copies URL, kind and tag, yet no request is cache-equivalent to
    // another, not even to itself, so the engine never serves one request's cached answer to
    // another.
    EXPECT_FALSE(KVRWebViewProxyProtocol::requestIsCacheEquivalentToRequest(request, canonical));
    EXPECT_FALSE(KVRWebViewProxyProtocol::requestIsCacheEquivalentToRequest(request, request));

    // Handling records the URL and tags the request.
    QObject view;
    // shouldHandleRequest stays false until handleRequestWebView records the URL. That call also
    // sets TagHandled and stores the web view on the request as a guarded pointer.
    EXPECT_FALSE(KVRWebViewProxyProtocol::shouldHandleRequest(request));
    KVRWebViewProxyProtocol::handleRequestWebView(request, &view);
    EXPECT_EQ(request.kvr_tag(), KVRWebViewProxyProtocol::TagHandled);
    EXPECT_EQ(request.webView.data(), &view);
    EXPECT_TRUE(KVRWebViewProxyProtocol::shouldHandleRequest(request));
    EXPECT_TRUE(KVRWebViewProxyProtocol::shouldHandleURL(request.URL));
    // The handled list matches by URL, so a request for another media file is still not handled.
    EXPECT_FALSE(KVRWebViewProxyProtocol::shouldHandleRequest(KVRWebViewProxyRequest(QUrl(QStringLiteral("https://h/w.mp4")))));

    // With no fields the result is an empty string, not a lone newline.
    EXPECT_EQ(KVRWebViewProxyProtocol::stringWithHeaderFields({}), QString());
    // Each field becomes one "Name: value" line ending in a newline. Here Accept comes out first
    // although it was listed second.
    EXPECT_EQ(KVRWebViewProxyProtocol::stringWithHeaderFields(
                  {{QStringLiteral("User-Agent"), QStringLiteral("Mozilla/5.0 AppleWebKit")},
                   {QStringLiteral("Accept"), QStringLiteral("*/*")}}),
              QStringLiteral("Accept: */*\nUser-Agent: Mozilla/5.0 AppleWebKit\n"));
}

TEST(WebViewText, EscapesForEachContext)
{
    struct Case {
        QString in;
        QString attribute;
        QString script;
    };
    const Case cases[] = {
        {"a'b", "a&apos;b", "a\\'b"},
        {"a\"b", "a&quot;b", "a\\\"b"},
        {"x</script><script>alert(1)</script>", "x&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;",
         "x\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"},
        {"back\\slash", "back\\slash", "back\\\\slash"},
        {"a&b", "a&amp;b", "a\\u0026b"},
        {QStringLiteral("l1\nl2\rl3") + QChar(0x2028) + QChar(0x2029), QStringLiteral("l1\nl2\rl3") + QChar(0x2028) + QChar(0x2029),
         "l1\\nl2\\rl3\\u2028\\u2029"},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral("!"), QStringLiteral("nul") + QChar(0) + QStringLiteral("!"), "nul\\u0000!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KVRWebViewText::htmlAttribute(c.in), c.attribute) << c.in.toStdString();
        EXPECT_EQ(KVRWebViewText::javaScriptString(c.in), c.script) << c.in.toStdString();
    }
}

TEST(WebViewText, LogsKeepNoQueryFragmentOrCredentials)
{
    // Only the scheme, host, port and path survive. The user, password, query and fragment are
    // dropped, since any of them may hold a secret.
    EXPECT_EQ(KVRWebViewText::loggableURL(QUrl("https://user:pw@site.example:8443/a/b.mp4?token=SECRET#frag")),
              "https://site.example:8443/a/b.mp4");
}

TEST(WebViewProxyProtocol, GeneratedPageCannotBeBrokenOutOf)
{
    // The path holds a single quote. One query item tries to close a string literal and call
    // alert, and another tries to close an attribute and open a script element.
    const QUrl hostile(QStringLiteral("http://h/it's.mp4?q=');alert(1);//&r=\"><script>alert(2)</script>"));
    ASSERT_TRUE(hostile.isValid());
    // The second argument picks the page variant: false gives the scripted page, and true gives
    // the plain video element checked at the end.
    const QString page = KVRWebViewProxyProtocol::simulateResponse(hostile, false);
    // The script's string literal ends where the page says it does, and no
    // element the URL tried to open exists.
    const QRegularExpression literal(QStringLiteral("kvrMessage\\('KVRPlaying','((?:[^'\\\\]|\\\\.)*)'\\);"));
    const auto m = literal.match(page);
    ASSERT_TRUE(m.hasMatch()) << page.toStdString();
    // One opening and one closing script tag means the only script element is the page's own.
    EXPECT_EQ(page.count(QStringLiteral("<script")), 1) << page.toStdString();
    EXPECT_EQ(page.count(QStringLiteral("</script>")), 1) << page.toStdString();
    // The literal, read back as a script engine would, is the URL whole.
    QString literalText = m.captured(1);
    QString unescaped;
    for (qsizetype i = 0; i < literalText.size(); ++i) {
        if (literalText[i] != '\\') {
            unescaped += literalText[i];
        } else if (literalText.mid(i + 1, 1) == "u") {
            unescaped += QChar(literalText.mid(i + 2, 4).toUShort(nullptr, 16));
            i += 5;
        } else {
            unescaped += literalText[++i];
        }
    }
    // The page carries the fully encoded form of the URL, so the decoded literal is compared with
    // that form.
    EXPECT_EQ(unescaped, hostile.toString(QUrl::FullyEncoded));
    // The attribute holds the URL, whole.
    const QRegularExpression attribute(QStringLiteral("data-kvr-media=\"([^\"]*)\""));
    const auto a = attribute.match(page);
    ASSERT_TRUE(a.hasMatch());
    QString decoded = a.captured(1);
    // &amp; is replaced last. If it went first, an escaped "&amp;lt;" would wrongly end up as <
    // instead of the text &lt;.
    decoded.replace("&apos;", "'").replace("&quot;", "\"").replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&");
    // Compared as QUrl values, so equal URLs match even where their encoded spellings differ.
    EXPECT_EQ(QUrl(decoded), hostile);

    const QString iosPage = KVRWebViewProxyProtocol::simulateResponse(hostile, true);
    // The true variant is a fixed 320 by 240 video element with controls and autoplay, and it has
    // no script at all, so the script escaping above does not apply to it.
    EXPECT_TRUE(iosPage.contains(QStringLiteral("<video width=\"320\" height=\"240\" controls autoplay name=\"media\"")));
    EXPECT_FALSE(iosPage.contains(QStringLiteral("<script")));
}

TEST(WebViewProxyProtocol, HandledURLList)
{
    KVRWebViewProxyProtocol::resetHandledURLsForTesting();
    const QUrl url(QStringLiteral("http://h/v.mp4"));
    EXPECT_FALSE(KVRWebViewProxyProtocol::shouldHandleURL(url));
    // handleURL adds the URL to the list that shouldHandleURL checks, and only that exact URL is
    // matched.
    KVRWebViewProxyProtocol::handleURL(url);
    EXPECT_TRUE(KVRWebViewProxyProtocol::shouldHandleURL(url));
    EXPECT_FALSE(KVRWebViewProxyProtocol::shouldHandleURL(QUrl(QStringLiteral("http://h/w.mp4"))));
    // With an explicit tag, kvrDescription gives "<tag URL>", with no address part and with the
    // query dropped.
    EXPECT_EQ(KVRWebViewProxyProtocol::kvrDescription(QUrl(QStringLiteral("http://h/v.mp4?sig=1")), 4), "<4 http://h/v.mp4>");
}

TEST(WebViewMessage, ParseTable)
{
    struct Case {
        QString encoded;
        QString event, url, title, poster;
        int infoSize;
    };
    // The whole text is percent-decoded once before it is split, so %3A counts as the separator
    // and a%2520b comes out as a%20b, not as a space. Only the first colon splits, so "hello:
    // world" keeps its colon. Text with no colon is all event. Title and poster come from the
    // kvrVideotiTle and kvrVideoposTer markers, and userInfo gets one entry for each non-empty
    // one.
    const Case cases[] = {
        {"KVRMediaURL%3Ahttp%3A%2F%2Fh%2Fv.mp4", "KVRMediaURL", "http://h/v.mp4", "", "", 0},
        {"KVRMediaURL:http%3A%2F%2Fh%2Fv.mp4kvrVideotiTle:kvrVideoposTer:", "KVRMediaURL", "http://h/v.mp4", "", "", 0},
        {"KVRPlaying:http%3A%2F%2Fh%2Fa%2520b.mp4kvrVideotiTle%3ALiving%20RoomkvrVideoposTer%3Ahttp%3A%2F%2Fh%2Fp.jpg",
         "KVRPlaying", "http://h/a%20b.mp4", "Living Room", "http://h/p.jpg", 2},
        {"KVRPaused:http://h/v.mp4kvrVideotiTle:Only title", "KVRPaused", "http://h/v.mp4", "Only title", "", 1},
        {"KVRLog:hello: world", "KVRLog", "hello: world", "", "", 0},
        {"NoColon", "NoColon", "", "", "", 0},
        {"", "", "", "", "", 0},
        {"%E2%9C%93%3A%FF", QString::fromUtf8("\xe2\x9c\x93"), QString::fromUtf8("\xef\xbf\xbd"), "", "", 0},
    };
    for (const Case& c : cases) {
        const auto m = KVRWebViewMessage::parse(c.encoded);
        EXPECT_EQ(m.event, c.event) << c.encoded.toStdString();
        EXPECT_EQ(m.url, c.url) << c.encoded.toStdString();
        EXPECT_EQ(m.title, c.title) << c.encoded.toStdString();
        EXPECT_EQ(m.poster, c.poster) << c.encoded.toStdString();
        // userInfo counts only the title and poster that carry text, so empty markers add nothing.
        EXPECT_EQ(m.userInfo().size(), c.infoSize) << c.encoded.toStdString();
    }
}

TEST(WebViewScript, OptionsChangeTheScriptAndNothingComesFromOutside)
{
    KVRWebViewScript::Options plain;
    const QString base = KVRWebViewScript::kKVRJavaScriptFunctions(plain);
    // Plain ASCII, no code from anywhere else, no loads of an unknown scheme.
    for (const QChar c : base) ASSERT_LT(c.unicode(), 0x80);
    // Nothing is pulled in from outside: no bundled library, no dynamically created script
    // element, no kvr-message: navigation and no CDN address.
    EXPECT_FALSE(base.contains(QStringLiteral("jquery"), Qt::CaseInsensitive));
    EXPECT_FALSE(base.contains(QStringLiteral("createElement('script')")));
    EXPECT_FALSE(base.contains(QStringLiteral("kvr-message:")));
    EXPECT_FALSE(base.contains(QStringLiteral("//cdn")));
    // By default the script follows durationchange and registers listeners on the document before
    // it looks for links to video sources, and it has no trailing pause call.
    EXPECT_TRUE(base.contains(QStringLiteral("durationchange")));
    EXPECT_TRUE(base.contains(QStringLiteral("kvrRegisterVideoListeners(doc);\n    kvrDetectLinksToVideoSource")));
    EXPECT_FALSE(base.contains(QStringLiteral("  video.pause();\n}")));
    // The page's copy is quieted only while it is cast.
    EXPECT_TRUE(base.contains(QStringLiteral("if (!kvrCasting) { return; }")));

    KVRWebViewScript::Options tweaks = KVRWebViewScript::optionsFrom(
        false, {{"JavaScriptTweak_PauseVideo", false}, {"JavaScriptTweak_ScheduleVideoScan", QString()}});
    const QString tweaked = KVRWebViewScript::kKVRJavaScriptFunctions(tweaks);
    EXPECT_TRUE(tweaked.contains(QStringLiteral("  video.pause();\n}")));
    EXPECT_TRUE(tweaked.contains(QStringLiteral("kvrScanDocumentForVideos(doc);\n    kvrDetectLinksToVideoSource")));

    // Switching to the iOS device removes durationchange and the trailing pause, even though the
    // pause tweak is still set.
    tweaks.iosPlaybackDevice = true;
    const QString ios = KVRWebViewScript::kKVRJavaScriptFunctions(tweaks);
    EXPECT_FALSE(ios.contains(QStringLiteral("durationchange")));
    EXPECT_FALSE(ios.contains(QStringLiteral("  video.pause();\n}")));
}

// --- The bridge ---------------------------------------------------------------

class RecordingPage : public KVRWebPageAccess {
public:
    // Records the script. When a callback is given, it is called at once with answer(script), so
    // the bridge gets its result synchronously.
    void runJavaScript(const QString& script, std::function<void(const QString&)> done) override
    {
        scripts.push_back(script);
        if (done) done(answer(script));
    }
    // Page-world scripts return no result and are kept in their own list, so the tests can tell
    // which path was used.
    void runJavaScriptInPageWorld(const QString& script) override { pageWorldScripts.push_back(script); }
    void showWindow() override { ++shown; }

    // By default every script evaluates to an empty string.
    std::function<QString(const QString&)> answer = [](const QString&) { return QString(); };
    std::vector<QString> scripts;
    std::vector<QString> pageWorldScripts;
    int shown = 0;
};

// Play requests and notifications go into one ordered events list, so a test can check that a
// notification comes before playback.
class WebViewBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // lastDetectedVideo is static across bridges, so it is cleared before each test.
        KVRWebViewBridge::setLastDetectedVideo(std::nullopt);
        // The observer is registered under this shared token. TearDown removes it by the same raw
        // pointer, so the lambda that captures this never runs after the fixture is gone.
        token = std::make_shared<int>(0);
        KVRNotificationCenter::defaultCenter().addObserver(token, VideoDetectedOnWebView, [this](const KVRNotification& n) {
            events.push_back(QStringLiteral("notification"));
            infos.push_back(n.userInfo);
            // The notification's object is expected to be a QPointer<QObject>. If it is of another
            // type or missing, nullptr is recorded.
            const auto* object = n.objectAs<QPointer<QObject>>();
            objects.push_back(object ? object->data() : nullptr);
        });
        // The third argument is the play callback. The console limits are 0, a 64 KiB command size
        // and an idle time of 120000, the same values the console tests use.
        bridge = std::make_unique<KVRWebViewBridge>(&page, &webView, [this](const QUrl& url) {
            events.push_back(QStringLiteral("play ") + url.toString());
        }, KVRDebugConsole::Limits{0, 64 * 1024, 120000});
    }
    void TearDown() override
    {
        KVRNotificationCenter::defaultCenter().removeObserver(token.get());
        // The console setting is removed so that later tests find the console off.
        Defaults::standard().removeObject(KVRDebugConsole::kEnabledSettingKey);
    }

    RecordingPage page;
    QObject webView;
    std::shared_ptr<int> token;
    std::unique_ptr<KVRWebViewBridge> bridge;
    std::vector<QString> events;
    std::vector<QVariantMap> infos;
    std::vector<QObject*> objects;
};

TEST_F(WebViewBridgeTest, ReportsBecomeNotificationsAndPlayback)
{
    // KVRMediaURL only posts a notification; it starts no playback.
    bridge->receive(QStringLiteral("KVRMediaURL:http%3A%2F%2Fh%2Fa%2520b.mp4"));
    ASSERT_EQ(events.size(), 1u);
    // The report has no title or poster, so userInfo is empty.
    EXPECT_TRUE(infos[0].isEmpty());
    EXPECT_EQ(objects[0], &webView);
    EXPECT_EQ(KVRWebViewBridge::lastDetectedVideo(), QUrl("http://h/a%20b.mp4"));

    // KVRPlaying posts the notification with its title and poster, then calls the play callback.
    bridge->receive(QStringLiteral("KVRPlaying:http%3A%2F%2Fh%2Fv.mp4kvrVideotiTle:TkvrVideoposTer:http%3A%2F%2Fh%2Fp.jpg"));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "notification");  // posted before the playback starts
    EXPECT_EQ(events[2], "play http://h/v.mp4");
    EXPECT_EQ(infos[1].value("VideoTitle").toString(), "T");
    EXPECT_EQ(infos[1].value("VideoThumbnail").toString(), "http://h/p.jpg");

    // KVRBeginFullscreen updates lastDetectedVideo without posting a notification or starting
    // playback.
    bridge->receive(QStringLiteral("KVRBeginFullscreen:http%3A%2F%2Fh%2Ffs.mp4"));
    EXPECT_EQ(KVRWebViewBridge::lastDetectedVideo(), QUrl("http://h/fs.mp4"));
    EXPECT_EQ(events.size(), 3u);

    bridge->receive(QStringLiteral("KVRPaused:http%3A%2F%2Fh%2Fv.mp4"));
    bridge->receive(QStringLiteral("KVREndFullscreen:http%3A%2F%2Fh%2Fv.mp4"));
    // KVRPaused and KVREndFullscreen each bring the window forward once.
    EXPECT_EQ(page.shown, 2);

    // An unknown event and a log message change neither the events nor the last detected video.
    bridge->receive(QStringLiteral("KVRSomethingElse:http%3A%2F%2Fh%2Fx.mp4"));
    bridge->receive(QStringLiteral("KVRLog:hello"));
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(KVRWebViewBridge::lastDetectedVideo(), QUrl("http://h/fs.mp4"));
}

TEST_F(WebViewBridgeTest, PlayingSomethingThatIsNotHttpStartsNothing)
{
    // Neither a javascript: target nor a file: target may reach the play callback.
    bridge->receive(QStringLiteral("KVRPlaying:javascript%3Aalert(1)"));
    bridge->receive(QStringLiteral("KVRPlaying:file%3A%2F%2F%2Fetc%2Fpasswd"));
    for (const QString& e : events) EXPECT_FALSE(e.startsWith(QStringLiteral("play"))) << e.toStdString();
}

TEST_F(WebViewBridgeTest, OnlyHttpSourcesAreTakenForAnyEvent)
{
    const QString documents = QStringLiteral("file%3A%2F%2F%2Fhome%2Fu%2FDocuments%2Fsecret.mp4");
    const QString sources[] = {documents, QStringLiteral("javascript%3Aalert(1)"), QStringLiteral("blob%3Ahttp%3A%2F%2Fh%2F1"),
                               QStringLiteral("data%3Avideo%2Fmp4%2Cx"), QStringLiteral("http%3A%2F%2F"),
                               QStringLiteral("relative%2Fclip.mp4")};
    const char* kinds[] = {"KVRMediaURL", "KVRBeginFullscreen", "KVRPlaying", "KVRPaused", "KVREndFullscreen"};
    // A known value is set beforehand, so any overwrite by a refused report would show.
    KVRWebViewBridge::setLastDetectedVideo(QUrl(QStringLiteral("http://h/chosen.mp4")));
    for (const QString& source : sources) {
        for (const char* kind : kinds) {
            bridge->receive(QString::fromLatin1(kind) + QLatin1Char(':') + source);
            EXPECT_TRUE(events.empty()) << kind << " " << source.toStdString();
            EXPECT_EQ(page.shown, 0) << kind << " " << source.toStdString();
            EXPECT_EQ(KVRWebViewBridge::lastDetectedVideo(), QUrl(QStringLiteral("http://h/chosen.mp4")))
                << kind << " " << source.toStdString();
        }
    }
    // A poster that is not http(s) is left out of an http video's report.
    bridge->receive(QStringLiteral("KVRMediaURL:http%3A%2F%2Fh%2Fv.mp4kvrVideotiTle:TkvrVideoposTer:") + documents);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].value("VideoTitle").toString(), "T");
    EXPECT_FALSE(infos[0].contains("VideoThumbnail"));
}

TEST_F(WebViewBridgeTest, MessageLinksAreRefusedAndNotHandled)
{
    // A "kvr-message:" link is whatever a page put in a link: the host that
    // asks before loading it is told not to, and nothing is reported.
    KVRWebViewBridge::setLastDetectedVideo(std::nullopt);
    // A kvr-message link is refused outright. Nothing is parsed from it, so no event is recorded
    // and no video is set.
    EXPECT_FALSE(bridge->shouldStartLoadWithRequest(QUrl(QStringLiteral("kvr-message:KVRMediaURL%3Ahttp%3A%2F%2Fh%2Fv.mp4"))));
    EXPECT_FALSE(bridge->shouldStartLoadWithRequest(QUrl(QStringLiteral("kvr-message:KVRPlaying%3Ahttp%3A%2F%2Fh%2Fv.mp4"))));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(KVRWebViewBridge::lastDetectedVideo());
    // Ordinary http loads are still allowed.
    EXPECT_TRUE(bridge->shouldStartLoadWithRequest(QUrl(QStringLiteral("http://h/page.html"))));
}

TEST_F(WebViewBridgeTest, APlugInLoadAsksThePlugInForItsEvents)
{
    // Failures with code -1 and with 203 run no script.
    bridge->didFailLoadWithError(QStringLiteral("The operation couldn't be completed"), QStringLiteral("reason"), -1);
    bridge->didFailLoadWithError(QStringLiteral("No content"), QString(), 203);
    EXPECT_TRUE(page.scripts.empty());
    EXPECT_TRUE(page.pageWorldScripts.empty());
    // Only this failure, with code 204, sends a script, and it goes to the page world rather than
    // through runJavaScript.
    bridge->didFailLoadWithError(QStringLiteral("Plug-in handled load"), QString(), 204);
    EXPECT_TRUE(page.scripts.empty());
    ASSERT_EQ(page.pageWorldScripts.size(), 1u);
    EXPECT_EQ(page.pageWorldScripts[0],
              "document.plugin.setAttribute('postdomevents', 'true');document.plugin.setAttribute('enablejavascript', "
              "'true');document.plugin.setAttribute('id','kvrEmbed');");
}

TEST_F(WebViewBridgeTest, InjectedScriptsCarryTheirNameAndTextEscaped)
{
    std::vector<QString> lines;
    KVRLogSetTapForTesting([&lines](const QString& line) { lines.push_back(line); });
    // The script text holds an escaped quote and a closing script tag, and the name holds a quote,
    // so both literals need escaping.
    bridge->injectJavaScriptWithName(QStringLiteral(R"JS(window.hostValue = 'it\'s';</script><b>)JS"), QStringLiteral("host'Tool"));
    KVRLogSetTapForTesting({});
    ASSERT_EQ(page.scripts.size(), 1u);
    const QString& guard = page.scripts[0];
    EXPECT_TRUE(guard.endsWith(QStringLiteral(R"JS(})('host\'Tool', 'window.hostValue = \'it\\\'s\';\u003c/script\u003e\u003cb\u003e'))JS")))
        << guard.toStdString();
    // The guard creates a head element and calls window.kvrLog('installed').
    EXPECT_TRUE(guard.contains(QStringLiteral("document.createElement('head')")));
    EXPECT_TRUE(guard.contains(QStringLiteral("window.kvrLog('installed')")));
    bool logged = false;
    // The log line names the script in its raw form, without the escaping.
    for (const QString& line : lines) logged = logged || line.contains(QStringLiteral("Installing javascript: host'Tool"));
    EXPECT_TRUE(logged);
}

TEST_F(WebViewBridgeTest, TheControllerIsKeptWithTheWebView)
{
    EXPECT_EQ(bridge->kelvoroWebViewController(), nullptr);
    auto* first = new KVRWebViewController;
    bridge->setKelvoroWebViewController(first);
    EXPECT_EQ(bridge->kelvoroWebViewController(), first);
    // The bridge takes the controller as a QObject child, so the controller's lifetime follows the
    // bridge.
    EXPECT_EQ(first->parent(), bridge.get());
    // A QPointer becomes null when its object is deleted, so isNull shows whether the controller
    // is gone.
    QPointer<KVRWebViewController> firstGone = first;
    auto* second = new KVRWebViewController;
    bridge->setKelvoroWebViewController(second);
    EXPECT_EQ(bridge->kelvoroWebViewController(), second);
    // Setting a second controller deletes the first.
    EXPECT_TRUE(firstGone.isNull());
    QPointer<KVRWebViewController> secondGone = second;
    bridge.reset();
    // Destroying the bridge deletes the controller it holds.
    EXPECT_TRUE(secondGone.isNull());
}

TEST_F(WebViewBridgeTest, LogsCarryNoQueryStringsOrScriptResults)
{
    std::vector<QString> lines;
    KVRLogSetTapForTesting([&lines](const QString& line) { lines.push_back(line); });
    page.answer = [](const QString&) { return QStringLiteral("session=SECRET-RESULT"); };
    // The played URL's token query must not appear in any log line.
    bridge->receive(QStringLiteral("KVRPlaying:https%3A%2F%2Fh%2Fv.mp4%3Ftoken%3DSECRET-TOKEN"));
    QString result;
    bridge->runJS(QStringLiteral("document.cookie"), [&result](const QString& r) { result = r; });
    KVRLogSetTapForTesting({});
    // The script's result still reaches the caller, even though it is kept out of the logs.
    EXPECT_EQ(result, "session=SECRET-RESULT");
    // At least one line must be logged, so the check below cannot pass because nothing was logged.
    ASSERT_FALSE(lines.empty());
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(QStringLiteral("SECRET"))) << line.toStdString();
    }
}

// --- The console -------------------------------------------------------------

QByteArray readLine(QTcpSocket& socket)
{
    // Waits up to 10 seconds until a whole line is buffered or the socket has left the connected
    // state, then reads. On a timeout or a close the result may be a partial line or empty.
    testsupport::spinUntil([&] { return socket.canReadLine() || socket.state() != QAbstractSocket::ConnectedState; },
                           std::chrono::seconds(10));
    return socket.readLine();
}

bool connectTo(QTcpSocket& socket, quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Returns true only if the connection is made within 10 seconds.
    return testsupport::spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, std::chrono::seconds(10));
}

bool closedByPeer(QTcpSocket& socket)
{
    // Returns true once the other end has closed the connection and the socket is unconnected,
    // within 10 seconds.
    return testsupport::spinUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, std::chrono::seconds(10));
}

TEST_F(WebViewBridgeTest, ConsoleIsOffUnlessTurnedOn)
{
    // With the setting absent, finishing a load opens nothing.
    bridge->didFinishLoad();
    EXPECT_FALSE(bridge->console().isListening());

    Defaults::standard().setBool(KVRDebugConsole::kEnabledSettingKey, true);
    bridge->didFinishLoad();
    ASSERT_TRUE(bridge->console().isListening());
    // Starting the next load closes the console again.
    bridge->didStartLoad();
    EXPECT_FALSE(bridge->console().isListening());
}

TEST_F(WebViewBridgeTest, ConsoleAnswersACommandEndedByAnEmptyLineOnLoopbackOnly)
{
    Defaults::standard().setBool(KVRDebugConsole::kEnabledSettingKey, true);
    // Only document.title gets an answer; every other script evaluates to an empty string.
    page.answer = [](const QString& script) { return script == "document.title" ? QStringLiteral("Page Title") : QString(); };
    bridge->didFinishLoad();
    ASSERT_TRUE(bridge->console().isListening());
    const quint16 port = bridge->console().port();

    QTcpSocket client;
    ASSERT_TRUE(connectTo(client, port));
    client.write("document.title\n");
    // The event loop runs for 50 ms, so an early answer would have time to arrive.
    testsupport::spinUntil([] { return false; }, std::chrono::milliseconds(50));
    // A single newline does not end a command; the command waits for the empty line.
    EXPECT_FALSE(client.canReadLine());  // not a command until the empty line
    client.write("\n");
    EXPECT_EQ(readLine(client), "Page Title\n");
    ASSERT_EQ(page.scripts.size(), 1u);
    EXPECT_EQ(page.scripts[0], "document.title");

    // Two commands in one write are answered in order.
    client.write("document.title\n\nsomething else\n\n");
    EXPECT_EQ(readLine(client), "Page Title\n");
    EXPECT_EQ(readLine(client), "\n");

    // A second client is turned away while the first is there.
    QTcpSocket second;
    // The console takes only one client at a time, so the second connection is closed from the
    // other end.
    second.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(closedByPeer(second));

    // Bridge messages reach the console too.
    bridge->receive(QStringLiteral("KVRPaused:http%3A%2F%2Fh%2Fv.mp4"));
    // A bridge message reaches the console as a blank line, then a "--- kvrMessage:" line with the
    // event, then the URL.
    EXPECT_EQ(readLine(client), "\n");
    EXPECT_EQ(readLine(client), "--- kvrMessage: KVRPaused\n");
    EXPECT_EQ(readLine(client), "http://h/v.mp4\n");
}

TEST(WebViewConsole, ListensOnLoopbackOnly)
{
    // The evaluator answers every script with an empty string.
    KVRDebugConsole console([](const QString&, std::function<void(const QString&)> answer) { answer({}); },
                            KVRDebugConsole::Limits{0, 64 * 1024, 120000});
    ASSERT_TRUE(console.open());
    // The only address it accepts on is 127.0.0.1.
    QTcpSocket socket;
    // A connection over IPv6 loopback must not be made within 500 ms, because the console listens
    // only on 127.0.0.1.
    socket.connectToHost(QHostAddress::LocalHostIPv6, console.port());
    EXPECT_FALSE(testsupport::spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; },
                                        std::chrono::milliseconds(500)));
}

TEST(WebViewConsole, OverlongCommandOrSilenceClosesTheClient)
{
    int evaluated = 0;
    KVRDebugConsole console([&evaluated](const QString&, std::function<void(const QString&)> answer) {
        ++evaluated;
        answer(QStringLiteral("ok"));
    }, KVRDebugConsole::Limits{0, 64 * 1024, 300});
    ASSERT_TRUE(console.open());

    QTcpSocket big;
    ASSERT_TRUE(connectTo(big, console.port()));
    // 1 MiB with no empty line is far over the 64 KiB command limit. The client is closed, and the
    // command that the trailing empty line would end is never evaluated.
    big.write(QByteArray(1024 * 1024, 'x'));
    big.write("\n\n");
    EXPECT_TRUE(closedByPeer(big));
    EXPECT_EQ(evaluated, 0);

    // A command just under the limit is still served.
    QTcpSocket fits;
    ASSERT_TRUE(connectTo(fits, console.port()));
    // 64*1024-1 characters plus the first newline come to exactly 64*1024 bytes, and such a
    // command is still served.
    fits.write(QByteArray(64 * 1024 - 1, 'y') + "\n\n");
    EXPECT_EQ(readLine(fits), "ok\n");
    // ...and one that says nothing is let go after the idle time.
    EXPECT_TRUE(closedByPeer(fits));
    EXPECT_EQ(evaluated, 1);
}

TEST(WebViewConsole, InputIsCappedWhileACommandIsBeingEvaluated)
{
    // The page is slow: the first command's answer is held back while the
    // client goes on sending.
    std::vector<QString> evaluated;
    std::function<void(const QString&)> pending;
    // The evaluator does not answer. It keeps the answer callback in pending, so the console waits
    // with a command in progress.
    KVRDebugConsole console([&](const QString& script, std::function<void(const QString&)> answer) {
        evaluated.push_back(script);
        pending = std::move(answer);
    }, KVRDebugConsole::Limits{0, 64 * 1024, 120000});
    ASSERT_TRUE(console.open());

    struct Case {
        const char* what;
        QByteArray flood;
    };
    QByteArray manySmall;
    // 40000 three-byte commands make 120000 bytes. Each command is small, but together they are
    // over the 64 KiB limit while the first command is still open.
    for (int i = 0; i < 40000; ++i) manySmall += "1\n\n";
    // 4 MiB with no empty line in it.
    const Case cases[] = {{"one endless command", QByteArray(4 * 1024 * 1024, 'x')}, {"many small commands", manySmall}};
    for (const Case& c : cases) {
        evaluated.clear();
        QTcpSocket client;
        ASSERT_TRUE(connectTo(client, console.port())) << c.what;
        client.write("slow()\n\n");
        ASSERT_TRUE(testsupport::spinUntil([&] { return evaluated.size() == 1; }, std::chrono::seconds(10))) << c.what;
        client.write(c.flood);
        EXPECT_TRUE(closedByPeer(client)) << c.what;
        // Answering after the client has closed must have no effect. The check below shows that
        // nothing from the flood was evaluated.
        if (pending) pending(QStringLiteral("late"));  // the answer comes for a client that is gone
        pending = nullptr;
        // The loop runs a little longer, so any work still queued would take place before the
        // count is checked.
        testsupport::spinFor(std::chrono::milliseconds(50));
        EXPECT_EQ(evaluated.size(), 1u) << c.what;
    }

    // Commands queued behind a slow one, within the limit, are all served in turn.
    evaluated.clear();
    QTcpSocket client;
    ASSERT_TRUE(connectTo(client, console.port()));
    // Three commands arrive in one write, but each is evaluated only after the one before it has
    // been answered.
    client.write("first\n\nsecond\n\nthird\n\n");
    for (const char* expected : {"first", "second", "third"}) {
        ASSERT_TRUE(testsupport::spinUntil([&] { return pending != nullptr; }, std::chrono::seconds(10))) << expected;
        EXPECT_EQ(evaluated.back(), QString::fromLatin1(expected));
        // pending is moved out and cleared before answering, because the answer may start the next
        // command at once, which sets pending again. Clearing afterwards would lose it.
        auto answer = std::move(pending);
        pending = nullptr;
        answer(QString::fromLatin1(expected) + QStringLiteral(" done"));
        EXPECT_EQ(readLine(client), QByteArray(expected) + " done\n");
    }
}

TEST(WebViewConsole, AWebPageSpeakingHTTPIsClosedWithoutAnEvaluation)
{
    int evaluated = 0;
    KVRDebugConsole console([&evaluated](const QString&, std::function<void(const QString&)> answer) {
        ++evaluated;
        answer(QStringLiteral("ok"));
    }, KVRDebugConsole::Limits{0, 64 * 1024, 120000});
    ASSERT_TRUE(console.open());

    // What a page's fetch() sends: its request line, its head, and a body of
    // the page's choosing that holds commands.
    const QByteArray requests[] = {
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:1090\r\nContent-Type: text/plain;charset=UTF-8\r\n\r\n\n\nwindow.pwned = 1\n\n",
        "GET /?a=1 HTTP/1.1\r\nHost: 127.0.0.1:1090\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nOrigin: http://evil\r\n\r\n",
        "POST /* HTTP/1.0\n\n*/ window.pwned = 1\n\n",
    };
    for (const QByteArray& request : requests) {
        QTcpSocket page;
        ASSERT_TRUE(connectTo(page, console.port()));
        // Sent in two pieces: the request line alone is enough to tell.
        page.write(request.left(request.indexOf('\n') + 1));
        page.flush();
        testsupport::spinFor(std::chrono::milliseconds(20));
        page.write(request.mid(request.indexOf('\n') + 1));
        EXPECT_TRUE(closedByPeer(page)) << request.left(20).toStdString();
    }
    // None of the four requests led to an evaluation, not even the commands in their bodies.
    EXPECT_EQ(evaluated, 0);

    // The one client slot is free again at once for the developer, whose
    // first line may well mention HTTP.
    QTcpSocket developer;
    ASSERT_TRUE(connectTo(developer, console.port()));
    // This line ends the way a request line does, but it does not begin with a method word, and it
    // is served as a command.
    developer.write("fetch('/x', {}) // GET / HTTP/1.1\n\n");
    EXPECT_EQ(readLine(developer), "ok\n");
    EXPECT_EQ(evaluated, 1);
}

}  // namespace

#include "KVRViews/WebView/KVRWebViewUserGesture.h"

namespace {

TEST(WebViewUserGesture, APressCountsOnceAndOnlyShortlyBefore)
{
    using Navigation = KVRWebViewUserGesture::Navigation;
    // The fake clock lets elapsed time be set exactly.
    FakeClock clock;
    KVRWebViewUserGesture gesture(clock);
    const uint64_t window = KVRWebViewUserGesture::kWindowNanoseconds;

    // No press: a page's own navigation is not the user's; a typed one is.
    EXPECT_FALSE(gesture.navigationIsUsers(Navigation::Other));
    // A typed navigation counts as the user's without any press.
    EXPECT_TRUE(gesture.navigationIsUsers(Navigation::Typed));

    // A press just before: the user's, once.
    gesture.notePress();
    // Advancing by exactly the window still counts, while window + 1 below does not, so the
    // window's end is inclusive.
    clock.advance(window);
    EXPECT_TRUE(gesture.navigationIsUsers(Navigation::Other));
    // A redirect right after a navigation that used the press inherits it. The next navigation and
    // redirect do not.
    EXPECT_TRUE(gesture.navigationIsUsers(Navigation::Redirect));  // its redirect follows it
    EXPECT_FALSE(gesture.navigationIsUsers(Navigation::Other));    // the page's next one
    EXPECT_FALSE(gesture.navigationIsUsers(Navigation::Redirect));

    // A press too long before does not count, and is gone afterwards.
    gesture.notePress();
    clock.advance(window + 1);
    EXPECT_FALSE(gesture.navigationIsUsers(Navigation::Other));
    // The second call is false too, so the expired press was thrown away rather than kept.
    EXPECT_FALSE(gesture.navigationIsUsers(Navigation::Other));

    // A press used by a navigation to a page leaves nothing for that page's
    // own navigation to a media file right after.
    gesture.notePress();
    EXPECT_TRUE(gesture.navigationIsUsers(Navigation::Other));
    // endNavigation ends the use of the press, so neither a redirect nor another navigation from
    // the loaded page counts as the user's.
    gesture.endNavigation();  // the page came
    EXPECT_FALSE(gesture.navigationIsUsers(Navigation::Redirect));
    EXPECT_FALSE(gesture.navigationIsUsers(Navigation::Other));
}

}  // namespace

#include "KVRViews/WebView/KVRWebViewController.h"

namespace {

TEST(WebViewController, ForwardsWhatTheDelegateImplementsAndRefusesMessages)
{
    KVRWebViewController controller;
    // With no delegate set, every load is allowed.
    EXPECT_TRUE(controller.webViewShouldStartLoadWithRequestNavigationType(QUrl("http://h/"), 0));
    // A controller with no delegate ignores load events without error.
    controller.webViewDidStartLoad();  // nothing implemented: nothing happens

    std::vector<QString> calls;
    KVRWebViewController::WebViewDelegate d;
    d.shouldStartLoadWithRequest = [&](const QUrl& url, int) { calls.push_back("should " + url.host()); return false; };
    d.didFinishLoad = [&] { calls.push_back("finish"); };
    controller.setWebViewDelegate(d);
    // These queries report which delegate callbacks are set: only shouldStartLoadWithRequest and
    // didFinishLoad are.
    EXPECT_TRUE(controller.shouldStartLoad());
    EXPECT_FALSE(controller.didStartLoad());
    EXPECT_TRUE(controller.didFinishLoad());
    EXPECT_FALSE(controller.didFailWithError());

    // A kvr-message URL is refused before the delegate is asked, so calls records no entry for it.
    EXPECT_FALSE(controller.webViewShouldStartLoadWithRequestNavigationType(QUrl("kvr-message:KVRLog%3Ax"), 0));
    // For an ordinary URL, the delegate's own false is returned.
    EXPECT_FALSE(controller.webViewShouldStartLoadWithRequestNavigationType(QUrl("http://h/"), 0));
    // Start and failure events have no callback set and add nothing to calls.
    controller.webViewDidStartLoad();
    controller.webViewDidFinishLoad();
    controller.webViewDidFailLoadWithError("x");
    EXPECT_EQ(calls, (std::vector<QString>{"should h", "finish"}));
}

}  // namespace
