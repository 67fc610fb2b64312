#include "os/disk_space.h"

#include <sys/statvfs.h>
#include <QFile>

namespace kovra::os {

qint64 freeDiskBytes(const QString& folder) {
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0) {
        return -1;
    }
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

}  // namespace kovra::os
