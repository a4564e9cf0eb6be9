#include "KVRDLNA/renderer/upnp/KVRUPnPLibraryThread.h"

#include <glib.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

struct Posted {
    std::function<void()> block;
};

gboolean runPosted(gpointer data)
{
    auto* posted = static_cast<Posted*>(data);
    if (posted->block) posted->block();
    return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<Posted*>(data); }

} // namespace

KVRUPnPLibraryThread::KVRUPnPLibraryThread()
{
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread_ = std::thread([this, &started] {
        started.set_value(std::this_thread::get_id());
        run();
    });
    threadId_ = id.get();
}

KVRUPnPLibraryThread::~KVRUPnPLibraryThread()
{
    // Quit from inside the loop so blocks queued before run first.
    post([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    // Blocks queued after the thread ended are released with the context,
    // without running: nothing of the library runs on another thread.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void KVRUPnPLibraryThread::run()
{
    pthread_setname_np(pthread_self(), "UPnP library");
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    // Let sources released during shutdown finish on this thread.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

bool KVRUPnPLibraryThread::post(std::function<void()> block)
{
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runPosted, new Posted{std::move(block)}, freePosted);
    g_source_attach(source, context_);
    g_source_unref(source);
    return true;
}

bool KVRUPnPLibraryThread::sync(const std::function<void()>& block)
{
    if (isCurrent()) {
        block();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post([&block, done] {
        block();
        done->set_value();
    });
    future.wait();
    return true;
}

bool KVRUPnPLibraryThread::isCurrent() const { return std::this_thread::get_id() == threadId_; }
