#pragma once
// A file that grows during a run (a script's data file): written in place
// under its final name from the run's start, each piece handed to the system
// at once, so that whatever the program wrote before a kill, a crash or a full
// disk is in the file under its name. Files written whole at once go through
// TCheckedFile instead.

#include <QByteArray>
#include <QString>

namespace qvt {

class TGrowingFile {
public:
    enum class TOpen {
        Fresh,    // a file of that name is emptied: the run owns the name
        NewName,  // a file of that name stays; the next free "_<n>" is taken
    };
    explicit TGrowingFile(const QString& path, TOpen open = TOpen::Fresh);
    ~TGrowingFile(); // closes without the final flush check
    TGrowingFile(const TGrowingFile&) = delete;
    TGrowingFile& operator=(const TGrowingFile&) = delete;

    // Appends `bytes` with one system write; false with ErrorNumber() set
    // when they did not all get written (what got written stays).
    bool Write(const QByteArray& bytes);
    // Flushes to the disk and closes; false when that failed.
    bool Close();

    // The name written under (with its "_<n>" when one was taken).
    QString Path() const { return path_; }
    // errno of the first failure, 0 while none.
    int ErrorNumber() const { return errno_; }

private:
    bool Fail(int error);

    QString path_;
    int fd_ = -1;
    int errno_ = 0;
};

} // namespace qvt
