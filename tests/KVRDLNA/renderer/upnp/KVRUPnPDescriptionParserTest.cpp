#include "KVRDLNA/renderer/upnp/KVRUPnPDescriptionParser.h"

#include <gtest/gtest.h>

namespace {

using Kind = KVRUPnPDescriptionParser::Result::Kind;

// 192.168.1.37/24 is us; the set is 192.168.1.20.
const KVRRendererURLPolicy kPolicy(0xC0A80125, 0xFFFFFF00, {0x0A000005});
// The description's own address on the set. Relative service URLs resolve against it, and the
// policy judges it like any other URL.
const QString kLocation = QStringLiteral("http://192.168.1.20:49494/description.xml");

// The defaults are relative paths. An empty `urlBase` means no URLBase element is emitted at all.
struct Urls {
    QString rcScpd = QStringLiteral("/upnp/rendercontrolSCPD.xml");
    QString rcControl = QStringLiteral("/upnp/control/rendercontrol1");
    QString avtControl = QStringLiteral("/upnp/control/rendertransport1");
    QString cmControl = QStringLiteral("/upnp/control/renderconnmgr1");
    QString eventSub = QStringLiteral("/upnp/event/rendercontrol1");
    QString urlBase;  // none
};

// One serviceList entry; `name` fills both the service type and the service id, each at version 1.
QString service(const QString& name, const QString& scpd, const QString& control, const QString& event)
{
    return QStringLiteral("<service><serviceType>urn:schemas-upnp-org:service:%1:1</serviceType>"
                          "<serviceId>urn:upnp-org:serviceId:%1</serviceId><SCPDURL>%2</SCPDURL>"
                          "<controlURL>%3</controlURL><eventSubURL>%4</eventSubURL></service>")
        .arg(name, scpd, control, event);
}

// gmediarender's own description, as it serves it (relative service URLs).
QByteArray description(const Urls& u)
{
    // Services go in the order AVTransport, ConnectionManager, RenderingControl. From `u` come the
    // SCPD, control and event URLs of RenderingControl, but only the control URLs of the other
    // two. URLBase, when set, follows the device element inside root.
    return QStringLiteral(
               "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
               "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
               "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
               "<friendlyName>Living room</friendlyName><manufacturer>Ivo Clarysse, Henner Zeller</manufacturer>"
               "<modelDescription>gmediarender 0.1</modelDescription><modelName>gmediarender</modelName>"
               "<modelNumber>0.1</modelNumber><modelURL>http://github.com/hzeller/gmrender-resurrect</modelURL>"
               "<UDN>uuid:5c1e7a42-0d3b-4e8f-9a61-2b7c4d9e0e2e</UDN><iconList><icon><mimetype>image/png</mimetype>"
               "<width>64</width><height>64</height><depth>24</depth><url>/upnp/grender-64x64.png</url></icon>"
               "</iconList><serviceList>%1%2%3</serviceList></device>%4</root>")
        .arg(service(QStringLiteral("AVTransport"), QStringLiteral("/upnp/rendertransportSCPD.xml"), u.avtControl,
                     QStringLiteral("/upnp/event/rendertransport1")),
             service(QStringLiteral("ConnectionManager"), QStringLiteral("/upnp/renderconnmgrSCPD.xml"), u.cmControl,
                     QStringLiteral("/upnp/event/renderconnmgr1")),
             service(QStringLiteral("RenderingControl"), u.rcScpd, u.rcControl, u.eventSub),
             u.urlBase.isEmpty() ? QString() : QStringLiteral("<URLBase>%1</URLBase>").arg(u.urlBase))
        .toUtf8();
}

TEST(KVRUPnPDescriptionParser, ReadsARealRendererWithRelativeURLs)
{
    Urls u;
    // The URL base is the location's own origin, so resolving against either gives the same URLs.
    u.urlBase = QStringLiteral("http://192.168.1.20:49494/");
    const auto r = KVRUPnPDescriptionParser::parse(description(u), kLocation, kPolicy);
    ASSERT_EQ(r.kind, Kind::Renderer) << r.reason.toStdString();
    // The "uuid:" prefix of the UDN is stripped.
    EXPECT_EQ(r.record->uuid, "5c1e7a42-0d3b-4e8f-9a61-2b7c4d9e0e2e");
    // With no enclosing root device, the renderer is its own root.
    EXPECT_EQ(r.record->rootUuid, r.record->uuid);
    EXPECT_EQ(r.record->friendlyName, "Living room");
    EXPECT_EQ(r.record->modelName, "gmediarender");
    EXPECT_EQ(r.record->location, kLocation);
    // The icon's relative path is made absolute against the base, like the service URLs.
    EXPECT_EQ(r.record->iconURL, "http://192.168.1.20:49494/upnp/grender-64x64.png");
    EXPECT_TRUE(r.record->hasAVTransport && r.record->hasRenderingControl && r.record->hasConnectionManager);
    EXPECT_EQ(r.renderingControl->scpdURL, "http://192.168.1.20:49494/upnp/rendercontrolSCPD.xml");
    EXPECT_EQ(r.renderingControl->controlURL, "http://192.168.1.20:49494/upnp/control/rendercontrol1");
    EXPECT_EQ(r.avTransport->controlURL, "http://192.168.1.20:49494/upnp/control/rendertransport1");
    EXPECT_EQ(r.connectionManager->type, "urn:schemas-upnp-org:service:ConnectionManager:1");
}

TEST(KVRUPnPDescriptionParser, AnOffSubnetURLBaseFallsBackToTheLocation)
{
    // The policy refuses each base: another subnet, loopback, https, our own address. Parsing
    // still succeeds, with relative URLs resolved against the location instead.
    for (const char* base : {"http://10.99.99.99:8080/", "http://127.0.0.1:8080/", "https://192.168.1.20/",
                             "http://192.168.1.37:9999/"}) {
        Urls u;
        u.urlBase = QString::fromLatin1(base);
        const auto r = KVRUPnPDescriptionParser::parse(description(u), kLocation, kPolicy);
        ASSERT_EQ(r.kind, Kind::Renderer) << base << " " << r.reason.toStdString();
        EXPECT_EQ(r.renderingControl->controlURL, "http://192.168.1.20:49494/upnp/control/rendercontrol1") << base;
    }
}

TEST(KVRUPnPDescriptionParser, ARendererWhoseServiceURLsLeaveTheSetIsRefused)
{
    // Each case points at one `Urls` field through a pointer to member, so exactly one URL in an
    // otherwise valid description is made bad.
    const struct {
        const char* what;
        QString Urls::*field;
        const char* url;
    } cases[] = {
        {"SCPD on our own address", &Urls::rcScpd, "http://192.168.1.37:9999/scpd.xml"},
        {"control on loopback", &Urls::rcControl, "http://127.0.0.1:9998/ctl"},
        {"control on our other interface", &Urls::avtControl, "http://10.0.0.5/ctl"},
        {"control on another subnet", &Urls::cmControl, "http://192.168.2.20:80/ctl"},
        {"control over https", &Urls::avtControl, "https://192.168.1.20/ctl"},
        {"control on the broadcast address", &Urls::rcControl, "http://192.168.1.255/ctl"},
        {"control on the network address", &Urls::rcControl, "http://192.168.1.0/ctl"},
        {"control on the unspecified address", &Urls::rcControl, "http://0.0.0.0:9998/ctl"},
        {"SCPD by a network-path reference to loopback", &Urls::rcScpd, "//127.0.0.1:9999/scpd.xml"},
        {"no control URL", &Urls::cmControl, ""},
    };
    for (const auto& c : cases) {
        Urls u;
        // Overwrites only the chosen field; the rest keep their valid relative defaults.
        u.*(c.field) = QString::fromLatin1(c.url);
        const auto r = KVRUPnPDescriptionParser::parse(description(u), kLocation, kPolicy);
        EXPECT_EQ(r.kind, Kind::Refused) << c.what;
        EXPECT_FALSE(r.reason.isEmpty()) << c.what;
        // Even a refusal carries the root UUID read from the UDN. The network-path case resolves
        // against the http location to loopback, and an empty control URL is refused outright.
        EXPECT_EQ(r.rootUuid, "5c1e7a42-0d3b-4e8f-9a61-2b7c4d9e0e2e") << c.what;
    }
}

TEST(KVRUPnPDescriptionParser, EventURLsAreNeverJudged)
{
    Urls u;
    // A loopback URL, which is refused as a control URL, is put here as the event URL instead, and
    // the kind stays Renderer.
    u.eventSub = QStringLiteral("http://127.0.0.1:9997/event");
    EXPECT_EQ(KVRUPnPDescriptionParser::parse(description(u), kLocation, kPolicy).kind, Kind::Renderer);
}

TEST(KVRUPnPDescriptionParser, OtherDocuments)
{
    // A well-formed device of another type: parsed, reported as NotRenderer, with its root UUID.
    const QByteArray gateway =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
        "<UDN>uuid:0a1b2c3d-0000-1111-2222-333344445555</UDN></device></root>";
    const auto notRenderer = KVRUPnPDescriptionParser::parse(gateway, kLocation, kPolicy);
    EXPECT_EQ(notRenderer.kind, Kind::NotRenderer);
    EXPECT_EQ(notRenderer.rootUuid, "0a1b2c3d-0000-1111-2222-333344445555");

    // A renderer embedded in a root device is found; the root's UUID is kept.
    QByteArray embedded = description(Urls());
    // Each replace hits the single opening or closing device tag, wrapping the renderer in a Basic
    // root device's deviceList. The root's UDN is taken as written.
    embedded.replace("<device>", "<device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
                                 "<UDN>uuid:root-0001</UDN><deviceList><device>");
    embedded.replace("</device>", "</device></deviceList></device>");
    const auto nested = KVRUPnPDescriptionParser::parse(embedded, kLocation, kPolicy);
    ASSERT_EQ(nested.kind, Kind::Renderer) << nested.reason.toStdString();
    EXPECT_EQ(nested.record->rootUuid, "root-0001");
    EXPECT_EQ(nested.record->uuid, "5c1e7a42-0d3b-4e8f-9a61-2b7c4d9e0e2e");

    // The DTD case drops the 22-byte declaration with `mid(22)` and puts a declaration and a
    // DOCTYPE with an internal entity in its place. Appending 64 KiB of spaces pushes a valid
    // document past the size limit. Renaming RenderingControl removes that required service from
    // both the type and the id.
    const struct {
        const char* what;
        QByteArray body;
    } refused[] = {
        {"not XML", "<root><device>"},
        {"empty", ""},
        {"a UDN that is not a UUID", QByteArray(description(Urls())).replace("uuid:5c1e7a42-0d3b-4e8f-9a61-2b7c4d9e0e2e",
                                                                             "uuid:../../evil")},
        {"a DTD", "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaa\">]>" + description(Urls()).mid(22)},
        {"too large", description(Urls()) + QByteArray(64 * 1024, ' ')},
        {"no RenderingControl", QByteArray(description(Urls())).replace("RenderingControl", "Other")},
    };
    // Each body, whether malformed, oversized or missing a required part, gives Refused and never
    // a partial record.
    for (const auto& c : refused)
        EXPECT_EQ(KVRUPnPDescriptionParser::parse(c.body, kLocation, kPolicy).kind, Kind::Refused) << c.what;

    // The location itself is judged too.
    EXPECT_EQ(KVRUPnPDescriptionParser::parse(description(Urls()), "http://127.0.0.1:49494/d.xml", kPolicy).kind,
              Kind::Refused);
}

}  // namespace
