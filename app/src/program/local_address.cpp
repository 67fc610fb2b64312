#include "program/local_address.h"

#include <QHostAddress>

#include "services/lan/discovery_network.h"

namespace kovra {

bool isUsableLocalIpv4(const QString& text) {
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    // Dotted text only: "1" or "0x7f000001" would parse too.
    if (address.toString() != text) {
        return false;
    }
    const quint32 value = address.toIPv4Address();
    return value != 0 && !address.isLoopback() && !address.isLinkLocal() && !address.isMulticast() &&
           !address.isBroadcast();
}

int localAddressScore(const AddressInterface& iface, const QString& address) {
    const QString name = iface.name.toLower();
    int score = 0;
    if (name.contains(QLatin1String("wi-fi")) || name.contains(QLatin1String("wifi")) ||
        name.contains(QLatin1String("wlan")) || name.contains(QLatin1String("airport")) ||
        iface.type == QNetworkInterface::Wifi) {
        score = 100;
    } else if (name.contains(QLatin1String("ethernet")) || name.startsWith(QLatin1String("en")) ||
               iface.type == QNetworkInterface::Ethernet) {
        score = 90;
    }
    const QStringList parts = address.split(QLatin1Char('.'));
    bool second16to31 = false;
    if (parts.size() == 4 && parts.at(0) == QLatin1String("172")) {
        bool ok = false;
        const int second = parts.at(1).toInt(&ok);
        second16to31 = ok && second >= 16 && second <= 31;
    }
    if (address.startsWith(QLatin1String("192.168."))) {
        score += 30;
    } else if (second16to31) {
        score += 20;
    } else if (address.startsWith(QLatin1String("10."))) {
        score += 10;
    }
    return score;
}

QString chooseLocalAddress(const std::optional<QString>& hostAnswer,
                           const QList<AddressInterface>& interfaces) {
    if (hostAnswer && isUsableLocalIpv4(*hostAnswer)) {
        return *hostAnswer;
    }
    QString best;
    int bestScore = -1;
    for (const AddressInterface& iface : interfaces) {
        if (!isUsableInterface(iface.name)) {
            continue;
        }
        for (const QString& address : iface.addresses) {
            // The local server and discovery speak IPv4 only.
            if (!isUsableLocalIpv4(address)) {
                continue;
            }
            const int score = localAddressScore(iface, address);
            if (score > bestScore) {
                best = address;
                bestScore = score;
            }
        }
    }
    return best.isEmpty() ? QString::fromLatin1(kUnknownLocalAddress) : best;
}

QList<AddressInterface> systemAddressInterfaces() {
    QList<AddressInterface> out;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        AddressInterface entry{iface.name(), iface.type(), {}};
        for (const QNetworkAddressEntry& address : iface.addressEntries()) {
            if (address.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                entry.addresses.append(address.ip().toString());
            }
        }
        out.append(entry);
    }
    return out;
}

}  // namespace kovra
