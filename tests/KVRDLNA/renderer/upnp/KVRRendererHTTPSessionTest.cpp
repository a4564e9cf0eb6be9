#include "KVRDLNA/renderer/upnp/KVRRendererHTTPSession.h"

#include "KVRDLNA/renderer/upnp/KVRUPnPLibraryThread.h"

#include "tests/KVRDLNA/renderer/upnp/PrivateNetwork.h"
#include "tests/KVRDLNA/renderer/upnp/ScanTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A set on the television's side: "/stall" is read and never answered (the
// connection stays open), anything else gets a short 200 after 0.3 s.
class StallingSet {
public:
    StallingSet(uint32_t address, uint16_t port)
        : listener_(
              address, port,
              [this](int client, std::string_view request) {
                  if (request.find("/stall") == std::string_view::npos) due_.emplace_back(client, Clock::now() + 300ms);
              },
              [this] { answerWhatFellDue(); })
    {
    }
    bool ok() const { return listener_.ok(); }

private:
    void answerWhatFellDue()
    {
        for (auto it = due_.begin(); it != due_.end();) {
            if (Clock::now() < it->second) {
                ++it;
                continue;
            }
            static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)!::write(it->first, answer, sizeof answer - 1);
            it = due_.erase(it);
        }
    }

    std::vector<std::pair<int, Clock::time_point>> due_;  // answers to send; the listener's thread only
    scantest::Listener listener_;                         // last: its thread reads the members above
};

struct Outcome {
    std::optional<KVRRendererHTTPSession::Reply> reply;
    Clock::duration after{};
};

// The deadline of a request used to start when it was handed to the session:
// one waiting for a connection behind others (all of them taken by sets
// that answer slowly) timed out before it was ever sent. It now starts when
// the request goes out.
TEST(RendererHTTPSession, TheDeadlineStartsWhenTheRequestGoesOutNotWhileItWaits)
{
    scantest::PrivateNetwork network;
    if (!network.ready()) GTEST_SKIP() << network.why();
    const uint32_t television = scantest::ip(10, 77, 0, 2);
    auto set = network.onTheTelevisionsSide([&] { return std::make_unique<StallingSet>(television, 8088); });
    ASSERT_TRUE(set->ok());

    KVRUPnPLibraryThread thread;
    std::unique_ptr<KVRRendererHTTPSession> session;
    // One connection in all: the second request waits for the first.
    thread.sync([&] {
        session = std::make_unique<KVRRendererHTTPSession>(
            KVRRendererHTTPSession::Limits{1, 1},
            KVRRendererURLPolicy(scantest::ip(10, 77, 0, 1), 0xFFFFFF00, {scantest::ip(10, 77, 0, 1)}), 2, "test");
    });
    std::mutex m;
    Outcome stalled, waiting;
    const auto t0 = Clock::now();
    thread.sync([&] {
        auto send = [&](const char* path, Outcome& out) {
            KVRRendererHTTPSession::Request r;
            r.url = QStringLiteral("http://10.77.0.2:8088%1").arg(QLatin1String(path));
            r.cap = 1024;
            session->send(r, [&, t0](KVRRendererHTTPSession::Reply reply) {
                std::lock_guard l(m);
                out.reply = std::move(reply);
                out.after = Clock::now() - t0;
            });
        };
        send("/stall", stalled);
        send("/answer", waiting);
    });
    const auto deadline = Clock::now() + 20s;
    for (;;) {
        {
            std::lock_guard l(m);
            if (stalled.reply && waiting.reply) break;
        }
        ASSERT_LT(Clock::now(), deadline) << "no completion";
        std::this_thread::sleep_for(20ms);
    }
    thread.sync([&] { session.reset(); });

    EXPECT_TRUE(stalled.reply->timedOut);
    EXPECT_GE(stalled.after, 1900ms);
    ASSERT_TRUE(waiting.reply->ok()) << waiting.reply->error.toStdString()
                                     << (waiting.reply->timedOut ? " (timed out)" : "");
    EXPECT_EQ(waiting.reply->body, "ok");
    EXPECT_GE(waiting.after, stalled.after) << "it went out only once the connection was free";
}

TEST(RendererHTTPSession, URLsThePolicyRefusesAreNeverRequested)
{
    KVRUPnPLibraryThread thread;
    std::optional<KVRRendererHTTPSession::Reply> reply;
    thread.sync([&] {
        KVRRendererHTTPSession session(KVRRendererHTTPSession::Limits{},
                                       KVRRendererURLPolicy(scantest::ip(192, 168, 1, 2), 0xFFFFFF00,
                                                            {scantest::ip(192, 168, 1, 2)}),
                                       2, "test");
        KVRRendererHTTPSession::Request r;
        r.url = QStringLiteral("http://127.0.0.1:9/d.xml");
        r.cap = 1024;
        session.send(r, [&](KVRRendererHTTPSession::Reply rep) { reply = std::move(rep); });
    });
    ASSERT_TRUE(reply) << "a refused URL completes at once";
    EXPECT_FALSE(reply->ok());
    EXPECT_TRUE(reply->error.contains(QLatin1String("loopback"))) << reply->error.toStdString();
}

}  // namespace
