/*
 * Tests how a network interface is chosen, how the route table is parsed for default routes, which
 * addresses count as reachable, what the networking singleton posts when the chosen interface
 * changes, its worker thread, and the link monitor inside a private network namespace. The table
 * tests build fake KVRNetworkInterface values with iface and ip and pass them straight to the
 * static choosers. The NetworkingTest fixture swaps the system interface lister for a lambda that
 * returns its own `interfaces` member, so a test can change what the singleton sees between start,
 * update and read calls. It also records the name of each notification in the order it was posted.
 * The link monitor test runs only as root and builds and removes its own namespace.
 */
#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRDLNA/Common/KVRNetworkInterfaces.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/Common/KVRReachability.h"
#include "platform/settings/Defaults.h"

#include <QThread>

#include <gtest/gtest.h>

#include <net/if.h>

namespace {

// Packs four octets into a host-order 32-bit value, most significant first: ip(192, 168, 1, 20)
// gives 0xC0A80114. Each argument must be 0..255, because a larger value is ORed into the
// neighbouring octet.
uint32_t ip(int a, int b, int c, int d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// The default netmask makes every fake interface a /24 unless a case says otherwise. Pass
// std::nullopt as the address to model an interface that has no IPv4 address.
KVRNetworkInterface iface(const char* name, unsigned flags, std::optional<uint32_t> address, bool wireless = false,
                          uint32_t netmask = 0xffffff00u)
{
    KVRNetworkInterface i;
    i.name = QString::fromLatin1(name);
    i.flags = flags;
    i.address = address;
    i.netmask = netmask;
    i.wireless = wireless;
    return i;
}

// Flags of an ordinary working broadcast link. The cases below drop IFF_UP or add IFF_LOOPBACK or
// IFF_POINTOPOINT to model down links, loopback and tunnels.
constexpr unsigned UP = IFF_UP | IFF_RUNNING | IFF_BROADCAST;

TEST(KVRNetworkInterfaces, ChoiceTable)
{
    const auto lo = iface("lo", IFF_UP | IFF_LOOPBACK, ip(127, 0, 0, 1), false, 0xff000000u);
    const auto eth = iface("eth0", UP, ip(192, 168, 1, 20));
    const auto enp = iface("enp3s0", UP, ip(10, 0, 0, 5));
    const auto wlan = iface("wlan0", UP, ip(192, 168, 1, 30), true);
    const auto wlanNoAddress = iface("wlp2s0", UP, std::nullopt, true);
    const auto wlanDown = iface("wlan1", IFF_BROADCAST, ip(192, 168, 7, 1), true);
    const auto vpn = iface("tun0", IFF_UP | IFF_POINTOPOINT, ip(10, 8, 0, 2));
    const auto pppEn = iface("en9", IFF_UP | IFF_POINTOPOINT, ip(10, 9, 0, 2));
    const auto docker = iface("docker0", UP, ip(172, 17, 0, 1));
    const auto veth = iface("srv0", UP, ip(10, 231, 0, 2));
    const auto bridge = iface("br0", UP, ip(192, 168, 178, 40));
    const auto bond = iface("bond0", UP, ip(10, 20, 0, 7));
    const auto tether = iface("usb0", UP, ip(192, 168, 42, 129));
    const auto renamed = iface("lan", UP, ip(172, 20, 1, 5));
    const auto publicEth = iface("eth1", UP, ip(130, 149, 7, 12), false, 0xffff0000u);
    const auto linkLocal = iface("eth2", UP, ip(169, 254, 3, 4), false, 0xffff0000u);
    const auto carrierGrade = iface("wwan0", UP, ip(100, 64, 3, 4));

    // Each row gives the interfaces in enumeration order, the setting (nullopt for unset, an empty
    // QString for automatic), the default-route interface names best first, and the name expected
    // back or none.
    struct Case {
        const char* what;
        std::vector<KVRNetworkInterface> list;
        std::optional<QString> configured;
        QStringList defaultRoutes;
        std::optional<QString> expected;
    };
    // Rules these rows pin down: a configured name beats everything, but it must exist and not be
    // loopback. Next come default-route interfaces, skipping point-to-point and unknown names.
    // Then a wireless link that is up and has an address, then en/eth names in list order, then
    // other names, with link-local last. Public and 100.64 addresses are not chosen without a
    // default route.
    const std::vector<Case> cases = {
        {"only loopback", {lo}, std::nullopt, {}, std::nullopt},
        {"loopback and a VPN", {lo, vpn}, std::nullopt, {}, std::nullopt},
        {"point-to-point even when named en", {lo, pppEn}, std::nullopt, {}, std::nullopt},
        {"wired only", {lo, eth}, std::nullopt, {}, QStringLiteral("eth0")},
        {"en before eth in list order", {lo, enp, eth}, std::nullopt, {}, QStringLiteral("enp3s0")},
        {"wireless preferred over an earlier wired", {lo, eth, wlan}, std::nullopt, {}, QStringLiteral("wlan0")},
        {"wireless without address skipped", {lo, wlanNoAddress, eth}, std::nullopt, {}, QStringLiteral("eth0")},
        {"wireless that is down skipped", {wlanDown, enp}, std::nullopt, {}, QStringLiteral("enp3s0")},
        // A desktop on a bridge, a bond, USB tethering or a renamed interface.
        {"a bridge", {lo, bridge}, std::nullopt, {}, QStringLiteral("br0")},
        {"a bond", {lo, bond}, std::nullopt, {}, QStringLiteral("bond0")},
        {"USB tethering", {lo, tether}, std::nullopt, {}, QStringLiteral("usb0")},
        {"a renamed interface", {lo, renamed}, std::nullopt, {}, QStringLiteral("lan")},
        {"other names after en and eth", {lo, bridge, eth}, std::nullopt, {}, QStringLiteral("eth0")},
        // The default route says where this machine's network is.
        {"the default route's bridge before a container bridge", {lo, docker, bridge}, std::nullopt,
         {QStringLiteral("br0")}, QStringLiteral("br0")},
        {"the default route before a wireless link", {lo, wlan, bridge}, std::nullopt, {QStringLiteral("br0")},
         QStringLiteral("br0")},
        {"the best default route first", {lo, eth, bond}, std::nullopt, {QStringLiteral("bond0"), QStringLiteral("eth0")},
         QStringLiteral("bond0")},
        {"a default route over a tunnel does not count", {lo, vpn, eth}, std::nullopt, {QStringLiteral("tun0")},
         QStringLiteral("eth0")},
        {"a default route over a missing interface", {lo, eth}, std::nullopt, {QStringLiteral("wlan7")},
         QStringLiteral("eth0")},
        {"a public address counts on the default route only", {lo, publicEth}, std::nullopt, {QStringLiteral("eth1")},
         QStringLiteral("eth1")},
        {"a public address without the default route", {lo, publicEth}, std::nullopt, {}, std::nullopt},
        {"carrier-grade NAT is not a LAN", {lo, carrierGrade}, std::nullopt, {}, std::nullopt},
        {"link-local after private", {lo, linkLocal, renamed}, std::nullopt, {}, QStringLiteral("lan")},
        {"link-local when nothing else", {lo, linkLocal}, std::nullopt, {}, QStringLiteral("eth2")},
        {"a configured interface wins", {lo, wlan, eth, veth}, QStringLiteral("srv0"), {QStringLiteral("eth0")},
         QStringLiteral("srv0")},
        {"a configured interface that is missing gives none", {lo, wlan, eth}, QStringLiteral("wlan9"), {}, std::nullopt},
        {"a configured loopback does not qualify", {lo, eth}, QStringLiteral("lo"), {}, std::nullopt},
        {"an empty setting means automatic", {lo, eth}, QString(), {}, QStringLiteral("eth0")},
        {"no interfaces", {}, std::nullopt, {QStringLiteral("eth0")}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The result is mapped to an optional name, so a wrong name and an unexpected "none" both
        // fail with the row's label.
        auto chosen = KVRNetworkInterfaces::choose(c.list, c.configured, c.defaultRoutes);
        EXPECT_EQ(chosen ? std::optional<QString>(chosen->name) : std::nullopt, c.expected) << c.what;
    }
    // looksWireless judges by the name alone. addressText writes the dotted form from the most
    // significant octet down.
    EXPECT_TRUE(KVRNetworkInterfaces::looksWireless(QStringLiteral("wlp0s20f3")));
    EXPECT_FALSE(KVRNetworkInterfaces::looksWireless(QStringLiteral("enp0s31f6")));
    EXPECT_EQ(KVRNetworkInterfaces::addressText(ip(192, 168, 1, 30)), QStringLiteral("192.168.1.30"));
}

TEST(KVRNetworkInterfaces, DefaultRouteFromTheRouteTable)
{
    // A header in the layout of the Linux /proc/net/route file. The parser has to skip it, since
    // "Iface" never appears in an expected result.
    const QString heading = QStringLiteral(
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
    // Each row holds the table text and the default-route interface names expected, in order.
    struct Case {
        const char* what;
        QString table;
        QStringList expected;
    };
    // From these rows: a row counts only if its destination and mask are zero and its flags are
    // those of an up route. Names come out by ascending metric, and each name appears once: eth0
    // appears at 100 and 700, but only once, before wlan0 at 600. Rows with too few fields or a
    // non-numeric metric are dropped, and empty text gives an empty list.
    const std::vector<Case> cases = {
        {"one default route", heading + "br0\t00000000\t01B2A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                        "br0\t00B2A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         {"br0"}},
        {"lowest metric first, each name once",
         heading + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                   "eth0\t00000000\t0102A8C0\t0003\t0\t0\t700\t00000000\t0\t0\t0\n",
         {"eth0", "wlan0"}},
        {"subnet routes only", heading + "srv0\t00E70A0A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", {}},
        {"a default route that is not up", heading + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
         {}},
        {"malformed lines are skipped", heading + "eth0 zz\nbond0\t00000000\t0101A8C0\t0003\t0\t0\tx\t00000000\n"
                                                  "bond0\t00000000\t0101000A\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
         {"bond0"}},
        {"no table", QString(), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KVRNetworkInterfaces::defaultRouteInterfaces(c.table), c.expected) << c.what;
}

TEST(KVRReachability, DirectAndLocalTable)
{
    // Loopback /8, a wireless /24, a /32 tunnel and a /16 interface without IFF_UP, so each
    // reachability rule has an interface that meets it and one that does not.
    const std::vector<KVRNetworkInterface> list = {
        iface("lo", IFF_UP | IFF_LOOPBACK, ip(127, 0, 0, 1), false, 0xff000000u),
        iface("wlan0", UP, ip(192, 168, 1, 30), true, 0xffffff00u),
        iface("tun0", IFF_UP | IFF_POINTOPOINT, ip(10, 8, 0, 2), false, 0xffffffffu),
        iface("eth1", IFF_BROADCAST, ip(172, 16, 0, 2), false, 0xffff0000u),  // down
    };
    struct Case {
        uint32_t address;
        bool direct, local;
    } cases[] = {
        {ip(192, 168, 1, 30), true, true},   // our own address
        {ip(192, 168, 1, 77), true, false},  // a television on the LAN
        {ip(192, 168, 2, 77), false, false}, // behind the gateway
        {ip(127, 0, 0, 1), true, true},
        {ip(10, 8, 0, 9), false, false},     // the far side of a tunnel is not direct
        {ip(172, 16, 5, 5), false, false},   // subnet of an interface that is down
        {ip(8, 8, 8, 8), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVRReachability::isDirect(c.address, list), c.direct) << KVRNetworkInterfaces::addressText(c.address).toStdString();
        EXPECT_EQ(KVRReachability::isLocalAddress(c.address, list), c.local) << KVRNetworkInterfaces::addressText(c.address).toStdString();
    }
    // resolveHost gives a value only when there is a host to resolve: a literal IPv4 host works, a
    // file URL gets none. An empty host also makes isLocalURL false.
    EXPECT_EQ(KVRReachability::resolveHost(QUrl(QStringLiteral("http://192.168.1.5:8080/x"))), ip(192, 168, 1, 5));
    EXPECT_FALSE(KVRReachability::resolveHost(QUrl(QStringLiteral("file:///tmp/x"))).has_value());
    EXPECT_TRUE(KVRReachability::isLocalURL(QUrl(QStringLiteral("http://127.0.0.1:8080/"))));
    EXPECT_FALSE(KVRReachability::isLocalURL(QUrl(QStringLiteral("http:///nohost"))));
}

class NetworkingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The singleton is reset first, so state kept from an earlier test cannot hide the first
        // notifications of this one.
        KVRNetworking::instance().resetForTesting();
        // Clearing the setting makes the choice automatic unless a test sets it again.
        Defaults::standard().removeObject(KVRNetworkInterfaceKey);
        // The lambda returns the member as it is at the moment of each call, so assigning
        // `interfaces` changes what the next start, update or read sees.
        KVRNetworking::setInterfaceListerForTesting([this] { return interfaces; });
        // The center receives only a weak_ptr to this token. observerToken keeps it alive for the
        // test, and TearDown removes the observer by the same pointer.
        auto token = std::make_shared<int>(0);
        observerToken = token;
        for (const QString& name :
             {KVRNetworkingWiFiIPAddressChangedNotification, KVRNetworkingWiFiAvailabilityChangedNotification}) {
            KVRNotificationCenter::defaultCenter().addObserver(
                std::weak_ptr<const void>(token), name, [this](const KVRNotification& n) {
                    // Every notification must carry the singleton as its object. Names are
                    // appended in order so tests can check the sequence as well as the set.
                    auto object = n.objectAs<KVRNetworking*>();
                    EXPECT_TRUE(object && *object == &KVRNetworking::instance()) << n.name.toStdString();
                    posted.push_back(n.name);
                });
        }
    }
    void TearDown() override
    {
        KVRNotificationCenter::defaultCenter().removeObserver(observerToken.get());
        KVRNetworking::instance().resetForTesting();
        // The lister is cleared so tests outside this fixture see real enumeration again.
        KVRNetworking::setInterfaceListerForTesting(nullptr);
    }

    std::vector<KVRNetworkInterface> interfaces;
    std::vector<QString> posted;
    std::shared_ptr<int> observerToken;
};

TEST_F(NetworkingTest, StartPublishesAddressThenAvailabilityOnceAndTracksChanges)
{
    auto& net = KVRNetworking::instance();
    // A wired en0 with a private address is enough to be chosen, even though the notification
    // names say WiFi.
    interfaces = {iface("lo", IFF_UP | IFF_LOOPBACK, ip(127, 0, 0, 1)), iface("en0", UP, ip(192, 168, 1, 20))};
    net.start();
    // start posts the address first and then the availability.
    EXPECT_EQ(posted, (std::vector<QString>{KVRNetworkingWiFiIPAddressChangedNotification,
                                            KVRNetworkingWiFiAvailabilityChangedNotification}));
    EXPECT_EQ(net.wifiIPAddress(), QStringLiteral("192.168.1.20"));
    EXPECT_TRUE(net.wifiAvailable());

    posted.clear();
    // A second start and an update with an unchanged list must both post nothing.
    net.start();  // the second start does nothing
    net.update();  // nothing changed: nothing posted
    EXPECT_TRUE(posted.empty());

    interfaces = {iface("lo", IFF_UP | IFF_LOOPBACK, ip(127, 0, 0, 1))};
    net.update();  // lost: availability only, the address stays readable
    EXPECT_EQ(posted, std::vector<QString>{KVRNetworkingWiFiAvailabilityChangedNotification});
    EXPECT_FALSE(net.wifiAvailable());
    EXPECT_EQ(net.wifiIPAddress(), QStringLiteral("192.168.1.20"));

    posted.clear();
    // The loopback is gone and en0 comes back with an address one higher. Both the address and the
    // availability changed, so both are posted in the same order as at start.
    interfaces = {iface("en0", UP, ip(192, 168, 1, 21))};
    net.update();
    EXPECT_EQ(posted, (std::vector<QString>{KVRNetworkingWiFiIPAddressChangedNotification,
                                            KVRNetworkingWiFiAvailabilityChangedNotification}));
    EXPECT_EQ(net.wifiIPAddress(), QStringLiteral("192.168.1.21"));
}

// Discovery is bound to the interface and judges locations by the subnet:
// the same address on another interface or with another netmask is a change.
TEST_F(NetworkingTest, AddressNotificationFollowsInterfaceAndNetmaskToo)
{
    auto& net = KVRNetworking::instance();
    interfaces = {iface("eth0", UP, ip(192, 168, 1, 20), false, 0xffffff00u)};
    net.start();
    posted.clear();
    struct Step {
        const char* what;
        KVRNetworkInterface now;
        bool posts;
    };
    // Each step is compared with the state left by the previous one, so each row changes exactly
    // one thing: the netmask, then the interface name, then the address.
    const std::vector<Step> steps = {
        {"nothing changed", iface("eth0", UP, ip(192, 168, 1, 20), false, 0xffffff00u), false},
        {"a new netmask", iface("eth0", UP, ip(192, 168, 1, 20), false, 0xffff0000u), true},
        {"the same address on a bridge", iface("br0", UP, ip(192, 168, 1, 20), false, 0xffff0000u), true},
        {"a new address", iface("br0", UP, ip(192, 168, 7, 3), false, 0xffff0000u), true},
    };
    for (const auto& step : steps) {
        interfaces = {step.now};
        net.update();
        EXPECT_EQ(posted, step.posts ? std::vector<QString>{KVRNetworkingWiFiIPAddressChangedNotification}
                                     : std::vector<QString>{})
            << step.what;
        // ASSERT ends the loop here because the next two lines dereference the chosen interface.
        ASSERT_TRUE(net.wifiInterface()) << step.what;
        EXPECT_EQ(net.wifiInterface()->name, step.now.name) << step.what;
        EXPECT_EQ(net.wifiInterface()->netmask, step.now.netmask) << step.what;
        posted.clear();
    }
}

TEST_F(NetworkingTest, DefaultRouteOfTheInjectedTableChoosesTheInterface)
{
    auto& net = KVRNetworking::instance();
    interfaces = {iface("docker0", UP, ip(172, 17, 0, 1)), iface("br0", UP, ip(192, 168, 178, 40))};
    // The injected table makes br0 the default-route interface, so it is chosen even though
    // docker0 comes first in the list. Reading the address with no start call is enough to trigger
    // the choice.
    KVRNetworking::setRouteTableReaderForTesting([] {
        return QStringLiteral("Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                              "br0\t00000000\t01B2A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    });
    EXPECT_EQ(net.wifiIPAddress(), QStringLiteral("192.168.178.40"));
    // TearDown does not clear the route reader, so the test clears it itself.
    KVRNetworking::setRouteTableReaderForTesting(nullptr);
}

TEST_F(NetworkingTest, NoAddressAtStartIsRetriedOnRead)
{
    auto& net = KVRNetworking::instance();
    // Only loopback and a tunnel are present, so nothing qualifies: start posts nothing and the
    // address is empty.
    interfaces = {iface("lo", IFF_UP | IFF_LOOPBACK, ip(127, 0, 0, 1)), iface("tun0", IFF_UP | IFF_POINTOPOINT, ip(10, 8, 0, 2))};
    net.start();
    EXPECT_TRUE(posted.empty());
    EXPECT_FALSE(net.wifiAvailable());
    EXPECT_FALSE(net.wifiIPAddress().has_value());
    interfaces.push_back(iface("wlan0", UP, ip(10, 1, 1, 9), true));
    // With no address known, a read enumerates again and picks up the wireless link added after
    // start.
    EXPECT_EQ(net.wifiIPAddress(), QStringLiteral("10.1.1.9"));  // the read refreshes
    EXPECT_EQ(net.wifiInterfaceName(), QStringLiteral("wlan0"));
}

TEST_F(NetworkingTest, ConfiguredInterfaceSetting)
{
    auto& net = KVRNetworking::instance();
    interfaces = {iface("wlan0", UP, ip(10, 1, 1, 9), true), iface("srv0", UP, ip(10, 231, 4, 2))};
    // The setting is read when the choice is made, so srv0 beats the wireless link listed before
    // it.
    Defaults::standard().setString(KVRNetworkInterfaceKey, QStringLiteral("srv0"));
    EXPECT_EQ(net.wifiIPAddress(), QStringLiteral("10.231.4.2"));
}

TEST(KVRNetworkingThread, NamedThreadRunsItsLoopAndBlocks)
{
    // The network thread exists without any start call and is shared with the URL connection hook.
    QThread* thread = KVRNetworking::networkThread();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->objectName(), QStringLiteral("KelvoroTV Network Thread"));
    EXPECT_EQ(KVRNetworking::networkRunLoop()->thread(), thread);
    EXPECT_EQ(KVRNetworkThreadHook::networkThread(), thread);  // URL connections run there
    std::atomic<QThread*> ranOn{nullptr};
    KVRNetworking::performBlock([&] { ranOn = QThread::currentThread(); });
    // Polls for up to about one second (500 × 2 ms). ranOn is atomic because the block writes it
    // on the network thread.
    for (int i = 0; i < 500 && !ranOn; ++i) QThread::msleep(2);
    EXPECT_EQ(ranOn.load(), thread);
}

}  // namespace

// The link monitor against a network namespace the test makes itself: a
// dummy interface added, given an address and removed there must each wake
// the handler (a veth pair: it needs no extra kernel module). Needs root and
// iproute2.
#include "KVRDLNA/Common/KVRLinkMonitor.h"
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

// Runs the ip command and returns true only for a normal exit with code 0 within 10 seconds.
bool ip(const QStringList& args)
{
    QProcess p;
    testsupport::endWithTest(p);
    p.start(QStringLiteral("ip"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST(KVRLinkMonitor, ReportsChangesInItsNamespace)
{
    // Skips, rather than fails, where the namespace cannot be made.
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        GTEST_SKIP() << "needs root and iproute2 to make a private network namespace";
    // The pid in the name keeps concurrent runs apart. The delete before the add clears a
    // namespace left by an earlier run, and its result is ignored.
    const QString ns = QStringLiteral("skyv-linkmon-%1").arg(::getpid());
    ip({"netns", "del", ns});
    if (!ip({"netns", "add", ns})) GTEST_SKIP() << "cannot create a network namespace here";
    // The destructor deletes the namespace on every way out, including an early return from a
    // failed ASSERT.
    struct Cleanup {
        QString ns;
        ~Cleanup() { ip({"netns", "del", ns}); }
    } cleanup{ns};

    // Open the monitor's socket inside the namespace: switch this thread in,
    // start, switch back.
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    // setns switches only this thread. A socket keeps the namespace it was created in, so the
    // monitor keeps watching the private namespace after the thread switches back.
    const int target = ::open(QStringLiteral("/run/netns/%1").arg(ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    KVRLinkMonitor monitor;
    int changes = 0;
    const bool started = monitor.startNotifier([&] { ++changes; });
    // The thread switches home before `started` is checked, so a failed start cannot leave it in
    // the private namespace.
    ASSERT_EQ(::setns(home, CLONE_NEWNET), 0);
    ::close(home);
    ::close(target);
    ASSERT_TRUE(started);

    // A veth pair needs no extra kernel module. Creating it must call the handler at least once.
    ASSERT_TRUE(ip({"-n", ns, "link", "add", "skyvdummy0", "type", "veth", "peer", "name", "skyvpeer0"}));
    EXPECT_TRUE(testsupport::spinUntil([&] { return changes >= 1; }));
    // One change can raise several events, so each later step checks only that the count grew past
    // a snapshot.
    int before = changes;
    ASSERT_TRUE(ip({"-n", ns, "addr", "add", "10.77.0.1/24", "dev", "skyvdummy0"}));
    ASSERT_TRUE(ip({"-n", ns, "link", "set", "skyvdummy0", "up"}));
    EXPECT_TRUE(testsupport::spinUntil([&] { return changes > before; }));
    before = changes;
    ASSERT_TRUE(ip({"-n", ns, "link", "del", "skyvdummy0"}));
    EXPECT_TRUE(testsupport::spinUntil([&] { return changes > before; }));

    monitor.stopNotifier();
    before = changes;
    // After stopNotifier, a new link within 100 ms must not reach the handler. The command's
    // result does not matter here.
    ip({"-n", ns, "link", "add", "skyvdummy1", "type", "veth", "peer", "name", "skyvpeer1"});
    testsupport::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(changes, before);  // stopped: nothing more
}

}  // namespace
