#include "KVRDLNA/renderer/upnp/KVRRendererURLPolicy.h"

#include <gtest/gtest.h>

namespace {

TEST(KVRRendererURLPolicy, OnlyPlainHttpToOtherHostsOfTheSubnet)
{
    // 192.168.1.37/24; this machine also has 10.0.0.5 elsewhere.
    const KVRRendererURLPolicy policy(0xC0A80125, 0xFFFFFF00, {0x0A000005});
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"http://192.168.1.20:52235/dmr/SamsungMRDesc.xml", true},
        {"http://192.168.1.20/", true},
        {"http://192.168.1.254:49152/ctl?x=1", true},
        {"HTTP://192.168.1.20/d.xml", true},
        {"https://192.168.1.20/d.xml", false},
        {"ftp://192.168.1.20/d.xml", false},
        {"file:///etc/passwd", false},
        {"http://192.168.2.20/d.xml", false},      // another subnet
        {"http://10.0.0.1/d.xml", false},
        {"http://10.0.0.5/d.xml", false},          // ours, on another interface
        {"http://192.168.1.37:9999/scpd.xml", false},  // our own address
        {"http://192.168.1.0/d.xml", false},       // the network address
        {"http://192.168.1.255/d.xml", false},     // the broadcast address
        {"http://127.0.0.1:9998/ctl", false},
        {"http://127.1.2.3/ctl", false},
        {"http://0.0.0.0/ctl", false},
        {"http://localhost/d.xml", false},
        {"http://tv.local/d.xml", false},
        {"http://user:pw@192.168.1.20/d.xml", false},
        {"http://[::1]/d.xml", false},
        {"http://[::ffff:127.0.0.1]/d.xml", false},
        {"/relative/ctl", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto refusal = policy.refusalFor(QString::fromLatin1(c.url));
        EXPECT_EQ(!refusal, c.allowed) << c.url << " " << refusal.value_or(QString()).toStdString();
    }
}

TEST(KVRRendererURLPolicy, EdgesOfOddSubnets)
{
    // A loopback interface's own subnet is still loopback.
    EXPECT_FALSE(KVRRendererURLPolicy(0x7F000001, 0xFF000000, {}).allows("http://127.0.0.2/d.xml"));
    // Without a netmask nothing is inside.
    EXPECT_FALSE(KVRRendererURLPolicy(0xC0A80125, 0, {}).allows("http://192.168.1.20/d.xml"));
    // A default-made policy (no interface yet) allows nothing.
    EXPECT_FALSE(KVRRendererURLPolicy().allows("http://192.168.1.20/d.xml"));
    // /31 has no network or broadcast address: the peer is allowed.
    const KVRRendererURLPolicy p31(0x0A000000, 0xFFFFFFFE, {});
    EXPECT_TRUE(p31.allows("http://10.0.0.1/d.xml"));
    EXPECT_FALSE(p31.allows("http://10.0.0.0/d.xml"));  // ourselves
}

}  // namespace
