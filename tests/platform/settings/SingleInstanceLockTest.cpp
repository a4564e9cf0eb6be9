// One copy per edition and user: the lock file's place under the XDG
// variables, a second holder refused while the first lives, the lock
// released with its holder, and the editions kept apart.
#include "platform/settings/SingleInstanceLock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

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

// A lock that cannot be made is an error the program reports, never taken
// for a running copy. Every case fails for root too: no permission bits are
// involved, only a path the file system cannot hold a lock file at.
TEST(SingleInstanceLock, UnusableFolderIsAnErrorNotARunningCopy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EnvGuard runtime("XDG_RUNTIME_DIR");
    const auto makeFile = [&](const QString& name) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
    };
    struct Case {
        const char* name;
        std::function<QString()> runtimeFolder;  // prepares and names XDG_RUNTIME_DIR
    };
    const Case cases[] = {
        {"runtime folder below a regular file",
         [&] { return makeFile("file1") ? dir.filePath("file1/run") : QString(); }},
        {"runtime folder is a regular file", [&] { return makeFile("file2") ? dir.filePath("file2") : QString(); }},
        {"a folder where the lock file should be",
         [&] { return QDir().mkpath(dir.filePath("run3/Vantrel.lock")) ? dir.filePath("run3") : QString(); }},
        {"the lock file is a symbolic link",
         [&] {
             QDir().mkpath(dir.filePath("run4"));
             return makeFile("target4") &&
                            QFile::link(dir.filePath("target4"), dir.filePath("run4/Vantrel.lock"))
                        ? dir.filePath("run4")
                        : QString();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = c.runtimeFolder();
        ASSERT_FALSE(folder.isEmpty()) << "fixture";
        qputenv("XDG_RUNTIME_DIR", folder.toLocal8Bit());
        SingleInstanceLock lock("Vantrel");
        EXPECT_EQ(lock.tryAcquire(), SingleInstanceLock::Result::Failed);
        EXPECT_FALSE(lock.isHeld());
        EXPECT_TRUE(lock.errorString().contains(lock.path())) << lock.errorString().toStdString();
    }
    // Nothing was written through the link.
    QFile target(dir.filePath("target4"));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), QByteArray("x"));
}
