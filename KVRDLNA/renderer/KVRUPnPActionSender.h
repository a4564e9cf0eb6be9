#pragma once

#include <QString>

#include <memory>

#include "KVRDLNA/renderer/KVRActionResultReceiver.h"

// The UPnP actions the SDK sends to a renderer, named by the renderer's UDN.
// The control-point bridge implements it over the UPnP library; tests put a
// scripted television behind it. Each send returns at once; the answer
// reaches the task (which may be null: nobody is told) on another thread.
// Result codes the bridge reports: 0 success, -1 renderer unknown,
// kLibraryTimeout when the library gave up waiting, any other code a failure.
class KVRUPnPActionSender {
public:
    static constexpr qint32 kLibraryTimeout = -20014;

    using Task = std::shared_ptr<KVRActionResultReceiver>;

    virtual ~KVRUPnPActionSender() = default;

    virtual void sendSetAVTransportURI(const QString& udn, const QString& uri, const QString& metadata,
                                       Task task) = 0;
    virtual void sendPlay(const QString& udn, Task task) = 0;
    virtual void sendPause(const QString& udn, Task task) = 0;
    virtual void sendStop(const QString& udn, Task task) = 0;
    virtual void sendSeek(const QString& udn, double seconds, Task task) = 0;
    virtual void sendGetTransportInfo(const QString& udn, Task task) = 0;
    virtual void sendGetPositionInfo(const QString& udn, Task task) = 0;
    virtual void sendGetMediaInfo(const QString& udn, Task task) = 0;
    virtual void sendGetCurrentTransportActions(const QString& udn, Task task) = 0;
    virtual void sendGetProtocolInfo(const QString& udn, Task task) = 0;
    // These four answer whether the request went out (false: the renderer
    // has no RenderingControl service or no such state variable).
    virtual bool sendGetMute(const QString& udn, Task task) = 0;
    virtual bool sendGetVolume(const QString& udn, Task task) = 0;
    virtual bool sendSetMute(const QString& udn, bool mute, Task task) = 0;
    virtual bool sendSetVolume(const QString& udn, float volume, Task task) = 0;
};
