#pragma once

#include "KVRDLNA/renderer/upnp/KVRRendererURLPolicy.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPDeviceRecord.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// Reads a device description (the document behind an SSDP LOCATION) into
// what the control point needs of its MediaRenderer: the record and the
// endpoints of the three services it talks to. Every URL the document gives
// is judged by the renderer-URL policy here, before anything is requested:
// an off-subnet URLBase is ignored (the description's own URL is the base
// then), and a renderer whose SCPD or control URLs are refused is not used.
// Event URLs are never read (nothing subscribes).
//
// Pure: no network, no context; any thread. The body is at most the
// description cap (the fetch enforces it); documents with a DTD are refused.
class KVRUPnPDescriptionParser {
public:
    struct Service {
        QString type;
        QString scpdURL;     // absolute, allowed by the policy; empty when the set declares none
        QString controlURL;  // absolute, allowed by the policy
    };

    struct Result {
        enum class Kind {
            Renderer,     // a usable MediaRenderer: record and services are set
            NotRenderer,  // a valid description without a MediaRenderer
            Refused,      // unreadable, or a renderer we may not use (reason says why)
        };
        Kind kind = Kind::Refused;
        QString rootUuid;  // root UDN without "uuid:", when it could be read
        QString reason;    // for NotRenderer and Refused: one line for the log
        std::shared_ptr<KVRUPnPDeviceRecord> record;
        std::optional<Service> avTransport;
        std::optional<Service> renderingControl;
        std::optional<Service> connectionManager;
    };

    static Result parse(const QByteArray& body, const QString& location, const KVRRendererURLPolicy& policy);

    KVRUPnPDescriptionParser() = delete;
};
