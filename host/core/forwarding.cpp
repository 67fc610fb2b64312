/*
 * Builds and reads the messages that carry file paths or a link between instances. Both makers end
 * their text with one NUL; both parsers check the tag first and then drop the last unit, so the
 * two sides agree only while that NUL is part of the counted size.
 */
#include "core/forwarding.h"

#include <cstring>

namespace kovra::host {

namespace {

ForwardMessage withNul(uint64_t tag, const std::u16string& text) {
    ForwardMessage message;
    message.tag = tag;
    message.data.assign(text.begin(), text.end());
    message.data.push_back(u'\0');
    return message;
}

// The text part of a message: everything but the last unit, which the
// sender counts for its NUL.
std::u16string textOf(const void* data, size_t byteSize) {
    if (data == nullptr || byteSize <= 1) {
        return {};
    }
    const size_t units = byteSize / 2;
    if (units == 0) {
        return {};
    }
    // Five bytes make two units and so one character of text; the odd byte is ignored. Copying
    // bytes, rather than reading units through the pointer, is what allows an unaligned buffer.
    std::u16string text(units - 1, u'\0');
    std::memcpy(text.data(), data, (units - 1) * sizeof(char16_t));
    return text;
}

}  // namespace

ForwardMessage makeFileListMessage(const std::vector<std::u16string>& paths) {
    std::u16string joined;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) {
            joined += u'\n';
        }
        joined += paths[i];
    }
    return withNul(kForwardFilesTag, joined);
}

ForwardMessage makeLinkMessage(const std::u16string& link) {
    return withNul(kForwardLinkTag, link);
}

std::vector<std::u16string> ParseForwardedFiles(uint64_t tag, const void* data, size_t byteSize) {
    std::vector<std::u16string> paths;
    if (tag != kForwardFilesTag) {
        return paths;
    }
    const std::u16string text = textOf(data, byteSize);
    size_t start = 0;
    // For "a\nb" the pieces start at 0 and 2, then start becomes 4, past the size of 3, and the
    // loop ends.
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) {
            end = text.size();
        }
        if (end > start) {
            paths.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return paths;
}

std::u16string parseForwardedLink(uint64_t tag, const void* data, size_t byteSize) {
    if (tag != kForwardLinkTag) {
        return {};
    }
    return textOf(data, byteSize);
}

}  // namespace kovra::host
