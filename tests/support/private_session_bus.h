#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>

namespace kovra::test {

// A session bus of the test's own: a dbus-daemon started for it and
// stopped with it, so no case sees what another left on a bus.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        _daemon.setProgram(QStringLiteral("dbus-daemon"));
        _daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                              QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        _daemon.start();
        if (!_daemon.waitForStarted(5000)) {
            return;
        }
        while (_address.isEmpty() && _daemon.waitForReadyRead(5000)) {
            if (_daemon.canReadLine()) {
                _address = QString::fromUtf8(_daemon.readLine()).trimmed();
            }
        }
    }
    ~PrivateSessionBus() {
        for (const QString& name : _connections) {
            QDBusConnection::disconnectFromBus(name);
        }
        if (_daemon.state() != QProcess::NotRunning) {
            _daemon.terminate();
            if (!_daemon.waitForFinished(5000)) {
                _daemon.kill();
                _daemon.waitForFinished(5000);
            }
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool isRunning() const { return !_address.isEmpty(); }
    const QString& address() const { return _address; }

    // A new connection to this bus under a name unique to it.
    QDBusConnection connect(const QString& name) {
        const QString unique = name + QStringLiteral("@") + _address;
        _connections << unique;
        return QDBusConnection::connectToBus(_address, unique);
    }

private:
    QProcess _daemon;
    QString _address;
    QStringList _connections;
};

}  // namespace kovra::test
