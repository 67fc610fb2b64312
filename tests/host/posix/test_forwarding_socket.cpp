// The forwarding socket in one process: frames are validated and bounded,
// and only a complete, valid frame is answered and handed on.
#include <gtest/gtest.h>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include "posix/single_instance.h"
#include "run_task.h"

using namespace kovra::host;
using kovra::test::waitUntil;

namespace {

TEST(ForwardFrame, HeadersAreCheckedPerTag) {
    struct Case {
        uint64_t tag;
        quint32 size;
        bool ok;
    };
    // The limit itself is still allowed. One step over it is +2 and not +1, so the size stays even
    // and only the limit can be the reason for refusal. The raise tag carries no payload, so it
    // accepts 0 and nothing else, while for files and links 0 is refused.
    const Case cases[] = {
        {kForwardFilesTag, 4, true},
        {kForwardLinkTag, kMaxForwardBytes, true},
        {kForwardLinkTag, kMaxForwardBytes + 2, false},
        {kForwardFilesTag, 3, false},  // not whole UTF-16 units
        {kForwardFilesTag, 0, false},
        {kRaiseWindowTag, 0, true},
        {kRaiseWindowTag, 2, false},
        {0x4B4F565243, 4, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(acceptableForwardHeader(c.tag, c.size), c.ok) << std::hex << c.tag << " " << c.size;
    }
    // The length is given because QByteArray would otherwise stop at the first zero byte. Read as
    // 2-byte units, the last one here is "b"; in the next line it is zero, which is the NUL
    // required.
    EXPECT_FALSE(validForwardPayload(kForwardLinkTag, QByteArray("a\0b\0", 4)));  // no NUL at the end
    EXPECT_TRUE(validForwardPayload(kForwardLinkTag, QByteArray("a\0\0\0", 4)));
}

class ForwardingSocketTest : public ::testing::Test {
protected:
    // The lock must be acquired before listening: listen fails for an instance that isn't the
    // owner.
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(owner.acquire(), SingleInstance::State::owner);
        ASSERT_TRUE(owner.listen([this](uint64_t tag, const QByteArray& payload) {
            received.push_back({tag, payload});
        }));
    }

    // Sends raw bytes from a client socket; true when the ack came back.
    bool sendRaw(const QByteArray& bytes) {
        QLocalSocket socket;
        socket.connectToServer(owner.socketPath());
        if (!socket.waitForConnected(2000)) {
            return false;
        }
        socket.write(bytes);
        bool acked = false;
        // Ends at the first byte or at the disconnect, whichever comes first, so a refused frame
        // doesn't have to use up the whole 2 seconds.
        waitUntil(
            [&] {
                acked = socket.bytesAvailable() > 0;
                return acked || socket.state() == QLocalSocket::UnconnectedState;
            },
            2000);
        return acked && socket.read(1) == QByteArray(1, kForwardAck);
    }

    // Declared before owner, whose initialiser needs the path, and therefore removed only after
    // owner has been destroyed.
    QTemporaryDir folder;
    SingleInstance owner{folder.path()};
    std::vector<std::pair<uint64_t, QByteArray>> received;
};

TEST_F(ForwardingSocketTest, AnswersValidFramesAndDropsOthers) {
    const auto link = makeLinkMessage(u"kovra://app/\u00e4");
    EXPECT_TRUE(sendRaw(encodeForwardFrame(link.tag, link.data.data(), link.byteSize())));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, kForwardLinkTag);
    EXPECT_EQ(received[0].second.size(), qsizetype(link.byteSize()));

    // A header alone, with the tag at offset 0 and the size at offset 8, both big-endian. No
    // payload follows, so the refusal has to come from the announced size.
    QByteArray oversized(kForwardHeaderBytes, '\0');
    qToBigEndian<quint64>(kForwardFilesTag, oversized.data());
    qToBigEndian<quint32>(kMaxForwardBytes + 2, oversized.data() + 8);
    EXPECT_FALSE(sendRaw(oversized));
    QByteArray unknown = encodeForwardFrame(0x77, link.data.data(), link.byteSize());
    EXPECT_FALSE(sendRaw(unknown));
    // The frame is valid up to its announced end; the two extra bytes alone make the server drop
    // it, without handing on the valid part.
    QByteArray trailing = encodeForwardFrame(link.tag, link.data.data(), link.byteSize()) + "xx";
    EXPECT_FALSE(sendRaw(trailing));
    // Its 4 bytes pass the header check, so this one is refused only once the payload has been
    // read.
    const char16_t noNul[] = {u'a', u'b'};
    EXPECT_FALSE(sendRaw(encodeForwardFrame(kForwardLinkTag, noNul, sizeof noNul)));
    // Still only the link from the start: a missing ack also means that the frame was not handed
    // on.
    EXPECT_EQ(received.size(), 1u);

    EXPECT_TRUE(sendRaw(encodeForwardFrame(kRaiseWindowTag, nullptr, 0)));
    EXPECT_EQ(received.back().first, kRaiseWindowTag);
}

TEST_F(ForwardingSocketTest, SecondHolderSeesAnotherInstanceAndIncompleteFramesTimeOut) {
    SingleInstance second(folder.path());
    EXPECT_EQ(second.acquire(), SingleInstance::State::anotherRuns);
    EXPECT_FALSE(second.listen({}));

    // A client that stops mid-frame is cut off by the server's time-out
    // and nothing is handed on.
    QLocalSocket socket;
    socket.connectToServer(owner.socketPath());
    ASSERT_TRUE(socket.waitForConnected(2000));
    // Five bytes don't even complete the 8-byte tag, so the server can neither accept nor refuse
    // the frame and has to wait.
    socket.write(QByteArray(5, '\0'));
    socket.flush();
    // The limit has to be longer than the server's own time-out, or the wait would end before the
    // cut-off.
    EXPECT_TRUE(waitUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 8000));
    EXPECT_TRUE(received.empty());

    // Nothing listens at this path; the client reports that as a plain false, the same answer as a
    // refusal.
    ForwardingClient nobody(folder.filePath(QStringLiteral("absent.sock")));
    EXPECT_FALSE(nobody.ForwardFilesToRunningInstance({u"/x"}));
}

}  // namespace
