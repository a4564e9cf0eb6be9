#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

// Watches the kernel's routing messages (a netlink route socket joined to
// the link and IPv4 address groups) and calls the handler once per burst of
// changes, on the thread that started it. The handler re-reads the
// interfaces itself; the messages only say that something changed.
class KVRLinkMonitor : public QObject {
    Q_OBJECT
public:
    explicit KVRLinkMonitor(QObject* parent = nullptr);
    ~KVRLinkMonitor() override;

    // false when the socket cannot be opened (the handler is then never called).
    bool startNotifier(std::function<void()> handler);
    void stopNotifier();
    bool isRunning() const { return fd_ >= 0; }

private:
    void readMessages();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> handler_;
};
