#pragma once

#include <QPointer>
#include <QStringList>

#include "services/lan/discovery_network.h"

namespace kovra::test {

// Discovery's socket layer without a network: it records what it was asked
// to bind and drops what is sent, so no test multicasts on the machine.
class QuietNetwork final : public DiscoveryNetwork {
public:
    class Socket final : public DiscoverySocket {
    public:
        void send(const QByteArray&) override {}
        void leaveGroup() override {}
        void joinGroup() override {}
        void close() override { deleteLater(); }
        void deliver(const QByteArray& bytes, const QString& from) { Q_EMIT datagramReceived(bytes, from); }
    };
    QList<DiscoveryInterface> interfaces() override { return ifaces; }
    DiscoverySocket* bindInterface(const DiscoveryInterface& iface, const QString& address) override {
        bound.append(iface.name + QLatin1Char('/') + address);
        return keep(new Socket);
    }
    DiscoverySocket* bindWildcard() override {
        bound.append(QStringLiteral("wildcard"));
        return keep(new Socket);
    }
    // A datagram arriving on every open socket.
    void deliver(const QByteArray& bytes, const QString& from) {
        for (const QPointer<Socket>& socket : sockets) {
            if (socket) {
                socket->deliver(bytes, from);
            }
        }
    }
    QList<DiscoveryInterface> ifaces;
    QStringList bound;
    QList<QPointer<Socket>> sockets;

private:
    Socket* keep(Socket* socket) {
        sockets.append(socket);
        return socket;
    }
};

}  // namespace kovra::test
