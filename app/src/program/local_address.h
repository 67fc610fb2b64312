#pragma once

#include <QList>
#include <QNetworkInterface>
#include <QString>
#include <QStringList>
#include <optional>

namespace kovra {

// One interface as the address choice sees it: its name, its kind and its
// IPv4 addresses in the order the system lists them.
struct AddressInterface {
    QString name;
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    QStringList addresses;
};

// A dotted IPv4 unicast address that can reach peers: not loopback, not
// link-local, not "no address", not multicast or broadcast.
bool isUsableLocalIpv4(const QString& text);

// Wireless names (or the wireless kind) score 100, wired ones 90; private
// ranges add 30 (192.168/16), 20 (172.16/12) or 10 (10/8).
int localAddressScore(const AddressInterface& iface, const QString& address);

// The host program's answer when it is usable, else the best scored address
// of the usable interfaces (the first listed among equals), else "unknown".
QString chooseLocalAddress(const std::optional<QString>& hostAnswer,
                           const QList<AddressInterface>& interfaces);

// The system's interfaces that are up, with their IPv4 addresses.
QList<AddressInterface> systemAddressInterfaces();

inline constexpr char kUnknownLocalAddress[] = "unknown";

}  // namespace kovra
