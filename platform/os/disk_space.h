#pragma once

#include <QString>
#include <QtGlobal>

namespace kovra::os {

// Free bytes for an unprivileged writer in the file system holding `folder`;
// -1 when unknown (statvfs f_bavail; Windows: GetDiskFreeSpaceExW, the bytes
// free to the caller).
qint64 freeDiskBytes(const QString& folder);

}  // namespace kovra::os
