#include "services/discovery_network.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>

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
    return QStringLiteral("%1: %2 (errno %3)")
        .arg(QLatin1String(what), QString::fromLocal8Bit(strerror(error)))
        .arg(error);
}

in_addr ipv4(const QString& address) {
    in_addr out{};
    if (inet_pton(AF_INET, address.toLatin1().constData(), &out) != 1) {
        throw SocketException(QStringLiteral("not an IPv4 address: ") + address);
    }
    return out;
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
        const int fd = int(_socket.socketDescriptor());
        const int off = 0;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0) {
            throw SocketException(errnoText("IP_MULTICAST_ALL", errno));
        }
        const unsigned char ttl = kDiscoveryMulticastTtl;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
            throw SocketException(errnoText("IP_MULTICAST_TTL", errno));
        }
        joinGroup();
        if (!_address.isEmpty()) {
            const in_addr out = ipv4(_address);
            if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
                throw SocketException(errnoText("IP_MULTICAST_IF", errno));
            }
        }
    }

    void send(const QByteArray& datagram) override {
        _sending = true;
        const qint64 written =
            _socket.writeDatagram(datagram, QHostAddress(QLatin1String(kDiscoveryGroup)), kDiscoveryPort);
        const int error = errno;
        _sending = false;
        if (written != datagram.size()) {
            throw SocketException(_socket.errorString() + QStringLiteral(" (errno %1)").arg(error));
        }
    }

    void joinGroup() override { membership(IP_ADD_MEMBERSHIP, "IP_ADD_MEMBERSHIP"); }
    void leaveGroup() override { membership(IP_DROP_MEMBERSHIP, "IP_DROP_MEMBERSHIP"); }

    void close() override {
        if (_closing) {
            return;
        }
        _closing = true;
        _socket.close();
        deleteLater();
    }

private:
    void membership(int option, const char* name) {
        ip_mreqn request{};
        request.imr_multiaddr = ipv4(QLatin1String(kDiscoveryGroup));
        request.imr_address.s_addr = htonl(INADDR_ANY);
        request.imr_ifindex = 0;
        if (!_address.isEmpty()) {
            request.imr_address = ipv4(_address);
            request.imr_ifindex = _ifindex;
        }
        if (setsockopt(int(_socket.socketDescriptor()), IPPROTO_IP, option, &request, sizeof request) != 0) {
            throw SocketException(errnoText(name, errno));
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
