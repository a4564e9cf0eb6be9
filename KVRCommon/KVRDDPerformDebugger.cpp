/*
 * Wraps deferred calls in debugger objects that capture the scheduling thread's call stack and,
 * while the call runs, publish a description of it through KVRDDPerformDebugCurrentCall. The
 * KVRPerform functions and the dispatch-layer tracer both build a Call and hand it to a shared
 * debugger. They then schedule a lambda that holds the only reference, so the debugger is
 * destroyed with the scheduled block. Whether any wrapping happens is decided once from the
 * environment by isEnabled and cached in gEnabled.
 */
#include "KVRCommon/KVRDDPerformDebugger.h"

#include "KVRCommon/KVRCommon.h"
#include "platform/dispatch/DeferredCallTrace.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QTimer>

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

std::atomic<const char*> KVRDDPerformDebugCurrentCall{nullptr};

namespace {
// -1 means not yet decided; 0 and 1 are the cached answer of isEnabled.
std::atomic<int> gEnabled{-1};
std::atomic<int> gLiveInstances{0};

// The readable name of a callable's type, made once per type and kept for
// the process (descriptions point at it).
const char* internedTypeName(const std::type_info& type)
{
    static std::mutex mutex;
    // Keyed by the pointer type.name() returns, so lookups compare addresses. Entries are never
    // erased, and unordered_map nodes stay put across rehashing, so the returned c_str pointers
    // remain valid.
    static std::unordered_map<const char*, std::string> names;  // by mangled name; nodes never move
    std::lock_guard l(mutex);
    auto it = names.find(type.name());
    if (it != names.end()) return it->second.c_str();
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // If demangling fails the mangled name is kept; free accepts the null result of a failed
    // demangle.
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return names.emplace(type.name(), std::move(name)).first->second.c_str();
}

// The dispatch layer's tracer: one debugger object per deferred call, made
// on the scheduling thread (so its stack is the scheduler's) and released
// with the block once it has run or been dropped.
std::function<void()> traceDispatchCall(std::function<void()> block, const DeferredCallTrace::Site& site)
{
    if (!block) return block;
    KVRDDPerformDebugger::Call call;
    call.targetClass = site.entry;
    call.target = site.receiver;
    // Prefers the callable type the site reports; otherwise uses the type stored inside the
    // std::function.
    call.selector = internedTypeName(site.callable ? *site.callable : block.target_type());
    call.block = std::move(block);
    auto debugger = std::make_shared<KVRDDPerformDebugger>(std::move(call));
    return [debugger] { debugger->perform(); };
}
}  // namespace

KVRDDPerformDebugger::KVRDDPerformDebugger(Call call) : call_(std::move(call))
{
    // Recorded at construction, so the frames are those of the thread that scheduled the call, not
    // the one that later runs it.
    frames_ = ::backtrace(callstack_, 128);
    gLiveInstances.fetch_add(1, std::memory_order_relaxed);
}

KVRDDPerformDebugger::~KVRDDPerformDebugger()
{
    gLiveInstances.fetch_sub(1, std::memory_order_relaxed);
}

int KVRDDPerformDebugger::liveInstancesForTesting()
{
    return gLiveInstances.load(std::memory_order_relaxed);
}

void KVRDDPerformDebugger::perform()
{
    const QByteArray text = description().toUtf8();
    // text lives until perform returns, so the published pointer is valid for the whole call and
    // is cleared afterwards.
    KVRDDPerformDebugCurrentCall.store(text.constData());
    if (call_.block) call_.block();
    KVRDDPerformDebugCurrentCall.store(nullptr);
}

QString KVRDDPerformDebugger::description() const
{
    auto name = [](const char* s) { return QString::fromLatin1(s ? s : "(null)"); };
    auto address = [](const void* p) { return QStringLiteral("0x") + QString::number(quintptr(p), 16); };
    QString text = QStringLiteral("<%1 %2: ").arg(QStringLiteral("KVRDDPerformDebugger"), address(this));
    text += QStringLiteral("target: <%1 %2>, ").arg(name(call_.targetClass), address(call_.target));
    text += QStringLiteral("selector: <%1>, ").arg(name(call_.selector));
    text += QStringLiteral("argument: <%1 %2>\n").arg(name(call_.argumentClass), address(call_.argument));
    return text + backtrace();
}

QString KVRDDPerformDebugger::backtrace() const
{
    QString text;
    char** symbols = ::backtrace_symbols(callstack_, frames_);
    // backtrace_symbols returns one malloc'd block holding the array and its strings, released by
    // the single free below; if it fails the trace is empty.
    if (!symbols) return text;
    for (int i = 0; i < frames_; ++i) text += QString::asprintf("%s\n", symbols[i]);
    std::free(symbols);
    return text;
}

bool KVRDDPerformDebugger::isEnabled()
{
    int v = gEnabled.load();
    if (v < 0) {
        v = KVRCommon::EnvironmentVariableEnabled(QStringLiteral("DDPerformDebug")) ? 1 : 0;
        gEnabled.store(v);
    }
    return v == 1;
}

void KVRDDPerformDebugger::reloadForTesting()
{
    gEnabled.store(-1);
}

bool KVRDDPerformDebugger::installDeferredCallTracing()
{
    const bool on = isEnabled();
    DeferredCallTrace::install(on ? &traceDispatchCall : nullptr);
    return on;
}

namespace KVRPerform {

namespace {
std::function<void()> wrap(KVRDDPerformDebugger::Call call)
{
    // With tracing off the bare block is returned, so no stack is captured and no debugger object
    // exists.
    if (!KVRDDPerformDebugger::isEnabled()) return std::move(call.block);
    auto debugger = std::make_shared<KVRDDPerformDebugger>(std::move(call));
    return [debugger] { debugger->perform(); };  // released with the block once it has run
}
}  // namespace

void onThread(QThread* thread, KVRDDPerformDebugger::Call call, bool waitUntilDone)
{
    std::function<void()> block = wrap(std::move(call));
    QAbstractEventDispatcher* dispatcher = thread ? QAbstractEventDispatcher::instance(thread) : nullptr;
    // A thread without an event dispatcher, or an empty call, is dropped without running.
    if (!dispatcher || !block) return;
    // A blocking queued call to the current thread would deadlock, so a waiting call on its own
    // thread runs inline instead.
    if (waitUntilDone && thread == QThread::currentThread()) {
        block();
        return;
    }
    QMetaObject::invokeMethod(dispatcher, std::move(block),
                              waitUntilDone ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

void afterDelay(KVRDDPerformDebugger::Call call, int delayMs)
{
    std::function<void()> block = wrap(std::move(call));
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !block) return;
    // Negative delays are clamped to zero; the timer fires on the current thread's dispatcher.
    QTimer::singleShot(std::max(delayMs, 0), dispatcher, std::move(block));
}

}  // namespace KVRPerform
