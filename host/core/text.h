#pragma once

#include <string>
#include <string_view>

namespace kovra::host {

// UTF-16 to UTF-8 that refuses invalid input: an unpaired surrogate gives
// empty text, as does empty input.
std::string ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; invalid UTF-8 gives empty text.
std::u16string FromUtf8(std::string_view text);

}  // namespace kovra::host
