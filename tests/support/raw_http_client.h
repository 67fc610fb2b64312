#pragma once

#include <QHostAddress>
#include <QTcpSocket>

#include "run_task.h"

namespace kovra::test {

// A TCP client that writes exact bytes and reads raw HTTP answers, for
// driving a server through edge cases no well-behaved client produces.
class RawHttpClient {
public:
    struct Answer {
        int status = 0;
        QByteArray head;
        QByteArray body;
    };

    bool connect(quint16 port, const QHostAddress& from = {}) {
        if (!from.isNull()) {
            _socket.bind(from);
        }
        _socket.connectToHost(QHostAddress::LocalHost, port);
        // A server that refuses may close before the client sees itself
        // connected: stop waiting then too.
        waitUntil(
            [&] {
                return _socket.state() == QAbstractSocket::ConnectedState ||
                       _socket.state() == QAbstractSocket::UnconnectedState;
            },
            3000);
        return _socket.state() == QAbstractSocket::ConnectedState;
    }
    void send(const QByteArray& bytes) { _socket.write(bytes); }
    void close() { _socket.abort(); }
    QTcpSocket& socket() { return _socket; }

    // The next whole answer (Content-Length framing), or status 0 when the
    // connection ended or the time ran out first.
    Answer read(int timeoutMs = 5000) {
        Answer a;
        waitUntil([&] { return parse(a) || _socket.state() != QAbstractSocket::ConnectedState; }, timeoutMs);
        if (a.status == 0) {
            parse(a);
        }
        return a;
    }
    bool waitClosed(int timeoutMs = 5000) {
        return waitUntil(
            [&] {
                _buffer += _socket.readAll();
                return _socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
    }

private:
    bool parse(Answer& a) {
        _buffer += _socket.readAll();
        const qsizetype end = _buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return false;
        }
        const QByteArray head = _buffer.left(end);
        qint64 length = 0;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:")) {
                length = line.mid(15).trimmed().toLongLong();
            }
        }
        if (_buffer.size() < end + 4 + length) {
            return false;
        }
        a.head = head;
        a.status = head.mid(9, 3).toInt();
        a.body = _buffer.mid(end + 4, length);
        _buffer.remove(0, end + 4 + length);
        return true;
    }

    QTcpSocket _socket;
    QByteArray _buffer;
};

}  // namespace kovra::test
