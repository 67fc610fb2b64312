#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovra::host {

// The product word's letters read as a 40-bit big-endian number; the link
// tag has its last letter raised by one.
inline constexpr uint64_t kForwardFilesTag = 0x4B4F565241;
inline constexpr uint64_t kForwardLinkTag = 0x4B4F565242;

// One forwarding message: a tag and UTF-16 text whose terminating NUL is
// part of the data and counted in its byte size.
struct ForwardMessage {
    uint64_t tag = 0;
    std::vector<char16_t> data;  // text units then one NUL

    size_t byteSize() const { return data.size() * sizeof(char16_t); }
};

// The full paths joined with a single U+000A, no trailing line break.
ForwardMessage makeFileListMessage(const std::vector<std::u16string>& paths);
ForwardMessage makeLinkMessage(const std::u16string& link);

// The paths of a file-list message: only for the file-list tag with data
// present and more than one byte; the text is the first byteSize/2 - 1
// units, split at U+000A, empty pieces dropped. Anything else gives none.
// `data` need not be aligned.
std::vector<std::u16string> ParseForwardedFiles(uint64_t tag, const void* data, size_t byteSize);

// The link of a link message (the first byteSize/2 - 1 units); empty text
// for any other tag or for no data.
std::u16string parseForwardedLink(uint64_t tag, const void* data, size_t byteSize);

}  // namespace kovra::host
