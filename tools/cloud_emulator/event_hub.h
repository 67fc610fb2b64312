#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>

#include "cloud_emulator/emulator_types.h"

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace kovra::emu {

inline constexpr int kMaxSocketsPerDevice = 4;
inline constexpr int kSocketIdleMs = 90'000;
inline constexpr qint64 kMaxEventMessageBytes = 64 * 1024;

// The events websockets of every device: completes handshakes of connections
// whose actor was already checked, answers "ping", closes idle sockets and
// pushes text frames.
class EventHub : public QObject {
public:
    explicit EventHub(QObject* parent = nullptr);
    ~EventHub() override;

    // Called when a socket of the device opens (the frames returned are sent
    // to it first) and on each "ping" it sends, with the actor header it
    // was opened with.
    std::function<QStringList(const QString& deviceId)> onConnected;
    std::function<void(const QString& deviceId, const QByteArray& actor)> onPing;

    // A connection whose upgrade head is still unread in it.
    void handshake(QTcpSocket* socket);
    int push(const QString& deviceId, const QString& text);
    int close(const QString& deviceId, int closeCode, const QString& reason);
    void closeAll();
    int count(const QString& deviceId) const;
    void setPongs(PingAnswer answer);
    void setIdleMs(int ms) { _idleMs = ms; }

private:
    void adopt(QWebSocket* socket);
    void drop(QWebSocket* socket);
    void silence(QWebSocket* socket);

    QWebSocketServer* _server;
    std::map<QString, QList<QWebSocket*>> _sockets;
    QList<QPointer<QTcpSocket>> _connections;  // what each socket reads, to silence it
    PingAnswer _pongs = PingAnswer::all;
    int _idleMs = kSocketIdleMs;
};

// The device id of an events path "/v1/devices/{id}/events", or empty.
QString eventsPathDevice(const QString& path);

}  // namespace kovra::emu
