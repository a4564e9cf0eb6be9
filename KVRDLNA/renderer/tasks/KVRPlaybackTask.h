#pragma once

#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"
#include "KVRDLNA/renderer/tasks/KVRTaskProxy.h"
#include "KVRDLNA/renderer/tasks/KVRURLProbe.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QStringList>

#include <optional>

// Host notifications of the playback task (platform default centre).
inline const QString KVRHLSStreamingVideoDetectedNotification = QStringLiteral("HLSSTreamingVideoDetected");
inline const QString KVRRedirectFollowerFoundURLNotification = QStringLiteral("RedirectFollowerFoundURL");

// Makes one television play one media item: decides the URL it is given
// (the live screen for "mirror" URLs, the HLS relay, the proxy, or the
// probed URL), fixes the item's content type and DLNA profile for the
// model, sends the model's action sequence (Stop, SetURI, Play, Reset) with
// fixed delays, retries failed actions and falls back to the Reset sequence
// once, and finishes when its own renderer reports PLAYING.
//
// The sequence always advances on the main thread (the manager's scheduler).
class KVRPlaybackTask final : public KVRMediaRendererTask {
public:
    static constexpr double kStepDelay = 0.8;
    static constexpr double kProxyRestartDelay = 8.0;
    static constexpr double kSkipDelay = 0.1;
    static constexpr double kRetryDelay = 1.0;
    static constexpr qint64 kMaxRetries = 10;
    static constexpr double kLGResponseTimeout = 5.0;
    // The longest the task waits for its URL to be resolved (probe, live or
    // relay context) before it goes on without.
    static constexpr double kResolvingDeadline = 20.0;
    // The user default naming the host of the test-stream service; the
    // test-stream replacement is off while it is unset.
    static inline const QString kTestStreamHostKey = QStringLiteral("TestStreamHost");

    using KVRMediaRendererTask::KVRMediaRendererTask;
    ~KVRPlaybackTask() override;

    qint32 taskType() const override { return KVRTaskTypePlayback; }

    void setMediaItem(const KVRMediaItemPtr& item);
    KVRMediaItemPtr mediaItem() const;
    void setFlags(quint32 flags);
    quint32 flags() const;
    QString currentAction() const;
    std::optional<QString> hlsContextId() const;
    QString URI() const;
    QStringList actionSequence() const;
    bool fallbackSequenceRunning() const;
    qint64 actionResendCounter() const;
    double initialDelay() const;
    QString rendererAlias() const;
    void clearHLSContext();

    void start() override;
    // Superseded while its URL is still being resolved, the task ends
    // without waiting for the probe or the context.
    void setIsValid(bool valid) override;

    // Results.
    void onStopResult() override;
    void onSetAVTransportURIResult() override;
    void onPlayResult() override;
    void onGetTransportInfoResultStatusPlaybackSpeed(const QString& state, const QString& status,
                                                     qint32 speed) override;

    // Errors.
    void startActionResponseTimer(double seconds) override;
    void actionResponseTimeout() override;
    void handleTimeout() override;
    void handleErrorDescription(qint32 code, const QString& description) override;
    void handleActionResponseErrorDescription(qint32 code, const QString& description) override;

    // "KVR_DEVICE_STATE_CHANGED" while the task waits for its outcome.
    void didReceiveNotification(const KVRNotification& notification);

    // The probe's answers (main thread).
    void redirectFollowerFoundDestinationURL(const KVRURLProbeResult& result);
    void redirectFollowerFailedWithError(const KVRURLProbeFailure& error);

protected:
    void cancelTimers() override;

private:
    enum class Resolving { None, Live, Relay, Probe, ProxyCheck };

    void prepareActionSequenceForCurrentState();
    std::optional<QStringList> actionSequenceForCurrentState(qint32 state, qint32 status) const;
    void performFirstAction();
    void sendNextActionAfter(double seconds);
    void performCurrentAction();
    void performSetURI();
    void allActionsSent();
    void useProxy(qint32 transportState);
    // After the proxy's answer on whether it would fetch the item.
    void proxyTargetChecked(const std::optional<KVRTaskProxy::TargetRefusal>& refusal, const QString& finalText,
                            bool httpsRefused);
    void playDirectly(const QString& finalText, bool httpsRefused);
    QString friendlyName() const;
    bool retryActionAfterErrorCodeDescription(qint32 code, const QString& description);
    bool startFallbackSequence();
    void handleErrorCode(qint32 code, const QString& description, qint32 defaultType);
    bool isLG() const;
    bool hasActionsLeft() const;

    void beginResolving(Resolving kind);
    bool endResolving();
    void resolvingDeadlineExpired(Resolving kind);
    void liveContextOpened(const QString& contextID);
    void relayContextOpened(const QString& contextID, double totalDuration);
    std::optional<QString> serverURLWithPath(const QString& route, const QString& contextID) const;
    // Takes our server's URL of an opened stream context as the URI to play;
    // reports the content unreachable and returns false when there is none.
    bool adoptServedURI(const QString& route, const QString& contextID);
    void unregisterFromStateChanges();
    static QString localized(const QString& key);

    KVRMediaItemPtr mediaItem_;
    QString URI_;
    bool fallbackSequenceRunning_ = false;
    QStringList actionSequence_;
    QString currentAction_;
    qint64 actionResendCounter_ = 0;
    double initialDelay_ = kStepDelay;
    quint32 flags_ = 0;
    std::optional<KVRTaskProxy::Context> proxyContext_;
    std::shared_ptr<KVRURLProbe> follower_;
    QString rendererAlias_;
    std::optional<QString> hlsContextId_;
    QString liveContextID_;

    Resolving resolving_ = Resolving::None;
    TimerHandle resolvingDeadline_;
    TimerHandle nextActionTimer_;
    bool waitingForOutcome_ = false;
};
