#include "KVRDLNA/renderer/upnp/KVRUPnPLibraryThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(KVRUPnPLibraryThread, RunsEverythingInOrderOnItsOwnThread)
{
    std::vector<int> order;
    std::mutex m;
    std::thread::id seen;
    std::atomic<bool> onOther{false};
    {
        KVRUPnPLibraryThread thread;
        EXPECT_FALSE(thread.isCurrent());
        thread.sync([&] { seen = std::this_thread::get_id(); });
        EXPECT_NE(seen, std::this_thread::get_id());
        for (int i = 0; i < 100; ++i)
            thread.post([&, i] {
                std::lock_guard lock(m);
                order.push_back(i);
                if (std::this_thread::get_id() != seen) onOther = true;
            });
        // sync() from the thread itself runs inline instead of waiting for itself.
        bool inline_ = false;
        thread.sync([&] { thread.sync([&] { inline_ = thread.isCurrent(); }); });
        EXPECT_TRUE(inline_);
        thread.post([&] {
            std::lock_guard lock(m);
            order.push_back(100);
        });
    }  // the destructor runs what was queued before it, on the thread
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[size_t(i)], i);
    EXPECT_FALSE(onOther);
}

}  // namespace
