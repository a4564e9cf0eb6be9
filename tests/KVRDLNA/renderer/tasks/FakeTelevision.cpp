/*
 * Stands in for the UPnP action sender with a television whose answers a test scripts. Each send
 * method fills a Sent record and passes it to answer(), which stamps it with virtual seconds since
 * construction and appends it to `sent`. It then picks an Answer: the action's script queue first,
 * then its default, then Ok after `latency`. Unless the answer is Never, it runs on the
 * FakeScheduler after its delay. On Ok the send method's `apply` lambda first changes the state
 * fields, and `deliver` then reports values read from those fields, so later polls see what
 * earlier actions did.
 */
#include "FakeTelevision.h"

// startNs_ is taken from the scheduler here, so now() and every Sent::at count from zero at
// construction, which is what the "0.8 Stop" style timestamps in the tests rely on.
FakeTelevision::FakeTelevision(FakeScheduler& scheduler) : scheduler_(scheduler), startNs_(scheduler.nowNanoseconds())
{
}

double FakeTelevision::now() const
{
    // Converts elapsed virtual nanoseconds to seconds, e.g. 800000000 ns after construction gives
    // 0.8.
    return double(scheduler_.nowNanoseconds() - startNs_) / 1e9;
}

void FakeTelevision::script(const QString& action, const QList<Answer>& answers)
{
    // Appends rather than replaces, so scripting the same action twice queues the second list
    // behind any answers of the first that are still unused.
    scripts_[action] += answers;
}

void FakeTelevision::setDefault(const QString& action, const Answer& answer)
{
    defaults_[action] = answer;
}

QStringList FakeTelevision::sentNames() const
{
    QStringList names;
    for (const auto& s : sent) names << s.action;
    return names;
}

QList<FakeTelevision::Sent> FakeTelevision::sentSince(double seconds) const
{
    QList<Sent> out;
    for (const auto& s : sent) {
        // The 1e-9 slack keeps a request stamped at the same instant as `seconds` in the result
        // even when the two doubles differ by rounding.
        if (s.at >= seconds - 1e-9) out << s;
    }
    return out;
}

FakeTelevision::Answer FakeTelevision::nextAnswer(const QString& action)
{
    // Silence wins over scripts and defaults and takes nothing from the script queues, so scripted
    // answers are still waiting once silence is switched off.
    if (silent_) return Answer{Outcome::Never};
    // operator[] creates an empty queue for an action that was never scripted; an empty queue
    // simply falls through to the default.
    auto& queue = scripts_[action];
    if (!queue.isEmpty()) return queue.takeFirst();
    if (defaults_.contains(action)) return defaults_.value(action);
    // `latency` is read when the request is made, so changing it affects only requests made after
    // the change.
    return Answer{Outcome::Ok, 0, QString(), latency};
}

void FakeTelevision::answer(Sent request, Task task, std::function<void()> apply,
                            std::function<void(KVRActionResultReceiver&)> deliver)
{
    // The stamp is the send time, not the answer time, so the recorded timeline shows when the
    // task issued each action.
    request.at = now();
    sent << request;
    const Answer a = nextAnswer(request.action);
    // A Never answer is recorded but nothing is scheduled: the task gets no callback at all and
    // only its own timers can move it on.
    if (a.outcome == Outcome::Never) return;
    const QString action = request.action;
    // The delay becomes whole nanoseconds, e.g. 14.99 s gives 14990000000 ns; the block captures
    // `this`, so the television has to outlive every answer it has scheduled.
    scheduler_.after(std::chrono::nanoseconds(qint64(a.delay * 1e9)), [this, a, task, apply, deliver, action] {
        // The state change runs even when the task is null or no longer valid, so a successful
        // action still moves the television when nobody hears the answer.
        if (a.outcome == Outcome::Ok && apply) apply();
        // Without a task, the answer ends after the state change.
        if (!task) return;
        // As the control-point bridge does: only a successful answer asks
        // whether the task still cares; faults and time-outs reach every task.
        switch (a.outcome) {
        case Outcome::Ok:
            if (!task->isValid()) task->handleTaskInvalid();
            else deliver(*task);
            break;
        case Outcome::Fault:
            // A fault with empty text is reported with a generic message naming the action, e.g.
            // "Action Play failed.".
            task->handleErrorDescription(a.code, a.text.isEmpty() ? QStringLiteral("Action %1 failed.").arg(action) : a.text);
            break;
        case Outcome::ResponseError: task->handleActionResponseErrorDescription(a.code, a.text); break;
        case Outcome::LibraryTimeout: task->handleTimeout(); break;
        // Never has already returned before scheduling; this case only completes the switch.
        case Outcome::Never: break;
        }
    });
}

void FakeTelevision::sendSetAVTransportURI(const QString& udn, const QString& uri, const QString& metadata, Task task)
{
    Sent s;
    s.action = QStringLiteral("SetAVTransportURI");
    s.uri = uri;
    s.metadata = metadata;
    s.udn = udn;
    answer(s, task,
           [this, uri, metadata] {
               // The new URI and metadata replace the old ones and the position goes back to zero,
               // whatever the transport state.
               currentURI = uri;
               currentMetadata = metadata;
               position = 0;
               // An empty URI means NO_MEDIA_PRESENT. A real URI moves NO_MEDIA_PRESENT or PLAYING
               // to STOPPED. STOPPED, PAUSED_PLAYBACK and TRANSITIONING are left as they are.
               if (uri.isEmpty()) transportState = QStringLiteral("NO_MEDIA_PRESENT");
               else if (transportState == QLatin1String("NO_MEDIA_PRESENT") || transportState == QLatin1String("PLAYING"))
                   transportState = QStringLiteral("STOPPED");
           },
           [](KVRActionResultReceiver& t) { t.onSetAVTransportURIResult(); });
}

void FakeTelevision::sendPlay(const QString& udn, Task task)
{
    Sent s;
    s.action = QStringLiteral("Play");
    s.udn = udn;
    answer(s, task,
           [this] {
               // Play with no URI changes nothing, yet onPlayResult is still delivered as a
               // success.
               if (currentURI.isEmpty()) return;
               // With a playDelay the television first reports TRANSITIONING, and a second timer
               // later moves it to PLAYING.
               if (playDelay > 0) {
                   transportState = QStringLiteral("TRANSITIONING");
                   scheduler_.after(std::chrono::nanoseconds(qint64(playDelay * 1e9)), [this] {
                       // The state is checked again so that a Stop or Pause answered during the
                       // transition is not overwritten by PLAYING.
                       if (transportState == QLatin1String("TRANSITIONING")) {
                           transportState = QStringLiteral("PLAYING");
                           // playingSinceNs_ is where GetPositionInfo starts counting the time
                           // played.
                           playingSinceNs_ = scheduler_.nowNanoseconds();
                       }
                   });
               } else {
                   transportState = QStringLiteral("PLAYING");
                   playingSinceNs_ = scheduler_.nowNanoseconds();
               }
           },
           [](KVRActionResultReceiver& t) { t.onPlayResult(); });
}

void FakeTelevision::sendPause(const QString& udn, Task task)
{
    Sent s;
    s.action = QStringLiteral("Pause");
    s.udn = udn;
    answer(s, task, [this] { transportState = QStringLiteral("PAUSED_PLAYBACK"); },
           [](KVRActionResultReceiver& t) { t.onPauseResult(); });
}

void FakeTelevision::sendStop(const QString& udn, Task task)
{
    Sent s;
    s.action = QStringLiteral("Stop");
    s.udn = udn;
    answer(s, task,
           [this] {
               // Stop leaves NO_MEDIA_PRESENT alone; every other state becomes STOPPED.
               if (transportState != QLatin1String("NO_MEDIA_PRESENT")) transportState = QStringLiteral("STOPPED");
           },
           [](KVRActionResultReceiver& t) { t.onStopResult(); });
}

void FakeTelevision::sendSeek(const QString& udn, double seconds, Task task)
{
    Sent s;
    s.action = QStringLiteral("Seek");
    s.seconds = seconds;
    s.udn = udn;
    answer(s, task, [this, seconds] { position = seconds; }, [](KVRActionResultReceiver& t) { t.onSeekResult(); });
}

void FakeTelevision::sendGetTransportInfo(const QString& udn, Task task)
{
    Sent s;
    s.action = QStringLiteral("GetTransportInfo");
    s.udn = udn;
    answer(s, task, nullptr, [this](KVRActionResultReceiver& t) {
        // State and status are read when the answer fires, not when the request was sent; the
        // playback speed is always reported as 1.
        t.onGetTransportInfoResultStatusPlaybackSpeed(transportState, transportStatus, 1);
    });
}

void FakeTelevision::sendGetPositionInfo(const QString& udn, Task task)
{
    Sent s;
    s.action = QStringLiteral("GetPositionInfo");
    s.udn = udn;
    answer(s, task, nullptr, [this](KVRActionResultReceiver& t) {
        // While PLAYING the reported position grows with virtual time, e.g. position 10 and 2.5 s
        // since playing began give 12.5.
        double pos = position;
        if (transportState == QLatin1String("PLAYING"))
            pos += double(scheduler_.nowNanoseconds() - playingSinceNs_) / 1e9;
        t.onGetPositionInfoResultTrackURITrackMetadataTrackDurationTrackPosition(
            1, overrideTrackURI ? positionTrackURI : currentURI, currentMetadata, duration, pos);
    });
}

void FakeTelevision::sendGetMediaInfo(const QString& udn, Task task)
{
    Sent s;
    s.action = QStringLiteral("GetMediaInfo");
    s.udn = udn;
    answer(s, task, nullptr, [this](KVRActionResultReceiver& t) {
        // An empty mediaInfoURI falls back to currentURI.
        t.onGetMediaInfoResultCurrentURICurrentMetadata(mediaInfoURI.isEmpty() ? currentURI : mediaInfoURI,
                                                        currentMetadata);
    });
}

void FakeTelevision::sendGetCurrentTransportActions(const QString& udn, Task task)
{
    Sent s;
    s.action = QStringLiteral("GetCurrentTransportActions");
    s.udn = udn;
    answer(s, task, nullptr, [](KVRActionResultReceiver& t) { t.onGetCurrentTransportActionsResult(); });
}

void FakeTelevision::sendGetProtocolInfo(const QString& udn, Task task)
{
    Sent s;
    s.action = QStringLiteral("GetProtocolInfo");
    s.udn = udn;
    answer(s, task, nullptr, [](KVRActionResultReceiver& t) {
        // Reports no sources and one sink protocol.
        t.onGetProtocolInfoResultSourcesSinks({}, {QStringLiteral("http-get:*:video/mpeg:*")});
    });
}

bool FakeTelevision::sendGetMute(const QString& udn, Task task)
{
    // Without rendering control the request is refused before anything is recorded, so it never
    // appears in `sent`.
    if (!hasRenderingControl) return false;
    Sent s;
    s.action = QStringLiteral("GetMute");
    s.udn = udn;
    answer(s, task, nullptr, [this](KVRActionResultReceiver& t) { t.onGetMuteResult(muted); });
    return true;
}

bool FakeTelevision::sendGetVolume(const QString& udn, Task task)
{
    if (!hasRenderingControl) return false;
    Sent s;
    s.action = QStringLiteral("GetVolume");
    s.udn = udn;
    answer(s, task, nullptr, [this](KVRActionResultReceiver& t) { t.onGetVolumeResult(volume); });
    return true;
}

bool FakeTelevision::sendSetMute(const QString& udn, bool mute, Task task)
{
    if (!hasRenderingControl) return false;
    Sent s;
    s.action = QStringLiteral("SetMute");
    s.flag = mute;
    s.udn = udn;
    answer(s, task, [this, mute] { muted = mute; }, [](KVRActionResultReceiver& t) { t.onSetMuteResult(); });
    return true;
}

bool FakeTelevision::sendSetVolume(const QString& udn, float v, Task task)
{
    if (!hasRenderingControl) return false;
    Sent s;
    s.action = QStringLiteral("SetVolume");
    s.volume = v;
    s.udn = udn;
    // With volumeUnmutes set, a successful SetVolume also clears `muted`.
    answer(s, task, [this, v] { volume = v; if (volumeUnmutes) muted = false; }, [](KVRActionResultReceiver& t) { t.onSetVolumeResult(); });
    return true;
}
