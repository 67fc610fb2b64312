#include "os/file_io.h"

#include <fcntl.h>
#include <unistd.h>
#include <QFile>
#include <cerrno>
#include <cstdio>

namespace kovra::os {

File openForReading(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

qint64 readFile(File file, char* data, qint64 size) {
    ssize_t got;
    do {
        got = ::read(int(file), data, size_t(size));
    } while (got < 0 && errno == EINTR);
    return got;
}

void closeFile(File file) {
    ::close(int(file));
}

File standardInput() {
    return STDIN_FILENO;
}

int renameNoReplace(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
#endif
    // File systems without the flag: link never replaces either.
    if (::link(source.constData(), target.constData()) != 0) {
        return errno;
    }
    ::unlink(source.constData());
    return 0;
}

bool isNameTaken(int error) {
    return error == EEXIST;
}

}  // namespace kovra::os
