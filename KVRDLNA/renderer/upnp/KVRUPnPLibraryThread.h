#pragma once

#include <functional>
#include <memory>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

// The UPnP library thread: one thread running its own GLib main context.
// Every GObject of the UPnP library is made, used and released on it;
// other threads hand it work with post().
class KVRUPnPLibraryThread {
public:
    KVRUPnPLibraryThread();
    ~KVRUPnPLibraryThread();  // runs what is queued, then ends the thread
    KVRUPnPLibraryThread(const KVRUPnPLibraryThread&) = delete;
    KVRUPnPLibraryThread& operator=(const KVRUPnPLibraryThread&) = delete;

    // Queues the block on the thread; false once the thread has ended.
    bool post(std::function<void()> block);
    // Runs the block on the thread and waits (inline when already on it).
    bool sync(const std::function<void()>& block);
    bool isCurrent() const;
    GMainContext* context() const { return context_; }

private:
    void run();

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::thread::id threadId_;
};
