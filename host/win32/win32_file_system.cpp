/*
 * Answers path questions with Win32 calls, converting between the core's char16_t text and wchar_t
 * at the edges.
 */
#include "win32/win32_file_system.h"

#include <windows.h>

#include "win32/win32_text.h"

namespace kovra::host::win32 {

std::optional<FileAttributes> Win32FileSystem::attributes(const std::u16string& path) const {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301. Folders report 0.
    const int64_t size = (int64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return FileAttributes{folder, folder ? 0 : size};
}

std::u16string Win32FileSystem::absolutePath(const std::u16string& path) const {
    const std::wstring wide = Widen(path);
    const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return path;
    }
    std::wstring full(length, L'\0');
    // The first call counts the terminator and this one does not: for C:\a they give 5 and 4. A
    // result that no longer fits returns the path unchanged.
    const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) {
        return path;
    }
    full.resize(written);
    return Narrow16(full);
}

}  // namespace kovra::host::win32
