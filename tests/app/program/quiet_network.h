#pragma once

#include <QStringList>

#include "services/discovery_network.h"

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
    };
    QList<DiscoveryInterface> interfaces() override { return ifaces; }
    DiscoverySocket* bindInterface(const DiscoveryInterface& iface, const QString& address) override {
        bound.append(iface.name + QLatin1Char('/') + address);
        return new Socket;
    }
    DiscoverySocket* bindWildcard() override {
        bound.append(QStringLiteral("wildcard"));
        return new Socket;
    }
    QList<DiscoveryInterface> ifaces;
    QStringList bound;
};

}  // namespace kovra::test
