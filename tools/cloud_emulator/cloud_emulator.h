#pragma once

#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "cloud_emulator/emulator_types.h"
#include "models/cloud_records.h"
#include "models/group_checkpoint.h"

namespace kovra {
class Clock;
}

namespace kovra::emu {

class EmulatorCore;

struct CloudEmulatorOptions {
    // Loopback unless a test or benchmark runs it inside a network namespace of its own.
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 0;
    // Wall time for registrations and expiry; read on the stand-in's thread.
    // Null: the system clock.
    const Clock* clock = nullptr;
    // Where the private folder for chunk bodies is made; empty: the system's temporary folder.
    QString spillParent;
    int maxConnections = 256;
};

// A local stand-in of the cloud service: every route the program uses and
// the events websocket on one port, its state in memory and its chunk
// bodies in a private temporary folder. It checks what a strict server
// would check, so client faults show up in tests.
//
// The control API below may be called from any thread: a call from another
// thread runs on the stand-in's own thread and waits for it.
class CloudEmulator : public QObject {
    Q_OBJECT
public:
    explicit CloudEmulator(CloudEmulatorOptions options = {});
    ~CloudEmulator() override;

    // Listens; false when the address cannot be bound (see errorString()).
    bool start();
    void stop();
    quint16 port() const;
    QString endpoint() const;  // "http://127.0.0.1:<port>", for KOVRA_CLOUD_ENDPOINT
    QString errorString() const;

    // Forgets every device, transfer, mailbox, group, fault rule, log line
    // and statistic, closes every events socket and restores the defaults.
    void reset();

    void setLifetimes(const EmulatorLifetimes& lifetimes);
    EmulatorLifetimes lifetimes() const;
    // On: an actor or sender record is accepted only when its nonce came
    // through a registration that is still live.
    void setStrictActor(bool strict);
    bool strictActor() const;

    // Returns the rule's id (from 1).
    int addFault(const FaultRule& rule);
    void removeFault(int id);
    void clearFaults();
    QList<std::pair<int, FaultRule>> faults() const;
    // Added before every request is served.
    void setLatencyMs(int ms);

    // Events sockets. Each returns how many sockets of the device it reached.
    int pushFrame(const QString& deviceId, const QString& text);
    int closeSockets(const QString& deviceId, int closeCode, const QString& reason = {});
    int openSockets(const QString& deviceId) const;
    void setPongs(PingAnswer answer);
    // A socket with no frame from its client for this long is closed (1001).
    void setSocketIdleMs(int ms);

    // Inspection.
    QList<EmulatorDevice> devices() const;
    std::optional<EmulatorDevice> device(const QString& id) const;
    QList<EmulatorTransfer> transfers() const;
    std::optional<EmulatorTransfer> transfer(const QString& id) const;
    std::optional<QByteArray> chunk(const QString& transferId, const QString& fileId, qint64 index) const;
    QList<MailboxMessage> mailbox(const QString& deviceId) const;
    std::optional<GroupCheckpoint> checkpoint(const QString& scopeId) const;
    // The private folder that holds chunk bodies while the stand-in runs.
    QString spillFolder() const;
    QList<RequestLogEntry> requestLog() const;
    void clearRequestLog();
    TrafficStats stats() const;
    // Zeroes the counters; the peaks restart from what is in flight now.
    void resetStats();

    // A lying service's own doing (the other lies are fault rules): a device
    // transfer made up "from" a device the stand-in knows. Its state carries
    // that device's own last registered record as the sender's and the
    // key the forger chose in its encryption block. Nothing is announced.
    // None when either device has no registration.
    std::optional<QString> forgeTransfer(const ForgedTransfer& forged);
    // Stores a chunk as if the transfer's sender had uploaded it.
    bool plantChunk(const QString& transferId, const QString& fileId, qint64 index, const QByteArray& bytes);
    // Serves `checkpoint` as the group's current one exactly as given, chain
    // and signatures unchecked: a forged takeover, or an old one replayed.
    void plantCheckpoint(const QString& scopeId, const GroupCheckpoint& checkpoint);

private:
    template <typename F>
    auto onOwnThread(F&& f) const -> decltype(f()) {
        using Result = decltype(f());
        auto* self = const_cast<CloudEmulator*>(this);
        if (QThread::currentThread() == thread()) {
            return f();
        }
        if constexpr (std::is_void_v<Result>) {
            QMetaObject::invokeMethod(self, std::forward<F>(f), Qt::BlockingQueuedConnection);
        } else {
            std::optional<Result> result;
            QMetaObject::invokeMethod(
                self, [&]() { result.emplace(f()); }, Qt::BlockingQueuedConnection);
            return std::move(*result);
        }
    }

    EmulatorCore* _core;  // a child, so it moves to the stand-in's thread along with it
};

// Runs a stand-in on a thread of its own, so a test body that blocks does
// not hold the server up.
class CloudEmulatorThread {
public:
    explicit CloudEmulatorThread(CloudEmulatorOptions options = {});
    ~CloudEmulatorThread();
    CloudEmulatorThread(const CloudEmulatorThread&) = delete;
    CloudEmulatorThread& operator=(const CloudEmulatorThread&) = delete;

    bool isListening() const { return _listening; }
    CloudEmulator& emulator() { return *_emulator; }
    quint16 port() const { return _emulator->port(); }
    QString endpoint() const { return _emulator->endpoint(); }

private:
    QThread _thread;
    CloudEmulator* _emulator = nullptr;
    bool _listening = false;
};

}  // namespace kovra::emu
