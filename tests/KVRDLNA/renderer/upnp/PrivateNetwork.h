#pragma once

// A private network for tests that need a set on an address that is not
// this machine's: the calling thread moves into a network namespace of its
// own (10.77.0.1/24 on a veth pair) whose peer namespace holds the
// television's side (10.77.0.2/24). Needs root and iproute2; ready() says
// whether it could be made (the test skips otherwise).

#include "tests/support/TestSupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace scantest {

inline bool ip(const QStringList& args)
{
    QProcess p;
    testsupport::endWithTest(p);
    p.start(QStringLiteral("ip"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Runs the calling thread in a private network namespace of its own
// (10.77.0.1/24 on a veth pair whose other end, 10.77.0.2/24, sits in a
// second private namespace: the television's side, which is not this
// machine) for its lifetime; threads it starts meanwhile stay there.
// Nothing reaches this machine's own network.
class PrivateNetwork {
public:
    PrivateNetwork()
        : name_(QStringLiteral("skyv-scan-%1").arg(::getpid())), peer_(QStringLiteral("skyv-scantv-%1").arg(::getpid()))
    {
        if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
            why_ = "needs root and iproute2 to make a private network namespace";
            return;
        }
        for (const QString& ns : {name_, peer_}) ip({"netns", "del", ns});
        if (!ip({"netns", "add", name_}) || !ip({"netns", "add", peer_})) {
            why_ = "cannot create a network namespace here";
            return;
        }
        made_ = true;
        const bool ok = ip({"-n", name_, "link", "set", "lo", "up"}) &&
                        ip({"-n", name_, "link", "add", "skv0", "type", "veth", "peer", "name", "skv1", "netns", peer_}) &&
                        ip({"-n", name_, "addr", "add", "10.77.0.1/24", "dev", "skv0"}) &&
                        ip({"-n", peer_, "addr", "add", "10.77.0.2/24", "dev", "skv1"}) &&
                        ip({"-n", name_, "link", "set", "skv0", "up"}) &&
                        ip({"-n", peer_, "link", "set", "skv1", "up"}) &&
                        ip({"-n", name_, "route", "add", "239.0.0.0/8", "dev", "skv0"});
        if (!ok) {
            why_ = "cannot set up a veth pair";
            return;
        }
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && enter(name_);
        if (!entered_) why_ = "cannot enter the namespace";
    }
    ~PrivateNetwork()
    {
        if (entered_) ::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
        if (made_) {
            ip({"netns", "del", name_});
            ip({"netns", "del", peer_});
        }
    }
    bool ready() const { return entered_; }
    const char* why() const { return why_; }

    // Runs f on the television's side (sockets it makes stay there), then
    // comes back.
    template <class F>
    auto onTheTelevisionsSide(F f)
    {
        enter(peer_);
        auto result = f();
        enter(name_);
        return result;
    }

private:
    static bool enter(const QString& ns)
    {
        const int target = ::open(QStringLiteral("/run/netns/%1").arg(ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        const bool ok = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
        return ok;
    }

    QString name_;
    QString peer_;
    const char* why_ = "";
    bool made_ = false;
    bool entered_ = false;
    int home_ = -1;
};

}  // namespace scantest
