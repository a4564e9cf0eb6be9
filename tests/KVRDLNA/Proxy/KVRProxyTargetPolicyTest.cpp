/*
 * Checks the two static checks of KVRProxyTargetPolicy. refusalForURL decides from the URL alone
 * whether the proxy may fetch it, and it marks the refusals that point at this machine.
 * isSameOrigin compares two URLs by scheme, host and port. Each table holds one case per row, and
 * every failure message names the URLs it used.
 */
#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"

#include <QNetworkInterface>

#include <gtest/gtest.h>

namespace {

// What the policy decides from the URL alone (no lookup, no request): the
// scheme, localhost names, and literal addresses of this machine, among
// them every address of its own interfaces.
TEST(KVRProxyTargetPolicy, RefusalsByURL)
{
    // refused says whether any refusal comes back; thisMachine is checked only for refused URLs
    // and tells a target on this machine apart from a scheme or URL that is simply never fetched.
    struct Case {
        QString url;
        bool refused;
        bool thisMachine;
    } cases[] = {
        {QStringLiteral("http://192.0.2.7/movie.mp4"), false, false},
        {QStringLiteral("https://media.example/movie.mp4"), false, false},  // a name: resolved later
        {QStringLiteral("http://127.0.0.1:8000/admin"), true, true},
        {QStringLiteral("http://127.9.9.9/"), true, true},
        {QStringLiteral("http://localhost/"), true, true},
        {QStringLiteral("http://LocalHost.:81/"), true, true},
        {QStringLiteral("http://tv.localhost/"), true, true},
        {QStringLiteral("http://0.0.0.0/"), true, true},
        {QStringLiteral("http://0.1.2.3/"), true, true},
        {QStringLiteral("http://[::1]/"), true, true},
        {QStringLiteral("http://[::]/"), true, true},
        {QStringLiteral("http://[::ffff:127.0.0.1]/"), true, true},
        {QStringLiteral("file:///etc/passwd"), true, false},
        {QStringLiteral("ftp://192.0.2.7/a.mp4"), true, false},
        {QStringLiteral("http:///nohost"), true, false},
    };
    for (const Case& c : cases) {
        const auto refusal = KVRProxyTargetPolicy::refusalForURL(QUrl(c.url));
        EXPECT_EQ(bool(refusal), c.refused) << c.url.toStdString();
        if (refusal) EXPECT_EQ(refusal->thisMachine, c.thisMachine) << c.url.toStdString();
    }
    // This machine's own addresses, whatever they are here.
    for (const QHostAddress& own : QNetworkInterface::allAddresses()) {
        // IPv6 addresses with a scope id are skipped and never put into a URL host.
        if (own.protocol() == QAbstractSocket::IPv6Protocol && !own.scopeId().isEmpty()) continue;
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        // Every address of the machine's own interfaces, not just loopback, must be refused as
        // this machine.
        url.setHost(own.toString());
        url.setPath(QStringLiteral("/admin"));
        const auto refusal = KVRProxyTargetPolicy::refusalForURL(url);
        ASSERT_TRUE(refusal) << url.toString().toStdString();
        EXPECT_TRUE(refusal->thisMachine) << url.toString().toStdString();
    }
}

TEST(KVRProxyTargetPolicy, SameOrigin)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"http://10.0.0.2:8080/a.mp4", "http://10.0.0.2:8080", true},
        {"HTTP://10.0.0.2:8080/a.mp4", "http://10.0.0.2:8080/", true},
        {"http://10.0.0.2/a.mp4", "http://10.0.0.2:80", true},
        {"http://10.0.0.2:8081/a.mp4", "http://10.0.0.2:8080", false},
        {"https://10.0.0.2:8080/a.mp4", "http://10.0.0.2:8080", false},
        {"http://10.0.0.3:8080/a.mp4", "http://10.0.0.2:8080", false},
        {"http://127.0.0.1:8080/a.mp4", "http://localhost:8080", false},
        {"file:///a.mp4", "file:///", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KVRProxyTargetPolicy::isSameOrigin(QUrl(QString::fromLatin1(c.a)), QUrl(QString::fromLatin1(c.b))),
                  c.same)
            << c.a << " " << c.b;
}

}  // namespace
