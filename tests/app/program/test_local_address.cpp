// Which local address the container announces, and which interfaces count
// as usable at all (one rule for the container and for discovery's sockets).
#include <gtest/gtest.h>

#include <QList>

#include "fake_clock.h"
#include "program/local_address.h"
#include "qt_printers.h"
#include "quiet_network.h"
#include "run_task.h"
#include "services/lan/discovery_network.h"
#include "services/lan/discovery_service.h"

using namespace kovra;

namespace {

AddressInterface iface(const char* name, QStringList addresses,
                       QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown) {
    return AddressInterface{QString::fromUtf8(name), type, std::move(addresses)};
}

QCoro::Task<DiscoveryMessage> unsignedAdvert(LocalDevice d, bool ask) {
    co_return DiscoveryMessage::signedLan(ask, d.deviceId, QStringLiteral("key"), QStringLiteral("eph"),
                                          d.port, d.name, QStringLiteral("nonce"), QStringLiteral("sig"),
                                          d.timestamp);
}

}  // namespace

TEST(LocalAddress, ScoresAndChoosesAmongInterfaces) {
    const struct {
        const char* what;
        std::optional<QString> host;
        QList<AddressInterface> interfaces;
        QString expected;
    } cases[] = {
        {"wireless 192.168 beats wired 10/8; a virtual switch is skipped",
         std::nullopt,
         {iface("Ethernet 2", {"10.0.0.7"}), iface("vEthernet (Default Switch)", {"172.20.0.1"}),
          iface("Wi-Fi", {"192.168.1.5"})},
         "192.168.1.5"},
        {"a name starting with en scores 90 even outside the private ranges",
         std::nullopt,
         {iface("other0", {"172.16.4.4"}), iface("enx1", {"172.32.0.1"})},
         "172.32.0.1"},
        {"equal scores keep the first listed",
         std::nullopt,
         {iface("eth-a", {"10.1.1.1"}), iface("eth-b", {"10.2.2.2"})},
         "10.1.1.1"},
        {"Linux names score by the interface kind",
         std::nullopt,
         {iface("enp3s0", {"10.0.0.2"}, QNetworkInterface::Ethernet),
          iface("wlp2s0", {"10.0.0.3"}, QNetworkInterface::Wifi)},
         "10.0.0.3"},
        {"container bridges and tunnels never carry the address",
         std::nullopt,
         {iface("docker0", {"192.168.9.1"}), iface("br-1a2b", {"192.168.8.1"}),
          iface("virbr0", {"192.168.122.1"}), iface("tun0", {"192.168.7.1"}), iface("eth0", {"10.4.4.4"})},
         "10.4.4.4"},
        {"a usable host answer is taken as it is",
         QStringLiteral("10.9.9.9"),
         {iface("Wi-Fi", {"192.168.1.5"})},
         "10.9.9.9"},
        {"a link-local host answer falls through to the interfaces",
         QStringLiteral("169.254.3.3"),
         {iface("Wi-Fi", {"192.168.1.5"})},
         "192.168.1.5"},
        {"a loopback host answer falls through",
         QStringLiteral("127.0.0.1"),
         {iface("eth0", {"10.0.0.1"})},
         "10.0.0.1"},
        {"\"no network\" from the host falls through",
         QStringLiteral("0.0.0.0"),
         {iface("eth0", {"10.0.0.1"})},
         "10.0.0.1"},
        {"a host answer that is not dotted IPv4 falls through",
         QStringLiteral("fe80::1"),
         {iface("eth0", {"10.0.0.1"})},
         "10.0.0.1"},
        {"loopback, link-local and IPv6 addresses are no candidates",
         std::nullopt,
         {iface("Wi-Fi", {"fd00::5", "169.254.1.1", "127.0.0.5"})},
         "unknown"},
        {"nothing usable at all", QStringLiteral("0.0.0.0"), {}, "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseLocalAddress(c.host, c.interfaces), c.expected) << c.what;
    }
    EXPECT_EQ(localAddressScore(iface("Wi-Fi", {}), QStringLiteral("192.168.1.5")), 130);
    EXPECT_EQ(localAddressScore(iface("Ethernet", {}), QStringLiteral("10.0.0.7")), 100);
    EXPECT_EQ(localAddressScore(iface("other0", {}), QStringLiteral("172.16.4.4")), 20);
    EXPECT_EQ(localAddressScore(iface("enx1", {}), QStringLiteral("172.32.0.1")), 90);
    EXPECT_EQ(localAddressScore(iface("other0", {}), QStringLiteral("172.31.255.255")), 20);
    EXPECT_EQ(localAddressScore(iface("other0", {}), QStringLiteral("172.1.0.1")), 0);
}

// One table for both users of the rule: the container's address choice and
// the interfaces discovery binds its sockets on.
TEST(UsableInterface, ContainerAndDiscoveryAgree) {
    const struct {
        const char* name;
        bool usable;
    } cases[] = {
        {"eth0", true},        {"enp3s0", true},     {"wlp2s0", true},
        {"Wi-Fi", true},       {"kab1a", true},      {"lo", false},
        {"docker0", false},    {"br-3f2a9c", false}, {"virbr0", false},
        {"veth9a1b2c", false}, {"vmnet8", false},    {"vboxnet0", false},
        {"tun0", false},       {"tap1", false},      {"utun3", false},
        {"wg_home", false},    {"MyVPN", false},     {"vEthernet (WSL)", false},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(isUsableInterface(name), c.usable) << c.name;
        EXPECT_EQ(chooseLocalAddress(std::nullopt, {iface(c.name, {"192.168.1.9"})}),
                  c.usable ? QStringLiteral("192.168.1.9") : QStringLiteral("unknown"))
            << c.name;

        test::FakeClock clock;
        test::QuietNetwork network;
        network.ifaces = {DiscoveryInterface{name, 7, {QStringLiteral("192.168.1.9")}}};
        {
            DiscoveryService discovery(std::nullopt, unsignedAdvert, clock, clock, network);
            test::runTask(
                discovery.start(LocalDevice{QStringLiteral("Me"), QStringLiteral("kovra-me"),
                                            QStringLiteral("key"), QStringLiteral("linux"), 28073, 0, 300}));
            EXPECT_EQ(network.bound, c.usable ? QStringList{name + QStringLiteral("/192.168.1.9")}
                                              : QStringList{QStringLiteral("wildcard")})
                << c.name;
        }
        clock.advance(kMembershipRenewalMs);
    }
}
