/*
 * Gives callers a control surface over EmulatorCore, which holds the server's state, and a wrapper
 * that runs the server on a thread of its own. Calls hand a lambda to onOwnThread, which runs it
 * directly when already on the object's thread and otherwise posts it there and blocks until it is
 * done, so the state is touched from one thread and needs no locks. Results leave as values or
 * snapshots, not as references into the core. The HTTP server, the socket hub and the chunk store
 * may be null, so methods that use them fall back to an empty result. CloudEmulatorThread depends
 * on its event loop running before start() and until stop() has returned.
 */
#include "cloud_emulator/cloud_emulator.h"

#include "cloud_emulator/emulator_core.h"
#include "cloud_emulator/event_hub.h"

namespace kovra::emu {

CloudEmulator::CloudEmulator(CloudEmulatorOptions options)
    : _core(new EmulatorCore(*this, std::move(options))) {
    // Parenting also passes ownership on: QObject deletes the core as a child, so the defaulted
    // destructor has nothing to free.
    _core->setParent(this);
}

CloudEmulator::~CloudEmulator() = default;

bool CloudEmulator::start() {
    return onOwnThread([&] { return _core->listen(); });
}

void CloudEmulator::stop() {
    onOwnThread([&] { _core->shutDown(); });
}

quint16 CloudEmulator::port() const {
    // Port 0 means that there is no HTTP server object yet.
    return onOwnThread([&] { return _core->_http ? _core->_http->serverPort() : quint16(0); });
}

QString CloudEmulator::endpoint() const {
    const QHostAddress& address = _core->_options.address;
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return QStringLiteral("http://%1:%2").arg(host).arg(port());
}

QString CloudEmulator::errorString() const {
    return onOwnThread([&] { return _core->_error; });
}

void CloudEmulator::reset() {
    // The whole reset is one lambda. The public setters called inside it find themselves on the
    // right thread and run directly; a blocking post to the own thread would deadlock.
    onOwnThread([&] {
        EmulatorCore& core = *_core;
        if (core._hub) {
            core._hub->closeAll();
        }
        // Chunk bodies have to be freed before _transfers is cleared, because the transfers hold
        // the references by which the store finds them.
        for (auto& [id, transfer] : core._transfers) {
            core.freeChunks(transfer);
        }
        core._devices.clear();
        core._transfers.clear();
        core._codes.clear();
        core._groups.clear();
        core._floods.clear();
        clearFaults();
        core._log.clear();
        core._log.resetStats();
        core._lifetimes = EmulatorLifetimes{};
        core._strictActor = false;
        core._latencyMs = 0;
        // Goes through the setters rather than the fields so that a running hub takes the defaults
        // too.
        setPongs(PingAnswer::all);
        setSocketIdleMs(kSocketIdleMs);
    });
}

void CloudEmulator::setLifetimes(const EmulatorLifetimes& lifetimes) {
    // Expiry times are computed when a registration or claim happens, so a change here does not
    // move those already made.
    onOwnThread([&] { _core->_lifetimes = lifetimes; });
}

EmulatorLifetimes CloudEmulator::lifetimes() const {
    return onOwnThread([&] { return _core->_lifetimes; });
}

void CloudEmulator::setStrictActor(bool strict) {
    onOwnThread([&] { _core->_strictActor = strict; });
}

bool CloudEmulator::strictActor() const {
    return onOwnThread([&] { return _core->_strictActor; });
}

int CloudEmulator::addFault(const FaultRule& rule) {
    return onOwnThread([&] { return _core->_faults.add(rule); });
}

void CloudEmulator::removeFault(int id) {
    onOwnThread([&] {
        _core->_faults.remove(id);
        ++_core->_life->releases;  // a request the rule stalls lets go
    });
}

void CloudEmulator::clearFaults() {
    onOwnThread([&] {
        _core->_faults.clear();
        // Raised here as in removeFault, so requests stalled by any of the rules let go; reset()
        // gets this by calling clearFaults().
        ++_core->_life->releases;
    });
}

QList<std::pair<int, FaultRule>> CloudEmulator::faults() const {
    return onOwnThread([&] { return _core->_faults.list(); });
}

void CloudEmulator::setLatencyMs(int ms) {
    onOwnThread([&] { _core->_latencyMs = ms; });
}

int CloudEmulator::pushFrame(const QString& deviceId, const QString& text) {
    return onOwnThread([&] { return _core->_hub ? _core->_hub->push(deviceId, text) : 0; });
}

int CloudEmulator::closeSockets(const QString& deviceId, int closeCode, const QString& reason) {
    return onOwnThread([&] { return _core->_hub ? _core->_hub->close(deviceId, closeCode, reason) : 0; });
}

int CloudEmulator::openSockets(const QString& deviceId) const {
    return onOwnThread([&] { return _core->_hub ? _core->_hub->count(deviceId) : 0; });
}

void CloudEmulator::setPongs(PingAnswer answer) {
    onOwnThread([&] {
        // The core keeps the value even while there is no hub; a hub that exists is told at once.
        _core->_pongs = answer;
        if (_core->_hub) {
            _core->_hub->setPongs(answer);
        }
    });
}

void CloudEmulator::setSocketIdleMs(int ms) {
    onOwnThread([&] {
        _core->_socketIdleMs = ms;
        if (_core->_hub) {
            _core->_hub->setIdleMs(ms);
        }
    });
}

QList<EmulatorDevice> CloudEmulator::devices() const {
    return onOwnThread([&] {
        QList<EmulatorDevice> out;
        for (const auto& [id, d] : _core->_devices) {
            out.append(_core->snapshot(d));
        }
        return out;
    });
}

std::optional<EmulatorDevice> CloudEmulator::device(const QString& id) const {
    return onOwnThread([&]() -> std::optional<EmulatorDevice> {
        const auto it = _core->_devices.find(id);
        return it == _core->_devices.end() ? std::nullopt : std::optional(_core->snapshot(it->second));
    });
}

QList<EmulatorTransfer> CloudEmulator::transfers() const {
    return onOwnThread([&] {
        QList<EmulatorTransfer> out;
        for (const auto& [id, t] : _core->_transfers) {
            out.append(_core->snapshot(t));
        }
        return out;
    });
}

std::optional<EmulatorTransfer> CloudEmulator::transfer(const QString& id) const {
    return onOwnThread([&]() -> std::optional<EmulatorTransfer> {
        const auto it = _core->_transfers.find(id);
        return it == _core->_transfers.end() ? std::nullopt : std::optional(_core->snapshot(it->second));
    });
}

std::optional<QByteArray> CloudEmulator::chunk(const QString& transferId, const QString& fileId,
                                               qint64 index) const {
    // The return type is spelled out because the returns below have different types, which a
    // lambda cannot deduce together.
    return onOwnThread([&]() -> std::optional<QByteArray> {
        const auto t = _core->_transfers.find(transferId);
        // A freed transfer can still be listed, but its chunk references must no longer be read.
        if (t == _core->_transfers.end() || !_core->_store || t->second.freed) {
            return std::nullopt;
        }
        const auto f = t->second.chunks.find(fileId);
        if (f == t->second.chunks.end()) {
            return std::nullopt;
        }
        const auto c = f->second.find(index);
        return c == f->second.end() ? std::nullopt : _core->_store->read(c->second);
    });
}

QList<MailboxMessage> CloudEmulator::mailbox(const QString& deviceId) const {
    return onOwnThread([&] {
        const auto it = _core->_devices.find(deviceId);
        // Returned as it stands, without pruning, so messages past their expiry can still appear
        // here although the mailbox routes drop them.
        return it == _core->_devices.end() ? QList<MailboxMessage>() : it->second.mailbox;
    });
}

std::optional<GroupCheckpoint> CloudEmulator::checkpoint(const QString& scopeId) const {
    return onOwnThread([&]() -> std::optional<GroupCheckpoint> {
        const auto it = _core->_groups.find(scopeId);
        return it == _core->_groups.end() ? std::nullopt : std::optional(it->second.current);
    });
}

QString CloudEmulator::spillFolder() const {
    return onOwnThread([&] { return _core->_store ? _core->_store->path() : QString(); });
}

QList<RequestLogEntry> CloudEmulator::requestLog() const {
    return onOwnThread([&] { return _core->_log.entries(); });
}

void CloudEmulator::clearRequestLog() {
    onOwnThread([&] { _core->_log.clear(); });
}

TrafficStats CloudEmulator::stats() const {
    return onOwnThread([&] { return _core->_log.stats(); });
}

void CloudEmulator::resetStats() {
    onOwnThread([&] { _core->_log.resetStats(); });
}

// The order matters. The emulator has no parent, since moveToThread refuses an object that has
// one, and the thread must run before start(), whose blocking call is served by that thread's
// event loop.
CloudEmulatorThread::CloudEmulatorThread(CloudEmulatorOptions options)
    : _emulator(new CloudEmulator(std::move(options))) {
    _thread.setObjectName(QStringLiteral("CloudEmulator"));
    _emulator->moveToThread(&_thread);
    // Qt still handles deferred deletions when a thread finishes, so the emulator is destroyed on
    // its own thread.
    QObject::connect(&_thread, &QThread::finished, _emulator, &QObject::deleteLater);
    _thread.start();
    _listening = _emulator->start();
}

CloudEmulatorThread::~CloudEmulatorThread() {
    // Must come before quit(): once the event loop has ended, nothing would serve the blocking
    // call. The wait() then keeps _thread from being destroyed while it still runs.
    _emulator->stop();
    _thread.quit();
    _thread.wait();
}

}  // namespace kovra::emu
