// The forwarding message a later launch hands to the running instance, as
// the host reads it: the file list and the link, then the channel state that
// delivers them. Paths and links must survive being sent again, and what
// reaches the application is valid UTF-8.
//
// Input: the first byte picks the tag (files, link, raise, or the next 8
// bytes as a raw tag) and whether the data starts one byte off alignment.
#include <cstdint>
#include <cstring>

#include "core/forwarding.h"
#include "core/text.h"
#include "fake_host.h"
#include "fuzz_finding.h"

using namespace kovra::host;
using kovra::fuzz::finding;

namespace {

void checkUtf8(const std::string& text) {
    if (!text.empty() && ToUtf8(FromUtf8(text)) != text) {
        finding("text handed to the application is not valid UTF-8");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    size_t at = 1;
    uint64_t tag = 0;
    switch (mode & 3) {
        case 0:
            tag = kForwardFilesTag;
            break;
        case 1:
            tag = kForwardLinkTag;
            break;
        case 2:
            tag = 0x4B4F565252;  // the raise request, which carries no text
            break;
        default:
            for (; at < 9 && at < size; ++at) {
                tag = tag << 8 | data[at];
            }
    }
    // A copy, so that reading past the data is caught, at the offset asked for.
    const bool offAlignment = (mode & 4) != 0;
    std::vector<uint8_t> buffer(offAlignment ? 1 : 0);
    buffer.insert(buffer.end(), data + at, data + size);
    const void* payload =
        buffer.size() > (offAlignment ? 1u : 0u) ? buffer.data() + (offAlignment ? 1 : 0) : nullptr;
    const size_t byteSize = size - at;

    const std::vector<std::u16string> paths = ParseForwardedFiles(tag, payload, byteSize);
    for (const auto& path : paths) {
        if (path.empty() || path.find(u'\n') != std::u16string::npos) {
            finding("a forwarded path is empty or holds a line break");
        }
    }
    const ForwardMessage files = makeFileListMessage(paths);
    if (!paths.empty() && ParseForwardedFiles(files.tag, files.data.data(), files.byteSize()) != paths) {
        finding("forwarded paths change when sent again");
    }
    const std::u16string link = parseForwardedLink(tag, payload, byteSize);
    const ForwardMessage linkMessage = makeLinkMessage(link);
    if (parseForwardedLink(linkMessage.tag, linkMessage.data.data(), linkMessage.byteSize()) != link) {
        finding("a forwarded link changes when sent again");
    }

    // The window side: a few of the paths exist, the application is ready or not.
    test::FakeFileSystem fileSystem;
    for (size_t i = 0; i < paths.size(); i += 2) {
        fileSystem.addFile(paths[i], int64_t(i));
    }
    test::RecordingSide side;
    side.ready = (mode & 8) != 0;
    SharedFilesHost host({}, fileSystem, side);
    host.handleForwardedMessage(tag, payload, byteSize);
    host.HandleSharedFilesCall("getInitialSharedFiles", [](const HostReply& reply) {
        if (const auto* list = std::get_if<std::vector<SharedFileMap>>(&reply.value)) {
            for (const SharedFileMap& file : *list) {
                checkUtf8(file.path);
                checkUtf8(file.name);
            }
        }
    });
    host.handleForwardedMessage(tag, payload, byteSize);
    checkUtf8(host.pendingLink());
    for (const std::string& event : side.events) {
        checkUtf8(event);
    }
    return 0;
}
