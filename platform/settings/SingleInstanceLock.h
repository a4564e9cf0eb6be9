#pragma once

#include <QString>

// One running copy of an edition per user. The lock is an flock(2) on the
// file "<Edition>.lock" in $XDG_RUNTIME_DIR, or, when that is unset or not an
// absolute path, in the edition's state folder ($XDG_STATE_HOME/<Edition>,
// else ~/.local/state/<Edition>). The kernel drops the lock when the holder
// ends in any way (crash, kill), so a stale file never blocks a start.
//
// Held from tryAcquire() until the object is destroyed. The descriptor is
// close-on-exec, so programs the application starts do not inherit it.
class SingleInstanceLock {
public:
    enum class Result { Acquired, HeldElsewhere, Failed };

    explicit SingleInstanceLock(const QString& editionName);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // Takes the lock without waiting. Failed means the file could not be
    // opened or locked for another reason (errorString() says why).
    Result tryAcquire();
    bool isHeld() const { return fd_ >= 0 && held_; }

    QString path() const { return path_; }
    QString errorString() const { return error_; }

    // The lock file of an edition under the current environment.
    static QString lockFilePath(const QString& editionName);

private:
    QString path_;
    QString error_;
    int fd_ = -1;
    bool held_ = false;
};
