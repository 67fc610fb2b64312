#include "profile/profile_directory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace kovra::platform {

QString profileDirectory() {
    const QString overridden = qEnvironmentVariable(kProfileDirEnv);
    if (!overridden.isEmpty()) {
        return QFileInfo(overridden).absoluteFilePath();
    }
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("kovra"));
}

bool ensurePrivateDirectory(const QString& path) {
    if (QFileInfo(path).isDir()) {
        return true;
    }
    if (!QDir().mkpath(path)) {
        return false;
    }
    return QFile::setPermissions(path,
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

}  // namespace kovra::platform
