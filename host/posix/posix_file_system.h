/*
 * Lets the core ask about files through its FileSystem interface, and carries text between Qt's
 * strings and std::u16string. Both hold UTF-16, so code units pass over unchanged.
 */
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "core/command_line.h"

namespace kovra::host {

class PosixFileSystem final : public FileSystem {
public:
    std::optional<FileAttributes> attributes(const std::u16string& path) const override;
    std::u16string absolutePath(const std::u16string& path) const override;
};

inline QString toQString(const std::u16string& text) {
    return QString::fromStdU16String(text);
}
inline std::u16string toU16(const QString& text) {
    return text.toStdU16String();
}
std::vector<std::u16string> toU16List(const QStringList& list);

}  // namespace kovra::host
