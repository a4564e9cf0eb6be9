/*
 * Tests the Axis2 reply parsers, the date and boolean readers of KVRElementParser, and whole
 * KVRWebMethodCall requests against a LoopbackHttpServer running in the test process. axis2() and
 * pairReturn() build the reply documents. The WebCallTest fixture points the service URL setting
 * at the server, and a test may swap its responder to answer, stay silent, close early or cut the
 * body. run() waits on the main thread for exactly one completion and returns the status. The
 * tests expect 0 on success, 1 on time-out, 2 on a closed connection, 3 on an unusable reply and 4
 * otherwise, including a service that is off.
 */
#include "KVRCommon/KVRCore.h"
#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRCommon/WebServiceAccess/KVRDLNAWebMethodCall.h"
#include "KVRCommon/WebServiceAccess/KVRPairResponseParser.h"
#include "KVRCommon/WebServiceAccess/WebMethodResponseParser.h"
#include "platform/dispatch/MainThread.h"
#include "platform/settings/Defaults.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace {

// Namespace declarations carried by every reply root that axis2() builds.
const char kNs[] = R"(xmlns:ns="http://webservice.kelvoro.tv" xmlns:ax21="http://model.kelvoro.tv/xsd")";

// Wraps inner in an XML declaration and a root element named after the method plus "Response". For
// example, axis2("x", "") gives the declaration followed by an empty <ns:xResponse> carrying kNs.
// Passing another method than the one parsed yields a reply with the wrong root.
QByteArray axis2(const char* method, const QByteArray& inner)
{
    return QByteArray("<?xml version='1.0' encoding='UTF-8'?><ns:") + method + "Response " + kNs + ">" + inner +
           "</ns:" + method + "Response>";
}

// Wraps children in a single <ns:return> whose type attribute marks a Pair, the shape the Pair
// rows feed to KVRPairResponseParser.
QByteArray pairReturn(const QByteArray& children)
{
    return "<ns:return xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" type=\"kelvoro.model.Pair\">" +
           children + "</ns:return>";
}

// xmllint's verdict on well-formedness.
bool xmllintAccepts(const QByteArray& xml)
{
    // Starts at -1 so a tool that never ran cannot look like exit code 0.
    int code = -1;
    // The document goes in on standard input. --nonet keeps xmllint from fetching anything, and
    // --noout leaves the exit code as the only verdict.
    auto out = runTool("xmllint", {"--noout", "--nonet", "-"}, xml, &code);
    return out && code == 0;
}

QString describe(const QVariant& v)
{
    // Only a QVariant holding exactly a KVRPair uses its description. Anything else, strings
    // included, is shown through toString.
    if (v.canConvert<KVRPair>() && v.metaType() == QMetaType::fromType<KVRPair>()) return v.value<KVRPair>().description();
    return v.toString();
}

QStringList describe(const std::optional<QVariantList>& list)
{
    // A missing list and an empty list both give an empty QStringList, so the tests compare them
    // the same way.
    QStringList out;
    if (list)
        for (const QVariant& v : *list) out << describe(v);
    return out;
}

}  // namespace

TEST(WebMethodResponseParser, RepliesTable)
{
    // Each row gives the reply, whether xmllint finds it well-formed, the status expected from the
    // parser, and the values expected when that status is 0.
    struct Case {
        const char* name;
        const char* method;
        bool pairs;
        QByteArray xml;
        bool xmllintWellFormed;
        int32_t status;
        QStringList values;
    };
    // Declares nested entities in a document type declaration. xmllint accepts it, yet the parser
    // is expected to fail with status 3.
    const QByteArray billionLaughs =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<ns:getPlistByVersionResponse " + QByteArray(kNs) + "><ns:return type=\"s\">&b;</ns:return></ns:getPlistByVersionResponse>";
    // Only the direct text of a <ns:return> counts: "a", a nested element and "c" give "ac". An
    // empty return adds no value. The first unexpected element ends reading, but malformed data
    // after it still fails the parse. A Pair lacking its second child shows "(null)".
    const Case cases[] = {
        {"one generic value", "UserDirectory/getPlistByVersion", false,
         axis2("getPlistByVersion", "<ns:return type=\"java.lang.String\">&lt;plist version=\"1.0\"/&gt;</ns:return>"),
         true, 0, {"<plist version=\"1.0\"/>"}},
        {"nested text is not the value", "UserDirectory/getPlistByVersion", false,
         axis2("getPlistByVersion", "<ns:return type=\"x\">a<ns:b>inner</ns:b>c</ns:return>"), true, 0, {"ac"}},
        {"empty return adds nothing", "UserDirectory/getPlistByVersion", false,
         axis2("getPlistByVersion", "<ns:return type=\"x\"/><ns:return type=\"x\">v</ns:return>"), true, 0, {"v"}},
        {"other root", "UserDirectory/getPlistByVersion", false,
         axis2("addDeviceSDK", "<ns:return type=\"x\">v</ns:return>"), true, 3, {}},
        {"stops at an unexpected element", "UserDirectory/getPlistByVersion", false,
         axis2("getPlistByVersion", "<ns:return type=\"x\">one</ns:return><ns:other/><ns:return type=\"x\">two</ns:return>"),
         true, 0, {"one"}},
        {"no return elements", "UserDirectory/getPlistByVersion", false, axis2("getPlistByVersion", ""), true, 0, {}},
        {"truncated", "UserDirectory/getPlistByVersion", false,
         axis2("getPlistByVersion", "<ns:return type=\"x\">v</ns:return>").chopped(5), false, 3, {}},
        {"malformed after a value", "UserDirectory/getPlistByVersion", false,
         axis2("getPlistByVersion", "<ns:return type=\"x\">v</ns:return><ns:open>"), false, 3, {}},
        {"malformed after a stop", "UserDirectory/getPlistByVersion", false,
         axis2("getPlistByVersion", "<ns:return type=\"x\">v</ns:return><ns:other><a></b></ns:other>"), false, 3, {}},
        {"undeclared entity", "UserDirectory/getPlistByVersion", false,
         axis2("getPlistByVersion", "<ns:return type=\"x\">&xxe;</ns:return>"), false, 3, {}},
        {"document type declaration refused", "UserDirectory/getPlistByVersion", false, billionLaughs, true, 3, {}},
        {"not XML", "UserDirectory/getPlistByVersion", false, "<html>Service Unavailable", false, 3, {}},
        {"empty", "UserDirectory/getPlistByVersion", false, "", false, 3, {}},
        {"pair", "DeviceDirectory/addDeviceSDK", true,
         axis2("addDeviceSDK", pairReturn("<ax21:one>1</ax21:one><ax21:extra>z</ax21:extra><ax21:two>proxy</ax21:two>")),
         true, 0, {"Pair (1, proxy)"}},
        {"pair with a missing value", "DeviceDirectory/addDeviceSDK", true,
         axis2("addDeviceSDK", pairReturn("<ax21:one>7</ax21:one>")), true, 0, {"Pair (7, (null))"}},
        {"pair whose return also carries xsi:type", "DeviceDirectory/addDeviceSDK", true,
         axis2("addDeviceSDK",
               "<ns:return xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" type=\"kelvoro.model.Pair\" "
               "xsi:type=\"ax21:Pair\"><ax21:one>1</ax21:one><ax21:two>2</ax21:two></ns:return>"),
         true, 0, {"Pair (1, 2)"}},
        {"pair reply with another type stops", "DeviceDirectory/addDeviceSDK", true,
         axis2("addDeviceSDK", pairReturn("<ax21:one>1</ax21:one><ax21:two>2</ax21:two>") +
                                   "<ns:return type=\"java.lang.String\">x</ns:return>"),
         true, 0, {"Pair (1, 2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The xmllint verdict is checked separately, so each row records independently of the
        // parser whether its input really is well-formed.
        EXPECT_EQ(xmllintAccepts(c.xml), c.xmllintWellFormed);
        // Pair rows use KVRPairResponseParser and the rest use the base parser, both through the
        // base interface.
        std::unique_ptr<WebMethodResponseParser> parser =
            c.pairs ? std::make_unique<KVRPairResponseParser>(c.method) : std::make_unique<WebMethodResponseParser>(c.method);
        // Empty data is never handed to the parser and counts as a failed parse.
        const bool wellFormed = !c.xml.isEmpty() && parser->parseResponseData(c.xml);
        // Status 0 needs both a successful parse and a parsed object; anything else is 3.
        const int32_t status = wellFormed && parser->parsedResponseObject() ? 0 : 3;
        EXPECT_EQ(status, c.status);
        if (status == 0) {
            // Values are compared only after success, since a failed row has none.
            EXPECT_EQ(describe(parser->parsedResponseObject()), c.values);
        }
    }
}

TEST(KVRElementParser, DatesAndBooleans)
{
    // Only the exact lower-case "true" counts; "TRUE" reads as false.
    EXPECT_TRUE(KVRElementParser::boolFromString("true"));
    EXPECT_FALSE(KVRElementParser::boolFromString("TRUE"));
    auto d = KVRElementParser::dateFromString("2013-05-06T07:08:09.123Z");
    ASSERT_TRUE(d);
    // The expected whole seconds come from the system date tool in UTC. The 123 milliseconds are
    // added separately.
    auto expected = runTool("date", {"-u", "-d", "2013-05-06T07:08:09Z", "+%s"});
    ASSERT_TRUE(expected);
    EXPECT_EQ(d->toMSecsSinceEpoch(), expected->trimmed().toLongLong() * 1000 + 123);
    // Text not in the expected format gives no date.
    EXPECT_FALSE(KVRElementParser::dateFromString("yesterday"));
}

// The text is a UTC time: the local zone's gaps and overlaps change nothing.
TEST(KVRElementParser, DatesAreReadInUTCWhateverTheLocalZone)
{
    // The value is saved, along with whether TZ was set at all, so the end can unset a variable
    // that was absent instead of setting it empty.
    const QByteArray savedTZ = qgetenv("TZ");
    const bool hadTZ = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Berlin");
    // tzset makes the C library reread TZ. Without it the changed zone might not take effect.
    tzset();
    // The texts fall into a gap, an overlap and ordinary times of that zone. A reader that treated
    // them as local time would shift or reject some of them.
    const char* const texts[] = {
        "2024-03-31T02:30:00.000Z",  // inside Berlin's spring gap
        "2024-10-27T02:30:00.000Z",  // inside Berlin's autumn overlap
        "2024-07-01T12:00:00.250Z",  // an ordinary summer time
        "2024-01-15T23:59:59.999Z",  // an ordinary winter time, next day in Berlin
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto d = KVRElementParser::dateFromString(QString::fromLatin1(text));
        ASSERT_TRUE(d);
        // chopped(5) drops ".mmmZ", and a "Z" is put back, giving whole UTC seconds for the date
        // tool.
        auto seconds = runTool("date", {"-u", "-d", QString::fromLatin1(text).chopped(5) + "Z", "+%s"});
        ASSERT_TRUE(seconds);
        // Characters 20 to 22 are the milliseconds, e.g. "250" in the summer text.
        const QString ms = QString::fromLatin1(text).mid(20, 3);
        EXPECT_EQ(d->toMSecsSinceEpoch(), seconds->trimmed().toLongLong() * 1000 + ms.toInt());
        // Written back in UTC with milliseconds, each date reproduces its input exactly.
        EXPECT_EQ(d->toUTC().toString(Qt::ISODateWithMs), QString::fromLatin1(text));
    }
    // Text without the trailing "Z" is refused, as is a day that does not exist in its month.
    EXPECT_FALSE(KVRElementParser::dateFromString("2024-03-31T02:30:00.000"));
    EXPECT_FALSE(KVRElementParser::dateFromString("2024-02-30T02:30:00.000Z"));
    if (hadTZ)
        qputenv("TZ", savedTZ);
    else
        qunsetenv("TZ");
    // Rereads the restored zone so later tests see the original local time.
    tzset();
}

class WebCallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Calls take their service URL from this setting, so every request in the fixture reaches
        // the loopback server.
        Defaults::standard().setString(KVRWebServiceURLKey, server.baseURL());
        // Default responder: a path ending in getPlistByVersion gets the string "caps", and any
        // other path gets a Pair (1, ok).
        server.setResponder([](const LoopbackHttpServer::Request& r) {
            LoopbackHttpServer::Reply reply;
            if (r.path().endsWith("getPlistByVersion"))
                reply.body = axis2("getPlistByVersion", "<ns:return type=\"java.lang.String\">caps</ns:return>");
            else
                reply.body = axis2("addDeviceSDK", pairReturn("<ax21:one>1</ax21:one><ax21:two>ok</ax21:two>"));
            return reply;
        });
    }
    void TearDown() override
    {
        Defaults::standard().removeObject(KVRWebServiceURLKey);
        // 0 is the value the tests use to return the hooks to their defaults. The transport tests
        // rely on it for the full time-out.
        KVRWebMethodCall::setTimeoutForTesting(0);
        KVRWebMethodCall::setMaximumReplySizeForTesting(0);
        // Waits until every call has given back its network activity, so an unfinished call cannot
        // disturb the next test.
        EXPECT_TRUE(testsupport::spinUntil([] { return KVRCore::kvrCore().networkActivityCounter() == 0; }));
    }
    // Performs the call and waits for its completion on the main thread.
    int32_t run(const std::shared_ptr<KVRWebMethodCall>& call, bool background = false)
    {
        // The handler records how often it ran, whether it ran on the application's thread, and
        // that it received this very call.
        int completions = 0;
        bool onMain = false;
        call->setCompletionHandlerBlock([&](const KVRWebMethodCall::Pointer& c) {
            ++completions;
            onMain = QThread::currentThread() == qApp->thread();
            EXPECT_EQ(c.get(), call.get());
        });
        background ? call->performWithBackgroundParsing() : call->perform();
        // After the first completion, a further 10 ms gives a second, stray completion time to be
        // counted.
        EXPECT_TRUE(testsupport::spinUntil([&] { return completions > 0; }, std::chrono::seconds(10)));
        testsupport::spinFor(std::chrono::milliseconds(10));
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(onMain);
        return call->status();
    }
    LoopbackHttpServer server;
};

TEST_F(WebCallTest, CapabilitiesCallIsAGetWithTheVersion)
{
    // Expects a GET carrying the version in the query, and a string result from the default
    // responder.
    auto call = KVRDLNAWebMethodCall::getRendererCapabilities();
    EXPECT_EQ(run(call), 0);
    EXPECT_EQ(describe(call->returnedObject()), QStringList{"caps"});
    ASSERT_EQ(server.requestCount(), 1);
    const auto r = server.requests().first();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/axis2/services/UserDirectory/getPlistByVersion?version=9999");
    // Once a call has run, the network thread exists and carries this object name.
    EXPECT_EQ(KVRNetworkThreadHook::networkThread()->objectName(), "KelvoroTV Network Thread");
}

TEST_F(WebCallTest, DeviceReportIsAFormPostOfTheDeviceTable)
{
    KVRDeviceReport device;
    // modelName and modelNumber hold "&", "?" and "+", which must be escaped in a form body, as
    // the startsWith check below shows.
    device.modelName = "a&b?c";
    device.modelNumber = "UE40+H6400";
    device.deviceType = "urn:schemas-upnp-org:device:MediaRenderer:1";
    device.manufacturer = "Samsung Electronics";
    device.modelURL = "http://www.samsung.com/sec";
    device.modelDescription = "Télé = TV";
    device.supportedFormats = {"video/mp4", "audio/mpeg"};
    device.services = {"urn:upnp-org:serviceId:AVTransport", "urn:upnp-org:serviceId:RenderingControl"};
    // uuid missing
    auto call = KVRDLNAWebMethodCall::addDeviceSDK(device);
    EXPECT_EQ(run(call), 0);
    EXPECT_EQ(describe(call->returnedObject()), QStringList{"Pair (1, ok)"});

    ASSERT_EQ(server.requestCount(), 1);
    const auto r = server.requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/axis2/services/DeviceDirectory/addDeviceSDK");  // no query
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    // Content-Length must equal the bytes actually sent.
    EXPECT_EQ(r.header("Content-Length").toInt(), r.body.size());
    EXPECT_TRUE(r.body.startsWith("name=a%26b%3Fc&version=UE40%2BH6400&"));
    EXPECT_TRUE(r.body.endsWith("&udn="));
    // Reusing the request's query parser on "/?" plus the body decodes the form fields in order.
    // supportedFormats arrive as one comma-joined field, and each service arrives as its own
    // "srvcs" field.
    LoopbackHttpServer::Request asQuery;
    asQuery.target = "/?" + r.body;
    const QList<std::pair<QString, QString>> expected = {
        {"name", "a&b?c"},
        {"version", "UE40+H6400"},
        {"type", "urn:schemas-upnp-org:device:MediaRenderer:1"},
        {"mfc", "Samsung Electronics"},
        {"url", "http://www.samsung.com/sec"},
        {"desc", "Télé = TV"},
        {"caps", "video/mp4,audio/mpeg"},
        {"srvcs", "urn:upnp-org:serviceId:AVTransport"},
        {"srvcs", "urn:upnp-org:serviceId:RenderingControl"},
        {"udn", ""}};
    EXPECT_EQ(asQuery.queryItems(), expected);
}

TEST_F(WebCallTest, PostWithABodySendsParametersInTheQuery)
{
    // A call built by hand for the capabilities method, so its HTTP method, parameters and body
    // can be set freely.
    auto call = std::make_shared<KVRDLNAWebMethodCall>("UserDirectory/getPlistByVersion");
    call->setResponseParserClass(KVRWebMethodCall::parserClass<WebMethodResponseParser>());
    call->setHTTPMethod("POST");
    call->addParameterWithNameValue("k", QString("v w"));
    // With a body set, the parameters move into the query ("v w" becomes "v%20w"), and the body is
    // sent as UTF-8 plain text.
    call->setPostBody(QStringLiteral("plain ✓"));
    // Also covers performWithBackgroundParsing, which must complete on the main thread as well.
    EXPECT_EQ(run(call, true), 0);
    const auto r = server.requests().first();
    EXPECT_EQ(r.target, "/axis2/services/UserDirectory/getPlistByVersion?k=v%20w");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, QStringLiteral("plain ✓").toUtf8());

    auto get = std::make_shared<KVRDLNAWebMethodCall>("UserDirectory/getPlistByVersion");
    get->setResponseParserClass(KVRWebMethodCall::parserClass<WebMethodResponseParser>());
    // A GET without parameters adds no "?" to the path.
    EXPECT_EQ(run(get), 0);
    EXPECT_EQ(server.requests().last().target, "/axis2/services/UserDirectory/getPlistByVersion");
}

TEST_F(WebCallTest, UnsetServiceMeansOff)
{
    // With the setting removed, or set to a file URL, the call ends with status 4 and no request
    // reaches the server.
    Defaults::standard().removeObject(KVRWebServiceURLKey);
    EXPECT_EQ(run(KVRDLNAWebMethodCall::getRendererCapabilities()), 4);
    Defaults::standard().setString(KVRWebServiceURLKey, "file:///etc");
    EXPECT_EQ(run(KVRDLNAWebMethodCall::getRendererCapabilities()), 4);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(WebCallTest, TransportFailuresMapToStatuses)
{
    // A short time-out against a server that never answers gives status 1.
    KVRWebMethodCall::setTimeoutForTesting(300);
    server.setResponder([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        r.silent = true;
        return r;
    });
    EXPECT_EQ(run(KVRDLNAWebMethodCall::getRendererCapabilities()), 1);
    // The failures below must be told apart from a time-out also when the
    // machine is busy: they get the full one.
    KVRWebMethodCall::setTimeoutForTesting(0);

    // The server closes the connection at once, which gives status 2.
    server.setResponder([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        r.closeAtOnce = true;
        return r;
    });
    EXPECT_EQ(run(KVRDLNAWebMethodCall::getRendererCapabilities()), 2);

    // A host name that cannot be found is "other error", not "no connection".
    // A name over 255 characters is refused by the local resolver, so no
    // query leaves this machine.
    const QString longName = QStringList(5, QString(60, QLatin1Char('a'))).join(QLatin1Char('.'));
    // Five labels of sixty characters joined by four dots make 304 characters.
    Defaults::standard().setString(KVRWebServiceURLKey, "http://" + longName + ":1");
    EXPECT_EQ(run(KVRDLNAWebMethodCall::getRendererCapabilities()), 4);
    // Restores the loopback URL, which the https case below replaces again.
    Defaults::standard().setString(KVRWebServiceURLKey, server.baseURL());

    // https against a plain peer: the handshake fails, nothing is read as a reply.
    Defaults::standard().setString(KVRWebServiceURLKey, "https://127.0.0.1:" + QString::number(server.port()));
    const int32_t tls = run(KVRDLNAWebMethodCall::getRendererCapabilities());
    // Either status is accepted, depending on how the failed handshake is reported.
    EXPECT_TRUE(tls == 2 || tls == 4) << tls;
}

// A reply whose head arrived but whose body did not is a transport failure,
// whatever its HTTP status: the part that came is never parsed. A body that
// came whole counts, also with an error status.
TEST_F(WebCallTest, BodyCutAfterTheHeadIsATransportFailure)
{
    const QByteArray whole = axis2("getPlistByVersion", "<ns:return type=\"s\">caps</ns:return>");
    struct Case {
        const char* name;
        int httpStatus;
        std::optional<qsizetype> announced;
        bool stall;
        int32_t status;
    };
    // Each row gives the HTTP status and the announced Content-Length, where nullopt lets the
    // server announce the true length. It also says whether the server stalls instead of closing
    // after the body, and the expected call status. Announcing 100 bytes more than are sent leaves
    // the body cut short.
    const Case cases[] = {
        {"closed mid-body", 200, whole.size() + 100, false, 2},
        {"stalled after the head", 200, whole.size() + 100, true, 1},
        {"error status, whole body", 500, std::nullopt, false, 0},
        {"error status, closed mid-body", 404, whole.size() + 100, false, 2},
    };
    for (const Case& c : cases) {
        // Only the stalled reply is meant to run into the time-out; the others
        // end by a close that, on a busy machine, may come later than a short
        // time-out, and must keep the full one.
        KVRWebMethodCall::setTimeoutForTesting(c.stall ? 300 : 0);
        // c is captured by reference, which stays valid because the call completes inside the same
        // loop iteration.
        server.setResponder([&](const LoopbackHttpServer::Request&) {
            LoopbackHttpServer::Reply r;
            r.status = c.httpStatus;
            r.body = whole;
            r.announcedLength = c.announced;
            r.stallAfterBody = c.stall;
            return r;
        });
        auto call = KVRDLNAWebMethodCall::getRendererCapabilities();
        EXPECT_EQ(run(call), c.status) << c.name;
        // Only a complete body yields a returned object, even under status 500. A cut reply leaves
        // nothing.
        EXPECT_EQ(describe(call->returnedObject()), c.status == 0 ? QStringList{"caps"} : QStringList{}) << c.name;
    }
}

namespace {

// Puts every thread of this process on the given CPUs; answers false when
// the system does not let it.
bool pinAllThreads(const cpu_set_t& cpus)
{
    bool ok = true;
    // /proc/self/task lists one directory per thread id of this process. sched_setaffinity acts on
    // a single thread, so each one is pinned in turn.
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (sched_setaffinity(pid_t(tid.toInt()), sizeof(cpus), &cpus) != 0 && errno != ESRCH) ok = false;  // ESRCH: it ended
    // False when any thread that still exists could not be pinned.
    return ok;
}

}  // namespace

// The call counts as network activity before its request is on its way. The
// caller runs on the same CPU as every other thread and below all of them,
// so the network thread answers a refused request completely (its two stops
// included) as soon as it is woken, before the caller gets the CPU back.
TEST_F(WebCallTest, ActivityIsCountedBeforeTheRequestIsOnItsWay)
{
    // Held for the whole test: a port merely closed again could be taken by
    // a server of another test running at the same time.
    const testsupport::RefusingPort refusing;
    ASSERT_TRUE(refusing.isValid());
    const quint16 closedPort = refusing.port();
    Defaults::standard().setString(KVRWebServiceURLKey, QStringLiteral("http://127.0.0.1:%1").arg(closedPort));
    // A first refused call creates the network threads, so the pinning below covers them too.
    EXPECT_EQ(run(KVRDLNAWebMethodCall::getRendererCapabilities()), 4);  // the threads exist now

    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    // Takes the lowest-numbered CPU the process may use, e.g. CPU 2 when the saved mask allows 2
    // and 3.
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // If any thread could not be pinned, the original affinity is restored before skipping so
    // other tests run normally.
    if (!pinAllThreads(one)) {
        pinAllThreads(saved);
        GTEST_SKIP() << "threads cannot be pinned here";
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto call = KVRDLNAWebMethodCall::getRendererCapabilities();
        std::atomic<int> completions{0};
        // The completion block is posted to the main thread through MainThread::async.
        call->setCompletionHandlerBlockQueue([&](const KVRWebMethodCall::Pointer&) { ++completions; },
                                             [](std::function<void()> block) { MainThread::async(std::move(block)); });
        bool lowered = false;
        // The caller thread drops itself to SCHED_IDLE before perform, so on the single shared CPU
        // every other thread runs before it does.
        std::thread caller([&] {
            sched_param none{};
            lowered = pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) == 0;
            call->perform();
        });
        // Joined before lowered is read, so the thread's write is visible.
        caller.join();
        if (!lowered) {
            pinAllThreads(saved);
            GTEST_SKIP() << "no idle scheduling class here";
        }
        EXPECT_TRUE(testsupport::spinUntil([&] { return completions.load() == 1; }, std::chrono::seconds(10)));
        EXPECT_EQ(call->status(), 4);
        // After the completion and 20 ms, the counter must be zero. Whatever remains is then given
        // back, so a failing round does not carry over into the next one or into TearDown.
        testsupport::spinFor(std::chrono::milliseconds(20));
        EXPECT_EQ(KVRCore::kvrCore().networkActivityCounter(), 0);
        while (KVRCore::kvrCore().networkActivityCounter() > 0) KVRCore::kvrCore().didStopNetworkActivity();
    }
    // Restores the original affinity for the threads of later tests.
    EXPECT_TRUE(pinAllThreads(saved));
}

TEST_F(WebCallTest, BadRepliesAreStatusThree)
{
    // A reply of over 4096 bytes, against the 2048-byte limit set below.
    const QByteArray big = axis2("getPlistByVersion", "<ns:return type=\"s\">" + QByteArray(4096, 'x') + "</ns:return>");
    // An HTML fragment, a reply for another method, an empty body and the oversized reply must all
    // end with status 3 and no returned object.
    const QByteArray replies[] = {"<html><body>Oops", axis2("other", ""), QByteArray(), big};
    KVRWebMethodCall::setMaximumReplySizeForTesting(2048);
    for (const QByteArray& body : replies) {
        server.setResponder([body](const LoopbackHttpServer::Request&) {
            LoopbackHttpServer::Reply r;
            r.body = body;
            return r;
        });
        auto call = KVRDLNAWebMethodCall::getRendererCapabilities();
        EXPECT_EQ(run(call), 3) << body.left(40).toStdString();
        EXPECT_FALSE(call->returnedObject());
    }
}

TEST_F(WebCallTest, CancelledCallNeverCompletesEvenWhenAlreadyQueued)
{
    // The completion is queued but has not run yet when the call is cancelled.
    std::vector<std::function<void()>> held;
    // held is shared between the queue function and the spin loop below, hence the mutex.
    std::mutex heldMutex;
    int completions = 0;
    auto call = KVRDLNAWebMethodCall::getRendererCapabilities();
    // The queue function stores the completion block instead of running it, so the test decides
    // when it runs.
    call->setCompletionHandlerBlockQueue([&](const KVRWebMethodCall::Pointer&) { ++completions; },
                                         [&](std::function<void()> block) {
                                             std::lock_guard<std::mutex> l(heldMutex);
                                             held.push_back(std::move(block));
                                         });
    call->perform();
    ASSERT_TRUE(testsupport::spinUntil([&] {
        std::lock_guard<std::mutex> l(heldMutex);
        return !held.empty();
    }));
    // The call is cancelled after its completion was queued, and the held blocks are then run: the
    // handler must still not be called.
    call->cancel();
    for (auto& block : held) block();
    EXPECT_EQ(completions, 0);

    // Cancelled while the server has not answered yet.
    server.setResponder([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        r.silent = true;
        return r;
    });
    auto slow = KVRDLNAWebMethodCall::getRendererCapabilities();
    slow->setCompletionHandlerBlock([&](const KVRWebMethodCall::Pointer&) { ++completions; });
    slow->perform();
    // The count includes the first call's request, so 2 means the slow request has arrived.
    ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestCount() == 2; }));
    slow->cancel();
    // The abort reaches the transfer: the server sees the connection closed.
    EXPECT_TRUE(testsupport::spinUntil([&] { return server.openConnections() == 0; }));
    // A further 100 ms gives a late completion time to show up.
    testsupport::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(completions, 0);
}

TEST_F(WebCallTest, TargetSelectorRunsOnTheTargetsThreadUnlessTheTargetIsGone)
{
    QObject target;
    std::any seenInfo;
    int calls = 0;
    auto call = KVRDLNAWebMethodCall::getRendererCapabilities();
    // The selector receives the call and reads from it the user info passed as the last argument,
    // which is kept as std::any.
    call->setTargetSelectorUserInfo(&target, [&](const KVRWebMethodCall::Pointer& c) {
        ++calls;
        seenInfo = c->userInfo();
    }, QString("info"));
    call->perform();
    EXPECT_TRUE(testsupport::spinUntil([&] { return calls == 1; }));
    // The user info comes back as the QString that was stored.
    EXPECT_EQ(std::any_cast<QString>(seenInfo), "info");

    auto gone = std::make_unique<QObject>();
    auto second = KVRDLNAWebMethodCall::getRendererCapabilities();
    second->setTargetSelector(gone.get(), [&](const KVRWebMethodCall::Pointer&) { ++calls; });
    // The target is destroyed before perform, so the selector must not run even though the request
    // is still sent.
    gone.reset();
    second->perform();
    ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestCount() == 2; }));
    // Waits for the second request and 100 ms more; calls must still be 1, from the first call
    // only.
    testsupport::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 1);
}


TEST(WebCallHttps, CertificatesAreCheckedOverHttps)
{
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
    TestCertificate cert;
    if (!cert.valid()) GTEST_SKIP() << "openssl could not make a test certificate";
    // One responder shared by both servers.
    auto respond = [](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply reply;
        reply.body = axis2("getPlistByVersion", "<ns:return type=\"java.lang.String\">secure caps</ns:return>");
        return reply;
    };
    // Both servers present the test certificate. This first one is used while the certificate is
    // not trusted.
    LoopbackHttpServer server(cert.serverConfiguration());
    server.setResponder(respond);
    Defaults::standard().setString(KVRWebServiceURLKey, server.baseURL());

    auto runCall = [] {
        auto call = KVRDLNAWebMethodCall::getRendererCapabilities();
        bool done = false;
        call->setCompletionHandlerBlock([&](const KVRWebMethodCall::Pointer&) { done = true; });
        call->perform();
        EXPECT_TRUE(testsupport::spinUntil([&] { return done; }, std::chrono::seconds(10)));
        return call;
    };

    // Not trusted: refused before any request is read.
    auto refused = runCall();
    // The untrusted certificate ends the call with status 4 before the server reads any request.
    EXPECT_EQ(refused->status(), 4);
    EXPECT_EQ(server.requestCount(), 0);

    // Trusted: the service answers (a second server, so no cached connection is reused).
    LoopbackHttpServer trustedServer(cert.serverConfiguration());
    trustedServer.setResponder(respond);
    Defaults::standard().setString(KVRWebServiceURLKey, trustedServer.baseURL());
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    // Trust comes from adding the test certificate as a CA to the default TLS configuration. The
    // original is restored right after the call so later tests do not trust it.
    QSslConfiguration trusting = original;
    trusting.addCaCertificate(cert.certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    auto accepted = runCall();
    QSslConfiguration::setDefaultConfiguration(original);
    EXPECT_EQ(accepted->status(), 0);
    EXPECT_EQ(describe(accepted->returnedObject()), QStringList{"secure caps"});
    EXPECT_EQ(trustedServer.requestCount(), 1);
    // The first server still saw no request, so nothing was retried against it.
    EXPECT_EQ(server.requestCount(), 0);
    Defaults::standard().removeObject(KVRWebServiceURLKey);
    EXPECT_TRUE(testsupport::spinUntil([] { return KVRCore::kvrCore().networkActivityCounter() == 0; }));
}

// The network thread outlives the application object. A request still out
// when that object goes (an upload that was never answered, at quit) used
// to keep its connection and reconnect while the process tore Qt down, and
// crashed there now and then. At that point every request is now aborted.
TEST(NetworkThreadHook, RequestsStillOutAreAbortedForExit)
{
    LoopbackHttpServer server;
    // The server never answers, so the request stays open until it is aborted.
    server.setResponder([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply r;
        r.silent = true;
        return r;
    });
    // -1 means finished has not fired yet. The handler stores the reply's error code.
    std::atomic<int> error{-1};
    QNetworkReply* reply = nullptr;
    // The request and its finished handler are set up through KVRNetworkThreadHook::sync. The
    // handler uses reply as its context and deletes the reply once done.
    KVRNetworkThreadHook::sync([&] {
        reply = KVRNetworkThreadHook::networkAccessManager()->get(QNetworkRequest(QUrl(server.baseURL() + "/upload")));
        QObject::connect(reply, &QNetworkReply::finished, reply, [&error, reply] {
            error = int(reply->error());
            reply->deleteLater();
        });
    });
    ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestCount() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(error.load(), -1) << "the server never answers";

    // Every request still out is aborted, so this reply finishes with OperationCanceledError.
    KVRNetworkThreadHook::abortRequestsForExit();
    EXPECT_EQ(error.load(), int(QNetworkReply::OperationCanceledError))
        << "aborted before the call returns";
    KVRNetworkThreadHook::abortRequestsForExit();  // nothing left: harmless
}
