// The forwarding socket of the running instance as any local process of the
// user reaches it: bytes written to the socket of a listening SingleInstance
// in a private folder, in pieces. Only a complete, valid frame may reach the
// handler, at most once per connection and exactly as sent, and only then
// is it acknowledged; the handler passes it on as the window does.
//
// The first byte gives the piece size (fuzz::pieceSize) and whether the
// channels to the application are ready (bit 6).
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtEndian>
#include <cstdint>

#include "fake_host.h"
#include "fuzz_support.h"
#include "posix/single_instance.h"

using namespace kovra::host;
using kovra::fuzz::finding;

namespace {

struct Received {
    uint64_t tag = 0;
    QByteArray payload;
};

struct Fixture {
    QTemporaryDir folder;
    SingleInstance owner{folder.path()};
    std::vector<Received> received;
};

Fixture& fixture() {
    static Fixture* f = [] {
        auto* created = new Fixture;
        if (!created->folder.isValid() || created->owner.acquire() != SingleInstance::State::owner ||
            !created->owner.listen([created](uint64_t tag, const QByteArray& payload) {
                created->received.push_back({tag, payload});
            })) {
            kovra::fuzz::harnessFailure("cannot own the instance socket");
        }
        return created;
    }();
    return *f;
}

// What the window does with a forwarded message.
void deliver(const Received& message, bool ready) {
    if (message.tag == kRaiseWindowTag) {
        return;
    }
    std::vector<char16_t> units(size_t(message.payload.size() / 2));
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = char16_t(qFromLittleEndian<quint16>(message.payload.constData() + 2 * i));
    }
    kovra::host::test::FakeFileSystem fileSystem;
    kovra::host::test::RecordingSide side;
    side.ready = ready;
    SharedFilesHost host({}, fileSystem, side);
    host.HandleSharedFilesCall("getInitialSharedFiles", [](const HostReply&) {});
    host.handleForwardedMessage(message.tag, units.data(), units.size() * sizeof(char16_t));
}

int openConnections(const Fixture& f) {
    return int(f.owner.findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly).size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kovra::fuzz::makeApplication();
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t step = kovra::fuzz::pieceSize(data[0]);
    const bool ready = (data[0] & 0x40) != 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    Fixture& f = fixture();
    f.received.clear();

    QByteArray answer;
    {
        QLocalSocket client;
        client.connectToServer(f.owner.socketPath());
        kovra::fuzz::runUntil([&] { return client.state() != QLocalSocket::ConnectingState; });
        for (qsizetype at = 0; at < bytes.size() && client.state() == QLocalSocket::ConnectedState;) {
            const qsizetype n =
                step == 0 ? bytes.size() : std::min<qsizetype>(qsizetype(step), bytes.size() - at);
            client.write(bytes.constData() + at, n);
            client.flush();
            at += n;
            QCoreApplication::processEvents();
        }
        const auto readsMore = [&] {
            if (client.bytesAvailable() == 0) {
                return false;
            }
            answer += client.readAll();
            return true;
        };
        kovra::fuzz::runUntilQuiet(readsMore);
        readsMore();
        client.abort();
    }
    kovra::fuzz::runUntil([&] {
        kovra::fuzz::flushDeferredDeletes();
        return openConnections(f) == 0;
    });

    if (f.received.size() > 1) {
        finding("one connection handed over more than one message");
    }
    if (!answer.isEmpty() && answer != QByteArray(1, kForwardAck)) {
        finding("the instance answered something else than one acknowledgement");
    }
    if (f.received.empty()) {
        if (!answer.isEmpty()) {
            finding("a frame was acknowledged but not handed over");
        }
        return 0;
    }
    const Received& message = f.received.front();
    // Handed over exactly as the frame at the start of the bytes carries it.
    const quint32 byteSize =
        bytes.size() >= kForwardHeaderBytes ? qFromBigEndian<quint32>(bytes.constData() + 8) : 0;
    if (bytes.size() < kForwardHeaderBytes || message.tag != qFromBigEndian<quint64>(bytes.constData()) ||
        message.payload != bytes.mid(kForwardHeaderBytes, qsizetype(byteSize)) ||
        !validForwardPayload(message.tag, message.payload)) {
        finding("the handler got something that is not the frame that was sent");
    }
    deliver(message, ready);
    return 0;
}
