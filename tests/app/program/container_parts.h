#pragma once

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

#include "fake_secure_key_store.h"
#include "free_ports.h"
#include "program/app_services.h"
#include "quiet_network.h"
#include "services/lan/lan_server.h"

namespace kovra::test {

// A container that talks to `endpoint` and to no network of the machine.
struct ContainerParts {
    std::shared_ptr<FakeSecureKeyStore> store = std::make_shared<FakeSecureKeyStore>();
    QuietNetwork network;
    QTemporaryDir received;

    AppServicesSeams seams(const QString& endpoint) {
        AppServicesSeams s;
        s.secureStore = store;
        s.network = &network;
        s.interfaces = [] { return QList<AddressInterface>{}; };
        s.computerName = [] { return QStringLiteral("State PC"); };
        s.cloudEndpoint = QUrl(endpoint);
        s.localeTag = [] { return QStringLiteral("en"); };
        const QString folder = received.path();
        s.receiveDirectory = [folder] { return folderTask(folder); };
        s.lanBasePort = freePortRange(kLanServerPortCount);
        return s;
    }

    static QCoro::Task<QString> folderTask(QString folder) { co_return folder; }
};

}  // namespace kovra::test
