/*
 * Keeps the process-wide networking singleton: a network thread whose event loop runs forever, and
 * the LAN IPv4 state that update() refreshes from the interface list, the route table and the
 * configured name. Callers block in networkThread() until the thread publishes itself through
 * atomics. update() runs one at a time, compares the new choice with the stored state under mutex_
 * and posts notifications after releasing it. Tests can replace the interface and route sources
 * through the function hooks below.
 */
#include "KVRDLNA/Common/KVRNetworking.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRDLNA/Common/KVRLinkMonitor.h"
#include "platform/dispatch/QueuedCall.h"
#include "platform/dispatch/MainThread.h"
#include "platform/settings/Defaults.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QThread>

namespace {

// Guards both test hooks; an empty function means the system itself is read.
std::mutex gListerMutex;
std::function<std::vector<KVRNetworkInterface>()> gLister;
std::function<QString()> gRouteReader;

std::vector<KVRNetworkInterface> listInterfaces()
{
    std::function<std::vector<KVRNetworkInterface>()> lister;
    {
        std::lock_guard l(gListerMutex);
        // The hook is copied under the lock and called outside it, so a slow lister does not hold
        // the mutex and a concurrent replacement cannot destroy it mid-call.
        lister = gLister;
    }
    return lister ? lister() : KVRNetworkInterfaces::list();
}

QString readRouteTable()
{
    std::function<QString()> reader;
    bool listed = false;
    {
        std::lock_guard l(gListerMutex);
        reader = gRouteReader;
        listed = bool(gLister);
    }
    if (reader) return reader();
    // Interfaces that a test made up have no routes of this machine.
    return listed ? QString() : KVRNetworkInterfaces::readRouteTable();
}

KVRLogSender sender(const KVRNetworking* self)
{
    return KVRSender("KVRNetworking", self);
}

// The network thread: a QThread that publishes itself and its loop's
// context object from inside, then runs its event loop forever.
class KVRNetworkThread : public QThread {
public:
    explicit KVRNetworkThread(std::function<void(QObject*)> publish) : publish_(std::move(publish)) {}

protected:
    void run() override
    {
        // Created inside run() so the context, and the access manager parented to it, belong to
        // the network thread.
        auto* context = new QObject();  // lives on this thread for the life of the process
        auto* accessManager = new QNetworkAccessManager(context);
        // Set before publish_ wakes the callers waiting in networkThread().
        KVRNetworkThreadHook::setProvider({this, accessManager});
        publish_(context);
        KVRLogWithSender(KVRSender("KVRNetworking"), QStringLiteral("Network Thread started"));
        for (;;) exec();  // the loop has no end; exit() only restarts it
    }

private:
    std::function<void(QObject*)> publish_;
};

}  // namespace

KVRNetworking& KVRNetworking::instance()
{
    // Never deleted, so the thread and state stay valid through static destruction; the
    // function-local static is initialised once even under concurrent first calls.
    static KVRNetworking* networking = new KVRNetworking();  // lives until the process ends
    return *networking;
}

KVRNetworking::KVRNetworking()
{
    wifiReachability_ = std::make_unique<KVRLinkMonitor>();
    startNetworkThread();
}

void KVRNetworking::startNetworkThread()
{
    static std::once_flag once;
    std::call_once(once, [this] {
        KVRLogWithSender(sender(this), QStringLiteral("Starting the network thread"));
        auto* thread = new KVRNetworkThread([this](QObject* context) {
            // The loop is stored before the thread, both with release, so a caller that acquires a
            // non-null thread also sees the loop; notify_all wakes every waiter.
            networkRunLoop_.store(context, std::memory_order_release);
            networkThread_.store(QThread::currentThread(), std::memory_order_release);
            networkThread_.notify_all();
        });
        thread->setObjectName(QStringLiteral("KelvoroTV Network Thread"));
        thread->start();
    });
}

QThread* KVRNetworking::networkThread()
{
    auto& self = instance();
    QThread* thread = self.networkThread_.load(std::memory_order_acquire);
    // atomic::wait returns once the value differs from nullptr, but may also return spuriously,
    // hence the loop.
    while (!thread) {
        self.networkThread_.wait(nullptr, std::memory_order_acquire);
        thread = self.networkThread_.load(std::memory_order_acquire);
    }
    return thread;
}

QObject* KVRNetworking::networkRunLoop()
{
    networkThread();  // the loop is published before the thread
    return instance().networkRunLoop_.load(std::memory_order_acquire);
}

void KVRNetworking::performBlock(std::function<void()> block)
{
    QObject* loop = networkRunLoop();
    queueTracedCall(loop, std::move(block), "KVRNetworking::performBlock");
}

void KVRNetworking::start()
{
    // exchange returns the old value, so only the first call after a stop goes on; update() runs
    // before the notifier so the current state is posted at once.
    if (started_.exchange(true)) return;
    update();
    // The monitor's socket notifier lives on the calling thread (the main
    // thread at SDK start), so changes are handled there.
    wifiReachability_->startNotifier([this] { update(); });
}

void KVRNetworking::stop()
{
    if (!started_.exchange(false)) return;
    wifiReachability_->stopNotifier();
}

std::optional<QString> KVRNetworking::wifiIPAddress()
{
    bool missing;
    {
        std::lock_guard l(mutex_);
        missing = !wifiIPAddress_.has_value();
    }
    // update() runs outside mutex_ because it takes that mutex itself and std::mutex does not
    // recurse; when nothing is found the value read afterwards is still empty.
    if (missing) update();
    std::lock_guard l(mutex_);
    return wifiIPAddress_;
}

bool KVRNetworking::wifiAvailable() const
{
    std::lock_guard l(mutex_);
    return wifiAvailable_;
}

std::optional<QString> KVRNetworking::wifiInterfaceName() const
{
    std::lock_guard l(mutex_);
    return wifiInterfaceName_;
}

std::optional<KVRNetworkInterface> KVRNetworking::wifiInterface() const
{
    std::lock_guard l(mutex_);
    return wifiInterface_;
}

std::optional<KVRNetworkInterface> KVRNetworking::findWiFiInterface() const
{
    std::optional<QString> configured;
    {
        std::lock_guard l(mutex_);
        configured = interfaceNameOverride_;
    }
    // The process override wins over the setting; an empty value means automatic choice in
    // choose().
    if (!configured) configured = Defaults::standard().stringForKey(KVRNetworkInterfaceKey);
    auto chosen = KVRNetworkInterfaces::choose(listInterfaces(), configured,
                                               KVRNetworkInterfaces::defaultRouteInterfaces(readRouteTable()));
    if (chosen) {
        KVRLogWithSender(sender(this), QStringLiteral("Found WiFi network interface %1 with ip %2")
                                           .arg(chosen->name, KVRNetworkInterfaces::addressText(*chosen->address)));
    }
    return chosen;
}

void KVRNetworking::update()
{
    // Held for the whole update, so two concurrent updates cannot interleave their notifications.
    std::lock_guard serial(updateMutex_);
    auto found = findWiFiInterface();
    if (found) {
        const QString address = KVRNetworkInterfaces::addressText(*found->address);
        bool changed = false;
        {
            std::lock_guard l(mutex_);
            // A new interface or netmask with the same address text counts as
            // a change too: discovery is bound to the interface and judges
            // locations by the subnet.
            changed = wifiIPAddress_ != address || wifiInterfaceName_ != found->name ||
                      !wifiInterface_ || wifiInterface_->netmask != found->netmask;
            wifiIPAddress_ = address;
            wifiInterfaceName_ = found->name;
            wifiInterface_ = found;
        }
        // Posted after mutex_ is released, so an observer may call the getters from its handler.
        if (changed)
            KVRNotificationCenter::defaultCenter().post(
                KVRNotification{KVRNetworkingWiFiIPAddressChangedNotification, std::any(this), {}});
        setWifiAvailable(true);
    } else {
        // When nothing is found the stored address, name and interface are kept; only availability
        // drops.
        setWifiAvailable(false);
    }
}

void KVRNetworking::setWifiAvailable(bool available)
{
    {
        std::lock_guard l(mutex_);
        // Posts only on a real change, so repeated updates with the same result stay silent.
        if (wifiAvailable_ == available) return;
        wifiAvailable_ = available;
    }
    KVRNotificationCenter::defaultCenter().post(
        KVRNotification{KVRNetworkingWiFiAvailabilityChangedNotification, std::any(this), {}});
}

void KVRNetworking::setInterfaceListerForTesting(std::function<std::vector<KVRNetworkInterface>()> lister)
{
    std::lock_guard l(gListerMutex);
    gLister = std::move(lister);
}

void KVRNetworking::setRouteTableReaderForTesting(std::function<QString()> reader)
{
    std::lock_guard l(gListerMutex);
    gRouteReader = std::move(reader);
}

// The interface-name override and the test hooks are left as they were set.
void KVRNetworking::resetForTesting()
{
    stop();
    std::lock_guard l(mutex_);
    wifiAvailable_ = false;
    wifiIPAddress_.reset();
    wifiInterfaceName_.reset();
    wifiInterface_.reset();
}

void KVRNetworking::setInterfaceNameOverride(const std::optional<QString>& name)
{
    std::lock_guard l(mutex_);
    interfaceNameOverride_ = name;
}
