// The platform-neutral host logic, with the file system and the running
// instance faked: argument split, launch decisions, the forwarding message
// and the channel state that holds files and links until the application
// is ready.
#include <gtest/gtest.h>
#include <cstring>

#include "core/forwarding.h"
#include "core/text.h"
#include "core/window_placement.h"
#include "fake_host.h"

using namespace kovra::host;
using namespace kovra::host::test;

namespace {

// Refused input and empty input both convert to an empty string, so a caller can't tell them apart
// by the result.
TEST(HostText, Utf8ConversionRefusesInvalidInput) {
    EXPECT_EQ(ToUtf8(u"k\u00f6vra \U0001F600"), "k\xc3\xb6vra \xf0\x9f\x98\x80");
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one.
    EXPECT_EQ(ToUtf8(std::u16string(u"a\xD800"
                                    u"b")),
              "");  // unpaired high surrogate
    // A low surrogate with no high one before it.
    EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xDC00))), "");
    EXPECT_EQ(ToUtf8(u""), "");
    EXPECT_EQ(FromUtf8("k\xc3\xb6vra \xf0\x9f\x98\x80"), u"k\u00f6vra \U0001F600");
    // In order: a lead byte without its continuation, an overlong "/", an encoded surrogate
    // (U+D800), a value past the last code point (U+110000), and a byte that UTF-8 never uses.
    for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
        EXPECT_EQ(FromUtf8(bad), u"") << bad;
    }
}

TEST(CommandLine, SplitsExistingFilesFromOtherArguments) {
    FakeFileSystem fs;
    fs.addFile(u"/home/u/a.txt", 3);
    fs.addFile(u"/data/b.bin", 9);
    fs.addFolder(u"/home/u/folder");
    const auto split = splitCommandLine(
        {u"a.txt", u"/data/b.bin", u"folder", u"missing.txt", u"kovra://app/x", u"--flag", u"", u"\u00e9"},
        fs);
    // Relative files are made absolute: the running instance has its own
    // current folder.
    EXPECT_EQ(split.files, (std::vector<std::u16string>{u"/home/u/a.txt", u"/data/b.bin"}));
    // What is not an existing file stays an application argument, in its order and as typed: a
    // folder, a missing file, even the empty string. Only files are rewritten to absolute paths.
    EXPECT_EQ(split.applicationArguments,
              (std::vector<std::string>{"folder", "missing.txt", "kovra://app/x", "--flag", "", "\xc3\xa9"}));
}

TEST(CommandLine, AppLinkIsTheExactLowerCaseScheme) {
    EXPECT_TRUE(isAppLink("kovra://"));
    EXPECT_TRUE(isAppLink("kovra://app/x"));
    for (const char* other :
         {"KOVRA://app/x", "kovra:/", "kovra:", "https://kovra.invalid/app/x", " kovra://x"}) {
        EXPECT_FALSE(isAppLink(other)) << other;
    }
}

TEST(ForwardMessage, CountsTheNulAndJoinsWithLineFeeds) {
    const auto files = makeFileListMessage({u"/a", u"/b c"});
    EXPECT_EQ(files.tag, 0x4B4F565241u);
    // The separator stands only between paths: 2 units, a line feed and 4 units make 7, and the
    // NUL makes 8, hence 16 bytes.
    EXPECT_EQ(files.data, (std::vector<char16_t>{u'/', u'a', u'\n', u'/', u'b', u' ', u'c', u'\0'}));
    EXPECT_EQ(files.byteSize(), (7u + 1u) * 2u);
    const auto link = makeLinkMessage(u"kovra://app/\u00fc");
    EXPECT_EQ(link.tag, 0x4B4F565242u);
    EXPECT_EQ(link.byteSize(), (13u + 1u) * 2u);
    EXPECT_EQ(parseForwardedLink(link.tag, link.data.data(), link.byteSize()), u"kovra://app/\u00fc");
}

TEST(ForwardMessage, ParseForwardedFilesTable) {
    struct Case {
        uint64_t tag;
        std::u16string text;  // sent with its NUL
        std::vector<std::u16string> paths;
    };
    const Case cases[] = {
        {kForwardFilesTag, u"/a\n\n/b", {u"/a", u"/b"}},  // empty line between two paths
        {kForwardFilesTag, u"\n/a\n", {u"/a"}},
        {kForwardFilesTag, u"", {}},
        {kForwardLinkTag, u"/a", {}},  // a link is no file list
        {0x1234, u"/a", {}},
    };
    for (const auto& c : cases) {
        std::vector<char16_t> data(c.text.begin(), c.text.end());
        // The NUL belongs to the size passed below, so the empty text still arrives as one unit of
        // 2 bytes.
        data.push_back(0);
        EXPECT_EQ(ParseForwardedFiles(c.tag, data.data(), data.size() * 2), c.paths);
    }
    // No data, or one byte, gives nothing; the data need not be aligned.
    EXPECT_TRUE(ParseForwardedFiles(kForwardFilesTag, nullptr, 8).empty());
    const char16_t one[] = u"/x";
    EXPECT_TRUE(ParseForwardedFiles(kForwardFilesTag, one, 1).empty());
    // The array itself starts at an even address, so adding 1 is sure to give an odd one. Seven
    // bytes hold that offset plus "/x" and its NUL, 6 bytes in UTF-16.
    alignas(2) char unaligned[7] = {};
    std::memcpy(unaligned + 1, u"/x", 6);
    EXPECT_EQ(ParseForwardedFiles(kForwardFilesTag, unaligned + 1, 6), (std::vector<std::u16string>{u"/x"}));
}

// Records the launcher's attempts and answers from a script.
class ScriptedInstance final : public RunningInstance {
public:
    bool filesTaken = false;
    std::vector<std::string> linksTaken;
    bool windowFound = false;
    std::vector<std::string> calls;

    bool ForwardFilesToRunningInstance(const std::vector<std::u16string>& files) override {
        calls.push_back("files:" + std::to_string(files.size()));
        return filesTaken;
    }
    // The attempt is recorded before the answer is looked up, so refused links show in the calls
    // too.
    bool ForwardLinkToRunningInstance(const std::string& link) override {
        calls.push_back("link:" + link);
        for (const auto& taken : linksTaken) {
            if (taken == link) {
                return true;
            }
        }
        return false;
    }
    bool BringRunningWindowToFront() override {
        calls.push_back("front");
        return windowFound;
    }
};

TEST(LaunchDecision, FollowsTheForwardingTable) {
    using D = LaunchDecision;
    struct Case {
        const char* name;
        bool another;
        std::vector<std::u16string> files;
        std::vector<std::string> arguments;
        bool filesTaken;
        std::vector<std::string> linksTaken;
        bool windowFound;
        D decision;
        std::vector<std::string> calls;
    };
    // The rows fix an order of attempts. Without another instance nothing is asked of it. Files go
    // first, and if they are taken the links are not tried. If they are refused, or there are
    // none, the links are tried in turn until one is taken. Raising the window is tried only when
    // there was neither a file nor an app link; a refused forward leads to startFurther even where
    // a window could be found.
    const Case cases[] = {
        {"first instance", false, {u"/a"}, {"kovra://x"}, true, {}, true, D::startFirst, {}},
        {"files taken", true, {u"/a", u"/b"}, {"kovra://x"}, true, {}, true, D::exitForwarded, {"files:2"}},
        {"files refused, link taken",
         true,
         {u"/a"},
         {"kovra://x"},
         false,
         {"kovra://x"},
         true,
         D::exitForwarded,
         {"files:1", "link:kovra://x"}},
        {"files refused, no link", true, {u"/a"}, {"--x"}, false, {}, true, D::startFurther, {"files:1"}},
        {"second link taken",
         true,
         {},
         {"kovra://a", "web", "kovra://b"},
         false,
         {"kovra://b"},
         true,
         D::exitForwarded,
         {"link:kovra://a", "link:kovra://b"}},
        {"no link taken", true, {}, {"kovra://a"}, false, {}, true, D::startFurther, {"link:kovra://a"}},
        {"upper-case scheme only raises",
         true,
         {},
         {"KOVRA://app/x"},
         false,
         {},
         true,
         D::exitForwarded,
         {"front"}},
        {"nothing, window found", true, {}, {}, false, {}, true, D::exitForwarded, {"front"}},
        {"nothing, no window", true, {}, {"https://x"}, false, {}, false, D::startFurther, {"front"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedInstance running;
        running.filesTaken = c.filesTaken;
        running.linksTaken = c.linksTaken;
        running.windowFound = c.windowFound;
        EXPECT_EQ(decideLaunch(c.another, {c.files, c.arguments}, running), c.decision);
        // Comparing the whole list also proves that no attempt follows the one that succeeded.
        EXPECT_EQ(running.calls, c.calls);
    }
}

class SharedFilesHostTest : public ::testing::Test {
protected:
    // These entries are added after the host member has been built with "/s/start.txt". The file's
    // size can still turn up in the initial reply because attributes are read at delivery, not at
    // construction.
    SharedFilesHostTest() {
        fs.addFile(u"/s/start.txt", 1);
        fs.addFile(u"/s/a.txt", 10);
        fs.addFile(u"C:\\x\\w.txt", 4);
        fs.addFolder(u"/s/folder");
    }
    // Writes the reply into the same list as the events, so a test can see whether something was
    // sent before or after it. The callback refers to a local variable, so the host must answer
    // before HandleSharedFilesCall returns.
    HostReply call(const std::string& method) {
        HostReply answer;
        host.HandleSharedFilesCall(method, [&](const HostReply& r) {
            side.events.push_back("reply " + method);
            answer = r;
        });
        return answer;
    }
    FakeFileSystem fs;
    RecordingSide side;
    // Declared after fs and side because it is built from them; members are constructed in this
    // order and destroyed in reverse.
    SharedFilesHost host{{u"/s/start.txt"}, fs, side};
};

TEST_F(SharedFilesHostTest, HoldsFilesAndTheNewestLinkUntilTheApplicationAsks) {
    // Each temporary message lives until the end of the full statement, so the data pointer stays
    // valid during the call. Both build the same content, which makes the size fit the data.
    host.handleForwardedMessage(kForwardFilesTag,
                                makeFileListMessage({u"/s/a.txt", u"/s/folder"}).data.data(),
                                makeFileListMessage({u"/s/a.txt", u"/s/folder"}).byteSize());
    host.DeliverAppLink("kovra://app/first");
    host.DeliverAppLink("kovra://app/second");
    host.DeliverSharedFiles({u"/s/gone.txt"});  // vanishes before delivery
    EXPECT_TRUE(side.events.empty());

    // This call is what marks the application as ready. Until then files pile up behind the
    // start-up file, while a new link replaces the one before.
    const HostReply reply = call("getInitialSharedFiles");
    ASSERT_EQ(reply.kind, HostReply::Kind::success);
    const auto& files = std::get<std::vector<SharedFileMap>>(reply.value);
    // The folder and the vanished file are left out without an error; the remaining files keep
    // their order of arrival, start-up file first.
    EXPECT_EQ(files, (std::vector<SharedFileMap>{{"/s/start.txt", "start.txt", 1, false},
                                                 {"/s/a.txt", "a.txt", 10, false}}));
    // The link follows the reply; only the newest early link is delivered.
    EXPECT_EQ(side.events, (std::vector<std::string>{"reply getInitialSharedFiles",
                                                     "appLink kovra://app/second", "front"}));
    EXPECT_TRUE(host.pendingFiles().empty());
    EXPECT_TRUE(host.pendingLink().empty());

    side.events.clear();
    // Once the application is ready, files go out at once and the window is raised after them. An
    // empty link or an empty list sends nothing and doesn't raise the window either.
    host.DeliverSharedFiles({u"/s/a.txt"});
    host.DeliverAppLink("");
    host.DeliverSharedFiles({});
    EXPECT_EQ(side.events, (std::vector<std::string>{"sharedFiles /s/a.txt", "front"}));
}

TEST_F(SharedFilesHostTest, WaitsForTheChannelsAsWellAsForReadiness) {
    call("getInitialSharedFiles");
    // The application has already asked, so closed channels are the only reason left to hold the
    // link back.
    side.ready = false;
    side.events.clear();
    host.DeliverAppLink("kovra://app/x");
    EXPECT_TRUE(side.events.empty());
    EXPECT_EQ(host.pendingLink(), "kovra://app/x");
}

TEST_F(SharedFilesHostTest, AnswersTheUtilityCallsAndRefusesOthers) {
    EXPECT_EQ(std::get<std::string>(call("getLocalIp").value), "0.0.0.0");
    EXPECT_EQ(std::get<std::string>(call("getShareLog").value), "");
    const HostReply clear = call("clearShareLog");
    EXPECT_EQ(clear.kind, HostReply::Kind::success);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(clear.value));
    // Method names are compared with their case: the capitalised "GetInitialSharedFiles" is
    // refused and, as the last check shows, doesn't make the application ready.
    for (const char* other : {"cancelTransferSharedFiles", "GetInitialSharedFiles", ""}) {
        EXPECT_EQ(call(other).kind, HostReply::Kind::notImplemented) << other;
    }
    EXPECT_FALSE(host.appReady());
}

TEST_F(SharedFilesHostTest, UnknownTagsAndBrokenLinksChangeNothing) {
    // Readiness has to come first. Before it, a message that was wrongly accepted would only be
    // held, and the empty event list would prove nothing.
    call("getInitialSharedFiles");
    side.events.clear();
    const auto link = makeLinkMessage(u"kovra://app/x");
    host.handleForwardedMessage(0x42, link.data.data(), link.byteSize());
    // A lone high surrogate and a NUL: the size and the ending are in order, but the text has no
    // UTF-8 form.
    const char16_t broken[] = {0xD800, 0};
    host.handleForwardedMessage(kForwardLinkTag, broken, sizeof broken);
    host.handleForwardedMessage(kForwardLinkTag, nullptr, 0);
    EXPECT_TRUE(side.events.empty());
}

TEST(SharedFileList, NamesAfterEitherSeparator) {
    EXPECT_EQ(FileNameFromPath("C:\\x\\w.txt"), "w.txt");
    EXPECT_EQ(FileNameFromPath("/s/a.txt"), "a.txt");
    EXPECT_EQ(FileNameFromPath("plain"), "plain");
    // A path that ends in a separator has an empty name, not the name of its last folder.
    EXPECT_EQ(FileNameFromPath("/s/"), "");
    FakeFileSystem fs;
    // A missing file counts as 0 bytes, so this result alone doesn't tell it from an empty one.
    EXPECT_EQ(FileSizeOrZero(u"/nope", fs), 0);
}

TEST(WindowPlacement, CentresOnTheWorkAreaInLogicalUnits) {
    struct Case {
        WorkArea area;
        unsigned dpi;
        WindowPoint origin;
    };
    // The window is 450 x 500 logical units. On the first area that gives (1920 - 450) / 2 = 735
    // and (1040 - 500) / 2 = 270. At 192 dpi the area is halved first, so the origin is the same.
    // At 144 dpi each area value is scaled by 96/144 and truncated before centring: 1000 becomes
    // 666 and 100 becomes 66, which puts the left edge at 174. A negative left edge, as on a
    // monitor to the left, is carried through.
    const Case cases[] = {
        {{0, 0, 1920, 1040}, 96, {735, 270}},
        {{0, 0, 3840, 2080}, 192, {735, 270}},
        {{100, 50, 1000, 700}, 144, {66 + (666 - 450) / 2, 33 + (466 - 500) / 2}},  // truncated divisions
        {{0, 0, 300, 400}, 96, {-75, -50}},  // narrower than the window: centred over it
        {{-1920, 0, 1920, 1080}, 96, {-1920 + 735, 290}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(initialWindowOrigin(c.area, c.dpi), c.origin) << c.area.left << "," << c.dpi;
    }
    EXPECT_EQ(scaleToDevice(kMainWindowSize, 144), (WindowSize{675, 750}));
    // Truncation is towards zero: -75 * 120 / 96 is -93.75 and becomes -93, not -94; 33 gives
    // 41.25 and becomes 41.
    EXPECT_EQ(scaleToDevice(WindowPoint{-75, 33}, 120), (WindowPoint{-93, 41}));
}

TEST(LocalAddress, FormatsDottedText) {
    EXPECT_EQ(formatIpv4(0), "0.0.0.0");
    // The first number comes from the highest byte: C0, A8, 0A, 05 read as 192, 168, 10, 5.
    EXPECT_EQ(formatIpv4(0xC0A80A05), "192.168.10.5");
}

}  // namespace
