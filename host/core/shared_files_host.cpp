/*
 * Turns paths into file maps and holds shared files and a link back until the application can
 * receive them. Start-up files begin in the pending list, and forwarded items join the pending
 * members while the application is not ready or its channels do not exist. The application's
 * getInitialSharedFiles call sets _appReady and empties both; later deliveries go straight to the
 * channel side. The state has no lock, so calls must not overlap on different threads.
 */
#include "core/shared_files_host.h"

#include "core/forwarding.h"
#include "core/text.h"

namespace kovra::host {

std::string FileNameFromPath(const std::string& path) {
    // Both separators count on every platform: "a\b/c.txt" gives "c.txt", and a path ending in a
    // separator gives an empty name.
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

int64_t FileSizeOrZero(const std::u16string& path, const FileSystem& fileSystem) {
    const auto attributes = fileSystem.attributes(path);
    return attributes ? attributes->size : 0;
}

std::vector<SharedFileMap> BuildSharedFileList(const std::vector<std::u16string>& paths,
                                               const FileSystem& fileSystem) {
    std::vector<SharedFileMap> files;
    for (const auto& path : paths) {
        const auto attributes = fileSystem.attributes(path);
        if (!attributes || attributes->isDirectory) {
            continue;
        }
        const std::string utf8 = ToUtf8(path);
        if (utf8.empty()) {
            continue;  // not valid UTF-16: the application could not open it anyway
        }
        files.push_back({utf8, FileNameFromPath(utf8), attributes->size, false});
    }
    return files;
}

SharedFilesHost::SharedFilesHost(std::vector<std::u16string> startupFiles, const FileSystem& fileSystem,
                                 HostChannelSide& side)
    : _fileSystem(fileSystem), _side(side), _pendingFiles(std::move(startupFiles)) {}

void SharedFilesHost::DeliverSharedFiles(const std::vector<std::u16string>& paths) {
    if (paths.empty()) {
        return;
    }
    if (_appReady && _side.channelsReady()) {
        _side.sendSharedFiles(BuildSharedFileList(paths, _fileSystem));
        _side.bringWindowToFront();
        return;
    }
    // Paths are queued rather than finished maps, so existence and size are looked up when the
    // files are handed over, and a file deleted meanwhile drops out.
    _pendingFiles.insert(_pendingFiles.end(), paths.begin(), paths.end());
}

void SharedFilesHost::DeliverAppLink(const std::string& link) {
    if (link.empty()) {
        return;
    }
    if (_appReady && _side.channelsReady()) {
        _side.sendAppLink(link);
        _side.bringWindowToFront();
        return;
    }
    // A newer link replaces one still waiting, whereas waiting files accumulate.
    _pendingLink = link;
}

void SharedFilesHost::handleForwardedMessage(uint64_t tag, const void* data, size_t byteSize) {
    if (tag == kForwardLinkTag) {
        // Invalid UTF-16 turns into empty text here, which DeliverAppLink ignores.
        DeliverAppLink(ToUtf8(parseForwardedLink(tag, data, byteSize)));
        return;
    }
    DeliverSharedFiles(ParseForwardedFiles(tag, data, byteSize));
}

void SharedFilesHost::HandleSharedFilesCall(const std::string& method,
                                            const std::function<void(const HostReply&)>& reply) {
    if (method == "getInitialSharedFiles") {
        // Must be set before the DeliverAppLink call below, which would otherwise put the link
        // back into waiting.
        _appReady = true;
        reply({HostReply::Kind::success, BuildSharedFileList(_pendingFiles, _fileSystem)});
        _pendingFiles.clear();
        if (!_pendingLink.empty()) {
            // The link is taken out and the member cleared before delivery, because DeliverAppLink
            // receives a reference and may assign _pendingLink again. That happens when the
            // channels are not ready, and the link then waits for the next getInitialSharedFiles
            // call.
            const std::string link = std::move(_pendingLink);
            _pendingLink.clear();
            DeliverAppLink(link);
        }
        return;
    }
    if (method == "getLocalIp") {
        reply({HostReply::Kind::success, _side.localIpv4()});
        return;
    }
    if (method == "getShareLog") {
        reply({HostReply::Kind::success, std::string()});
        return;
    }
    if (method == "clearShareLog") {
        reply({HostReply::Kind::success, std::monostate()});
        return;
    }
    reply({HostReply::Kind::notImplemented, std::monostate()});
}

std::string formatIpv4(uint32_t address) {
    // The shifts take the top byte first, so 0x01020304 is written as 1, 2, 3 and 4 between the
    // dots.
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace kovra::host
