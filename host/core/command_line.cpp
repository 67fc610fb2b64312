/*
 * Sorts launch arguments into existing files and everything else by asking the given FileSystem
 * about each one, and recognises links with a byte-exact prefix test.
 */
#include "core/command_line.h"

#include "core/text.h"

namespace kovra::host {

SplitArguments splitCommandLine(const std::vector<std::u16string>& arguments, const FileSystem& fileSystem) {
    SplitArguments out;
    for (const auto& argument : arguments) {
        // An empty argument skips the lookup and joins the application arguments, as do folders
        // and paths whose attributes cannot be read.
        const auto attributes = argument.empty() ? std::nullopt : fileSystem.attributes(argument);
        if (attributes && !attributes->isDirectory) {
            out.files.push_back(fileSystem.absolutePath(argument));
        } else {
            out.applicationArguments.push_back(ToUtf8(argument));
        }
    }
    return out;
}

bool isAppLink(const std::string& argument) {
    static constexpr std::string_view kScheme = "kovra://";
    return argument.size() >= kScheme.size() && argument.compare(0, kScheme.size(), kScheme) == 0;
}

}  // namespace kovra::host
