#include "emulator_process.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <nlohmann/json.hpp>

#include "run_task.h"

namespace kovra::e2e {

EmulatorProcess::EmulatorProcess(const QString& program, QStringList args, const QString& netns) {
    QObject::connect(&_process, &QProcess::readyReadStandardError,
                     [this] { _stderr += QString::fromUtf8(_process.readAllStandardError()); });
    if (netns.isEmpty()) {
        _process.start(program, args);
    } else {
        _process.start(QStringLiteral("ip"),
                       QStringList{QStringLiteral("netns"), QStringLiteral("exec"), netns, program} + args);
    }
    QByteArray out;
    const QRegularExpression listening(QStringLiteral("^listening on (\\S+):(\\d+)\\n"));
    test::waitUntil(
        [&] {
            out += _process.readAllStandardOutput();
            const QRegularExpressionMatch m = listening.match(QString::fromUtf8(out));
            if (m.hasMatch()) {
                _address = QHostAddress(m.captured(1));
                // Listening on every address of the namespace: this side
                // reaches it on the loopback, as the programs must.
                if (_address == QHostAddress::AnyIPv4) {
                    _address = QHostAddress::LocalHost;
                }
                _port = quint16(m.captured(2).toUInt());
            }
            return _port != 0 || _process.state() == QProcess::NotRunning;
        },
        10000);
}

EmulatorProcess::~EmulatorProcess() {
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(2000);
        }
    }
}

QString EmulatorProcess::endpoint() const {
    return QStringLiteral("http://%1:%2").arg(_address.toString()).arg(_port);
}

EmulatorProcess::Answer EmulatorProcess::control(const QByteArray& method, const QByteArray& path,
                                                 const Json& body, int timeoutMs) {
    const QByteArray payload = QByteArray::fromStdString(body.dump());
    QTcpSocket socket;
    socket.connectToHost(_address, _port);
    QByteArray request =
        method + ' ' + path + " HTTP/1.1\r\nhost: emulator\r\nconnection: close\r\n" +
        "content-type: application/json\r\ncontent-length: " + QByteArray::number(payload.size()) +
        "\r\n\r\n" + payload;
    socket.write(request);
    QByteArray answer;
    qsizetype headEnd = -1;
    // Framed by Content-Length, so a server that keeps the connection open
    // does not hold the call up.
    auto whole = [&] {
        headEnd = answer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            return false;
        }
        const QRegularExpressionMatch length =
            QRegularExpression(QStringLiteral("(?im)^content-length:\\s*(\\d+)"))
                .match(QString::fromLatin1(answer.left(headEnd)));
        return length.hasMatch() && answer.size() >= headEnd + 4 + length.captured(1).toLongLong();
    };
    test::waitUntil(
        [&] {
            answer += socket.readAll();
            return whole() || socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    answer += socket.readAll();
    Answer out;
    if (!whole() && headEnd < 0) {
        return out;
    }
    out.status = answer.left(answer.indexOf("\r\n")).split(' ').value(1).toInt();
    const QByteArray text = answer.mid(headEnd + 4);
    try {
        out.body = text.trimmed().isEmpty() ? Json() : parseJson(text);
    } catch (const std::exception&) {
        out.body = Json(text.toStdString());
    }
    return out;
}

Json EmulatorProcess::controlOk(const QByteArray& method, const QByteArray& path, const Json& body) {
    const Answer answer = control(method, path, body);
    if (answer.status != 200) {
        qWarning("stand-in control %s %s: status %d %s", method.constData(), path.constData(), answer.status,
                 answer.body.dump().c_str());
        return Json();
    }
    return answer.body;
}

}  // namespace kovra::e2e
