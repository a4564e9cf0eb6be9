/*
 * Shared fixture for the facade start tests. It resets the SDK singletons, points networking at a
 * fake interface list and route table, taps the log, and records each status notification, so each
 * test sees a fresh SDK. A test picks a network with setNetwork, builds a KVRServiceManager with
 * makeManager (which also registers it as the default manager), and starts the SDK with the
 * delegate from recordingDelegate. The delegate callbacks, the notification observer and the log
 * tap fill events, alerts and logLines under `mutex`. Tests read them through delegateStatuses,
 * logged, or by locking the same mutex. TearDown removes each hook again and spins the event loop
 * briefly before the next test.
 */
#pragma once

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/Common/KVRNetworking.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KVRServiceManager.h"
#include "KVRDLNA/facade/KelvoroTVPrivate.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Edition.h"
#include "tests/support/TestSupport.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <memory>
#include <mutex>
#include <vector>

namespace startuptest {

// An interface on loopback that the SDK takes for its network, so every
// service it starts stays on this machine.
inline KVRNetworkInterface loopbackNetwork()
{
    // The name and the up/running flags are what the interface lister reports for this one
    // interface; the address is the loopback one.
    KVRNetworkInterface i;
    i.name = QStringLiteral("en0");
    i.flags = IFF_UP | IFF_RUNNING;
    i.address = INADDR_LOOPBACK;
    i.netmask = 0xff000000u;
    return i;
}

// A fresh SDK over a service manager of its own (HTTP server on the given
// port, no discovery, refresh timer on virtual time), with a delegate that
// records what the SDK tells the host, in order.
class StartupFixture : public ::testing::Test {
protected:
    // The lists are cleared under the lock before any hook is installed, so nothing left from an
    // earlier test can mix with new entries.
    void SetUp() override
    {
        {
            std::lock_guard l(mutex);
            events.clear();
            alerts.clear();
            logLines.clear();
        }
        KelvoroTVPrivate::resetForTesting();
        KVRMoviePlayerObserver::resetForTesting();
        KVRNetworking::instance().resetForTesting();
        // The lister returns a copy of `interfaces` taken under the lock, so a later setNetwork
        // takes effect at the next KVRNetworking update.
        KVRNetworking::setInterfaceListerForTesting([this] {
            std::lock_guard l(mutex);
            return interfaces;
        });
        // The loopback network carries the default route, so the automatic
        // choice takes it although its address is not a private one.
        KVRNetworking::setRouteTableReaderForTesting([] {
            return QStringLiteral("Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                                  "en0\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
        });
        KVRLogSetTapForTesting([this](const QString& line) {
            std::lock_guard l(mutex);
            logLines << line;
        });
        // The observer's lifetime is tied to token_; TearDown also removes it explicitly by the
        // token's address.
        KVRNotificationCenter::defaultCenter().addObserver(
            std::weak_ptr<const void>(token_), KelvoroTVStatusChangedNotification, [this](const KVRNotification& n) {
                const auto* object = n.objectAs<KelvoroTVPrivate*>();
                EXPECT_TRUE(object && *object == &KelvoroTVPrivate::sharedInstance());
                // The code is read from the shared instance when the notification is handled, not
                // taken from the notification, so it shows the status the SDK holds at that
                // moment.
                record(QStringLiteral("notification %1").arg(KelvoroTVPrivate::sharedInstance().status()));
            });
    }

    // The status observer is removed first, so no status notification posted during the resets
    // below is recorded into events.
    void TearDown() override
    {
        KVRNotificationCenter::defaultCenter().removeObserver(token_.get());
        KelvoroTVPrivate::resetForTesting();
        KVRMoviePlayerObserver::resetForTesting();
        // The default-manager pointer is cleared before `manager` is destroyed, so no global
        // pointer refers to a deleted manager.
        KVRServiceManager::setDefaultManagerForTesting(nullptr);
        manager.reset();
        KVRNetworking::instance().resetForTesting();
        KVRNetworking::setInterfaceListerForTesting(nullptr);
        KVRNetworking::setRouteTableReaderForTesting(nullptr);
        KVRLogSetTapForTesting({});
        Editions::setCurrent(Edition::Ostrel);
        // A short spin lets queued callbacks from this test run before the next SetUp clears the
        // lists.
        testsupport::spinFor(std::chrono::milliseconds(5));
    }

    // Most tests keep httpPort at 0; the busy-port test passes a port another socket holds.
    // Discovery is off and timers go through the fixture's FakeScheduler. Assigning `manager`
    // destroys any earlier one.
    void makeManager(int httpPort = 0)
    {
        KVRServiceManager::Environment env;
        env.scheduler = &scheduler;
        env.httpPort = httpPort;
        env.startDiscovery = false;
        manager = std::make_unique<KVRServiceManager>(env);
        KVRServiceManager::setDefaultManagerForTesting(manager.get());
    }

    // The status callback records "delegate N" through record. showSDKAlertForType returns false
    // for every type, and each alert is stored as "type|title|message", e.g. "3|KelvoroTV log
    // sent|Thank you for your cooperation!".
    std::shared_ptr<KelvoroTVDelegate> recordingDelegate()
    {
        auto d = std::make_shared<KelvoroTVDelegate>();
        d->kelvorotvStatusChanged = [this](int32_t s) { record(QStringLiteral("delegate %1").arg(s)); };
        d->showSDKAlertForType = [](int32_t) { return false; };
        d->alertFromSDKMessageErrorType = [this](const QString& title, const QString& message, int32_t type) {
            std::lock_guard l(mutex);
            alerts << QStringLiteral("%1|%2|%3").arg(type).arg(title, message);
        };
        return d;
    }

    // Either one loopback interface or none; the SDK only sees the change when it reads the lister
    // again, at start or on KVRNetworking::update.
    void setNetwork(bool present)
    {
        {
            std::lock_guard l(mutex);
            interfaces = present ? std::vector<KVRNetworkInterface>{loopbackNetwork()} : std::vector<KVRNetworkInterface>{};
        }
    }

    void record(const QString& event)
    {
        std::lock_guard l(mutex);
        events << event;
    }

    // The status codes the delegate saw, in order.
    QList<int> delegateStatuses()
    {
        std::lock_guard l(mutex);
        QList<int> out;
        for (const auto& e : events)
            if (e.startsWith("delegate ")) out << e.mid(9).toInt();
        return out;
    }

    // Lines are matched by suffix, so "[KVR WARNING] Framework started twice!" counts both for the
    // full text and for "Framework started twice!".
    int logged(const QString& text)
    {
        std::lock_guard l(mutex);
        int n = 0;
        for (const auto& line : logLines)
            if (line.endsWith(text)) n++;
        return n;
    }

    // Guards interfaces, events, alerts and logLines.
    std::mutex mutex;
    std::vector<KVRNetworkInterface> interfaces;
    QStringList events;
    QStringList alerts;
    QStringList logLines;
    // Declared before `manager`, so the manager, which holds a pointer to it, is destroyed first.
    FakeScheduler scheduler;
    std::unique_ptr<KVRServiceManager> manager;

private:
    // Only its address and a weak pointer are handed to the notification center, as the key of the
    // status observer.
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

}  // namespace startuptest
