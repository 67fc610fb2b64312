/*
 * In-memory doubles for the two interfaces the host logic depends on. The file system answers from
 * a map that the test fills, so no disk is touched. The application side turns what it is sent
 * into text lines in one shared list, which lets a test compare content and order at once.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/launch.h"
#include "core/shared_files_host.h"

namespace kovra::host::test {

// Files by path; a path ending in "/" is a folder.
class FakeFileSystem final : public FileSystem {
public:
    std::map<std::u16string, FileAttributes> entries;
    std::u16string currentFolder = u"/home/u";

    void addFile(const std::u16string& path, int64_t size) { entries[path] = {false, size}; }
    void addFolder(const std::u16string& path) { entries[path] = {true, 0}; }

    // Looks the path up as given first, then made absolute, so "a.txt" finds "/home/u/a.txt". A
    // key such as "C:\x\w.txt" matches only by the first lookup, since absolutePath would put the
    // current folder before it.
    std::optional<FileAttributes> attributes(const std::u16string& path) const override {
        auto it = entries.find(path);
        if (it == entries.end()) {
            it = entries.find(absolutePath(path));
        }
        return it == entries.end() ? std::nullopt : std::optional(it->second);
    }
    std::u16string absolutePath(const std::u16string& path) const override {
        return !path.empty() && path[0] == u'/' ? path : currentFolder + u"/" + path;
    }
};

// Records what the channel state sends to the application, in order.
class RecordingSide final : public HostChannelSide {
public:
    bool ready = true;
    std::vector<std::string> events;

    bool channelsReady() const override { return ready; }
    void sendSharedFiles(const std::vector<SharedFileMap>& files) override {
        std::string text = "sharedFiles";
        for (const auto& f : files) {
            text += " " + f.path;
        }
        events.push_back(text);
    }
    void sendAppLink(const std::string& link) override { events.push_back("appLink " + link); }
    void bringWindowToFront() override { events.push_back("front"); }
    std::string localIpv4() override { return "0.0.0.0"; }
};

}  // namespace kovra::host::test
