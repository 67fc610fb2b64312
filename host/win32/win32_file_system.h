/*
 * Lets the command-line code query the real Windows file system; the class holds no state.
 */
#pragma once

#include "core/command_line.h"

namespace kovra::host::win32 {

class Win32FileSystem final : public FileSystem {
public:
    std::optional<FileAttributes> attributes(const std::u16string& path) const override;
    std::u16string absolutePath(const std::u16string& path) const override;
};

}  // namespace kovra::host::win32
