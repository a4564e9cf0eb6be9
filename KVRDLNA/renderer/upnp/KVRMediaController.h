#pragma once

#include "KVRDLNA/renderer/KVRUPnPActionSender.h"
#include "KVRDLNA/renderer/upnp/KVRMediaControllerListener.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPActionOutcome.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPDeviceRecord.h"

#include "platform/dispatch/SerialQueue.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class KVRUPnPControlPoint;
class KVRUPnPLibraryThread;

// The SDK's media controller: turns renderers the control point found into
// KVRRendererDevice records for the registry, sends the fourteen actions for
// the tasks and hands each answer back to the task that asked (held alive
// until then), mapping failures and time-outs onto the task's error entries.
class KVRMediaController : public KVRUPnPActionSender {
public:
    KVRMediaController(KVRUPnPLibraryThread& thread, KVRUPnPControlPoint& controlPoint);
    ~KVRMediaController() override;

    void setListener(std::shared_ptr<KVRMediaControllerListener> listener);

    // KVRUPnPActionSender
    void sendSetAVTransportURI(const QString& udn, const QString& uri, const QString& metadata, Task task) override;
    void sendPlay(const QString& udn, Task task) override;
    void sendPause(const QString& udn, Task task) override;
    void sendStop(const QString& udn, Task task) override;
    void sendSeek(const QString& udn, double seconds, Task task) override;
    void sendGetTransportInfo(const QString& udn, Task task) override;
    void sendGetPositionInfo(const QString& udn, Task task) override;
    void sendGetMediaInfo(const QString& udn, Task task) override;
    void sendGetCurrentTransportActions(const QString& udn, Task task) override;
    void sendGetProtocolInfo(const QString& udn, Task task) override;
    bool sendGetMute(const QString& udn, Task task) override;
    bool sendGetVolume(const QString& udn, Task task) override;
    bool sendSetMute(const QString& udn, bool mute, Task task) override;
    bool sendSetVolume(const QString& udn, float volume, Task task) override;

    // The renderer the control point knows by that UUID, or null.
    std::shared_ptr<const KVRUPnPDeviceRecord> findRendererDevice(const QString& uuid) const;
    // The removals: 0, or -1 when nothing was removed. Safe from any thread
    // but the UPnP library thread's own callbacks of this controller.
    int removeDevice(const QString& uuid);
    int removeDeviceByUUID(const QString& uuid);
    int removeAllMediaRenderers();

    // The engine stopped: every renderer is forgotten without notice.
    void forgetRenderers();

    // The registry runs device removals here.
    SerialQueue& queue() { return queue_; }

    // Library callbacks (UPnP library thread); public for the tests.
    bool OnMRAdded(const std::shared_ptr<const KVRUPnPDeviceRecord>& record);
    void OnMRRemoved(const std::shared_ptr<const KVRUPnPDeviceRecord>& record);
    qint32 OnActionResponse(const QString& udn, const QString& action, const KVRUPnPActionOutcome& outcome,
                            const Task& task);

    static QString resultText(qint32 resultCode);

private:
    using Args = QList<QPair<QString, QString>>;
    enum class ServiceKind { AVTransport, RenderingControl, ConnectionManager };
    void send(const QString& udn, ServiceKind service, const QString& action, Args in, QStringList outNames,
              Task task);
    void deliverResult(const QString& udn, const QString& action, const KVRUPnPActionOutcome& outcome,
                       const Task& task);
    std::shared_ptr<KVRMediaControllerListener> listener() const;
    void log(const QString& line) const;

    KVRUPnPLibraryThread& thread_;
    KVRUPnPControlPoint& controlPoint_;
    SerialQueue queue_{"tv.kelvoro.mediaController"};
    mutable std::mutex mutex_;  // guards the two below
    std::shared_ptr<KVRMediaControllerListener> listener_;
    QMap<QString, std::shared_ptr<const KVRUPnPDeviceRecord>> records_;
};
