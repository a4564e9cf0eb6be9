#include "KVRCommon/KVRLog.h"

#include "KVRCommon/KVRLogger.h"

#include <atomic>
#include <mutex>
#include <unistd.h>

namespace {
std::mutex gTapMutex;
std::function<void(const QString&)> gTap;
std::atomic<bool> gTapSet{false};
// Set while this thread is inside the logger. A message raised by the
// logger's own machinery (Qt or GLib warnings routed back here) then goes
// straight to standard error instead of looping.
thread_local bool tInsideLogger = false;
}  // namespace

void KVRLogWithSender(std::optional<KVRLogSender> sender, const std::optional<QString>& message, bool forceStderr)
{
    if (tInsideLogger) {
        const QByteArray line = message.value_or(QStringLiteral("(null)")).toUtf8() + '\n';
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.constData(), size_t(line.size()));
        return;
    }
    tInsideLogger = true;
    KVRLogger::instance()._logSenderForceStderr(message, sender, forceStderr);
    tInsideLogger = false;
}

void KVRLogSetTapForTesting(std::function<void(const QString& message)> tap)
{
    std::lock_guard l(gTapMutex);
    gTapSet = bool(tap);
    gTap = std::move(tap);
}

void KVRLogTapForTesting(const QString& message)
{
    if (!gTapSet.load()) return;
    std::lock_guard l(gTapMutex);
    if (gTap) gTap(message);
}
