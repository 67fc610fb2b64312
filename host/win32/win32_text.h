#pragma once

#include <string>
#include <vector>

namespace kovra::host::win32 {

// UTF-16 to UTF-8 with the system's conversion that refuses invalid input;
// empty or invalid input gives empty text.
std::string ToUtf8(const std::wstring& text);
std::wstring Utf16FromUtf8(const std::string& text);
std::wstring Widen(const std::u16string& text);
std::u16string Narrow16(const std::wstring& text);

// Every argument after the program name, split by the system's rules; a
// failed split gives none.
std::vector<std::wstring> CollectCommandLineArguments();

}  // namespace kovra::host::win32
