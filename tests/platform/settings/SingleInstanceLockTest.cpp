// One copy per edition and user: the lock file's place under the XDG
// variables, a second holder refused while the first lives, the lock
// released with its holder, and the editions kept apart.
#include "platform/settings/SingleInstanceLock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct EnvGuard {
    const char* name;
    QByteArray old;
    bool had;
    explicit EnvGuard(const char* n) : name(n), old(qgetenv(n)), had(qEnvironmentVariableIsSet(n)) {}
    ~EnvGuard()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }
};

}  // namespace

TEST(SingleInstanceLock, FileLivesInTheRuntimeFolderElseTheStateFolder)
{
    EnvGuard runtime("XDG_RUNTIME_DIR"), state("XDG_STATE_HOME"), home("HOME");
    struct Case {
        const char* runtime;  // nullptr: unset
        const char* state;
        const char* home;
        QString expected;
    };
    const Case cases[] = {
        {"/run/user/1000", "/s", "/h", "/run/user/1000/Vantrel.lock"},
        {nullptr, "/s", "/h", "/s/Vantrel/Vantrel.lock"},
        {"relative/dir", "/s", "/h", "/s/Vantrel/Vantrel.lock"},  // not absolute: ignored
        {"", nullptr, "/h", "/h/.local/state/Vantrel/Vantrel.lock"},
    };
    for (const Case& c : cases) {
        for (auto [name, value] : {std::pair{"XDG_RUNTIME_DIR", c.runtime}, std::pair{"XDG_STATE_HOME", c.state},
                                   std::pair{"HOME", c.home}}) {
            if (value)
                qputenv(name, value);
            else
                qunsetenv(name);
        }
        EXPECT_EQ(SingleInstanceLock::lockFilePath("Vantrel"), c.expected) << (c.runtime ? c.runtime : "(unset)");
    }
}

TEST(SingleInstanceLock, SecondHolderIsRefusedUntilTheFirstEnds)
{
    QTemporaryDir dir;
    EnvGuard runtime("XDG_RUNTIME_DIR"), state("XDG_STATE_HOME");
    for (const bool withRuntime : {true, false}) {
        SCOPED_TRACE(withRuntime ? "runtime folder" : "state folder fallback");
        if (withRuntime) {
            qputenv("XDG_RUNTIME_DIR", dir.filePath("run").toLocal8Bit());
            QDir().mkpath(dir.filePath("run"));
        } else {
            qunsetenv("XDG_RUNTIME_DIR");
        }
        qputenv("XDG_STATE_HOME", dir.filePath("state").toLocal8Bit());

        auto first = std::make_unique<SingleInstanceLock>("Vantrel");
        ASSERT_EQ(first->tryAcquire(), SingleInstanceLock::Result::Acquired) << first->errorString().toStdString();
        EXPECT_TRUE(first->isHeld());

        SingleInstanceLock second("Vantrel");
        EXPECT_EQ(second.tryAcquire(), SingleInstanceLock::Result::HeldElsewhere);
        EXPECT_FALSE(second.isHeld());

        // The other edition is a different program.
        SingleInstanceLock other("Ostrel");
        EXPECT_EQ(other.tryAcquire(), SingleInstanceLock::Result::Acquired);

        // Another process is refused too, and it changes nothing.
        const pid_t child = ::fork();
        if (child == 0) {
            SingleInstanceLock inChild("Vantrel");
            ::_exit(inChild.tryAcquire() == SingleInstanceLock::Result::HeldElsewhere ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // The holder ends: the file stays, and the next start takes it.
        first.reset();
        EXPECT_TRUE(QFile::exists(second.path()));
        EXPECT_EQ(second.tryAcquire(), SingleInstanceLock::Result::Acquired);
    }
}

TEST(SingleInstanceLock, UnwritableFolderIsAnErrorNotARunningCopy)
{
    if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    QTemporaryDir dir;
    EnvGuard runtime("XDG_RUNTIME_DIR");
    QDir().mkpath(dir.filePath("ro"));
    QFile::setPermissions(dir.filePath("ro"), QFile::ReadOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", dir.filePath("ro").toLocal8Bit());
    SingleInstanceLock lock("Vantrel");
    EXPECT_EQ(lock.tryAcquire(), SingleInstanceLock::Result::Failed);
    EXPECT_FALSE(lock.errorString().isEmpty());
    QFile::setPermissions(dir.filePath("ro"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
