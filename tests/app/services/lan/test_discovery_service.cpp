/*
 * Drives a LAN discovery service through fake sockets, a fake network and a virtual clock, and
 * checks what it sends, stores, logs and signals. A test sets up the network, starts the service,
 * then advances the clock or delivers datagrams to an open fake socket. Announcements come from
 * peers with real Ed25519 keys, so the signature checks are genuine. The fake sockets write to one
 * shared, time-stamped log of sends, which the schedule and reply checks read. Interfaces, failing
 * binds and the preferred address have to be set before the service starts, because binding
 * happens then.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <nlohmann/json.hpp>

#include "fake_clock.h"
#include "log_capture.h"
#include "models/discovery_message.h"
#include "run_task.h"
#include "services/lan/discovery_service.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;

// googletest finds this overload by argument-dependent lookup, so it has to stand in the global
// namespace with QString; moved into the anonymous namespace below, it would no longer be picked
// up for failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// One datagram that a fake socket accepted. The time is the virtual monotonic clock's, so tests
// can compare it with exact values.
struct Sent {
    qint64 atMs;
    QByteArray bytes;
};

// Stands in for one bound socket. It keeps references to the network's clock and send log, so both
// must outlive it.
class FakeSocket final : public DiscoverySocket {
public:
    FakeSocket(QString where, test::FakeClock& clock, std::vector<Sent>& log)
        : where(std::move(where)), _clock(clock), _log(log) {}
    void send(const QByteArray& datagram) override {
        // The throw comes before the log entry and the counter, so a failed send shows up in
        // neither.
        if (failSends) {
            throw SocketException(QStringLiteral("network unreachable"));
        }
        _log.push_back({_clock.monotonicMs(), datagram});
        ++sends;
    }
    void leaveGroup() override { ++leaves; }
    void joinGroup() override {
        // Counted before the possible throw: `joins` holds attempts, not successes, which lets a
        // test see that a join was tried.
        ++joins;
        if (failJoins) {
            throw SocketException(QStringLiteral("no such device"));
        }
    }
    // Sets a flag and nothing more; `FakeNetwork::open` reads it to skip sockets the service has
    // given up.
    void close() override { closed = true; }
    // Plays the part of the network by emitting the receive signal, so the datagram enters the
    // service the same way as one from a real socket.
    void deliver(const QByteArray& bytes, const QString& from) { Q_EMIT datagramReceived(bytes, from); }

    QString where;
    bool failSends = false, failJoins = false, closed = false;
    int sends = 0, leaves = 0, joins = 0;

private:
    test::FakeClock& _clock;
    std::vector<Sent>& _log;
};

class FakeNetwork final : public DiscoveryNetwork {
public:
    explicit FakeNetwork(test::FakeClock& clock) : _clock(clock) {}
    QList<DiscoveryInterface> interfaces() override { return ifaces; }
    DiscoverySocket* bindInterface(const DiscoveryInterface& iface, const QString& address) override {
        const QString where = iface.name + QLatin1Char('/') + address;
        attempts.append(where);
        if (failing.contains(where)) {
            throw SocketException(QStringLiteral("address in use"));
        }
        return keep(new FakeSocket(where, _clock, sent));
    }
    DiscoverySocket* bindWildcard() override {
        attempts.append(QStringLiteral("wildcard"));
        if (failWildcard) {
            throw SocketException(QStringLiteral("no route"));
        }
        return keep(new FakeSocket(QStringLiteral("wildcard"), _clock, sent));
    }
    // Finds the i-th socket that still exists and is not closed, in order of binding. The counter
    // moves only for such sockets, because `&&` stops early at the others: with two closed sockets
    // followed by two fresh ones after a rebind, open(0) gives the third one created. The result
    // is null when fewer are open.
    FakeSocket* open(int i) const {
        int n = 0;
        for (const auto& s : sockets) {
            if (s && !s->closed && n++ == i) {
                return s.data();
            }
        }
        return nullptr;
    }

    QList<DiscoveryInterface> ifaces{{QStringLiteral("eth0"), 2, {QStringLiteral("10.0.0.5")}}};
    QStringList failing;
    bool failWildcard = false;
    QStringList attempts;
    std::vector<Sent> sent;
    // Holds sockets of earlier binds too. QPointer turns null when its socket is deleted, so
    // `open` can walk the list without touching a dead object.
    QList<QPointer<FakeSocket>> sockets;

private:
    FakeSocket* keep(FakeSocket* s) {
        sockets.append(s);
        return s;
    }
    test::FakeClock& _clock;
};

// A peer with its own keys that signs announcements like a real installation.
struct Peer {
    // The initialisers run for each Peer created, so every instance has its own keys and id, and a
    // vector of 400 peers is 400 separate identities.
    QByteArray seed = crypto::ed25519Generate().seed;
    QString id = QStringLiteral("kovra-") + randomToken();
    QString name = QStringLiteral("Peer");
    QString ephemeral = base64UrlNoPadding(crypto::x25519Generate().publicKey);
    qint64 port = 28073;

    // Derived from the seed on each call, so the public key always belongs to the key that signs.
    QString identity() const { return base64UrlNoPadding(crypto::ed25519FromSeed(seed).publicKey); }
    // Signs the payload and wraps it in a discovery message. The default nonce is evaluated at
    // each call, so repeated announcements differ and do not count as replays; a test that wants
    // the same nonce twice passes it in. The port, the ask flag and the timestamp are not handed
    // to the payload function, only to the message.
    QByteArray announce(qint64 timestamp, bool ask = false, QString nonce = newNonce(),
                        bool badSig = false) const {
        const QString payload =
            signedLanDiscoveryPayload(id, name, QStringLiteral("linux"), identity(), ephemeral, nonce);
        QByteArray sig = crypto::ed25519Sign(seed, payload.toUtf8());
        if (badSig) {
            // Flipping one bit keeps the length and the encoding valid, so the datagram gets as
            // far as the signature check and fails there.
            sig[0] = char(sig[0] ^ 1);
        }
        Json j = DiscoveryMessage::signedLan(ask, id, identity(), ephemeral, port, name, nonce,
                                             base64UrlNoPadding(sig), timestamp)
                     .toJson();
        return toJsonBytes(j);
    }
};

// Builds the service's own announcement with placeholder key and signature, since these tests
// never verify what the service sends. Name, port and timestamp come from the device passed in,
// which lets a test see a rename or the time of sending. The device is taken by value so that the
// coroutine owns its copy.
QCoro::Task<DiscoveryMessage> buildUnsigned(LocalDevice d, bool ask) {
    co_return DiscoveryMessage::signedLan(ask, d.deviceId, QStringLiteral("me-key"), QStringLiteral("me-eph"),
                                          d.port, d.name, newNonce(), QStringLiteral("sig"), d.timestamp);
}

struct Fixture {
    test::LogCapture log;  // first: the ring holds this test's lines only
    test::FakeClock clock;
    FakeNetwork network{clock};
    int verifications = 0;
    std::optional<QString> preferred;
    // Declared after the log, clock and network, so it is destroyed before them; the service is
    // built on all of these and must not outlive them.
    std::unique_ptr<DiscoveryService> service;
    LocalDevice local{QStringLiteral("Me"),
                      QStringLiteral("kovra-me"),
                      QStringLiteral("me-key"),
                      QStringLiteral("linux"),
                      28074,
                      0,
                      300};

    // Verification on the test thread so virtual time stays in control.
    DiscoveryService::SignatureVerifier verifier() {
        // The lambda captures the fixture, so a fixture must stay where it was built. It counts
        // before it verifies, so failed checks are included. Nothing in it suspends, so the answer
        // is ready as soon as it is called and tests can look at the result right after `deliver`.
        return [this](QString identity, QString payload, QString sig) -> QCoro::Task<bool> {
            ++verifications;
            co_return crypto::ed25519Verify(base64UrlNoPaddingDecode(identity), payload.toUtf8(),
                                            base64UrlNoPaddingDecode(sig));
        };
    }
    // Reads `preferred` at the time of the call, so a test must set it first.
    void make(DiscoveryService::AdvertisementBuilder builder = buildUnsigned) {
        service = std::make_unique<DiscoveryService>(preferred, std::move(builder), clock, clock, network,
                                                     verifier());
    }
    void startService() {
        // A service that a test has already installed is kept, which lets a test configure it or
        // use another constructor before starting.
        if (!service) {
            make();
        }
        test::runTask(service->start(local));
    }
    qint64 nowSec() const { return clock.nowSeconds(); }
    size_t sentCount() const { return network.sent.size(); }
    // Needs at least one earlier send, since back() on an empty vector is undefined.
    Json lastSent() const { return parseJson(network.sent.back().bytes); }
};

}  // namespace

TEST(DiscoveryService, AdvertisingScheduleSlowsDownAndEnds) {
    Fixture f;
    f.startService();
    // Created after the start, so the single signal counted below belongs to the later run of the
    // cycle, which ends in its expiry.
    QSignalSpy changed(f.service.get(), &DiscoveryService::changed);
    // Runs 20 s past the end of the cycle, so an announcement sent after 300 s would show up in
    // the list.
    for (int s = 0; s < 320; ++s) {
        f.clock.advance(1000);
    }
    std::vector<qint64> expected;
    // Every second up to 29 s gives 30 sends, every 5 s up to 145 s gives 24, every 15 s up to 285
    // s gives 10, and one closes the cycle at 300 s: 65 in all.
    for (qint64 t = 0; t < 30; ++t) expected.push_back(t);
    for (qint64 t = 30; t < 150; t += 5) expected.push_back(t);
    for (qint64 t = 150; t < 300; t += 15) expected.push_back(t);
    expected.push_back(300);
    std::vector<qint64> actual;
    for (const Sent& s : f.network.sent) {
        // The default network has a single address, so each announcement makes exactly one entry
        // and the times can be compared directly.
        actual.push_back(s.atMs / 1000);
    }
    EXPECT_EQ(actual, expected);
    EXPECT_FALSE(f.service->isAdvertising());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(
        f.log.loggedLine(QStringLiteral("DiscoveryService: active discovery expired after 300s (ttl=300s)")));

    // Each announcement is stamped when sent, carries ttl 300 and never asks.
    const Json last = f.lastSent();
    // The clock stands at 320 s and the last scheduled send was at 300 s, hence the 20.
    EXPECT_EQ(last["body"]["discovery"]["timestamp"], f.clock.nowSeconds() - 20);
    EXPECT_EQ(last["body"]["discovery"]["ttl"], 300);
    EXPECT_FALSE(last["hdr"].contains("ask"));

    // A probe leaves the schedule alone; a cycle restarts only 300 s after the last send.
    f.service->sendAdvertisementNow();
    EXPECT_EQ(f.lastSent()["hdr"]["ask"], true);
    f.service->resumeAdvertisingIfExpired();
    EXPECT_FALSE(f.service->isAdvertising());
    f.clock.advance(300'000);
    f.service->resumeAdvertisingIfExpired();
    EXPECT_TRUE(f.service->isAdvertising());
}

TEST(DiscoveryService, RenameDuringCycleKeepsItsTiming) {
    Fixture f;
    f.startService();
    f.clock.advance(40'500);  // sends at 0..30, 35, 40
    const size_t before = f.sentCount();
    LocalDevice renamed = f.local;
    renamed.name = QStringLiteral("Renamed");
    f.service->updateLocalDevice(renamed);
    // The rename by itself sends nothing; it waits for the next slot.
    EXPECT_EQ(f.sentCount(), before);
    // Moves from 40.5 s to 45 s, the next slot of the 5 s phase. Had the rename restarted the
    // cycle, the one-second phase would have added several sends in this span.
    f.clock.advance(4'500);
    ASSERT_EQ(f.sentCount(), before + 1);
    EXPECT_EQ(f.network.sent.back().atMs, 45'000);
    EXPECT_EQ(f.lastSent()["body"]["device"]["name"], "Renamed");
}

TEST(DiscoveryService, BindsUsableInterfaceAddressesOrFallsBackToWildcard) {
    const QList<DiscoveryInterface> ifaces = {
        {QStringLiteral("eth0"), 2, {QStringLiteral("10.0.0.5"), QStringLiteral("192.168.1.5")}},
        {QStringLiteral("wlan0"), 3, {QStringLiteral("192.168.7.9"), QStringLiteral("169.254.3.3")}},
        {QStringLiteral("lo"), 1, {QStringLiteral("10.9.9.9")}},
        {QStringLiteral("utun3"), 4, {QStringLiteral("10.8.0.1")}},
        {QStringLiteral("wg_home"), 5, {QStringLiteral("10.7.0.1")}},
        {QStringLiteral("MyVPN"), 6, {QStringLiteral("10.6.0.1")}},
        {QStringLiteral("vEthernet (WSL)"), 7, {QStringLiteral("172.20.0.1")}},
        {QStringLiteral("enp3s0"), 8, {QStringLiteral("10.77.0.1"), QStringLiteral("127.0.0.2")}},
    };
    // `attempts` is compared in order and includes failed binds, while `sockets` counts successes:
    // the first case tries four addresses, one fails, and three sockets remain.
    const struct {
        std::optional<QString> preferred;
        QStringList failing;
        QStringList attempts;
        int sockets;
        QStringList lines;  // logged by this case
    } cases[] = {
        {std::nullopt,
         {QStringLiteral("eth0/192.168.1.5")},
         {"eth0/10.0.0.5", "eth0/192.168.1.5", "wlan0/192.168.7.9", "enp3s0/10.77.0.1"},
         3,
         {"DiscoveryService: bind on eth0 (192.168.1.5) failed: address in use",
          "DiscoveryService: joined 239.0.19.69 on enp3s0 (10.77.0.1)"}},
        {QStringLiteral("192.168.7.9"),
         {},
         {"wlan0/192.168.7.9"},
         1,
         {"DiscoveryService: joined 239.0.19.69 on wlan0 (192.168.7.9)"}},
        // A preferred address that no interface carries keeps them all.
        {QStringLiteral("10.1.1.1"),
         {},
         {"eth0/10.0.0.5", "eth0/192.168.1.5", "wlan0/192.168.7.9", "enp3s0/10.77.0.1"},
         4,
         {"DiscoveryService: joined 239.0.19.69 on eth0 (192.168.1.5)"}},
        // Preferred on an unusable interface: nothing binds, so the wildcard does.
        {QStringLiteral("10.8.0.1"),
         {},
         {"wildcard"},
         1,
         {"DiscoveryService: joined 239.0.19.69 on 0.0.0.0 (wildcard)"}},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so attempts, sends and log lines of one case cannot satisfy
        // the next.
        Fixture f;
        f.network.ifaces = ifaces;
        f.network.failing = c.failing;
        f.preferred = c.preferred;
        f.startService();
        EXPECT_EQ(f.network.attempts, c.attempts) << c.preferred.value_or("none").toStdString();
        EXPECT_EQ(f.service->socketCount(), c.sockets);
        // The first announcement went out on every bound socket.
        EXPECT_EQ(f.sentCount(), size_t(c.sockets));
        for (const QString& line : c.lines) {
            EXPECT_TRUE(f.log.loggedLine(line)) << line.toStdString();
        }
    }

    Fixture none;
    none.network.ifaces = {};
    // With no interface and no wildcard either, starting must still complete; the service then
    // runs with zero sockets and the failure appears only in the log.
    none.network.failWildcard = true;
    none.startService();
    EXPECT_EQ(none.service->socketCount(), 0);
    EXPECT_TRUE(none.log.loggedLine(QStringLiteral("DiscoveryService: found 0 IPv4 interfaces: ")));
    EXPECT_TRUE(
        none.log.loggedLine(QStringLiteral("DiscoveryService: bind on 239.0.19.69 failed: no route")));
}

TEST(DiscoveryService, SocketFailuresRebindAndSendFailuresDoNot) {
    Fixture f;
    f.network.ifaces = {
        {QStringLiteral("eth0"), 2, {QStringLiteral("10.0.0.5"), QStringLiteral("10.0.1.5")}}};
    f.startService();
    ASSERT_EQ(f.service->socketCount(), 2);
    FakeSocket* first = f.network.open(0);
    // Only the first of the two sockets fails, so the check below shows that the loop over sockets
    // carries on after an exception.
    first->failSends = true;
    const int secondSends = f.network.open(1)->sends;
    f.clock.advance(1000);
    EXPECT_EQ(f.network.open(1)->sends, secondSends + 1);
    EXPECT_TRUE(
        f.log.loggedLine(QStringLiteral("DiscoveryService: signed LAN send failed: network unreachable")));
    // Still the two binds of the start: a failed send does not cause a rebind.
    EXPECT_EQ(f.network.attempts.size(), 2);

    // An error on one socket rebinds all of them. Both addresses are tried again, which takes the
    // attempts from 2 to 4, and the count of open sockets returns to 2.
    Q_EMIT first->failed(QStringLiteral("connection reset"));
    EXPECT_TRUE(f.log.loggedLine(QStringLiteral("DiscoveryService: socket error: connection reset")));
    EXPECT_TRUE(f.log.loggedLine(QStringLiteral("DiscoveryService: socket aborted by OS, rebinding")));
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(f.network.attempts.size(), 4);
    EXPECT_EQ(f.service->socketCount(), 2);

    // Fetched again because the earlier pointers refer to sockets from before the rebind; index 0
    // now means the first of the new pair.
    FakeSocket* current = f.network.open(0);
    Q_EMIT current->closedByOs();
    EXPECT_TRUE(f.log.loggedLine(QStringLiteral("DiscoveryService: socket closed by OS, rebinding")));
    EXPECT_EQ(f.network.attempts.size(), 6);
    // A socket that is no longer listed is ignored.
    Q_EMIT current->closedByOs();
    EXPECT_EQ(f.network.attempts.size(), 6);
}

TEST(DiscoveryService, MembershipRenewalEvery99Seconds) {
    Fixture f;
    f.network.ifaces = {{QStringLiteral("eth0"), 2, {QStringLiteral("10.0.0.5")}},
                        {QStringLiteral("eth1"), 3, {QStringLiteral("10.0.1.5")}}};
    f.startService();
    // Set after the start so that only the renewal meets the failure.
    f.network.open(0)->failJoins = true;
    // One second short of the period, so no membership may have been left yet.
    f.clock.advance(98'000);
    EXPECT_EQ(f.network.open(1)->leaves, 0);
    f.clock.advance(1'000);
    EXPECT_EQ(f.network.open(0)->leaves, 1);
    // Binding does not go through `joinGroup`, so the 1 comes from the renewal alone.
    EXPECT_EQ(f.network.open(1)->joins, 1);  // the loop goes on after a failure
    EXPECT_TRUE(f.log.loggedLine(
        QStringLiteral("DiscoveryService: IGMP renewal FAILED for 239.0.19.69 on eth0: no such device")));
    // A rebind restarts the 99 s period.
    f.clock.advance(50'000);
    // Happens at 149 s. Had the old period kept running, a renewal would fall due at 198 s and the
    // new socket would show a leave within the next 98 s; the new period ends at 248 s.
    test::runTask(f.service->rebindListeners());
    f.clock.advance(98'000);
    EXPECT_EQ(f.network.open(0)->leaves, 0);
    f.clock.advance(1'000);
    EXPECT_EQ(f.network.open(0)->leaves, 1);
}

// The advertising, renewal and prune timers end with the service: nothing
// is left waiting on a service that is gone.
TEST(DiscoveryService, ADestroyedServiceLeavesNothingWaiting) {
    Fixture f;
    f.startService();
    f.clock.advance(1'000);
    EXPECT_GE(f.clock.pendingSleeps(), 3);
    test::runTask(f.service->rebindListeners());  // a second renewal loop
    // Destroys the service while its loops are suspended in the clock. The clock belongs to the
    // fixture and lives on, so it can report whether a sleep was left behind.
    f.service.reset();
    EXPECT_EQ(f.clock.pendingSleeps(), 0);
}

TEST(DiscoveryService, ReceivePathAcceptsVerifiedAnnouncementsOnce) {
    Fixture f;
    f.network.ifaces = {{QStringLiteral("eth0"), 2, {QStringLiteral("10.0.0.5")}},
                        {QStringLiteral("eth1"), 3, {QStringLiteral("10.0.1.5")}}};
    f.startService();
    QSignalSpy changed(f.service.get(), &DiscoveryService::changed);
    QSignalSpy announced(f.service.get(), &DiscoveryService::announcementAccepted);
    FakeSocket* a = f.network.open(0);
    FakeSocket* b = f.network.open(1);
    Peer peer;
    const QString from = QStringLiteral("10.0.0.9");

    // Wrongly signed, malformed and self-sent datagrams leave no trace.
    const QString nonce = newNonce();
    // This nonce is used again further down with a proper signature, so it has to be kept.
    a->deliver(peer.announce(f.nowSec(), false, nonce, true), from);
    a->deliver("{not json", from);
    // Parses as JSON but lacks the fields an announcement needs, so it must be dropped before any
    // signature is checked.
    a->deliver(
        R"({"msg":"device","hdr":{"nonce":"n","sig":"s"},"body":{"device":{},"lan":{},"discovery":{}}})",
        from);
    Peer self;
    // Only the id matches the local device; the keys are this peer's own and the signature is
    // good. The drop therefore depends on the id, and the verification count shows that it comes
    // before the signature check.
    self.id = f.local.deviceId;
    a->deliver(self.announce(f.nowSec()), from);
    EXPECT_TRUE(f.service->devices().isEmpty());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(f.verifications, 1);  // only the wrongly signed one was checked

    // The same nonce, properly signed, is still accepted: a failed check records nothing.
    const size_t sentBefore = f.sentCount();
    const QByteArray datagram = peer.announce(f.nowSec(), false, nonce);
    a->deliver(datagram, from);
    // The second copy carries a nonce already accepted, so it adds no device, no signal and no
    // reply, and the address stays that of the first arrival.
    b->deliver(datagram, QStringLiteral("10.0.1.9"));  // the same datagram on the other interface
    ASSERT_EQ(f.service->devices().size(), 1);
    const DiscoveredDevice d = f.service->devices().first();
    EXPECT_EQ(d.address, from);
    EXPECT_EQ(d.discovery.id, peer.id);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(f.log.loggedLine(QStringLiteral("DiscoveryService: discovered Peer at 10.0.0.9:28073")));
    EXPECT_TRUE(f.service->wasAnnounced(peer.identity(), nonce));
    EXPECT_FALSE(f.service->wasAnnounced(peer.identity(), newNonce()));
    ASSERT_EQ(announced.count(), 1);
    EXPECT_EQ(announced.first().at(1).toString(), nonce);
    // The newcomer got one reply on each socket, without ask.
    EXPECT_EQ(f.sentCount(), sentBefore + 2);
    EXPECT_FALSE(f.lastSent()["hdr"].contains("ask"));

    // Only nonce and timestamp changed: nothing to tell, nothing to answer.
    a->deliver(peer.announce(f.nowSec() + 1), from);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(f.sentCount(), sentBefore + 2);
    // A probe from a known peer is answered once (per socket), still without ask.
    a->deliver(peer.announce(f.nowSec(), true), from);
    EXPECT_EQ(f.sentCount(), sentBefore + 4);
    EXPECT_EQ(changed.count(), 1);
    // A new port or address is an update.
    peer.port = 28075;
    a->deliver(peer.announce(f.nowSec()), from);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(f.log.loggedLine(QStringLiteral("DiscoveryService: updated Peer at 10.0.0.9:28075")));
    // The entry follows the peer to its new address; this is reported as a change like the port
    // was.
    a->deliver(peer.announce(f.nowSec()), QStringLiteral("10.0.0.10"));
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(f.service->devices().first().address, QStringLiteral("10.0.0.10"));
}

TEST(DiscoveryService, APeersNameCannotForgeLogLines) {
    Fixture f;
    f.startService();
    Peer peer;
    // The text after the line break is shaped like an entry of its own, so a log that wrote the
    // name unescaped would show a second, made-up line.
    peer.name = QStringLiteral("Office\n2026-01-01 00:00:00.00 : HomeScreen: Deep Link: kovra://app/cloud");
    f.network.open(0)->deliver(peer.announce(f.nowSec()), QStringLiteral("10.0.0.9"));
    ASSERT_EQ(f.service->devices().size(), 1);
    for (const QString& line : dumpLogs()) {
        EXPECT_FALSE(line.contains(QLatin1Char('\n'))) << line.toStdString();
    }
    EXPECT_TRUE(f.log.loggedLine(QStringLiteral(
        "DiscoveryService: discovered Office\\u000a2026-01-01 00:00:00.00 : HomeScreen: Deep Link: "
        "kovra://app/cloud at 10.0.0.9:28073")));
}

TEST(DiscoveryService, StalePeerIsRestampedSilentlyAndPrunedLater) {
    Fixture f;
    f.startService();
    f.clock.advance(301'000);  // let the advertising cycle end
    QSignalSpy changed(f.service.get(), &DiscoveryService::changed);
    const size_t sentBefore = f.sentCount();
    Peer stale;
    stale.name = QStringLiteral("Stale");
    // With a ttl of 300 s, a timestamp 301 s old is already expired by one second. The service
    // keeps the device but stamps it with its own current time, and neither signals nor replies.
    f.network.open(0)->deliver(stale.announce(f.nowSec() - 301), QStringLiteral("10.0.0.7"));
    ASSERT_EQ(f.service->devices().size(), 1);
    EXPECT_EQ(f.service->devices().first().discovery.timestamp, f.nowSec());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(f.sentCount(), sentBefore);

    // A peer claiming an endless lifetime still expires after the cap.
    Peer greedy;
    greedy.name = QStringLiteral("Greedy");
    Json j = parseJson(greedy.announce(f.nowSec()));
    // The ttl is replaced after signing and the announcement is still accepted, since the signed
    // payload does not include it. Added to a timestamp without a cap, this value would overflow.
    j["body"]["discovery"]["ttl"] = std::numeric_limits<qint64>::max();
    f.network.open(0)->deliver(toJsonBytes(j), QStringLiteral("10.0.0.8"));
    EXPECT_EQ(f.service->devices().size(), 2);
    EXPECT_EQ(changed.count(), 1);

    // The restamped entry is now exactly 300 s old, equal to its ttl, and must survive: expiry
    // needs an age above the ttl.
    f.clock.advance(300'000);
    EXPECT_EQ(f.service->devices().size(), 2);  // the very last second still counts
    // Leaves time for a prune pass after the limit; the test does not depend on the exact second
    // of that pass.
    f.clock.advance(10'000);
    ASSERT_EQ(f.service->devices().size(), 1);
    EXPECT_EQ(f.service->devices().first().discovery.name, QStringLiteral("Greedy"));
    EXPECT_TRUE(
        f.log.loggedLine(QStringLiteral("DiscoveryService: pruned expired device(s): Stale ttl=300s")));
    // One signal for Greedy's arrival and one for the pruning; Stale's arrival gave none.
    EXPECT_EQ(changed.count(), 2);
    // Greedy was already 310 s old, so this takes it well past the cap.
    f.clock.advance(kDiscoveryTtlCapSeconds * 1000);
    EXPECT_TRUE(f.service->devices().isEmpty());
}

TEST(DiscoveryService, CrowdedNetworkLimits) {
    Fixture f;
    f.startService();
    // Ends the advertising cycle, so that scheduled sends do not mix with the replies counted
    // below.
    f.clock.advance(301'000);
    FakeSocket* s = f.network.open(0);
    // Newcomers get an answer while the table holds at most 100 devices.
    for (int i = 0; i < 101; ++i) {
        const size_t before = f.sentCount();
        Peer p;
        // Each peer gets an address of its own, with the last part between 1 and 200, so neither
        // the per-source share nor the per-source check budget interferes. For i = 100 it is
        // 10.0.0.101.
        s->deliver(p.announce(f.nowSec()), QStringLiteral("10.0.%1.%2").arg(i / 200).arg(i % 200 + 1));
        // i = 99 brings the 100th device and is still answered; i = 100 brings the 101st and is
        // not.
        EXPECT_EQ(f.sentCount() - before, i < 100 ? 1u : 0u) << i;
    }
    // The table stops growing at its cap.
    for (int i = 101; i < kDiscoveryTableCap + 5; ++i) {
        Peer p;
        s->deliver(p.announce(f.nowSec()), QStringLiteral("10.1.%1.%2").arg(i / 200).arg(i % 200 + 1));
    }
    EXPECT_EQ(f.service->devices().size(), kDiscoveryTableCap);

    // One source gets a bounded number of signature checks; others are unaffected.
    Fixture g;
    g.startService();
    Peer junk;
    for (int i = 0; i < 50; ++i) {
        // Each datagram has a new nonce and a wrong signature, so the replay cache cannot absorb
        // it and only the per-source budget limits the number of checks.
        g.network.open(0)->deliver(junk.announce(g.nowSec(), false, newNonce(), true),
                                   QStringLiteral("10.0.0.66"));
    }
    EXPECT_EQ(g.verifications, kVerifyBurstPerSource);
    // The first burst used up the budget, so one second gives back exactly the per-second
    // allowance, and the second burst can use no more than that.
    g.clock.advance(1000);
    for (int i = 0; i < 50; ++i) {
        g.network.open(0)->deliver(junk.announce(g.nowSec(), false, newNonce(), true),
                                   QStringLiteral("10.0.0.66"));
    }
    EXPECT_EQ(g.verifications, kVerifyBurstPerSource + kVerifyPerSecondPerSource);
    Peer honest;
    g.network.open(0)->deliver(honest.announce(g.nowSec()), QStringLiteral("10.0.0.67"));
    EXPECT_EQ(g.service->devices().size(), 1);
}

namespace {

int entriesFrom(const DiscoveryService& service, const QString& address) {
    int n = 0;
    for (const DiscoveredDevice& d : service.devices()) {
        n += d.address == address ? 1 : 0;
    }
    return n;
}

// Returns a pointer into the list passed in, or null if the id is absent. To read through the
// pointer the caller must keep that list in a variable; with a temporary list only the comparison
// with null is meaningful.
const DiscoveredDevice* entryOf(const QList<DiscoveredDevice>& devices, const QString& id) {
    for (const DiscoveredDevice& d : devices) {
        if (d.discovery.id == id) {
            return &d;
        }
    }
    return nullptr;
}

// A fixture whose service knows one favourite by id and key.
struct CrowdFixture : Fixture {
    Peer favourite;
    CrowdFixture() {
        favourite.name = QStringLiteral("Favourite");
        // The order matters: the service has to exist before the test for trusted peers can be
        // installed, and that test is in place before the start lets any datagram in.
        make();
        service->setTrustedPeerTest([this](const QString& id, const QString& identity) {
            // Both id and key must match, so a peer that uses the favourite's id with another key
            // is treated as a stranger.
            return id == favourite.id && identity == favourite.identity();
        });
        startService();
        clock.advance(301'000);
    }
    // Makes a new announcement at each call, with the current time and a new nonce, so delivering
    // the same peer again counts as hearing from it again.
    void deliver(const Peer& peer, const QString& from) { network.open(0)->deliver(peer.announce(nowSec()), from); }
};

}  // namespace

TEST(DiscoveryService, ACrowdFromFewAddressesHoldsASmallShareAndOthersStillShow) {
    // 400 fresh, validly signed identities at 12 a second, each repeating
    // itself, from one address and from a handful; a newcomer and a
    // favourite start in the middle of it.
    for (const int sources : {1, 5}) {
        SCOPED_TRACE(sources);
        CrowdFixture f;
        const auto crowdAddress = [](int i) { return QStringLiteral("10.0.7.%1").arg(i + 1); };
        std::vector<Peer> crowd(400);
        Peer newcomer;
        newcomer.name = QStringLiteral("Newcomer");
        for (size_t i = 0; i < crowd.size(); ++i) {
            f.deliver(crowd[i], crowdAddress(int(i) % sources));
            // Each identity repeats itself 12 steps later, about one second of virtual time, so
            // the crowd's entries are refreshed as well as added.
            if (i >= 12) {
                f.deliver(crowd[i - 12], crowdAddress(int(i - 12) % sources));
            }
            if (i == 300) {
                f.deliver(newcomer, QStringLiteral("10.0.9.1"));
                f.deliver(f.favourite, QStringLiteral("10.0.9.2"));
            }
            // Integer division gives 83 ms, so 400 steps take about 33 s. That is far below the
            // 300 s ttl: entries missing at the end were displaced or refused, not expired.
            f.clock.advance(1000 / 12);
        }
        const QList<DiscoveredDevice> devices = f.service->devices();
        for (int a = 0; a < sources; ++a) {
            // Equality checks both directions: the crowd does reach its share at each address, and
            // does not exceed it.
            EXPECT_EQ(entriesFrom(*f.service, crowdAddress(a)), kDiscoveryEntriesPerSource);
        }
        EXPECT_NE(entryOf(devices, newcomer.id), nullptr);
        EXPECT_NE(entryOf(devices, f.favourite.id), nullptr);
        // A device that starts after the crowd shows too.
        Peer late;
        f.deliver(late, QStringLiteral("10.0.9.3"));
        EXPECT_NE(entryOf(f.service->devices(), late.id), nullptr);
    }
}

TEST(DiscoveryService, AFullTableMakesRoomByTheStrangerHeardFromLongestAgo) {
    CrowdFixture f;
    // Filled to its cap by many addresses, each within its share.
    std::vector<Peer> strangers(kDiscoveryTableCap);
    const auto addressOf = [](size_t i) { return QStringLiteral("10.1.%1.1").arg(i / 8); };
    for (size_t i = 0; i < strangers.size(); ++i) {
        f.deliver(strangers[i], addressOf(i));
        // Keeps the times of hearing apart, so there is a definite order from oldest to newest.
        f.clock.advance(10);
    }
    ASSERT_EQ(f.service->devices().size(), kDiscoveryTableCap);
    // The first is heard again, so the second is now the one heard from longest ago.
    f.deliver(strangers[0], addressOf(0));
    Peer newcomer;
    f.deliver(newcomer, QStringLiteral("10.2.0.1"));
    QList<DiscoveredDevice> devices = f.service->devices();
    EXPECT_EQ(devices.size(), kDiscoveryTableCap);
    EXPECT_NE(entryOf(devices, newcomer.id), nullptr);
    EXPECT_NE(entryOf(devices, strangers[0].id), nullptr);
    // Peer 1 leaves, not peer 0: the order follows the last time heard, not the time of first
    // arrival.
    EXPECT_EQ(entryOf(devices, strangers[1].id), nullptr);

    // The favourite gets a place in a full table, and keeps it: another key
    // under its id does not take its entry, and no crowd pushes it out.
    f.deliver(f.favourite, QStringLiteral("10.2.0.2"));
    // Peers 0 and 1 are already accounted for, so peer 2 is next to make room.
    EXPECT_EQ(entryOf(f.service->devices(), strangers[2].id), nullptr);
    Peer impostor;
    impostor.id = f.favourite.id;
    impostor.name = f.favourite.name;
    f.deliver(impostor, QStringLiteral("10.2.0.3"));
    // As many new strangers as the table has places, enough to displace every entry that is not
    // protected.
    for (int i = 0; i < kDiscoveryTableCap; ++i) {
        f.clock.advance(100);
        f.deliver(Peer{}, QStringLiteral("10.3.%1.1").arg(i / 8));
    }
    devices = f.service->devices();
    EXPECT_EQ(devices.size(), kDiscoveryTableCap);
    const DiscoveredDevice* kept = entryOf(devices, f.favourite.id);
    ASSERT_NE(kept, nullptr);
    // Key and address are both checked, since an entry taken over by the other peer would still be
    // found under this id.
    EXPECT_EQ(kept->discovery.identity, f.favourite.identity());
    EXPECT_EQ(kept->address, QStringLiteral("10.2.0.2"));
}

TEST(DiscoveryService, ReplayCacheKeepsNewest512) {
    Fixture f;
    f.startService();
    FakeSocket* s = f.network.open(0);
    Peer peer;
    const QString firstNonce = newNonce();
    // The bytes are kept so that exactly the same datagram, nonce included, can be delivered again
    // later.
    const QByteArray first = peer.announce(f.nowSec(), false, firstNonce);
    s->deliver(first, QStringLiteral("10.0.0.2"));
    // 511 later nonces fill the cache, from sources with a fresh budget each.
    for (int i = 0; i < kReplayCacheSize - 1; ++i) {
        f.clock.advance(1);
        s->deliver(peer.announce(f.nowSec()), QStringLiteral("10.0.%1.%2").arg(i / 200 + 1).arg(i % 200 + 1));
    }
    const int checks = f.verifications;
    s->deliver(first, QStringLiteral("10.0.0.2"));  // 512 entries: still remembered
    // The verification count shows whether the nonce was remembered: a replay is dropped before
    // its signature is checked, so the count stands still.
    EXPECT_EQ(f.verifications, checks);
    s->deliver(peer.announce(f.nowSec()), QStringLiteral("10.0.9.1"));  // the 513th
    s->deliver(first, QStringLiteral("10.0.0.2"));  // pruned to 512 before the lookup: the oldest is gone
    // One check for the new announcement and one for the first datagram, whose forgotten nonce
    // makes it look new again.
    EXPECT_EQ(f.verifications, checks + 2);
}

TEST(DiscoveryService, VerifiesOnAWorkerByDefault) {
    Fixture f;
    // Leaves out the verifier argument, unlike `make`, so the service uses its default one.
    // `startService` then keeps this instance.
    f.service = std::make_unique<DiscoveryService>(std::nullopt, buildUnsigned, f.clock, f.clock, f.network);
    f.startService();
    Peer peer;
    FakeSocket* s = f.network.open(0);
    s->deliver(peer.announce(f.nowSec(), false, newNonce(), true), QStringLiteral("10.0.0.3"));
    Json malformed = parseJson(peer.announce(f.nowSec()));
    // Not valid base64url, so decoding the signature on the worker has to cope with bad text
    // without stopping the later check.
    malformed["hdr"]["sig"] = "!!";
    s->deliver(toJsonBytes(malformed), QStringLiteral("10.0.0.3"));
    s->deliver(peer.announce(f.nowSec()), QStringLiteral("10.0.0.3"));
    // The result comes from another thread in real time, which the virtual clock does not control,
    // so the test has to wait for it.
    ASSERT_TRUE(test::waitUntil([&] { return !f.service->devices().isEmpty(); }));
    EXPECT_EQ(f.service->devices().size(), 1);
    // The fixture's verifier was never handed to this service, so its counter must stay at zero.
    EXPECT_EQ(f.verifications, 0);
}
