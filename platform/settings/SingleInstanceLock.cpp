/*
 * Keeps one copy of an edition running by holding an exclusive, non-blocking flock on a
 * per-edition file. The path is fixed at construction from the environment. tryAcquire opens the
 * file once and may be called again after a failure, and the destructor's close releases the lock.
 */
#include "platform/settings/SingleInstanceLock.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

QString absoluteEnv(const char* name)
{
    const QString value = qEnvironmentVariable(name);
    // An unset or relative variable reads as empty, which sends lockFilePath on to its next
    // choice.
    return value.startsWith(QLatin1Char('/')) ? value : QString();
}

}  // namespace

QString SingleInstanceLock::lockFilePath(const QString& editionName)
{
    const QString file = editionName + QStringLiteral(".lock");
    const QString runtime = absoluteEnv("XDG_RUNTIME_DIR");
    // The file goes straight into the runtime folder, with no edition subfolder, since its name
    // already carries the edition.
    if (!runtime.isEmpty()) return runtime + QLatin1Char('/') + file;
    QString state = absoluteEnv("XDG_STATE_HOME");
    if (state.isEmpty()) {
        const QString home = absoluteEnv("HOME");
        // With no usable HOME, the state folder falls under the temp path.
        state = (home.isEmpty() ? QDir::tempPath() : home) + QStringLiteral("/.local/state");
    }
    return state + QLatin1Char('/') + editionName + QLatin1Char('/') + file;
}

SingleInstanceLock::SingleInstanceLock(const QString& editionName) : path_(lockFilePath(editionName)) {}

SingleInstanceLock::~SingleInstanceLock()
{
    // Closing the descriptor releases the lock. The file stays: removing it
    // would let a starting copy lock a new file while another waits on the
    // old one.
    if (fd_ >= 0) ::close(fd_);
}

SingleInstanceLock::Result SingleInstanceLock::tryAcquire()
{
    if (isHeld()) return Result::Acquired;
    // A descriptor kept from an earlier failed attempt is reused, so a retry does not open the
    // file again.
    if (fd_ < 0) {
        QDir().mkpath(QFileInfo(path_).absolutePath());
        // O_NOFOLLOW refuses a symbolic link in place of the file; mode 0600 keeps a newly created
        // file private to the user.
        fd_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = QStringLiteral("cannot open %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
            return Result::Failed;
        }
    }
    int rc;
    do {
        // Retried only when a signal interrupts the call; a lock held elsewhere returns at once
        // with EWOULDBLOCK.
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        held_ = true;
        // The holder's process id, for a person who looks at the file.
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        // Truncating first means a shorter process id leaves none of an old one's digits behind; a
        // failed write still leaves the lock held.
        if (::ftruncate(fd_, 0) == 0) {
            [[maybe_unused]] const auto n = ::pwrite(fd_, pid.constData(), size_t(pid.size()), 0);
        }
        return Result::Acquired;
    }
    if (errno == EWOULDBLOCK) return Result::HeldElsewhere;
    error_ = QStringLiteral("cannot lock %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
    return Result::Failed;
}
