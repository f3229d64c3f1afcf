/*
 * Keeps one running instance per driver name by taking exclusive, non-blocking flock() locks on
 * files of this user: first one beside the settings folder, then one in a private runtime folder.
 * Acquire takes them in that order. Once it holds the runtime lock it clears any stale socket and
 * listens on a local socket named from the same sanitised key. AcceptPeers serves each connection
 * and emits restoreRequested when the data begins with "restore". A second start calls
 * AskRunningInstanceToRestore, which writes that request to the socket. The destructor closes the
 * server, then removes and closes both lock files.
 */
#include "platform/SingleInstance.h"

#include "platform/MessageBoxes.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvt {

namespace {
// The listener compares against the trimmed form, so any data beginning with "restore" is heard,
// with or without the newline.
const QByteArray restoreRequest = "restore\n";

// Same folder and key as the runtime lock, e.g. "qvt-__._QVT.instance" for the driver "\\.\QVT";
// empty when RuntimeDirectory refuses every folder.
QString SocketPath(const QString& driverName)
{
    const QString dir = RuntimeDirectory();
    return dir.isEmpty() ? QString() : dir + "/qvt-" + SanitisedInstanceKey(driverName) + ".instance";
}

// Every `why` is optional; a null pointer drops the reason.
void SetWhy(QString* why, const QString& text)
{
    if (why != nullptr)
        *why = text;
}

// Held: the lock is ours and the descriptor keeps it; Taken: another open file holds it; Unusable:
// the file could not be opened, is not this user's regular file, or kept being replaced.
enum class TLock { Held, Taken, Unusable };

// An flock() on the regular file `path` of this user, created when missing.
// A file removed by its holder between our open and our lock is opened again.
TLock LockFile(const QString& path, int& lockFd, QString& error)
{
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < 10; ++attempt) {
        // O_NOFOLLOW refuses a planted link, O_NONBLOCK keeps the open from waiting on a FIFO
        // standing there, O_CLOEXEC keeps the lock out of child processes, and 0600 keeps a
        // created file private.
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat opened {};
        // fstat checks the file actually opened, not whatever the name leads to by now.
        if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            error = fd < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : "no file of this user";
            if (fd >= 0)
                ::close(fd);
            return TLock::Unusable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return TLock::Taken;
        }
        struct stat named {};
        // The lock counts only if the name still leads to the very file locked (same device and
        // inode); otherwise a holder's Unlock removed it, and the loop opens the new file.
        if (::lstat(native.constData(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            lockFd = fd;
            return TLock::Held;
        }
        ::close(fd);
    }
    // Ten rounds with a changed file each time end as Unusable, so the caller runs without this
    // lock.
    error = "it keeps changing";
    return TLock::Unusable;
}

// Removed while still held: a start that opened it meanwhile finds, once it
// holds the lock, that it locked a file no longer there and tries again.
void Unlock(const QString& path, int& fd)
{
    // A lock never taken is left alone, so the destructor can release both unconditionally; -1
    // afterwards makes a second call do nothing.
    if (fd < 0)
        return;
    ::unlink(QFile::encodeName(path).constData());
    ::close(fd);
    fd = -1;
}
} // namespace

bool IsPrivateDirectory(const QString& path, QString* why)
{
    const QByteArray native = QFile::encodeName(path);
    if (!path.startsWith('/')) {
        SetWhy(why, "\"" + path + "\" is no absolute folder name");
        return false;
    }
    struct stat info {};
    // lstat examines a link at the path itself, so a link to a private folder is refused below,
    // not followed.
    if (::lstat(native.constData(), &info) != 0) {
        SetWhy(why, "cannot examine " + path + ": " + QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        SetWhy(why, path + " is no directory of its own (a link or a file stands there)");
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        SetWhy(why, path + " belongs to another user");
        return false;
    }
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so 01700 is refused as
    // well as 0750.
    if ((info.st_mode & 07777) != 0700) {
        SetWhy(why, path + " is not private to this user (its mode is not 0700)");
        return false;
    }
    return true;
}

bool PrivateDirectory(const QString& path, QString* why)
{
    const QByteArray native = QFile::encodeName(path);
    // An existing entry is no error here; whatever stands there is judged by IsPrivateDirectory,
    // and its mode is never changed.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        SetWhy(why, "cannot create " + path + ": " + QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return IsPrivateDirectory(path, why);
}

QString RuntimeDirectory(QString* why)
{
    QString xdgReason;
    QString xdg = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    // "/a/b//" becomes "/a/b" so both spellings give one socket name; a lone "/" is kept.
    while (xdg.size() > 1 && xdg.endsWith('/'))
        xdg.chop(1);
    // The session's folder only when it is as private as our own would be:
    // sockets and the lock must not sit where another user can swap them.
    if (!xdg.isEmpty()) {
        if (IsPrivateDirectory(xdg, &xdgReason))
            return xdg;
        // The refusal is kept as a prefix, so a failing fallback reports both reasons.
        xdgReason = "XDG_RUNTIME_DIR refused: " + xdgReason + "; ";
    }
    const QString dir = QString("/tmp/qvt-%1").arg(::getuid());
    QString reason;
    if (!PrivateDirectory(dir, &reason)) {
        reason = xdgReason + "runtime folder refused: " + reason;
        // Warned here too, since callers may pass no `why`.
        qWarning("%s", qPrintable(reason));
        SetWhy(why, reason);
        return QString();
    }
    return dir;
}

QString SanitisedInstanceKey(const QString& driverName)
{
    QString key;
    // Only ASCII letters and digits, '-' and '.' pass; '/' and '\' become '_', so the key cannot
    // leave the folder.
    for (QChar c : driverName)
        key += (c.isLetterOrNumber() && c.unicode() < 128) || c == '-' || c == '.' ? c : QChar('_');
    return key;
}

SingleInstance::SingleInstance(const QString& driverName, const QString& settingsDir, QObject* parent)
    : QObject(parent), driverName_(driverName), settingsDir_(settingsDir)
{
}

SingleInstance::~SingleInstance()
{
    // Closing first stops new restore connections before the locks go; the server is a child of
    // this object.
    if (server_ != nullptr)
        server_->close();
    Unlock(lockPath_, lockFd_);
    Unlock(settingsLockPath_, settingsLockFd_);
}

bool SingleInstance::Acquire(QString* why)
{
    // No lock and no listener for an empty name.
    if (driverName_.isEmpty())
        return true;
    const QString key = SanitisedInstanceKey(driverName_);
    QString skipped;
    QString error;
    // Beside the settings: whatever runtime folder a start of this user has.
    if (!settingsDir_.isEmpty()) {
        settingsLockPath_ = settingsDir_ + "/.qvt-" + key + ".lock";
        // Taken first, so a start with a different runtime folder is kept out; Unusable here only
        // leaves a note in `why` and goes on.
        switch (LockFile(settingsLockPath_, settingsLockFd_, error)) {
        case TLock::Taken:
            SetWhy(why, QString("QVT already runs on controller %1 with the settings in %2").arg(driverName_, settingsDir_));
            return false;
        case TLock::Unusable:
            skipped = "Single-instance lock beside the settings skipped: cannot use " + settingsLockPath_ + ": " + error;
            break;
        case TLock::Held:
            break;
        }
    }
    // Any later reason overwrites this note.
    SetWhy(why, skipped);
    // Without a private folder to lock in the program runs rather than refuse to start.
    QString reason;
    const QString dir = RuntimeDirectory(&reason);
    if (dir.isEmpty()) {
        // The program runs without runtime lock and restore listener, still holding the settings
        // lock if it got it.
        SetWhy(why, "Single-instance lock skipped: " + reason);
        return true;
    }
    lockPath_ = dir + "/qvt-" + key + ".lock";
    switch (LockFile(lockPath_, lockFd_, error)) {
    case TLock::Taken:
        // The settings lock just taken is released again, so the refused start leaves no lock
        // behind.
        Unlock(settingsLockPath_, settingsLockFd_);
        SetWhy(why, QString("QVT already runs on controller %1").arg(driverName_));
        return false;
    case TLock::Unusable:
        SetWhy(why, "Single-instance lock skipped: cannot use " + lockPath_ + ": " + error);
        return true;
    case TLock::Held:
        break;
    }
    // We hold the lock, so a socket left by a killed instance is stale.
    const QString path = SocketPath(driverName_);
    // Done only once the lock is held, so no live instance can own the socket file removed here.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A failed listen only logs: Acquire still returns true because the lock is held.
    if (server_->listen(path))
        connect(server_, &QLocalServer::newConnection, this, &SingleInstance::AcceptPeers);
    else
        LogMessage(MsgKind::Warning, "Restore requests of a second start are not heard: " + server_->errorString());
    return true;
}

void SingleInstance::AcceptPeers()
{
    // Drains every pending connection; one newConnection may stand for several.
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
        if (peers_ >= MaxPeers) {
            peer->abort();
            peer->deleteLater();
            continue;
        }
        ++peers_;
        // The count drops however the peer ends: after its read, on disconnect, or by the timeout.
        connect(peer, &QObject::destroyed, this, [this] { --peers_; });
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            // Only the first chunk read is checked; either way the peer is disconnected, which
            // deletes it through `disconnected`.
            if (peer->readAll().startsWith(restoreRequest.trimmed()))
                emit restoreRequested();
            peer->disconnectFromServer();
        });
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        // A connection that asks nothing is not kept.
        QTimer::singleShot(PeerTimeoutMs, peer, [peer] {
            peer->abort();
            peer->deleteLater();
        });
    }
}

bool SingleInstance::AskRunningInstanceToRestore(const QString& driverName, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(SocketPath(driverName));
    // Each wait has its own timeout, so the call can take up to about three times `timeoutMs`;
    // false when nothing listens.
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(restoreRequest);
    const bool sent = socket.waitForBytesWritten(timeoutMs);
    socket.waitForDisconnected(timeoutMs);
    // True means the request was written, not that the window was restored.
    return sent;
}

} // namespace qvt
