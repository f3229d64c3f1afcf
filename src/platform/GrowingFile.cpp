/*
 * Writes a file in place under its final name, creating it with either a truncated name or the
 * next free numbered name. Each Write first asks the test fault hook, then hands all the bytes to
 * the system through WriteAll. The first error is kept, and every later Write fails with it. Close
 * flushes the data to disk before closing.
 */
#include "platform/GrowingFile.h"

#include "platform/CheckedWrite.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace qvt {

namespace {

constexpr int MaxFreeNameAttempts = 10000;

int OpenFile(const QString& path, int flags)
{
    int fd = -1;
    do {
        // The open is retried when a signal interrupts it; any other failure is left in errno for
        // the caller.
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

TGrowingFile::TGrowingFile(const QString& path, TOpen open) : path_(path)
{
    if (open == TOpen::Fresh) {
        fd_ = OpenFile(path_, O_TRUNC);
        if (fd_ < 0)
            Fail(errno);
        return;
    }
    // A name taken a moment ago (two files in one second) is never written over.
    const QFileInfo info(path);
    // For example, "/d/run.tar.gz" gives the stem "/d/run.tar" and the suffix ".gz", so n=2 tries
    // "/d/run.tar_2.gz".
    const QString stem = info.path() + "/" + info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : "." + info.suffix();
    for (int n = 1; n <= MaxFreeNameAttempts && fd_ < 0; ++n) {
        path_ = n == 1 ? path : stem + "_" + QString::number(n) + suffix;
        fd_ = OpenFile(path_, O_EXCL);
        // Only an existing name moves on to the next number; any other error stops the search.
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0)
        Fail(errno);
}

TGrowingFile::~TGrowingFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool TGrowingFile::Fail(int error)
{
    if (errno_ == 0)
        errno_ = error != 0 ? error : EIO;
    return false;
}

bool TGrowingFile::Write(const QByteArray& bytes)
{
    if (errno_ != 0 || fd_ < 0)
        return Fail(EBADF);
    if (const int injected = WriteFaultForTests(path_))
        return Fail(injected);
    const int error = WriteAll(fd_, bytes.constData(), size_t(bytes.size()));
    return error == 0 || Fail(error);
}

bool TGrowingFile::Close()
{
    if (fd_ < 0)
        return errno_ == 0;
    // EINVAL counts as flushed, as on file systems that cannot sync. The close is still attempted
    // after a failed flush.
    const bool synced = ::fdatasync(fd_) == 0 || errno == EINVAL || Fail(errno);
    const bool closed = ::close(fd_) == 0 || Fail(errno);
    fd_ = -1;
    return synced && closed && errno_ == 0;
}

} // namespace qvt
