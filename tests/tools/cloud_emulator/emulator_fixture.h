#pragma once

#include <gtest/gtest.h>

#include <QDateTime>
#include <QNetworkRequest>
#include <QWebSocket>
#include <memory>
#include <nlohmann/json.hpp>

#include "cloud_emulator/cloud_emulator.h"
#include "cloud_test_device.h"
#include "models/cloud_records.h"
#include "models/signed_device.h"
#include "models/signed_prekey.h"
#include "raw_http_client.h"
#include "run_task.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/json_parse.h"

namespace kovra::test {

struct Answer {
    int status = 0;
    QByteArray body;
    Json json() const { return parseJson(body); }
    QString error() const { return jsonText(json().at("error")); }
};

inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << a.status << " " << a.body.left(200).toStdString();
}

// A file of a transfer plan with small chunks, so bodies stay tiny.
inline CloudTransferFile planFile(int index, qint64 size, qint64 chunkSize = 16) {
    return CloudTransferFile{QStringLiteral("file-%1-").arg(index) + randomToken().replace('_', 'x'),
                             QStringLiteral("f%1.bin").arg(index), size, chunkSize,
                             std::max<qint64>(1, (size + chunkSize - 1) / chunkSize)};
}

// The sealed body the stand-in expects for a chunk: plain size plus 28.
inline QByteArray sealedChunk(const CloudTransferFile& file, qint64 index, char fill = 'x') {
    const qint64 plain = index < file.chunkCount - 1 ? file.chunkSize : file.size - index * file.chunkSize;
    return QByteArray(qsizetype(plain + 28), fill);
}

inline QByteArray chunkPath(const QString& transferId, const CloudTransferFile& file, qint64 index,
                            const char* family = "transfers") {
    return QStringLiteral("/v1/%1/%2/files/%3/chunks/%4")
        .arg(QLatin1String(family), transferId, file.id)
        .arg(index)
        .toLatin1();
}

// The events websocket as the program opens it.
class EventsClient {
public:
    explicit EventsClient(QWebSocket* socket = new QWebSocket()) : _socket(socket) {
        QObject::connect(_socket.get(), &QWebSocket::textMessageReceived,
                         [this](const QString& text) { frames.append(text); });
    }
    bool open(quint16 port, const QString& deviceId, const QByteArray& actor) {
        QNetworkRequest request(
            QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/devices/%2/events").arg(port).arg(deviceId)));
        request.setRawHeader("x-kovra-actor", actor);
        request.setRawHeader("accept-language", "");
        _socket->open(request);
        waitUntil([&] { return _socket->state() == QAbstractSocket::ConnectedState || failed(); }, 5000);
        return _socket->state() == QAbstractSocket::ConnectedState;
    }
    bool failed() const { return _socket->error() != QAbstractSocket::UnknownSocketError; }
    bool waitFrames(qsizetype count, int timeoutMs = 5000) {
        return waitUntil([&] { return frames.size() >= count; }, timeoutMs);
    }
    bool waitClosed(int timeoutMs = 5000) {
        return waitUntil([&] { return _socket->state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }
    Json frame(qsizetype i) const { return parseJson(frames.at(i).toUtf8()); }
    QWebSocket& socket() { return *_socket; }

    QStringList frames;

private:
    std::unique_ptr<QWebSocket> _socket;
};

// A fresh stand-in on its own thread for each test.
class EmulatorTest : public ::testing::Test {
protected:
    EmulatorTest() { EXPECT_TRUE(host.isListening()); }

    emu::CloudEmulator& emulator() { return host.emulator(); }
    quint16 port() { return host.port(); }

    Answer call(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
                const QByteArray& actor = {}, QByteArray contentType = {}) {
        if (contentType.isEmpty() && !body.isEmpty()) {
            contentType = body.startsWith('{') || body.startsWith('[') ? "application/json"
                                                                       : "application/octet-stream";
        }
        QByteArray head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!actor.isEmpty()) {
            head += "x-kovra-actor: " + actor + "\r\n";
        }
        if (!contentType.isEmpty()) {
            head += "Content-Type: " + contentType + "\r\n";
        }
        if (!body.isEmpty() || method == "POST" || method == "PUT") {
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        }
        return raw(head + "\r\n" + body);
    }
    Answer call(const QByteArray& method, const QByteArray& path, const Json& body,
                const QByteArray& actor = {}) {
        return call(method, path, toJsonBytes(body), actor, "application/json");
    }
    Answer raw(const QByteArray& request, int timeoutMs = 5000) {
        RawHttpClient client;
        if (!client.connect(port())) {
            return {};
        }
        client.send(request);
        const RawHttpClient::Answer a = client.read(timeoutMs);
        return Answer{a.status, a.body};
    }

    Answer registerDevice(const TestDevice& d) {
        return call("POST", "/v1/devices/register", d.record().toJson());
    }
    Json plan(const SignedDeviceEnvelope& sender, const QList<CloudTransferFile>& files) {
        Json list = Json::array();
        for (const CloudTransferFile& f : files) {
            list.push_back(f.toJson());
        }
        return Json{{"sender", sender.toJson()}, {"files", list}};
    }
    Answer createTransfer(const TestDevice& from, const TestDevice& to,
                          const QList<CloudTransferFile>& files) {
        Json body = plan(from.record(), files);
        body["receiverId"] = utf8(to.id);
        body["encryptionMode"] = "x25519-aesgcm";
        return call("POST", "/v1/transfers", body);
    }
    emu::CloudEmulatorThread host;
};

}  // namespace kovra::test
