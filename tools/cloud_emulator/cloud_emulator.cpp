#include "cloud_emulator/cloud_emulator.h"

#include <QMetaObject>
#include <type_traits>

#include "cloud_emulator/emulator_core.h"

namespace kovra::emu {

template <typename F>
auto CloudEmulator::onOwnThread(F&& f) const -> decltype(f()) {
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

CloudEmulator::CloudEmulator(CloudEmulatorOptions options) : _core(new EmulatorCore(std::move(options))) {
    _core->setParent(this);
}

CloudEmulator::~CloudEmulator() = default;

bool CloudEmulator::start() {
    return onOwnThread([&] { return _core->start(); });
}

void CloudEmulator::stop() {
    onOwnThread([&] { _core->stop(); });
}

quint16 CloudEmulator::port() const {
    return onOwnThread([&] { return _core->port(); });
}

QString CloudEmulator::endpoint() const {
    return onOwnThread([&] { return _core->endpoint(); });
}

QString CloudEmulator::errorString() const {
    return onOwnThread([&] { return _core->errorString(); });
}

void CloudEmulator::reset() {
    onOwnThread([&] { _core->reset(); });
}

void CloudEmulator::setLifetimes(const EmulatorLifetimes& lifetimes) {
    onOwnThread([&] { _core->setLifetimes(lifetimes); });
}

EmulatorLifetimes CloudEmulator::lifetimes() const {
    return onOwnThread([&] { return _core->lifetimes(); });
}

void CloudEmulator::setStrictActor(bool strict) {
    onOwnThread([&] { _core->setStrictActor(strict); });
}

bool CloudEmulator::strictActor() const {
    return onOwnThread([&] { return _core->strictActor(); });
}

int CloudEmulator::addFault(const FaultRule& rule) {
    return onOwnThread([&] { return _core->addFault(rule); });
}

void CloudEmulator::removeFault(int id) {
    onOwnThread([&] { _core->removeFault(id); });
}

void CloudEmulator::clearFaults() {
    onOwnThread([&] { _core->clearFaults(); });
}

QList<std::pair<int, FaultRule>> CloudEmulator::faults() const {
    return onOwnThread([&] { return _core->faults(); });
}

void CloudEmulator::setLatencyMs(int ms) {
    onOwnThread([&] { _core->setLatencyMs(ms); });
}

int CloudEmulator::pushFrame(const QString& deviceId, const QString& text) {
    return onOwnThread([&] { return _core->pushFrame(deviceId, text); });
}

int CloudEmulator::closeSockets(const QString& deviceId, int closeCode, const QString& reason) {
    return onOwnThread([&] { return _core->closeSockets(deviceId, closeCode, reason); });
}

int CloudEmulator::openSockets(const QString& deviceId) const {
    return onOwnThread([&] { return _core->openSockets(deviceId); });
}

void CloudEmulator::setPongs(bool answer) {
    onOwnThread([&] { _core->setPongs(answer); });
}

void CloudEmulator::setSocketIdleMs(int ms) {
    onOwnThread([&] { _core->setSocketIdleMs(ms); });
}

QList<EmulatorDevice> CloudEmulator::devices() const {
    return onOwnThread([&] { return _core->devices(); });
}

std::optional<EmulatorDevice> CloudEmulator::device(const QString& id) const {
    return onOwnThread([&] { return _core->device(id); });
}

QList<EmulatorTransfer> CloudEmulator::transfers() const {
    return onOwnThread([&] { return _core->transfers(); });
}

std::optional<EmulatorTransfer> CloudEmulator::transfer(const QString& id) const {
    return onOwnThread([&] { return _core->transfer(id); });
}

std::optional<QByteArray> CloudEmulator::chunk(const QString& transferId, const QString& fileId,
                                               qint64 index) const {
    return onOwnThread([&] { return _core->chunk(transferId, fileId, index); });
}

QList<MailboxMessage> CloudEmulator::mailbox(const QString& deviceId) const {
    return onOwnThread([&] { return _core->mailbox(deviceId); });
}

std::optional<GroupCheckpoint> CloudEmulator::checkpoint(const QString& scopeId) const {
    return onOwnThread([&] { return _core->checkpoint(scopeId); });
}

QString CloudEmulator::spillFolder() const {
    return onOwnThread([&] { return _core->spillFolder(); });
}

QList<RequestLogEntry> CloudEmulator::requestLog() const {
    return onOwnThread([&] { return _core->requestLog(); });
}

void CloudEmulator::clearRequestLog() {
    onOwnThread([&] { _core->clearRequestLog(); });
}

TrafficStats CloudEmulator::stats() const {
    return onOwnThread([&] { return _core->stats(); });
}

void CloudEmulator::resetStats() {
    onOwnThread([&] { _core->resetStats(); });
}

CloudEmulatorThread::CloudEmulatorThread(CloudEmulatorOptions options)
    : _emulator(new CloudEmulator(std::move(options))) {
    _thread.setObjectName(QStringLiteral("CloudEmulator"));
    _emulator->moveToThread(&_thread);
    QObject::connect(&_thread, &QThread::finished, _emulator, &QObject::deleteLater);
    _thread.start();
    _listening = _emulator->start();
}

CloudEmulatorThread::~CloudEmulatorThread() {
    _emulator->stop();
    _thread.quit();
    _thread.wait();
}

}  // namespace kovra::emu
