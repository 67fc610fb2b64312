#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/command_line.h"

namespace kovra::host {

inline constexpr char kSharedFilesChannel[] = "com.mirtova.kovra/shared_files";
inline constexpr char kAppLinksChannel[] = "com.mirtova.kovra/app_links";

// One existing plain file as the application receives it.
struct SharedFileMap {
    std::string path;  // UTF-8, full path
    std::string name;  // after the last "\" or "/"
    int64_t size = 0;
    bool deleteWhenCopied = false;

    bool operator==(const SharedFileMap&) const = default;
};

// The part after the last "\" or "/"; the whole path when it has neither.
std::string FileNameFromPath(const std::string& path);
int64_t FileSizeOrZero(const std::u16string& path, const FileSystem& fileSystem);
// One map per path whose attributes can be read and that is not a folder.
std::vector<SharedFileMap> BuildSharedFileList(const std::vector<std::u16string>& paths,
                                               const FileSystem& fileSystem);

// The host's answer to one call on the shared-files channel.
struct HostReply {
    enum class Kind { success, notImplemented };
    Kind kind = Kind::notImplemented;
    // none, a text, or a list of file maps
    std::variant<std::monostate, std::string, std::vector<SharedFileMap>> value;
};

// What the channel state needs from its back-end.
class HostChannelSide {
public:
    virtual ~HostChannelSide() = default;
    // Whether the channels to the application exist yet.
    virtual bool channelsReady() const = 0;
    // Calls to the application; no answer is awaited.
    virtual void sendSharedFiles(const std::vector<SharedFileMap>& files) = 0;
    virtual void sendAppLink(const std::string& link) = 0;
    virtual void bringWindowToFront() = 0;
    // The dotted IPv4 address of the default route, empty when no socket
    // could be opened.
    virtual std::string localIpv4() = 0;
};

// The main window's side of the two channels: it keeps forwarded files and
// the newest link until the application says it is ready by fetching the
// start-up files, then delivers them as they come.
class SharedFilesHost {
public:
    SharedFilesHost(std::vector<std::u16string> startupFiles, const FileSystem& fileSystem,
                    HostChannelSide& side);

    void DeliverSharedFiles(const std::vector<std::u16string>& paths);
    // UTF-8; empty text does nothing.
    void DeliverAppLink(const std::string& link);
    // A forwarded message: the link tag gives a link, anything else is read
    // as a file list (which may give no paths).
    void handleForwardedMessage(uint64_t tag, const void* data, size_t byteSize);
    // Answers through `reply` first; anything delivered as a consequence
    // (the pending link) is sent after the answer.
    void HandleSharedFilesCall(const std::string& method, const std::function<void(const HostReply&)>& reply);

    bool appReady() const { return _appReady; }
    const std::vector<std::u16string>& pendingFiles() const { return _pendingFiles; }
    const std::string& pendingLink() const { return _pendingLink; }

private:
    const FileSystem& _fileSystem;
    HostChannelSide& _side;
    std::vector<std::u16string> _pendingFiles;
    std::string _pendingLink;
    bool _appReady = false;
};

// Dotted text of an IPv4 address given in host byte order.
std::string formatIpv4(uint32_t address);

}  // namespace kovra::host
