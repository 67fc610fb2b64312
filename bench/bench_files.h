#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cstring>

#include "utilities/crypto.h"

namespace kovra::bench {

// A file of `size` random bytes, each MiB a little different so nothing
// downstream can deduplicate it; ends the bench when it cannot be written.
inline void writeRandomFile(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        qFatal("cannot write %s", qPrintable(path));
    }
    const QByteArray block = crypto::randomBytes(1 << 20);
    for (qint64 left = size, i = 0; left > 0; ++i) {
        QByteArray b = block;
        memcpy(b.data(), &i, sizeof i);
        const qint64 n = std::min<qint64>(left, b.size());
        f.write(b.constData(), n);
        left -= n;
    }
}

// Writes the file's pages out and drops them from the page cache, so the
// next reads of it come from storage.
inline void dropCachedPages(const QString& path) {
    const int fd = ::open(qPrintable(path), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

}  // namespace kovra::bench
