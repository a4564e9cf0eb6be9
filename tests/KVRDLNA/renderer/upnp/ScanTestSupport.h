#pragma once

// Listeners on the television's side for port-scan and session tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace scantest {

// A TCP listener on an address and port: accepts connections and hands every
// read (client socket, bytes) to `onRead` on its own thread; `onTurn` runs at
// every turn of that thread (at least every 10 ms), for answers that fall due.
// Clients stay open until the listener goes.
class Listener {
public:
    using ReadHandler = std::function<void(int client, std::string_view bytes)>;

    Listener(uint32_t address, uint16_t port, ReadHandler onRead, std::function<void()> onTurn = {})
        : onRead_(std::move(onRead)), onTurn_(std::move(onTurn))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(address);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~Listener()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int c : clients_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    void run()
    {
        while (!stop_) {
            if (onTurn_) onTurn_();
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int c : clients_) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) clients_.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                char buffer[1024];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) onRead_(fds[i].fd, std::string_view(buffer, size_t(n)));
            }
        }
    }

    ReadHandler onRead_;
    std::function<void()> onTurn_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::vector<int> clients_;  // the listener's thread only
    std::thread thread_;
};

// A stand-in television for port-scan tests: a listener on a loopback
// address and one of the scanner's fixed ports that accepts connections,
// notes whether an HTTP request arrived, and never answers it.
class SilentListener {
public:
    SilentListener(uint32_t address, uint16_t port)
        : listener_(address, port, [this](int, std::string_view bytes) {
              if (bytes.size() > 4 && bytes.substr(0, 4) == "GET ") requestSeen_ = true;
          })
    {
    }
    bool ok() const { return listener_.ok(); }
    bool requestSeen() const { return requestSeen_; }

private:
    std::atomic<bool> requestSeen_{false};
    Listener listener_;  // last: its thread reads the members above
};

inline uint32_t ip(int a, int b, int c, int d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

}  // namespace scantest
