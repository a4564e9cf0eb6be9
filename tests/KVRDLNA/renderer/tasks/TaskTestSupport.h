/*
 * Test fixtures for the renderer task engine, run on virtual time. TaskEngineTest owns one
 * FakeScheduler and a FakeTelevision built on it, installs fakes for local streams and the proxy
 * as the shared hooks in SetUp, and clears them in TearDown. It also routes delegate alerts into
 * lists the tests read. A test builds the renderer with makeRenderer, moves time with settle, run
 * or runUntil, which alternate Qt's posted events with due scheduler work, and reads back the
 * television's non-polling actions through commands.
 */
#pragma once

#include "FakeRenderer.h"
#include "FakeTelevision.h"
#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/renderer/tasks/KVRLocalStreams.h"
#include "KVRDLNA/renderer/tasks/KVRPlaybackTask.h"
#include "KVRDLNA/renderer/tasks/KVRTaskProxy.h"
#include "KVRDLNA/renderer/tasks/KVRURLProbe.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <ostream>

// These let gtest print QString and QStringList in failure messages as quoted text and as
// bracketed, comma-joined lists.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(", ").toStdString() << ']'; }

namespace taskstest {

// kServer is what FakeLocalStreams::serverURL reports. kLiveID and kRelayID are the 40-character
// ids it returns for live and HLS contexts, and they differ so a test can tell which kind was
// opened.
inline const QString kServer = QStringLiteral("http://10.0.0.2:8080");
inline const QString kLiveID = QString(40, QLatin1Char('a'));
inline const QString kRelayID = QString(40, QLatin1Char('b'));

// Local streams on virtual time: contexts open after `openDelay` seconds
// (never when negative).
class FakeLocalStreams final : public KVRLocalStreams {
public:
    explicit FakeLocalStreams(FakeScheduler& s) : scheduler_(s) {}
    std::optional<QUrl> serverURL() const override { return QUrl(kServer); }
    // The id is returned at once, while the opened callback only runs openDelay seconds later. A
    // test can therefore hold the id before the context counts as opened.
    QString openLiveContext(const QUrl& url, const std::shared_ptr<KVRRendererDevice>&, std::function<void()> opened) override
    {
        liveOpened << url.toString();
        later([opened] { opened(); });
        return kLiveID;
    }
    // This behaves like openLiveContext, but the callback is handed 600 and the context also
    // carries a MIME type and a DLNA profile string.
    HLSContext openHLSContext(const QUrl& url, const std::shared_ptr<KVRRendererDevice>&,
                              std::function<void(double)> opened) override
    {
        relayOpened << url.toString();
        later([opened] { opened(600); });
        return {kRelayID, QStringLiteral("video/mpeg"), QStringLiteral("DLNA.ORG_PN=MPEG_TS_SD_NA")};
    }
    // Only the calls are counted here.
    void closeHLSContexts() override { ++closes; }

    // Each open schedules its callback with the value in effect at that call, so a change affects
    // later opens only.
    double openDelay = 0;
    QStringList liveOpened;
    QStringList relayOpened;
    int closes = 0;

private:
    // Seconds become nanoseconds, e.g. openDelay 0.25 gives 250000000 ns and 0 schedules with no
    // delay. A negative value drops the callback, so opened never runs.
    void later(std::function<void()> f)
    {
        if (openDelay < 0) return;
        scheduler_.after(std::chrono::nanoseconds(qint64(openDelay * 1e9)), std::move(f));
    }
    FakeScheduler& scheduler_;
};

class FakeProxy final : public KVRTaskProxy {
public:
    // If available is false the answer is nullopt and nothing is counted. Otherwise every call
    // counts and gets the same fixed proxy URL.
    std::optional<Context> createContextForMediaItem(const KVRMediaItemPtr& item,
                                                     const std::shared_ptr<KVRRendererDevice>&) override
    {
        if (!available) return std::nullopt;
        ++contexts;
        return Context{QStringLiteral("http://10.0.0.2:8081/proxy/0123.mp4"), nullptr};
    }
    // The item's uri is recorded (empty for a null item), and done runs before this method
    // returns.
    void checkTargetForMediaItem(const KVRMediaItemPtr& item, TargetCheck done) override
    {
        checked << (item ? item->uri() : QString());
        done(refusal);
    }
    void closeAllConnections() override { ++closeAll; }
    void closeAllConnectionsFromHost(const QString& host) override { closedHosts << host; }

    bool available = true;
    std::optional<TargetRefusal> refusal;  // what the check answers
    QStringList checked;
    int contexts = 0;
    int closeAll = 0;
    QStringList closedHosts;
};

// A probe answering on virtual time: found (the result), failed, or never.
class ScriptedProbe final : public KVRURLProbe {
public:
    // Found delivers result_, Fail a plain message, and RefuseThisMachine a KVRURLProbeFailure
    // with its flag set to true. Never calls neither callback.
    enum class Mode { Found, Fail, RefuseThisMachine, Never };
    ScriptedProbe(FakeScheduler& s, Mode mode, KVRURLProbeResult result) : scheduler_(s), mode_(mode), result_(result) {}
    void resolve(Found found, Failed failed) override
    {
        if (mode_ == Mode::Never) return;
        // Mode and result are copied into the callback, so it does not refer to this probe when it
        // runs 30 ms later.
        auto r = result_;
        auto mode = mode_;
        scheduler_.after(std::chrono::milliseconds(30), [found, failed, r, mode] {
            if (mode == Mode::Found) found(r);
            else if (mode == Mode::RefuseThisMachine)
                failed(KVRURLProbeFailure(QStringLiteral("the URL points at this machine"), true));
            else failed(QStringLiteral("connection refused"));
        });
    }

private:
    FakeScheduler& scheduler_;
    Mode mode_;
    KVRURLProbeResult result_;
};

// The standard model: Default Stop, SetURI, Play; Reset Stop, Reset, SetURI.
inline FakeRenderer::Model model(const QStringList& defaultSteps = {"Stop", "SetURI", "Play"},
                                 const QStringList& workarounds = {}, const QString& alias = QStringLiteral("SamsungTV"))
{
    FakeRenderer::Model m;
    m.alias = alias;
    m.sequences = QVariantMap{{"Default", "Main"}, {"Reset", "Fallback"}};
    // Main takes defaultSteps, so tests can vary the Default sequence while Reset keeps the same
    // three steps.
    m.descriptions = KVRSequenceDescriptions{{"Main", defaultSteps}, {"Fallback", {"Stop", "Reset", "SetURI"}}};
    m.workarounds = workarounds;
    return m;
}

inline KVRMediaItemPtr videoItem(const QString& uri = QStringLiteral("http://10.0.0.9/movie.mp4"))
{
    auto item = KVRMediaItem::initWithUriTitle(uri, QStringLiteral("Movie"));
    item->setMediaType(KVRMediaItem::MediaTypeVideo);
    return item;
}

// One television, its controller and the hooks, on virtual time.
class TaskEngineTest : public ::testing::Test {
protected:
    // The shared hooks are set before any renderer exists. resetForTesting runs before setDelegate
    // so no delegate from an earlier test remains. showSDKAlertForType answers false for every
    // type.
    void SetUp() override
    {
        streams = std::make_shared<FakeLocalStreams>(scheduler);
        proxy = std::make_shared<FakeProxy>();
        KVRLocalStreams::setShared(streams);
        KVRTaskProxy::setShared(proxy);
        KVRURLProbe::setFactory(nullptr);
        KVRDelegateAccess::resetForTesting();
        delegate = std::make_shared<KelvoroTVDelegate>();
        delegate->showSDKAlertForType = [](int32_t) { return false; };
        delegate->alertFromSDKMessageErrorType = [this](const QString& t, const QString& m, int32_t type) {
            alerts << QStringLiteral("%1|%2").arg(t, m);
            alertTitles << t;
            alertMessages << m;
            alertTypes << type;
        };
        KVRDelegateAccess::setDelegate(delegate);
    }
    // Hooks are cleared first. The renderer is then released and settle runs what it posted, while
    // the fixture's lists and fakes still exist.
    void TearDown() override
    {
        KVRLocalStreams::setShared(nullptr);
        KVRTaskProxy::setShared(nullptr);
        KVRURLProbe::setFactory(nullptr);
        KVRDelegateAccess::resetForTesting();
        KVRLogSetTapForTesting(nullptr);
        renderer.reset();
        settle();
    }

    // engineScheduler gives the engine another Scheduler. The television always stays on the
    // fixture's FakeScheduler.
    std::shared_ptr<FakeRenderer> makeRenderer(FakeRenderer::Model m, Scheduler* engineScheduler = nullptr)
    {
        renderer = FakeRenderer::create(engineScheduler ? *engineScheduler : scheduler, tv, std::move(m));
        return renderer;
    }
    // Precondition: makeRenderer has been called, or this dereferences a null pointer.
    KVRTaskManager& manager() { return *renderer->taskManager(); }

    // Runs the main loop's posted work (hub deliveries, alerts) and what the
    // scheduler has due now, until both are quiet.
    void settle()
    {
        // Quiet means two passes in a row in which runPending returns 0. The second pass catches
        // work that event processing posted in reply to the first. After 100 rounds it returns
        // without saying whether things are still busy.
        for (int i = 0; i < 100; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (scheduler.runPending() == 0) {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
                if (scheduler.runPending() == 0) return;
            }
        }
    }
    // Moves virtual time in 1 ms steps, settling at each.
    void run(double seconds)
    {
        // This rounds to the nearest millisecond: 1.5 gives 1500 steps and 0.0004 gives none, only
        // the first settle.
        const qint64 steps = qint64(seconds * 1000 + 0.5);
        settle();
        for (qint64 i = 0; i < steps; ++i) {
            scheduler.advance(std::chrono::milliseconds(1));
            settle();
        }
    }
    // Runs until the predicate holds or the time is up; answers it.
    bool runUntil(const std::function<bool()>& predicate, double maxSeconds)
    {
        settle();
        // Unlike run, this truncates. The predicate is checked before each step and once more for
        // the answer, so one already true returns true without moving time.
        for (qint64 i = 0; i < qint64(maxSeconds * 1000) && !predicate(); ++i) {
            scheduler.advance(std::chrono::milliseconds(1));
            settle();
        }
        return predicate();
    }

    // Starts the engine the way the controller does after selection: a
    // first polling cycle, then the tasks.
    void startPolling()
    {
        // settle runs only what is due now, with no time advanced.
        manager().addUpdateTask();
        settle();
    }

    // The actions other than the polling ones, as "time name".
    QStringList commands(double since = 0) const
    {
        static const QStringList polling{"GetTransportInfo", "GetPositionInfo", "GetMediaInfo", "GetVolume", "GetMute"};
        QStringList out;
        for (const auto& s : tv.sentSince(since)) {
            if (polling.contains(s.action)) continue;
            // The time has one decimal, e.g. an action Play sent at 1.5 s reads "1.5 Play".
            out << QStringLiteral("%1 %2").arg(s.at, 0, 'f', 1).arg(s.action);
        }
        return out;
    }

    // The scheduler is declared before tv because tv is built from it, and members are initialized
    // in declaration order.
    FakeScheduler scheduler;
    FakeTelevision tv{scheduler};
    std::shared_ptr<FakeRenderer> renderer;
    std::shared_ptr<FakeLocalStreams> streams;
    std::shared_ptr<FakeProxy> proxy;
    std::shared_ptr<KelvoroTVDelegate> delegate;
    QStringList alerts;  // "title|message"
    // Each alert adds one entry to each of the four lists, so equal indexes belong to the same
    // alert.
    QStringList alertTitles;
    QStringList alertMessages;
    QList<int32_t> alertTypes;
};

}  // namespace taskstest
