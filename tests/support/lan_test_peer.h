#pragma once

#include <QDir>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "fake_lan_identity.h"
#include "models/discovery_message.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/lan/lan_chunk_reader.h"
#include "services/lan/lan_server.h"
#include "utilities/base64url.h"
#include "utilities/json_parse.h"

namespace kovra::test {

// A receiving LanServer on loopback with its own identity and an empty
// receive folder.
struct LanReceiver {
    explicit LanReceiver(LanServerOptions options = {}) : identity(QStringLiteral("kovra-receiver")) {
        const QString path = folder.path();
        options.receiveDirectory = [path]() -> QCoro::Task<QString> { co_return path; };
        server = std::make_unique<LanServer>(QStringLiteral("Receiver"), identity, std::move(options));
        server->start();
    }

    DiscoveredDevice asDiscovered() const {
        DiscoveredDevice d;
        d.address = QStringLiteral("127.0.0.1");
        d.discovery.id = identity.deviceId();
        d.discovery.name = server->deviceName();
        d.discovery.port = server->port();
        d.discovery.ephemeral = identity.ephemeralPublicKey();
        d.discovery.identity = identity.identityPublicKey();
        return d;
    }

    // Every entry of the receive folder, hidden ones included.
    QStringList entries() const {
        return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    QTemporaryDir folder;
    FakeLanIdentity identity;
    std::unique_ptr<LanServer> server;
};

// The accept request a sender with `sender` would post to `receiver`.
inline Json lanAcceptJson(LanIdentity& sender, qint64 fileCount, qint64 totalBytes,
                          const QString& nonce = newNonce(), const QString& name = QStringLiteral("Sender")) {
    const QString platform = QStringLiteral("linux");
    const QString sig = runTask(sender.signPayload(signedLanDiscoveryPayload(
        sender.deviceId(), name, platform, sender.identityPublicKey(), sender.ephemeralPublicKey(), nonce)));
    Json j = Json::object();
    j["hdr"] = Json{{"nonce", utf8(nonce)}, {"sig", utf8(sig)}};
    j["body"]["device"] = Json{{"id", utf8(sender.deviceId())},
                               {"name", utf8(name)},
                               {"platform", utf8(platform)},
                               {"identity", utf8(sender.identityPublicKey())}};
    j["body"]["lan"] = Json{{"ephemeral", utf8(sender.ephemeralPublicKey())}};
    j["body"]["transfer"] =
        Json{{"description", "x"}, {"file_count", fileCount}, {"total_bytes", totalBytes}};
    return j;
}

// One sealed chunk of an upload body.
inline QByteArray lanChunk(const QByteArray& fileKey, const QByteArray& plain) {
    const QByteArray nonce = crypto::randomBytes(crypto::kGcmNonceSize);
    const QByteArray sealed = nonce + crypto::aesGcmSeal(fileKey, nonce, plain);
    return encodeLanChunkHeader(quint32(plain.size()), quint32(sealed.size())) + sealed;
}

}  // namespace kovra::test
