/*
 * Tests how KVRUPnPServiceWrapper remembers renderers in Defaults: one dictionary of entries keyed
 * by UUID and a parallel one of last-seen times. Sightings are filtered, merged, bounded and
 * written out after a delay or at stop. lookForKnownDevices inspects the stored entries, most
 * recent first. A call to rememberedDevices() serves as a barrier for work queued before it. The
 * clock is replaced through setClockForTesting so ages are fixed, and the last test checks that
 * stop also ends a running port scan.
 */
#include "KVRDLNA/renderer/upnp/KVRUPnPServiceWrapper.h"

#include "KVRCommon/KVRLog.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Defaults.h"

#include "tests/KVRDLNA/renderer/upnp/PrivateNetwork.h"
#include "tests/KVRDLNA/renderer/upnp/ScanTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <mutex>
#include <optional>

namespace {

using namespace std::chrono_literals;

QVariantMap saved()
{
    // Returns an empty map when nothing is stored, so tests can compare sizes without checking for
    // absence.
    return Defaults::standard().dictionaryForKey(KVRKnownUPnPDevicesKey).value_or(QVariantMap());
}

QVariantMap entry(const QString& location, const QString& model, const QString& name)
{
    // Builds one stored entry in the shape the wrapper writes and reads.
    return {{"Location", location}, {"ModelName", model}, {"FriendlyName", name}};
}

QVariantMap savedLastSeen()
{
    return Defaults::standard().dictionaryForKey(KVRKnownUPnPDevicesLastSeenKey).value_or(QVariantMap());
}

class ServiceWrapperTest : public ::testing::Test {
protected:
    // Defaults is shared process-wide state, so both keys are cleared before and after each test
    // to keep one test's entries out of the next.
    void SetUp() override
    {
        Defaults::standard().removeObject(KVRKnownUPnPDevicesKey);
        Defaults::standard().removeObject(KVRKnownUPnPDevicesLastSeenKey);
    }
    void TearDown() override
    {
        // The injected clock is set through a static call, so it is restored here or it would
        // carry into later tests.
        KVRUPnPServiceWrapper::setClockForTesting(nullptr);
        Defaults::standard().removeObject(KVRKnownUPnPDevicesKey);
        Defaults::standard().removeObject(KVRKnownUPnPDevicesLastSeenKey);
    }
    FakeScheduler scheduler;
};

TEST_F(ServiceWrapperTest, RememberedRenderersAreSavedShortlyAfterAChangeWithoutAStop)
{
    Defaults::standard().setObject(KVRKnownUPnPDevicesKey,
                                   QVariantMap{{"old-tv", entry("http://192.168.1.9/d.xml", "Old", "Bedroom")}});
    KVRUPnPServiceWrapper wrapper(&scheduler);
    wrapper.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName("tv-1", "http://192.168.1.20/d.xml", "UE46F6400",
                                                                    "Living room");
    // Replaced by the next sighting, not duplicated.
    wrapper.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName("tv-1", "http://192.168.1.21/d.xml", "UE46F6400",
                                                                    "Living room");
    wrapper.rememberedDevices();  // the queue has taken both
    // Only the entry stored before the wrapper existed is written yet; the new sighting waits for
    // the save delay.
    EXPECT_EQ(saved().size(), 1);
    // One millisecond short of kSaveDelayMs nothing new is written. The last millisecond triggers
    // the save, with tv-1 under its later location and the older entry kept.
    scheduler.advance(std::chrono::milliseconds(KVRUPnPServiceWrapper::kSaveDelayMs - 1));
    EXPECT_EQ(saved().size(), 1) << "saved before the delay ran out";
    scheduler.advance(1ms);
    const QVariantMap expected{{"old-tv", entry("http://192.168.1.9/d.xml", "Old", "Bedroom")},
                               {"tv-1", entry("http://192.168.1.21/d.xml", "UE46F6400", "Living room")}};
    EXPECT_EQ(saved(), expected);
}

TEST_F(ServiceWrapperTest, EntriesThatCannotBeInspectedAgainAreNotKept)
{
    KVRUPnPServiceWrapper wrapper(&scheduler);
    // One of these lacks a location and one has a UUID that isValidUuid refuses, so neither could
    // be looked up again and both are dropped. The one without a model is kept, but stored with
    // its Location only.
    wrapper.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName("no-location", QString(), "M", "N");
    wrapper.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName("../../evil", "http://192.168.1.5/d.xml", "M",
                                                                    "N");
    wrapper.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName("no-model", "http://192.168.1.6/d.xml", QString(),
                                                                    "N");
    wrapper.stop();  // also saves
    EXPECT_EQ(saved(), (QVariantMap{{"no-model", QVariantMap{{"Location", "http://192.168.1.6/d.xml"}}}}));
}

// Every set ever listed was remembered for ever and inspected again at every
// start: a network that once announced thousands of sets made every later
// start inspect them all. Sets unseen for long are forgotten, and only the
// most recently seen are kept beyond the bound.
TEST_F(ServiceWrapperTest, RememberedRenderersUnseenForLongOrBeyondTheBoundAreForgotten)
{
    const QDateTime today = QDateTime::fromString(QStringLiteral("2026-06-01T12:00:00Z"), Qt::ISODate);
    KVRUPnPServiceWrapper::setClockForTesting([today] { return today; });
    QVariantMap known, seen;
    auto add = [&](const QString& uuid, std::optional<QDateTime> when) {
        known.insert(uuid, entry(QStringLiteral("http://192.168.1.9/%1.xml").arg(uuid), "M", uuid));
        if (when) seen.insert(uuid, when->toString(Qt::ISODate));
    };
    // Ten entries were last seen 91 to 100 days ago, past the forgetting age. Then
    // kMaxRememberedDevices + 20 entries were seen minutes ago, seen-000 the most recent. The zero
    // padding makes key order match recency.
    for (int i = 0; i < 10; ++i) add(QStringLiteral("gone-%1").arg(i), today.addDays(-91 - i));
    const int recent = KVRUPnPServiceWrapper::kMaxRememberedDevices + 20;
    for (int i = 0; i < recent; ++i) add(QStringLiteral("seen-%1").arg(i, 3, 10, QLatin1Char('0')), today.addSecs(-60 * (i + 1)));
    add(QStringLiteral("undated"), std::nullopt);  // as an older program saved it
    Defaults::standard().setObject(KVRKnownUPnPDevicesKey, known);
    Defaults::standard().setObject(KVRKnownUPnPDevicesLastSeenKey, seen);

    KVRUPnPServiceWrapper wrapper(&scheduler);
    QVariantMap kept = wrapper.rememberedDevices();
    // The undated entry plus seen-000 through seen-198 fill the bound, so these checks hold for a
    // bound of 200; every gone entry falls to its age.
    EXPECT_EQ(kept.size(), KVRUPnPServiceWrapper::kMaxRememberedDevices);
    EXPECT_TRUE(kept.contains("undated")) << "an entry without a date counts as seen now";
    EXPECT_TRUE(kept.contains("seen-000"));
    EXPECT_TRUE(kept.contains("seen-198"));
    EXPECT_FALSE(kept.contains("seen-199")) << "beyond the bound, the least recently seen go";
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(kept.contains(QStringLiteral("gone-%1").arg(i)));

    // A new sighting pushes out the least recently seen, never itself.
    wrapper.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName("new-tv", "http://192.168.1.30/d.xml", "M", "New");
    // new-tv is seen now, so seen-198, the least recent left, makes room for it.
    kept = wrapper.rememberedDevices();
    EXPECT_EQ(kept.size(), KVRUPnPServiceWrapper::kMaxRememberedDevices);
    EXPECT_TRUE(kept.contains("new-tv"));
    EXPECT_FALSE(kept.contains("seen-198"));

    wrapper.stop();
    // Stop writes both dictionaries with the same keys, and the last-seen times are stored as ISO
    // text, new-tv at the injected now.
    EXPECT_EQ(saved().keys(), kept.keys());
    EXPECT_EQ(savedLastSeen().keys(), kept.keys());
    EXPECT_EQ(savedLastSeen().value("new-tv").toString(), today.toString(Qt::ISODate));
    EXPECT_EQ(savedLastSeen().value("seen-000").toString(), today.addSecs(-60).toString(Qt::ISODate));

    // Three months later without a sighting, they are all forgotten.
    KVRUPnPServiceWrapper::setClockForTesting([today] { return today.addDays(KVRUPnPServiceWrapper::kForgetUnseenAfterDays + 1); });
    KVRUPnPServiceWrapper later(&scheduler);
    EXPECT_TRUE(later.rememberedDevices().isEmpty());
}

TEST_F(ServiceWrapperTest, TheMostRecentlySeenRememberedRenderersAreInspectedFirst)
{
    const QDateTime today = QDateTime::fromString(QStringLiteral("2026-06-01T12:00:00Z"), Qt::ISODate);
    KVRUPnPServiceWrapper::setClockForTesting([today] { return today; });
    Defaults::standard().setObject(KVRKnownUPnPDevicesKey,
                                   QVariantMap{{"a-tv", entry("http://192.168.1.20/a.xml", "M", "A")},
                                               {"b-tv", entry("http://192.168.1.21/b.xml", "M", "B")},
                                               {"c-tv", entry("http://192.168.1.22/c.xml", "M", "C")}});
    Defaults::standard().setObject(KVRKnownUPnPDevicesLastSeenKey,
                                   QVariantMap{{"a-tv", today.addDays(-20).toString(Qt::ISODate)},
                                               {"b-tv", today.addDays(-1).toString(Qt::ISODate)},
                                               {"c-tv", today.addDays(-5).toString(Qt::ISODate)}});
    QStringList order;
    std::mutex m;
    // The tap collects log lines from any thread, hence the mutex. 36 is the length of the marker
    // text, and the four characters after it are the whole UUID here.
    KVRLogSetTapForTesting([&](const QString& line) {
        std::lock_guard lock(m);
        const qsizetype at = line.indexOf("inspecting a known device with UUID:");
        if (at >= 0) order << line.mid(at + 36, 4);
    });
    {
        KVRUPnPServiceWrapper wrapper(&scheduler);
        // Inspection follows last-seen order, newest first: b-tv (one day ago), then c-tv (five
        // days), then a-tv (twenty days).
        wrapper.lookForKnownDevices();
        wrapper.rememberedDevices();  // after the inspection on the queue
    }
    KVRLogSetTapForTesting(nullptr);
    std::lock_guard lock(m);
    EXPECT_EQ(order, (QStringList{"b-tv", "c-tv", "a-tv"}));
}

TEST_F(ServiceWrapperTest, OnlyWellFormedRememberedEntriesAreInspected)
{
    // Beside one well-formed entry sit a value that is not a dictionary, a dictionary without
    // Location, and a UUID with a slash; only the first may reach inspection.
    Defaults::standard().setObject(
        KVRKnownUPnPDevicesKey,
        QVariantMap{{"tv-1", entry("http://192.168.1.20/d.xml", "UE46F6400", "Living room")},
                    {"not-a-dictionary", QStringLiteral("http://192.168.1.21/d.xml")},
                    {"no-location", QVariantMap{{"ModelName", "X"}}},
                    {"bad/uuid", entry("http://192.168.1.22/d.xml", "M", "N")}});
    QStringList lines;
    std::mutex m;
    KVRLogSetTapForTesting([&](const QString& line) {
        std::lock_guard lock(m);
        if (line.contains("inspecting a known device")) lines << line;
    });
    {
        KVRUPnPServiceWrapper wrapper(&scheduler);
        wrapper.lookForKnownDevices();
        wrapper.rememberedDevices();  // after the inspection on the queue
    }
    KVRLogSetTapForTesting(nullptr);
    std::lock_guard lock(m);
    ASSERT_EQ(lines.size(), 1) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines[0].endsWith("[UPnPManager] inspecting a known device with UUID:tv-1 (modelName = \"UE46F6400\", "
                                  "friendlyName = \"Living room\") at http://192.168.1.20/d.xml. "))
        << lines[0].toStdString();
}

// The engine's stop cancels the description fetch of a running port scan
// without calling it back; the discovery service's stop must still end the
// scan (before, the scanner waited for that fetch for ever).
TEST_F(ServiceWrapperTest, StopEndsAPortScanWhoseDescriptionFetchIsOut)
{
    // The private namespace lets the scan reach a listener on another address without touching the
    // machine's own network; without root and iproute2 the test is skipped.
    scantest::PrivateNetwork network;
    if (!network.ready()) GTEST_SKIP() << network.why();
    const uint32_t television = scantest::ip(10, 77, 0, 2);
    auto listener_ = network.onTheTelevisionsSide(
        [&] { return std::make_unique<scantest::SilentListener>(television, 56634); });
    scantest::SilentListener& listener = *listener_;
    ASSERT_TRUE(listener.ok());
    // Describes the local end of the private network by hand as a /24 interface that is up,
    // broadcasting and running, so startOnInterface scans that network.
    KVRNetworkInterface iface;
    iface.name = QStringLiteral("skv0");
    iface.flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    iface.address = scantest::ip(10, 77, 0, 1);
    iface.netmask = 0xFFFFFF00;

    KVRUPnPServiceWrapper wrapper(&scheduler);
    // The hooks give the scanner only the television's address.
    wrapper.setScanHooksForTesting(KVRPortScanner::ProbeHooks{{television}, [] { return true; }});
    std::atomic<int> ended{0};
    wrapper.setScanFinishedHandler([&] { ++ended; });
    QString error;
    ASSERT_TRUE(wrapper.startOnInterface(iface, &error)) << error.toStdString();
    // Waits until the listener reports a request, which is the description fetch still outstanding
    // when stop runs.
    ASSERT_TRUE(testsupport::spinUntil([&] { return listener.requestSeen(); })) << "no description fetch";
    EXPECT_EQ(wrapper.runningScanCount(), 1u);
    EXPECT_EQ(ended, 0);

    // After stop no scan is left, the finished handler has run exactly once, and no interface is
    // running.
    wrapper.stop();
    EXPECT_EQ(wrapper.runningScanCount(), 0u);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(wrapper.runningInterface());
}

}  // namespace
