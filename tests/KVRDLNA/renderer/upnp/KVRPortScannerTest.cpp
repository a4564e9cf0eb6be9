/*
 * Checks the port scanner's address, interface and port rules, and how a scan that is stopped
 * mid-fetch ends. The first three tests call static functions with hand-built values and compare
 * the results with exact lists. The last test drives a real scanner against a listener on a
 * loopback address. Its fetch hook keeps each completion instead of answering it, so the test
 * alone decides when, and whether, the description fetch answers relative to `stop()`.
 */
#include "KVRDLNA/renderer/upnp/KVRPortScanner.h"

#include "tests/KVRDLNA/renderer/upnp/ScanTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>

#include <net/if.h>

namespace {

// Packs four octets into a host-order address, most significant first: ip(192, 168, 1, 37) gives
// 0xC0A80125, the form the scanner takes and returns.
uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

TEST(KVRPortScanner, ScansTheRealSubnetWithoutNetworkBroadcastOrOwnAddress)
{
    const auto slash24 = KVRPortScanner::addressesToScan(ip(192, 168, 1, 37), 0xFFFFFF00);
    // A /24 holds 256 addresses. Dropping the network .0, the broadcast .255 and our own .37
    // leaves 253, in ascending order.
    ASSERT_EQ(slash24.size(), 253u);
    EXPECT_EQ(slash24.front(), ip(192, 168, 1, 1));
    EXPECT_EQ(slash24.back(), ip(192, 168, 1, 254));
    EXPECT_EQ(std::count(slash24.begin(), slash24.end(), ip(192, 168, 1, 37)), 0);
    // Only our own address is removed; its neighbours on both sides stay in the list.
    EXPECT_EQ(std::count(slash24.begin(), slash24.end(), ip(192, 168, 1, 36)), 1);
    EXPECT_EQ(std::count(slash24.begin(), slash24.end(), ip(192, 168, 1, 38)), 1);

    // A /16 is scanned as the /24 around our address, not 65k hosts.
    const auto slash16 = KVRPortScanner::addressesToScan(ip(10, 20, 30, 40), 0xFFFF0000);
    ASSERT_EQ(slash16.size(), 253u);
    EXPECT_EQ(slash16.front(), ip(10, 20, 30, 1));
    EXPECT_EQ(slash16.back(), ip(10, 20, 30, 254));

    // A smaller subnet is scanned as it is, not as an assumed /24.
    const auto slash28 = KVRPortScanner::addressesToScan(ip(192, 168, 1, 37), 0xFFFFFFF0);
    // The /28 around .37 spans .32 to .47. Without .32 (network), .47 (broadcast) and .37 (us), 13
    // addresses remain.
    EXPECT_EQ(slash28, (std::vector<uint32_t>{ip(192, 168, 1, 33), ip(192, 168, 1, 34), ip(192, 168, 1, 35),
                                              ip(192, 168, 1, 36), ip(192, 168, 1, 38), ip(192, 168, 1, 39),
                                              ip(192, 168, 1, 40), ip(192, 168, 1, 41), ip(192, 168, 1, 42),
                                              ip(192, 168, 1, 43), ip(192, 168, 1, 44), ip(192, 168, 1, 45),
                                              ip(192, 168, 1, 46)}));
    EXPECT_EQ(KVRPortScanner::addressesToScan(ip(10, 0, 0, 2), 0xFFFFFFFE), (std::vector<uint32_t>{ip(10, 0, 0, 3)}));
    EXPECT_TRUE(KVRPortScanner::addressesToScan(ip(10, 0, 0, 2), 0xFFFFFFFF).empty());
    // A mask with non-contiguous ones gives an empty list rather than a failure.
    EXPECT_TRUE(KVRPortScanner::addressesToScan(ip(10, 0, 0, 2), 0xFF00FF00).empty());  // not a subnet mask
}

TEST(KVRPortScanner, ScansOnlyUpInterfacesWithPrivateOrLinkLocalAddresses)
{
    const struct {
        uint32_t address;
        unsigned flags;
        bool scan;
    } cases[] = {
        {ip(192, 168, 1, 37), IFF_UP, true},   {ip(10, 1, 2, 3), IFF_UP, true},
        {ip(172, 16, 0, 5), IFF_UP, true},     {ip(172, 31, 255, 1), IFF_UP, true},
        {ip(169, 254, 10, 10), IFF_UP, true},  {ip(172, 32, 0, 5), IFF_UP, false},
        {ip(8, 8, 8, 8), IFF_UP, false},       {ip(100, 64, 0, 1), IFF_UP, false},
        {ip(192, 168, 1, 37), 0, false},       {ip(127, 0, 0, 1), IFF_UP | IFF_LOOPBACK, false},
    };
    for (const auto& c : cases) {
        KVRNetworkInterface iface;
        iface.name = QStringLiteral("wlan0");
        iface.address = c.address;
        iface.netmask = 0xFFFFFF00;
        iface.flags = c.flags;
        // The failure message names the address of the failing case.
        EXPECT_EQ(KVRPortScanner::mayScan(iface), c.scan) << KVRNetworkInterfaces::addressText(c.address).toStdString();
    }
    // An interface that is up but has a default-constructed address is refused.
    KVRNetworkInterface noAddress;
    noAddress.flags = IFF_UP;
    EXPECT_FALSE(KVRPortScanner::mayScan(noAddress));
}

TEST(KVRPortScanner, SixPortsWithTheirDescriptionPaths)
{
    // QList equality compares element by element, so this pins the probe order as well as the
    // pairs. An empty path means the description is fetched at the root, as the last test's URL
    // shows.
    const QList<QPair<quint16, QString>> expected{{56634, ""},
                                                  {55000, "dmr/ddd.xml"},
                                                  {52323, "dmr.xml"},
                                                  {52235, "dmr/SamsungMRDesc.xml"},
                                                  {10184, ""},
                                                  {37904, "MediaRenderer1.xml"}};
    EXPECT_EQ(KVRPortScanner::knownRenderers(), expected);
}

// Stores each report as "uuid url" under a mutex, which the test takes before reading `reports`.
class RecordingDelegate : public KVRPortScannerDelegate {
public:
    void inspectDeviceFromPortScannerWithUUIDUrl(const QString& uuid, const QString& url) override
    {
        std::lock_guard l(mutex);
        reports << uuid + " " + url;
    }
    std::mutex mutex;
    QStringList reports;
};

// A scan whose description fetch is never answered (the engine stopped and
// dropped it) must still end when it is stopped, and report nothing after.
TEST(KVRPortScanner, StopEndsAScanWhoseFetchNeverAnswers)
{
    // The whole of 127/8 loops back, so a distinct host address needs no real network.
    const uint32_t television = scantest::ip(127, 77, 0, 9);
    scantest::SilentListener listener(television, 56634);
    // A taken port would let some other process answer, so the test is skipped instead.
    if (!listener.ok()) GTEST_SKIP() << "127.77.0.9:56634 is not free";
    KVRNetworkInterface iface;
    iface.name = QStringLiteral("test0");
    iface.flags = IFF_UP;
    // The interface shares the television's /24, so the television's address falls inside the
    // scanned subnet.
    iface.address = scantest::ip(127, 77, 0, 1);
    iface.netmask = 0xFFFFFF00;

    std::mutex m;
    QStringList urls;
    std::vector<std::function<void(std::optional<QByteArray>)>> held;
    auto delegate = std::make_shared<RecordingDelegate>();
    // Records each URL and keeps its completion unanswered, like an engine that dropped the fetch.
    // `urls` and `held` are guarded by `m` because the test polls them while the scan runs.
    auto scanner = KVRPortScanner::create(iface, delegate, [&](const QString& url, auto done) {
        std::lock_guard l(m);
        urls << url;
        held.push_back(std::move(done));
    });
    // Restricts probing to the television's address, with a hook that always returns true.
    scanner->setProbeHooksForTesting({{television}, [] { return true; }});
    std::atomic<int> finished{0};
    scanner->setFinishedHandler([&] { ++finished; });
    scanner->scanNetwork();
    ASSERT_TRUE(testsupport::spinUntil([&] {
        std::lock_guard l(m);
        return !held.empty();
    }));
    // After the round, only port 56634 has a listener, so exactly one description URL was fetched.
    testsupport::spinFor(std::chrono::milliseconds(200));  // the probe round is over
    EXPECT_EQ(urls, QStringList{"http://127.77.0.9:56634/"});
    // The finished handler must not run while a fetch is outstanding.
    EXPECT_EQ(finished, 0) << "a fetch is still out";

    scanner->stop();
    // `finished` is read right after `stop` returns, so the handler has run exactly once within
    // `stop` itself.
    EXPECT_EQ(finished, 1);
    // The answer coming late is not reported; a second stop changes nothing.
    held.front()(QByteArray("<root><device><UDN>uuid:5c1e7a42-0d3b-4e8f-9a61-2b7c4d9e0e2e</UDN></device></root>"));
    // A second `stop` after the late answer must not call the handler again.
    scanner->stop();
    EXPECT_EQ(finished, 1);
    std::lock_guard l(delegate->mutex);
    // Although the late answer carried a well-formed UDN, nothing reached the delegate.
    EXPECT_TRUE(delegate->reports.isEmpty());
}

}  // namespace
