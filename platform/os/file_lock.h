#pragma once

#include <QString>

#include "os/file_io.h"

namespace kovra::os {

// An advisory lock on one file, seen by every process of the user (flock;
// Windows: LockFileEx). It lasts until it is changed, the lock is destroyed
// or the process ends, however it ends.
class FileLock {
public:
    // Opens the file, made when missing; holds nothing yet.
    explicit FileLock(const QString& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool isOpen() const { return _file != kNoFile; }
    // Without waiting: false while anyone else holds it in any way.
    bool tryExclusive();
    // Waits while someone holds it exclusively; an exclusive lock of this
    // one becomes shared.
    bool shared();

private:
    File _file = kNoFile;
};

}  // namespace kovra::os
