/*
 * Checks the defaults of KVRRendererDevice and the fields it derives from its friendly name,
 * location and UUID. Also covers the provider-based current device and the model-number default of
 * KVRRendererDeviceDescription. The KVRRendererDeviceList cases cover priority ordering, lookup,
 * current-index rules and removal.
 */
#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererDeviceDescription.h"
#include "KVRDLNA/renderer/KVRRendererDeviceList.h"

#include <gtest/gtest.h>

namespace {
// Builds a device whose UUID, friendly name 'TV <uuid>' and priority are all that tests vary. The
// location is fixed and there is no icon URL.
KVRRendererDevicePtr named(const QString& uuid, quint64 priority = 0)
{
    auto d = std::make_shared<KVRRendererDevice>(QStringLiteral("TV ") + uuid, "Model", "1",
                                                 "http://192.168.1.20:7676/desc.xml", uuid, QString());
    d->setPriority(priority);
    return d;
}
}  // namespace

TEST(KVRRendererDevice, Defaults)
{
    KVRRendererDevice d;
    // A default device needs a proxy and lists one codec, the one built from server string 0/0/0.
    EXPECT_TRUE(d.needsProxy());
    ASSERT_EQ(d.supportedCodecs().size(), 1);
    EXPECT_EQ(d.supportedCodecs().first(), KVRCodec::codecWithServerString("0/0/0"));
    EXPECT_TRUE(d.supportedContainers().isEmpty());
    EXPECT_TRUE(d.supportedProtocols().isEmpty());
    EXPECT_FALSE(d.canMute());
    EXPECT_FALSE(d.canControlVolume());
    EXPECT_FALSE(d.useRenderingControlService());
    EXPECT_FALSE(d.hasReceivedServicesData());
    EXPECT_EQ(d.priority(), 0u);
    EXPECT_EQ(d.deviceType(), 2);
    EXPECT_FALSE(d.protocolInfo());
    EXPECT_TRUE(d.host().isNull());
    EXPECT_FALSE(d.isIOSDevice());
    EXPECT_FALSE(d.iconImage());
    // Unset text fields print as (null) in the description.
    EXPECT_EQ(d.description(), "KVRRendererDevice {friendlyName=\"(null)\", modelName=\"(null)\", UUID=(null), location=(null)}");
}

TEST(KVRRendererDevice, DerivedFields)
{
    // The short name is the text before the first whitespace, a tab included, so a leading space
    // gives an empty short name. name() keeps the full friendly name.
    const struct {
        const char* friendly;
        const char* shortName;
    } names[] = {{"Living Room TV", "Living"}, {"Bravia", "Bravia"}, {"", ""}, {"Tab\tSeparated", "Tab"}, {" lead", ""}};
    for (const auto& c : names) {
        KVRRendererDevice d;
        d.setFriendlyName(c.friendly);
        EXPECT_EQ(d.shortName(), QString(c.shortName)) << c.friendly;
        EXPECT_EQ(d.name(), QString(c.friendly));
    }

    // The host is the host part of the location URL. Text that is not a URL, or empty text, leaves
    // it null rather than empty.
    const struct {
        const char* location;
        const char* host;
    } hosts[] = {{"http://192.168.1.20:7676/desc.xml", "192.168.1.20"},
                 {"http://tv.local/dmr", "tv.local"},
                 {"not a url", nullptr},
                 {"", nullptr}};
    for (const auto& c : hosts) {
        KVRRendererDevice d;
        d.setLocation(c.location);
        if (c.host)
            EXPECT_EQ(d.host(), QString(c.host)) << c.location;
        else
            EXPECT_TRUE(d.host().isNull()) << c.location;
    }

    KVRRendererDevice ios;
    // A UUID of exactly iOS marks an iOS device.
    ios.setUuid("iOS");
    EXPECT_TRUE(ios.isIOSDevice());

    KVRRendererDevice d("Living Room TV", "UE55H6400", "6400", "http://10.0.0.7:52235/dmr", "1234-abcd", "http://10.0.0.7/icon.png");
    EXPECT_EQ(d.shortName(), "Living");
    EXPECT_EQ(d.host(), "10.0.0.7");
    EXPECT_EQ(d.iconURL(), "http://10.0.0.7/icon.png");
    EXPECT_EQ(d.description(),
              "KVRRendererDevice {friendlyName=\"Living Room TV\", modelName=\"UE55H6400\", UUID=1234-abcd, "
              "location=http://10.0.0.7:52235/dmr}");
    // Seen through the KVRPlayerDevice base, uuid and name report the same values.
    const KVRPlayerDevice& player = d;
    EXPECT_EQ(player.uuid(), "1234-abcd");
    EXPECT_EQ(player.name(), "Living Room TV");
}

TEST(KVRRendererDevice, CurrentDeviceComesFromTheRegistry)
{
    EXPECT_FALSE(KVRRendererDevice::currentDevice());
    auto d = named("current");
    // currentDevice asks the installed provider on each call. Clearing the provider with nullptr
    // makes currentDevice empty again.
    KVRRendererDevice::setCurrentDeviceProvider([d] { return d; });
    EXPECT_EQ(KVRRendererDevice::currentDevice(), d);
    KVRRendererDevice::setCurrentDeviceProvider(nullptr);
    EXPECT_FALSE(KVRRendererDevice::currentDevice());
}

TEST(KVRRendererDeviceDescription, Fields)
{
    KVRUPnPDeviceData data{"uuid-1", "urn:schemas-upnp-org:device:MediaRenderer:1", "", "desc", "LG TV",
                           "http://lg.example", "LG Electronics", "Living Room",
                           {"urn:schemas-upnp-org:service:AVTransport:1", "urn:schemas-upnp-org:service:RenderingControl:1"}};
    KVRRendererDeviceDescription d(data);
    // With no model number in the data, getModelNumber reads 0.
    EXPECT_EQ(d.getModelNumber(), "0");
    EXPECT_TRUE(d.supportedFormats().isEmpty());
    EXPECT_EQ(d.services().size(), 2);
    d.setSupportedFormats({"http-get:*:video/mp4:*"});
    EXPECT_EQ(d.supportedFormats(), QStringList{"http-get:*:video/mp4:*"});
    data.modelNumber = "42LB";
    EXPECT_EQ(KVRRendererDeviceDescription(data).getModelNumber(), "42LB");
}

TEST(KVRRendererDeviceList, OrderLookupAndCurrentIndex)
{
    KVRRendererDeviceList list;
    EXPECT_EQ(list.getCurrentDeviceIndex(), -1);
    // addDevice returns the index where the device landed. Equal priorities append in arrival
    // order, and a higher priority goes ahead of lower ones: high (5) lands at 0 and mid (2) at 1,
    // between high and the priority-0 devices.
    EXPECT_EQ(list.addDevice(named("a")), 0);
    EXPECT_EQ(list.addDevice(named("b")), 1);
    EXPECT_EQ(list.addDevice(named("c")), 2);
    EXPECT_EQ(list.addDevice(named("high", 5)), 0);
    EXPECT_EQ(list.addDevice(named("mid", 2)), 1);
    EXPECT_EQ(list.count(), 5u);
    QStringList order;
    list.enumerateUsingBlock([&](const KVRRendererDevicePtr& d, qint64, bool*) { order << d->uuid(); });
    EXPECT_EQ(order, (QStringList{"high", "mid", "a", "b", "c"}));
    order.clear();
    // Setting *stop after visiting index 1 ends the walk there.
    list.enumerateUsingBlock([&](const KVRRendererDevicePtr& d, qint64 i, bool* stop) {
        order << d->uuid();
        *stop = i == 1;
    });
    EXPECT_EQ(order, (QStringList{"high", "mid"}));

    // UUID lookup is case-sensitive, and out-of-range indexes give an empty pointer.
    EXPECT_EQ(list.indexOfDeviceWithUUID("b"), 3);
    EXPECT_EQ(list.indexOfDeviceWithUUID("B"), -1);
    EXPECT_FALSE(list.deviceAtIndex(-1));
    EXPECT_FALSE(list.deviceAtIndex(5));
    EXPECT_EQ(list.deviceAtIndex(4)->uuid(), "c");

    // setCurrentDeviceIndex reports true only when the index is in range and differs from the
    // current one.
    EXPECT_TRUE(list.setCurrentDeviceIndex(2));
    EXPECT_FALSE(list.setCurrentDeviceIndex(2));
    EXPECT_FALSE(list.setCurrentDeviceIndex(-1));
    EXPECT_FALSE(list.setCurrentDeviceIndex(5));
    EXPECT_EQ(list.getCurrentDeviceIndex(), 2);
    EXPECT_TRUE(list.setCurrentDeviceWithUUID("c"));
    EXPECT_FALSE(list.setCurrentDeviceWithUUID("zzz"));
    EXPECT_TRUE(list.setCurrentDevice(list.deviceAtIndex(0)));
    EXPECT_EQ(list.getCurrentDeviceIndex(), 0);

    // removeDeviceWithUUID returns the removed index, or -1 when no device matches.
    // removeDeviceAtIndex ignores an out-of-range index.
    EXPECT_EQ(list.removeDeviceWithUUID("mid"), 1);
    EXPECT_EQ(list.removeDeviceWithUUID("mid"), -1);
    list.removeDeviceAtIndex(0);
    list.removeDeviceAtIndex(17);  // ignored
    EXPECT_EQ(list.count(), 3u);
    list.clear();
    EXPECT_EQ(list.count(), 0u);
    // clear also resets the current index to -1.
    EXPECT_EQ(list.getCurrentDeviceIndex(), -1);
}
