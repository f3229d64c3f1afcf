#pragma once
// One running program per driver name. The lock is an flock() on a file in
// the user's runtime directory, so the kernel drops it when the holder dies;
// beside it a local socket with the same key lets a second start ask the first
// to restore and raise its main window. A second lock of the same kind beside
// the settings file keeps out a start of the same user whose runtime
// directory differs (a desktop start and one from ssh or cron).

#include <QObject>
#include <QString>

class QLocalServer;

namespace qvt {

// $XDG_RUNTIME_DIR when IsPrivateDirectory accepts it, else /tmp/qvt-<uid>
// made private by PrivateDirectory. No trailing "/". Empty when that folder
// is refused too (`why` says why).
QString RuntimeDirectory(QString* why = nullptr);
// Checks without following links that `path` is an absolute, real directory
// of this user with mode 0700; false (and `why`) otherwise.
bool IsPrivateDirectory(const QString& path, QString* why = nullptr);
// Creates `path` with mode 0700 when it is missing, then checks it as
// IsPrivateDirectory does. A folder planted by someone else, or a link to
// one, is never used and never chmod-ed.
bool PrivateDirectory(const QString& path, QString* why = nullptr);
// A driver name made safe for a file name ("\\.\QVT" → "__._QVT").
QString SanitisedInstanceKey(const QString& driverName);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `settingsDir`: the folder of the settings file (empty: no lock there).
    explicit SingleInstance(const QString& driverName, const QString& settingsDir = QString(),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the locks. True when this is the only instance for the name (an
    // empty name takes no lock and is always true); then it also listens for
    // restore requests. False when another process holds either lock (`why`
    // says which). When no private folder or lock file can be had the program
    // runs without that lock: true, and `why` says so.
    bool Acquire(QString* why = nullptr);
    // Sent by a second start: asks the running instance to restore itself.
    static bool AskRunningInstanceToRestore(const QString& driverName, int timeoutMs = 2000);

    // A second start's request takes a moment: a connection is served for at
    // most this long, and at most MaxPeers at once; the rest are closed at
    // once, so held connections cannot use up the process's descriptors.
    static constexpr int MaxPeers = 8;
    static constexpr int PeerTimeoutMs = 2000;

signals:
    void restoreRequested();

private:
    void AcceptPeers();

    int peers_ = 0;
    QString driverName_;
    QString settingsDir_;
    QString lockPath_;
    int lockFd_ = -1;
    QString settingsLockPath_;
    int settingsLockFd_ = -1;
    QLocalServer* server_ = nullptr;
};

} // namespace qvt
