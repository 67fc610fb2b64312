#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace kovra {

inline constexpr const char kDiscoveryGroup[] = "239.0.19.69";
inline constexpr quint16 kDiscoveryPort = 25077;
inline constexpr int kDiscoveryMulticastTtl = 1;
// A datagram never exceeds what one UDP payload can hold.
inline constexpr int kDiscoveryMaxDatagram = 65536;

// One interface with its IPv4 addresses (loopback and link-local left out).
struct DiscoveryInterface {
    QString name;
    int index = 0;
    QStringList addresses;
};

// False for tunnels, VPNs, loopback and virtual adapters (Linux container
// bridges, hypervisor links and tun/tap included), by interface name; the
// service container's choice of the local address applies it too.
bool isUsableInterface(const QString& interfaceName);

// One bound, joined multicast socket. The service owns it and closes it once.
class DiscoverySocket : public QObject {
    Q_OBJECT
public:
    // Sends one datagram to the group; raises SocketException.
    virtual void send(const QByteArray& datagram) = 0;
    // Membership renewal: each raises SocketException.
    virtual void leaveGroup() = 0;
    virtual void joinGroup() = 0;
    // Stops delivery; no signal follows. The object is deleted later.
    virtual void close() = 0;

Q_SIGNALS:
    void datagramReceived(const QByteArray& data, const QString& sourceAddress);
    // The system closed the socket.
    void closedByOs();
    // A receive-side failure (send failures are raised by send instead).
    void failed(const QString& error);
};

// The socket layer behind discovery, so its logic runs without a network in
// tests and the Linux socket recipe stays in one place.
class DiscoveryNetwork {
public:
    virtual ~DiscoveryNetwork() = default;
    virtual QList<DiscoveryInterface> interfaces() = 0;
    // Bound to the port, joined on the interface, sending through it; raises
    // SocketException with the reason.
    virtual DiscoverySocket* bindInterface(const DiscoveryInterface& iface, const QString& address) = 0;
    // Joined without naming an interface.
    virtual DiscoverySocket* bindWildcard() = 0;

    // Real sockets of this system.
    static DiscoveryNetwork& system();
};

}  // namespace kovra
