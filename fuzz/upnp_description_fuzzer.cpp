// Reads arbitrary bytes as a device description found at a set's LOCATION
// and checks what the control point relies on: a usable renderer has a
// valid UUID and RenderingControl and ConnectionManager, and every SCPD and
// control URL it hands on is one the renderer-URL policy allows.
#include <glib.h>
#include <libxml/xmlerror.h>

#include "KVRDLNA/renderer/upnp/KVRUPnPDescriptionParser.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPValues.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void ignoreXmlError(void*, const char*, ...) {}

void require(bool condition)
{
    if (!condition) std::abort();
}

void checkService(const std::optional<KVRUPnPDescriptionParser::Service>& s, const KVRRendererURLPolicy& policy)
{
    if (!s) return;
    require(policy.allows(s->controlURL));
    require(s->scpdURL.isEmpty() || policy.allows(s->scpdURL));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A misuse of GLib or GUPnP on our side is a finding, not noise.
    static const bool quiet = [] {
        g_log_set_writer_func(
            [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
                if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
                    g_log_writer_standard_streams(level, fields, n, nullptr);
                    std::abort();
                }
                return G_LOG_WRITER_HANDLED;
            },
            nullptr, nullptr);
        // libxml2 reports encoding errors on its own channel: not a finding.
        xmlSetGenericErrorFunc(nullptr, &ignoreXmlError);
        return true;
    }();
    (void)quiet;
    // 192.168.1.37/24 is us (also 10.0.0.5 on another interface); the set is 192.168.1.20.
    static const KVRRendererURLPolicy policy(0xC0A80125, 0xFFFFFF00, {0x0A000005});
    static const QString location = QStringLiteral("http://192.168.1.20:49494/description.xml");
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto r = KVRUPnPDescriptionParser::parse(body, location, policy);
    using Kind = KVRUPnPDescriptionParser::Result::Kind;
    if (r.kind == Kind::Renderer) {
        require(r.record && KVRUPnPValues::isValidUuid(r.record->uuid) && KVRUPnPValues::isValidUuid(r.rootUuid));
        require(r.renderingControl && r.connectionManager);
        require(r.record->hasRenderingControl && r.record->hasConnectionManager);
        checkService(r.avTransport, policy);
        checkService(r.renderingControl, policy);
        checkService(r.connectionManager, policy);
    } else {
        require(!r.reason.isEmpty());
        require(r.rootUuid.isEmpty() || KVRUPnPValues::isValidUuid(r.rootUuid));
    }
    return 0;
}
