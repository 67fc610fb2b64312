/*
 * Answers file queries through QFileInfo and QDir, converting paths between UTF-16 strings and
 * Qt's on the way.
 */
#include "posix/posix_file_system.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace kovra::host {

// A link is followed, so one whose target is gone gives none.
std::optional<FileAttributes> PosixFileSystem::attributes(const std::u16string& path) const {
    const QFileInfo info(toQString(path));
    if (!info.exists()) {
        return std::nullopt;
    }
    return FileAttributes{info.isDir(), info.isDir() ? 0 : info.size()};
}

// Works on the text alone: "/a/b/../c" becomes "/a/c" even when b is a link.
std::u16string PosixFileSystem::absolutePath(const std::u16string& path) const {
    return toU16(QDir::cleanPath(QFileInfo(toQString(path)).absoluteFilePath()));
}

std::vector<std::u16string> toU16List(const QStringList& list) {
    std::vector<std::u16string> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        out.push_back(toU16(item));
    }
    return out;
}

}  // namespace kovra::host
