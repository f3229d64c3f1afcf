/*
 * Tests SingleInstance with real processes, sockets and folders. A forked second start of the same
 * name must be refused, because its lock is on a freshly opened file, while the holder gets a
 * restore request over its local socket. Different names can run side by side, an empty name takes
 * no lock, and a killed holder does not block a restart. Runtime folders that are links, shared,
 * relative or owned by another user are replaced by the per-user folder under /tmp, and a link
 * planted at the lock path is not followed. Held socket connections are capped and closed once
 * idle.
 */
#include "platform/SingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using qvt::SingleInstance;

namespace {
// The pid in the name keeps parallel test runs apart: tag "same" in process 4321 gives
// "TESTsame_4321".
QString UniqueName(const char* tag) { return QString("TEST%1_%2").arg(tag).arg(::getpid()); }
} // namespace

TEST(SingleInstance, SameNameIsRefusedAndTheFirstIsAskedToRestore)
{
    const QString name = UniqueName("same");
    SingleInstance first(name);
    ASSERT_TRUE(first.Acquire());
    int restores = 0;
    QObject::connect(&first, &SingleInstance::restoreRequested, [&] { ++restores; });

    // A second start is another process: flock locks belong to open files, so
    // a child that opens the lock file anew sees it taken.
    pid_t child = ::fork();
    // The child exits with 0 when its Acquire fails, so the parent's check for status 0 means the
    // second start was refused.
    if (child == 0) {
        SingleInstance second(name);
        ::_exit(second.Acquire() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second start must find the lock taken";

    std::atomic<bool> asked{false};
    // The restore request blocks, so it runs on another thread while this thread pumps events for
    // the first instance's server to accept it and emit restoreRequested.
    std::thread client([&] { asked = SingleInstance::AskRunningInstanceToRestore(name); });
    // Up to 3000 rounds of 1 ms, about 3 s, ending early once the signal has arrived.
    for (int i = 0; i < 3000 && restores == 0; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    client.join();
    EXPECT_TRUE(asked.load());
    EXPECT_EQ(restores, 1);
}

TEST(SingleInstance, DifferentNamesRunSideBySideAndEmptyNameTakesNoLock)
{
    SingleInstance a(UniqueName("a"));
    SingleInstance b(UniqueName("b"));
    EXPECT_TRUE(a.Acquire());
    EXPECT_TRUE(b.Acquire());
    // Two instances with an empty name both succeed, so no lock can have been taken.
    SingleInstance e1(""), e2("");
    EXPECT_TRUE(e1.Acquire());
    EXPECT_TRUE(e2.Acquire());
}

TEST(SingleInstance, AKilledInstanceDoesNotBlockARestart)
{
    const QString name = UniqueName("killed");
    // The child reports its Acquire result through the pipe; the parent's blocking read makes sure
    // the kill comes only after the lock is held.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        SingleInstance held(name);
        const char ok = held.Acquire() ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    // The kill closed the child's descriptors and released its flock, so the lock is free even if
    // the lock file is still there.
    SingleInstance restart(name);
    EXPECT_TRUE(restart.Acquire());
}

namespace {

// XDG_RUNTIME_DIR set to `path` for the scope, the test process's own put back.
struct RuntimeDirScope {
    // Member initialisers run before the constructor body, so this keeps the value from before the
    // override.
    QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    explicit RuntimeDirScope(const QString& path) { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path)); }
    ~RuntimeDirScope() { qputenv("XDG_RUNTIME_DIR", saved); }
};

QString Fallback()
{
    // The per-user folder every refused runtime folder must fall back to.
    return QString("/tmp/qvt-%1").arg(::getuid());
}

} // namespace

TEST(SingleInstance, AForeignRuntimeFolderIsNeverUsedForTheLockOrTheSocket)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString mine = base.path() + "/mine";
    ASSERT_EQ(::mkdir(QFile::encodeName(mine).constData(), 0700), 0);
    const QString link = base.path() + "/link";
    ASSERT_EQ(::symlink(QFile::encodeName(mine).constData(), QFile::encodeName(link).constData()), 0);
    const QString shared = base.path() + "/shared";
    ASSERT_EQ(::mkdir(QFile::encodeName(shared).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    // A link to a private folder, a world-writable sticky folder (01777) and a relative path must
    // all be refused.
    QStringList foreign = {link, shared, "relative/path"};
    const QString others = base.path() + "/others";
    if (::geteuid() == 0) {
        // Only root can give a folder away.
        ASSERT_EQ(::mkdir(QFile::encodeName(others).constData(), 0700), 0);
        // The folder is given to uid 65534, so it belongs to another user than the one running the
        // test.
        ASSERT_EQ(::chown(QFile::encodeName(others).constData(), 65534, 65534), 0);
        foreign << others;
    }

    for (const QString& dir : foreign) {
        RuntimeDirScope scope(dir);
        QString why;
        const QString used = qvt::RuntimeDirectory(&why);
        EXPECT_EQ(used, Fallback()) << dir.toStdString() << ": " << why.toStdString();
        const QString name = UniqueName("foreign");
        {
            SingleInstance instance(name);
            EXPECT_TRUE(instance.Acquire(&why));
            EXPECT_TRUE(why.isEmpty()) << why.toStdString();
            // The lock lands in the fallback folder.
            EXPECT_TRUE(QFileInfo::exists(Fallback() + "/qvt-" + name + ".lock"));
            // Nothing may be created in the refused folder, not even hidden or special entries.
            EXPECT_TRUE(QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).isEmpty())
                << "something was put in " << dir.toStdString();
        }
        // Both go with the program.
        EXPECT_FALSE(QFileInfo::exists(Fallback() + "/qvt-" + name + ".lock"));
        // Destroying the instance removes both its lock file and its socket file.
        EXPECT_FALSE(QFileInfo::exists(Fallback() + "/qvt-" + name + ".instance"));
    }

    // A private folder of the user's own is used as it is.
    RuntimeDirScope scope(mine + "/");
    EXPECT_EQ(qvt::RuntimeDirectory(), mine);
}

TEST(SingleInstance, ALinkPlantedAtTheLockIsNotFollowed)
{
    QTemporaryDir runtime;
    QTemporaryDir elsewhere;
    ASSERT_TRUE(runtime.isValid() && elsewhere.isValid());
    RuntimeDirScope scope(runtime.path());
    const QString name = UniqueName("planted");
    const QString target = elsewhere.path() + "/victim";
    // The link at the lock path points to a file that does not exist yet, so any file at the
    // target afterwards means the link was followed.
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                        QFile::encodeName(runtime.path() + "/qvt-" + name + ".lock").constData()),
              0);
    SingleInstance instance(name);
    QString why;
    // The program runs, unlocked, and says why.
    EXPECT_TRUE(instance.Acquire(&why));
    // Acquire still returns true but reports through why that it ran without a lock.
    EXPECT_TRUE(why.startsWith("Single-instance lock skipped")) << why.toStdString();
    EXPECT_FALSE(QFileInfo::exists(target)) << "the link was followed";
}

// Connections held open to the restore socket (a stuck client, a flood) are
// capped and timed out: they cannot use up the program's descriptors, and a
// second start is heard again once they are gone.
TEST(SingleInstance, HeldRestoreConnectionsAreCappedAndClosed)
{
    const QString name = UniqueName("held");
    SingleInstance first(name);
    ASSERT_TRUE(first.Acquire());
    int restores = 0;
    QObject::connect(&first, &SingleInstance::restoreRequested, [&] { ++restores; });
    // The socket path uses the same sanitised key as the instance's own files.
    const QString socketPath = qvt::RuntimeDirectory() + "/qvt-" + qvt::SanitisedInstanceKey(name) + ".instance";
    std::vector<std::unique_ptr<QLocalSocket>> held;
    // Five times the cap, to show that connections beyond MaxPeers are not kept.
    for (int i = 0; i < 5 * SingleInstance::MaxPeers; ++i) {
        held.push_back(std::make_unique<QLocalSocket>());
        held.back()->connectToServer(socketPath);
    }
    const auto connected = [&] {
        int n = 0;
        for (const auto& s : held)
            n += s->state() == QLocalSocket::ConnectedState ? 1 : 0;
        return n;
    };
    const auto pumpFor = [](int ms) {
        for (int i = 0; i < ms; ++i) {
            QCoreApplication::processEvents();
            QThread::msleep(1);
        }
    };
    pumpFor(200);
    // After 200 ms of event pumping, no more than MaxPeers may still be connected.
    EXPECT_LE(connected(), SingleInstance::MaxPeers);
    // Idle ones are closed after a while (ten times the time out at most).
    for (int i = 0; i < 10 * SingleInstance::PeerTimeoutMs && connected() > 0; ++i)
        pumpFor(1);
    EXPECT_EQ(connected(), 0);

    // Once the idle peers are gone, a fresh restore request must still reach the instance.
    std::atomic<bool> asked{false};
    std::thread client([&] { asked = SingleInstance::AskRunningInstanceToRestore(name); });
    for (int i = 0; i < 3000 && restores == 0; ++i)
        pumpFor(1);
    client.join();
    EXPECT_TRUE(asked.load());
    EXPECT_EQ(restores, 1);
}
