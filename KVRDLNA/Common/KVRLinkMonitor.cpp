#include "KVRDLNA/Common/KVRLinkMonitor.h"

#include "KVRCommon/KVRLog.h"

#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

KVRLinkMonitor::KVRLinkMonitor(QObject* parent) : QObject(parent) {}

KVRLinkMonitor::~KVRLinkMonitor()
{
    stopNotifier();
}

bool KVRLinkMonitor::startNotifier(std::function<void()> handler)
{
    stopNotifier();
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        KVRLogWithSender(KVRSender("KVRLinkMonitor", this),
                         QStringLiteral("Cannot open the netlink route socket: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        KVRLogWithSender(KVRSender("KVRLinkMonitor", this),
                         QStringLiteral("Cannot bind the netlink route socket: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        ::close(fd);
        return false;
    }
    fd_ = fd;
    handler_ = std::move(handler);
    // The notifier belongs to the calling thread (whatever thread made the
    // monitor), so the handler runs on the thread that started it.
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { readMessages(); });
    return true;
}

void KVRLinkMonitor::stopNotifier()
{
    if (notifier_) {
        if (notifier_->thread() == QThread::currentThread()) {
            notifier_->setEnabled(false);
            delete notifier_;
        } else {
            QObject::disconnect(notifier_, nullptr, nullptr, nullptr);
            notifier_->deleteLater();
        }
        notifier_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    handler_ = nullptr;
}

void KVRLinkMonitor::readMessages()
{
    // Only the kernel may speak on this socket; messages from user space
    // (nl_pid != 0) are dropped. Their content is not needed: any change of
    // links, addresses or routes leads to one re-read of the interfaces.
    bool changed = false;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {  // messages were lost: re-read anyway
                changed = true;
                continue;
            }
            break;  // EAGAIN: drained
        }
        if (n == 0) break;
        if (from.nl_pid != 0) continue;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
            switch (h->nlmsg_type) {
            case RTM_NEWLINK: case RTM_DELLINK: case RTM_NEWADDR: case RTM_DELADDR:
            case RTM_NEWROUTE: case RTM_DELROUTE:
                changed = true;
                break;
            default:
                break;
            }
        }
    }
    if (changed && handler_) {
        auto handler = handler_;  // the handler may stop the monitor
        handler();
    }
}
