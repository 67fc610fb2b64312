#pragma once

#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "utilities/json_parse.h"

namespace kovra::e2e {

// The cloud stand-in program run as a process of its own, with its control
// routes (/_emu/...) at hand.
class EmulatorProcess {
public:
    // Starts `program` with `args` (through `ip netns exec` when netns is
    // given) and waits for its "listening on" line.
    EmulatorProcess(const QString& program, QStringList args = {}, const QString& netns = {});
    ~EmulatorProcess();

    bool isListening() const { return _port != 0; }
    quint16 port() const { return _port; }
    // On the loopback, also when it listens on every address.
    QString endpoint() const;
    qint64 pid() const { return _process.processId(); }
    QString output() const { return _stderr; }

    struct Answer {
        int status = 0;  // 0: no answer
        Json body;
    };
    // One control request on a connection of its own.
    Answer control(const QByteArray& method, const QByteArray& path, const Json& body = Json::object(),
                   int timeoutMs = 5000);
    // As control(), failing the test (and returning null) on any status but 200.
    Json controlOk(const QByteArray& method, const QByteArray& path, const Json& body = Json::object());

private:
    QProcess _process;
    QString _stderr;
    QHostAddress _address;
    quint16 _port = 0;
};

}  // namespace kovra::e2e
