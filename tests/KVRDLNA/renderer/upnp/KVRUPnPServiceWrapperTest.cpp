#include "KVRDLNA/renderer/upnp/KVRUPnPServiceWrapper.h"

#include "KVRCommon/KVRLog.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Defaults.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;

QVariantMap saved()
{
    return Defaults::standard().dictionaryForKey(KVRKnownUPnPDevicesKey).value_or(QVariantMap());
}

QVariantMap entry(const QString& location, const QString& model, const QString& name)
{
    return {{"Location", location}, {"ModelName", model}, {"FriendlyName", name}};
}

class ServiceWrapperTest : public ::testing::Test {
protected:
    void SetUp() override { Defaults::standard().removeObject(KVRKnownUPnPDevicesKey); }
    void TearDown() override { Defaults::standard().removeObject(KVRKnownUPnPDevicesKey); }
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
    EXPECT_EQ(saved().size(), 1);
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
    wrapper.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName("no-location", QString(), "M", "N");
    wrapper.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName("../../evil", "http://192.168.1.5/d.xml", "M",
                                                                    "N");
    wrapper.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName("no-model", "http://192.168.1.6/d.xml", QString(),
                                                                    "N");
    wrapper.stop();  // also saves
    EXPECT_EQ(saved(), (QVariantMap{{"no-model", QVariantMap{{"Location", "http://192.168.1.6/d.xml"}}}}));
}

TEST_F(ServiceWrapperTest, OnlyWellFormedRememberedEntriesAreInspected)
{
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

}  // namespace
