#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra::host {

struct FileAttributes {
    bool isDirectory = false;
    int64_t size = 0;
};

// The file system as the host sees it; each back-end gives its own.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    // None when the path's attributes cannot be read (missing, no access).
    virtual std::optional<FileAttributes> attributes(const std::u16string& path) const = 0;
    // The path made absolute against the current folder (unchanged when it
    // already is).
    virtual std::u16string absolutePath(const std::u16string& path) const = 0;
};

struct SplitArguments {
    // Existing paths that are not folders, made absolute so that another
    // instance, running in another folder, finds them.
    std::vector<std::u16string> files;
    // Everything else, as UTF-8, in order: the application's arguments.
    std::vector<std::string> applicationArguments;
};

SplitArguments splitCommandLine(const std::vector<std::u16string>& arguments, const FileSystem& fileSystem);

// A link argument of the program's own scheme: at least 8 bytes and starting
// with "kovra://" exactly (the upper-case form is not one).
bool isAppLink(const std::string& argument);

}  // namespace kovra::host
