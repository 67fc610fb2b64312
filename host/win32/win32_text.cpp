/*
 * Converts text between UTF-8, wchar_t and char16_t, and splits the process's command line. The
 * UTF-8 conversions refuse malformed input by returning empty text, so callers cannot tell it from
 * empty input.
 */
#include "win32/win32_text.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

namespace kovra::host::win32 {

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    // The first call measures and the second converts. Lengths are passed explicitly, so no
    // terminator is counted: é is one unit in and two bytes out.
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string out(size_t(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), length,
                            nullptr, nullptr) != length) {
        return {};
    }
    return out;
}

std::wstring Utf16FromUtf8(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring out(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), length);
    return out;
}

// wchar_t is 16 bits on Windows, so this and Narrow16 copy unit by unit, without validation.
std::wstring Widen(const std::u16string& text) {
    return std::wstring(text.begin(), text.end());
}
std::u16string Narrow16(const std::wstring& text) {
    return std::u16string(text.begin(), text.end());
}

std::vector<std::wstring> CollectCommandLineArguments() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    if (argv == nullptr) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.emplace_back(argv[i]);
    }
    // The array and its strings are one block, freed after the strings have been copied.
    LocalFree(argv);
    return arguments;
}

}  // namespace kovra::host::win32
