#pragma once

#include "KVRDLNA/renderer/KVRUPnPActionSender.h"
#include "platform/dispatch/Scheduler.h"

#include <QList>
#include <QMap>
#include <QString>

#include <functional>

// A scripted television behind the action seam. Every action is recorded
// with the virtual time it was sent at and answered on the scheduler, the
// way the control-point bridge answers: a successful answer for an invalid
// task becomes handleTaskInvalid, while a library time-out (handleTimeout) and
// a SOAP fault (handleErrorDescription) reach the task whatever its validity. Successful actions move the television's own
// transport state, so polling sees what a renderer would report.
class FakeTelevision final : public KVRUPnPActionSender {
public:
    enum class Outcome { Ok, Fault, ResponseError, Never, LibraryTimeout };
    struct Answer {
        Outcome outcome = Outcome::Ok;
        qint32 code = 0;
        QString text;
        double delay = 0;  // seconds after the request
    };
    struct Sent {
        double at = 0;  // seconds since the television was made
        QString action; // "SetAVTransportURI", "Play", ...
        QString uri;    // SetAVTransportURI
        QString metadata;
        double seconds = 0; // Seek
        bool flag = false;  // SetMute
        float volume = 0;   // SetVolume
        QString udn;
    };

    explicit FakeTelevision(FakeScheduler& scheduler);

    // Answers for the next requests of an action, used in order; once they
    // are used up the action's default applies (Ok after `latency`).
    void script(const QString& action, const QList<Answer>& answers);
    void setDefault(const QString& action, const Answer& answer);
    void answerEverythingNever(bool never) { silent_ = never; }

    QList<Sent> sent;
    QStringList sentNames() const;
    // Names sent at or after a time.
    QList<Sent> sentSince(double seconds) const;
    double now() const;

    // Television state.
    QString transportState = QStringLiteral("NO_MEDIA_PRESENT");
    QString transportStatus = QStringLiteral("OK");
    QString currentURI;
    QString currentMetadata;
    QString mediaInfoURI;       // what GetMediaInfo reports when set
    QString positionTrackURI;   // overrides GetPositionInfo's URI when set (use "" via overrideTrackURI)
    bool overrideTrackURI = false;
    double duration = 0;
    double position = 0;
    double playDelay = 0;       // seconds in TRANSITIONING before PLAYING
    float volume = 0.3f;
    bool muted = false;
    bool hasRenderingControl = true;
    bool volumeUnmutes = true;  // setting a volume takes the mute off
    double latency = 0;         // default answer delay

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

private:
    Answer nextAnswer(const QString& action);
    // Records the request and answers it: on success `apply` changes the
    // television and `deliver` calls the task's result.
    void answer(Sent request, Task task, std::function<void()> apply,
                std::function<void(KVRActionResultReceiver&)> deliver);

    FakeScheduler& scheduler_;
    uint64_t startNs_;
    QMap<QString, QList<Answer>> scripts_;
    QMap<QString, Answer> defaults_;
    bool silent_ = false;
    uint64_t playingSinceNs_ = 0;
};
