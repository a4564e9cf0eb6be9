#include "KVRDLNA/Proxy/KVRProxyHTTPMessage.h"

#include <gtest/gtest.h>

TEST(KVRProxyHTTPMessage, ParsesRequestHeadsAndRefusesBrokenOnes)
{
    const auto request = KVRProxyHTTPMessage::requestWithHead(
        "GET /proxy/abc.mp4 HTTP/1.1\r\nHost: 10.0.0.2:8081\r\nicy-metadata:1\r\nRange:  bytes=0- \r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method(), "GET");
    EXPECT_EQ(request->target(), "/proxy/abc.mp4");
    EXPECT_EQ(request->value("ICY-MetaData"), QByteArray("1"));
    EXPECT_EQ(request->value("range"), QByteArray("bytes=0-"));
    EXPECT_FALSE(request->has("Cookie"));

    const QByteArray broken[] = {
        "GET /a\r\n\r\n",                                  // no version
        "GET /a FTP/1.0\r\n\r\n",                          // not HTTP
        "G(T /a HTTP/1.1\r\n\r\n",                         // method is not a token
        "GET /a HTTP/1.1\r\nNo-Colon\r\n\r\n",             // field without a colon
        "GET /a HTTP/1.1\r\nBad Name: x\r\n\r\n",          // space in a field name
        "GET /a HTTP/1.1\r\nX: " + QByteArray(17000, 'a') + "\r\n\r\n",  // over 16 KiB
    };
    for (const QByteArray& head : broken)
        EXPECT_FALSE(KVRProxyHTTPMessage::requestWithHead(head)) << head.left(40).toStdString();
}

TEST(KVRProxyHTTPMessage, ResponseFieldsAndLogMasking)
{
    KVRProxyHTTPMessage head = KVRProxyHTTPMessage::responseWithStatus(206);
    head.append("Content-Type", "video/mp4");
    head.append("ETag", "\"x\"");
    head.set("content-type", "video/x-msvideo");  // replaces whatever spelling was there
    head.remove("etag");
    head.append("X-Injected", "a\r\nSet-Cookie: evil");
    EXPECT_EQ(head.serializedResponse(),
              "HTTP/1.1 206 Partial Content\r\ncontent-type: video/x-msvideo\r\nX-Injected: a  Set-Cookie: evil\r\n\r\n");

    const QString logged = KVRProxyHTTPMessage::loggableHead(
        "GET /x HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\ncookie: session=abc\r\nProxy-Authorization: t\r\n"
        "Set-Cookie: id=1\r\nUser-Agent: tv\r\n\r\n");
    for (const char* secret : {"c2VjcmV0", "session=abc", "id=1", ": t\n"})
        EXPECT_FALSE(logged.contains(QLatin1String(secret))) << secret;
    EXPECT_TRUE(logged.contains(QStringLiteral("User-Agent: tv")));
    EXPECT_TRUE(logged.contains(QStringLiteral("Authorization: <hidden>")));

    for (const char* hop : {"Connection", "keep-alive", "Transfer-Encoding", "Upgrade", "Proxy-Authorization"})
        EXPECT_TRUE(KVRProxyHTTPMessage::isHopByHopField(hop)) << hop;
    EXPECT_FALSE(KVRProxyHTTPMessage::isHopByHopField("Content-Length"));
}

// Found by fuzz_proxy_http_head (corpus/proxy_http_head/nul-in-target.bin):
// NUL bytes inside the request target, and bare CRs or NULs in a field value
// that the connection would relay into the remote request, are refused
// like any other broken head; a CR only ever ends a line.
TEST(KVRProxyHTTPMessage, RefusesNulAndBareCR)
{
    const QByteArray fuzzed = QByteArray("HEAD /media/clip.ts?token=a%2\xd8", 30) + QByteArray(93, '\0') +
                              "bfx=1 HTTP/1.1\r\nHost: 10.231.181.2:36813\r\nUser-Agent: curl/7.88.0\r\n"
                              "Accept: */*\r\n\r\n";
    const QByteArray broken[] = {
        fuzzed,
        "GET /proxy/abc HTTP/1.1\r\nX-Forward: a\rInjected: b\r\n\r\n",    // bare CR in a value
        "GET /proxy/abc HTTP/1.1\r\nRange: bytes=0-\r\r\n\r\n",           // CR CR LF
        QByteArray("GET /proxy/abc HTTP/1.1\r\nRange: bytes=0-\0x\r\n\r\n", 46),  // NUL in a value
        QByteArray("GET /proxy/a\0bc HTTP/1.1\r\n\r\n", 28),               // NUL in the target
    };
    for (const QByteArray& head : broken)
        EXPECT_FALSE(KVRProxyHTTPMessage::requestWithHead(head)) << head.toPercentEncoding().left(80).toStdString();
    // Line ends written as bare LF stay acceptable.
    EXPECT_TRUE(KVRProxyHTTPMessage::requestWithHead("GET /proxy/abc HTTP/1.1\nRange: bytes=0-\n\n"));
}
