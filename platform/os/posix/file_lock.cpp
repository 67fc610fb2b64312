#include "os/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

namespace kovra::os {

namespace {

bool lock(File file, int operation) {
    if (file == kNoFile) {
        return false;
    }
    int result;
    do {
        result = ::flock(int(file), operation);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

FileLock::FileLock(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    _file = fd;
}

FileLock::~FileLock() {
    if (_file != kNoFile) {
        ::close(int(_file));
    }
}

bool FileLock::tryExclusive() {
    return lock(_file, LOCK_EX | LOCK_NB);
}

bool FileLock::shared() {
    return lock(_file, LOCK_SH);
}

}  // namespace kovra::os
