// Discovery datagrams as anyone on the network can send them. Each one is
// decoded as a record, which must survive re-encoding, and all of them are
// then delivered in order to a running discovery service through a socket
// of a fake network, the way the multicast socket hands them over.
//
// Input: datagrams separated by a 0xff byte (never part of UTF-8). The first
// byte of each picks the sender's address (low 3 bits) and how long before
// it arrives (the rest, in tenths of a second).
#include <QSet>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fake_clock.h"
#include "fuzz_support.h"
#include "models/discovery_message.h"
#include "services/lan/discovery_service.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;

namespace {

constexpr int kMaxDatagrams = 64;

class FakeSocket final : public DiscoverySocket {
public:
    void send(const QByteArray&) override {}
    void leaveGroup() override {}
    void joinGroup() override {}
    void close() override { closed = true; }
    void deliver(const QByteArray& bytes, const QString& from) { Q_EMIT datagramReceived(bytes, from); }
    bool closed = false;
};

class FakeNetwork final : public DiscoveryNetwork {
public:
    QList<DiscoveryInterface> interfaces() override {
        return {{QStringLiteral("eth0"), 2, {QStringLiteral("10.0.0.1")}}};
    }
    DiscoverySocket* bindInterface(const DiscoveryInterface&, const QString&) override { return open(); }
    DiscoverySocket* bindWildcard() override { return open(); }
    QPointer<FakeSocket> socket;

private:
    DiscoverySocket* open() {
        socket = new FakeSocket;
        return socket;
    }
};

QCoro::Task<DiscoveryMessage> buildAnnouncement(LocalDevice d, bool ask) {
    co_return DiscoveryMessage::signedLan(ask, d.deviceId, d.identityPublicKey,
                                          QStringLiteral("local-ephemeral"), d.port, d.name, newNonce(),
                                          QStringLiteral("local-signature"), d.timestamp);
}

// Any sender can sign with a key of its own, so a real check would only keep
// the fuzzer from what follows it: key and signature are decoded as the
// real check does, and any of the right lengths passes.
QCoro::Task<bool> verify(QString identity, QString, QString signature) {
    co_return base64UrlNoPaddingDecode(identity).size() ==
        crypto::kKeySize&& base64UrlNoPaddingDecode(signature).size() == crypto::kSignatureSize;
}

// The record level: what decodes must come out the same after encoding, and
// an announcement that parses keeps the rules of its fields.
void checkRecord(const QByteArray& datagram) {
    std::optional<DiscoveryMessage> message;
    try {
        message.emplace(DiscoveryMessage::fromBytes(datagram));
    } catch (const FormatException&) {
        return;
    }
    const DiscoveryMessage again = DiscoveryMessage::fromBytes(message->toBytes());
    if (again.toJson() != message->toJson()) {
        fuzz::finding("a discovery message changed through encoding and decoding");
    }
    SignedLanDiscovery a;
    try {
        a = message->signedLan();
    } catch (const FormatException&) {
        return;
    }
    if (!message->hasSignedLan()) {
        fuzz::finding("an announcement parses but is not seen as one");
    }
    if (a.port < 1 || a.port > 65535 || a.ttl <= 0 || a.id.isEmpty() || a.identity.isEmpty()) {
        fuzz::finding("an announcement with an invalid field was accepted");
    }
    if (a.isExpired(a.timestamp)) {
        fuzz::finding("an announcement is expired in the second it was made");
    }
    // The signed text is JSON that holds exactly the fields it covers.
    const Json signedText = parseJsonObject(a.signaturePayload().toUtf8());
    const auto field = [&](const char* key) { return jsonText(signedText.at(key)); };
    if (signedText.size() != 6 || field("id") != a.id || field("name") != a.name ||
        field("platform") != a.platform || field("identity") != a.identity ||
        field("lan_ephemeral") != a.ephemeral || field("nonce") != a.nonce) {
        fuzz::finding("the signed text of an announcement is not its fields");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::makeApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const QList<QByteArray> datagrams = input.split('\xff').mid(0, kMaxDatagrams);

    test::FakeClock clock;
    FakeNetwork network;
    auto service =
        std::make_unique<DiscoveryService>(std::nullopt, buildAnnouncement, clock, clock, network, verify);
    const LocalDevice local = LocalDevice::make(QStringLiteral("Fuzz"), QStringLiteral("kovra-fuzz-local"),
                                                QStringLiteral("local-identity"), 28073, clock);
    const QCoro::Task<void> started = service->start(local);
    if (!started.isReady() || !network.socket) {
        fuzz::harnessFailure("the service bound no socket");
    }

    QSet<QString> sources;
    for (const QByteArray& d : datagrams) {
        if (d.isEmpty()) {
            continue;
        }
        const QByteArray datagram = d.mid(1);
        checkRecord(datagram);
        const QString source = QStringLiteral("10.0.1.%1").arg(quint8(d[0]) & 7);
        sources.insert(source);
        clock.advance(qint64(quint8(d[0]) >> 3) * 100);
        if (network.socket) {
            network.socket->deliver(datagram, source);
        }
    }

    const QList<DiscoveredDevice> devices = service->devices();
    QSet<QString> ids;
    for (const DiscoveredDevice& device : devices) {
        const SignedLanDiscovery& a = device.discovery;
        if (a.id == local.deviceId || ids.contains(a.id) || !sources.contains(device.address) || a.port < 1 ||
            a.port > 65535 || a.ttl <= 0 || a.name.isEmpty() || a.ephemeral.isEmpty() ||
            a.timestamp > clock.nowSeconds() + kDiscoveryFutureSkewSeconds) {
            fuzz::finding("the device table holds an entry it must not");
        }
        ids.insert(a.id);
    }
    if (devices.size() > kDiscoveryTableCap) {
        fuzz::finding("the device table grew past its cap");
    }

    service.reset();
    // The service's loops sleep on the clock; once woken they see it gone.
    clock.advance(kAdvertiseCycleMs);
    fuzz::flushDeferredDeletes();
    return 0;
}
