#include "services/lan/discovery_network.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

#include "os/multicast.h"
#include "utilities/errors.h"

namespace kovra {

bool isUsableInterface(const QString& interfaceName) {
    const QString name = interfaceName.toLower();
    for (const char* prefix : {"pdp_ip", "ipsec", "utun", "llw", "lo", "wg_"}) {
        if (name.startsWith(QLatin1String(prefix))) {
            return false;
        }
    }
    // Linux virtual links: containers, bridges, hypervisors and tunnels
    // carry no peers of this device.
    for (const char* prefix : {"docker", "br-", "virbr", "veth", "vmnet", "vboxnet", "tun", "tap"}) {
        if (name.startsWith(QLatin1String(prefix))) {
            return false;
        }
    }
    for (const char* part : {"wireguard", "vpn", "vethernet", "virtual"}) {
        if (name.contains(QLatin1String(part))) {
            return false;
        }
    }
    return true;
}

namespace {

QString errnoText(const char* what, int error) {
    return QStringLiteral("%1: %2 (errno %3)").arg(QLatin1String(what), os::errorText(error)).arg(error);
}

// In network byte order.
quint32 ipv4(const QString& address) {
    const std::optional<quint32> parsed = os::parseIpv4(address);
    if (!parsed) {
        throw SocketException(QStringLiteral("not an IPv4 address: ") + address);
    }
    return *parsed;
}

// Linux recipe: a socket bound to a unicast address receives no multicast, so
// every socket binds the wildcard address with reuse-address and is narrowed
// to its own interface's membership by IP_MULTICAST_ALL = 0.
class UdpDiscoverySocket final : public DiscoverySocket {
public:
    // address empty: the wildcard membership.
    UdpDiscoverySocket(int ifindex, QString address) : _ifindex(ifindex), _address(std::move(address)) {
        connect(&_socket, &QUdpSocket::readyRead, this, &UdpDiscoverySocket::drain);
        connect(&_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            // Send failures also land here; they are reported by send() and must
            // not look like a dead socket.
            if (!_sending && !_closing) {
                Q_EMIT failed(_socket.errorString());
            }
        });
        connect(&_socket, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState && !_closing && _bound) {
                Q_EMIT closedByOs();
            }
        });
    }

    void open() {
        if (!_socket.bind(QHostAddress::AnyIPv4, kDiscoveryPort, QAbstractSocket::ShareAddress)) {
            throw SocketException(QStringLiteral("bind failed: ") + _socket.errorString());
        }
        _bound = true;
        const os::Socket fd = _socket.socketDescriptor();
        if (const int error = os::receiveJoinedGroupsOnly(fd)) {
            throw SocketException(errnoText("IP_MULTICAST_ALL", error));
        }
        if (const int error = os::setMulticastTtl(fd, kDiscoveryMulticastTtl)) {
            throw SocketException(errnoText("IP_MULTICAST_TTL", error));
        }
        joinGroup();
        if (!_address.isEmpty()) {
            if (const int error = os::setMulticastInterface(fd, ipv4(_address))) {
                throw SocketException(errnoText("IP_MULTICAST_IF", error));
            }
        }
    }

    void send(const QByteArray& datagram) override {
        _sending = true;
        const qint64 written =
            _socket.writeDatagram(datagram, QHostAddress(QLatin1String(kDiscoveryGroup)), kDiscoveryPort);
        const int error = os::lastError();
        _sending = false;
        if (written != datagram.size()) {
            throw SocketException(_socket.errorString() + QStringLiteral(" (errno %1)").arg(error));
        }
    }

    void joinGroup() override { membership(os::joinGroup, "IP_ADD_MEMBERSHIP"); }
    void leaveGroup() override { membership(os::leaveGroup, "IP_DROP_MEMBERSHIP"); }

    void close() override {
        if (_closing) {
            return;
        }
        _closing = true;
        _socket.close();
        deleteLater();
    }

private:
    // The wildcard socket's membership names no interface.
    void membership(int (*change)(os::Socket, quint32, quint32, int), const char* name) {
        const quint32 group = ipv4(QLatin1String(kDiscoveryGroup));
        quint32 interfaceAddress = 0;
        int interfaceIndex = 0;
        if (!_address.isEmpty()) {
            interfaceAddress = ipv4(_address);
            interfaceIndex = _ifindex;
        }
        if (const int error = change(_socket.socketDescriptor(), group, interfaceAddress, interfaceIndex)) {
            throw SocketException(errnoText(name, error));
        }
    }

    void drain() {
        while (_socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = _socket.receiveDatagram(kDiscoveryMaxDatagram);
            if (!datagram.isValid()) {
                break;
            }
            bool ok = false;
            const QHostAddress sender(datagram.senderAddress().toIPv4Address(&ok));
            Q_EMIT datagramReceived(datagram.data(),
                                    ok ? sender.toString() : datagram.senderAddress().toString());
            if (_closing) {
                break;
            }
        }
    }

    QUdpSocket _socket;
    int _ifindex;
    QString _address;
    bool _bound = false;
    bool _sending = false;
    bool _closing = false;
};

class SystemDiscoveryNetwork final : public DiscoveryNetwork {
public:
    QList<DiscoveryInterface> interfaces() override {
        QList<DiscoveryInterface> out;
        for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
            if (!iface.flags().testFlag(QNetworkInterface::IsUp)) {
                continue;
            }
            DiscoveryInterface item{iface.name(), iface.index(), {}};
            for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
                const QHostAddress ip = entry.ip();
                if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal()) {
                    continue;
                }
                item.addresses.append(ip.toString());
            }
            if (!item.addresses.isEmpty()) {
                out.append(item);
            }
        }
        return out;
    }

    DiscoverySocket* bindInterface(const DiscoveryInterface& iface, const QString& address) override {
        return openSocket(new UdpDiscoverySocket(iface.index, address));
    }

    DiscoverySocket* bindWildcard() override { return openSocket(new UdpDiscoverySocket(0, {})); }

private:
    static DiscoverySocket* openSocket(UdpDiscoverySocket* socket) {
        try {
            socket->open();
        } catch (...) {
            socket->close();
            throw;
        }
        return socket;
    }
};

}  // namespace

DiscoveryNetwork& DiscoveryNetwork::system() {
    static SystemDiscoveryNetwork network;
    return network;
}

}  // namespace kovra
