#include "services/lan/discovery_service.h"

#include <algorithm>

#include "build_constants.h"
#include "services/device/identity_service.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

void log(const QString& text) {
    xPrint(QStringLiteral("DiscoveryService: ") + text);
}

bool sameEndpoint(const DiscoveredDevice& known, const SignedLanDiscovery& a, const QString& address) {
    const SignedLanDiscovery& k = known.discovery;
    return known.address == address && k.name == a.name && k.platform == a.platform &&
           k.identity == a.identity && k.port == a.port && k.ephemeral == a.ephemeral && k.ttl == a.ttl;
}

}  // namespace

DiscoveryService::DiscoveryService(std::optional<QString> preferredLocalAddress, AdvertisementBuilder builder,
                                   Clock& clock, Sleeper& sleeper, DiscoveryNetwork& network,
                                   SignatureVerifier verifier, QObject* parent)
    : QObject(parent),
      _preferredLocalAddress(std::move(preferredLocalAddress)),
      _builder(std::move(builder)),
      _clock(clock),
      _sleeper(sleeper),
      _network(network),
      _verifier(verifier ? std::move(verifier)
                         : SignatureVerifier(&IdentityService::verifyDiscoverySignature)),
      _replayCache(clock, ReplayCache::kForever, kReplayCacheSize),
      _announced(clock, kAnnouncedNonceMemoryMs, kAnnouncedNonceCap) {}

DiscoveryService::~DiscoveryService() {
    _closeSockets();
}

// --- binding ---------------------------------------------------------------

QCoro::Task<void> DiscoveryService::start(LocalDevice localDevice) {
    _localDevice = std::move(localDevice);
    const int generation = ++_bindGeneration;
    const QList<DiscoverySocket*> opened = _bind(generation);
    if (generation != _bindGeneration) {
        _dropSockets(opened);
        co_return;
    }
    _startAdvertisingCycle();
    if (!_pruneRunning) {
        _pruneRunning = true;
        spawn(_pruneLoop(this), QStringLiteral("DiscoveryService: prune"));
    }
    _startRenewalTimer();
}

QCoro::Task<void> DiscoveryService::rebindListeners() {
    if (!_localDevice) {
        co_return;
    }
    const int generation = ++_bindGeneration;
    _closeSockets();
    const QList<DiscoverySocket*> opened = _bind(generation);
    if (generation != _bindGeneration) {
        _dropSockets(opened);
        co_return;
    }
    _startRenewalTimer();
}

QList<DiscoverySocket*> DiscoveryService::_bind(int generation) {
    Q_UNUSED(generation);
    QList<DiscoverySocket*> opened;
    QList<DiscoveryInterface> interfaces = _network.interfaces();
    QStringList items;
    for (const DiscoveryInterface& iface : interfaces) {
        items.append(iface.name + QLatin1Char('=') + iface.addresses.join(QLatin1Char(',')));
    }
    log(QStringLiteral("found %1 IPv4 interfaces: %2")
            .arg(interfaces.size())
            .arg(items.join(QLatin1Char(' '))));

    if (_preferredLocalAddress) {
        QList<DiscoveryInterface> carrying;
        for (const DiscoveryInterface& iface : interfaces) {
            if (iface.addresses.contains(*_preferredLocalAddress)) {
                carrying.append(iface);
            }
        }
        if (!carrying.isEmpty()) {
            interfaces = carrying;
        }
    }
    for (const DiscoveryInterface& iface : interfaces) {
        if (!isUsableInterface(iface.name)) {
            continue;
        }
        for (const QString& address : iface.addresses) {
            if (address.startsWith(QLatin1String("127.")) || address.startsWith(QLatin1String("169.254."))) {
                continue;
            }
            _bindOnInterface(iface, address, opened);
        }
    }
    if (opened.isEmpty()) {
        _bindWildcard(opened);
    }
    return opened;
}

void DiscoveryService::_bindOnInterface(const DiscoveryInterface& iface, const QString& address,
                                        QList<DiscoverySocket*>& opened) {
    try {
        DiscoverySocket* socket = _network.bindInterface(iface, address);
        socket->setParent(this);
        _memberships.append(Membership{QLatin1String(kDiscoveryGroup), iface.name, socket});
        _listen(socket);
        _receiveSockets.append(socket);
        _sendSockets.append(socket);
        opened.append(socket);
        log(QStringLiteral("joined %1 on %2 (%3)").arg(QLatin1String(kDiscoveryGroup), iface.name, address));
    } catch (const std::exception& e) {
        log(QStringLiteral("bind on %1 (%2) failed: %3").arg(iface.name, address, errorText(e)));
    }
}

void DiscoveryService::_bindWildcard(QList<DiscoverySocket*>& opened) {
    try {
        DiscoverySocket* socket = _network.bindWildcard();
        socket->setParent(this);
        _memberships.append(Membership{QLatin1String(kDiscoveryGroup), std::nullopt, socket});
        log(QStringLiteral("joined %1 on 0.0.0.0 (wildcard)").arg(QLatin1String(kDiscoveryGroup)));
        _listen(socket);
        _receiveSockets.append(socket);
        _sendSockets.append(socket);
        opened.append(socket);
    } catch (const std::exception& e) {
        log(QStringLiteral("bind on %1 failed: %2").arg(QLatin1String(kDiscoveryGroup), errorText(e)));
    }
}

void DiscoveryService::_listen(DiscoverySocket* socket) {
    QPointer<DiscoveryService> self(this);
    connect(socket, &DiscoverySocket::datagramReceived, this,
            [self](const QByteArray& data, const QString& source) {
                spawn(_receive(self, data, source), QStringLiteral("DiscoveryService: receive"));
            });
    connect(socket, &DiscoverySocket::closedByOs, this, [this, socket] {
        if (_isListed(socket)) {
            log(QStringLiteral("socket closed by OS, rebinding"));
            spawn(rebindListeners(), QStringLiteral("DiscoveryService: rebind"));
        }
    });
    connect(socket, &DiscoverySocket::failed, this, [this, socket](const QString& error) {
        log(QStringLiteral("socket error: ") + error);
        if (_isListed(socket)) {
            log(QStringLiteral("socket aborted by OS, rebinding"));
            spawn(rebindListeners(), QStringLiteral("DiscoveryService: rebind"));
        }
    });
}

bool DiscoveryService::_isListed(DiscoverySocket* socket) const {
    return _receiveSockets.contains(socket) || _sendSockets.contains(socket);
}

// A newer bind took over while this one ran: its sockets are not used.
void DiscoveryService::_dropSockets(const QList<DiscoverySocket*>& sockets) {
    for (DiscoverySocket* s : sockets) {
        _receiveSockets.removeAll(s);
        _sendSockets.removeAll(s);
        s->close();
    }
}

void DiscoveryService::_closeSockets() {
    QList<DiscoverySocket*> all = _receiveSockets;
    for (DiscoverySocket* s : _sendSockets) {
        if (!all.contains(s)) {
            all.append(s);
        }
    }
    _receiveSockets.clear();
    _sendSockets.clear();
    _memberships.clear();
    for (DiscoverySocket* s : all) {
        s->disconnect(this);
        s->close();
    }
}

// --- advertising -----------------------------------------------------------

void DiscoveryService::sendAdvertisementNow() {
    if (_localDevice) {
        _sendAdvertisement(true);
    }
}

void DiscoveryService::resumeAdvertisingIfExpired() {
    if (_localDevice &&
        (!_lastAdvertiseMs || _clock.monotonicMs() - *_lastAdvertiseMs >= kAdvertiseCycleMs)) {
        _startAdvertisingCycle();
    }
}

void DiscoveryService::updateLocalDevice(LocalDevice localDevice) {
    // A running cycle keeps its timing: the armed timer reads the device when
    // it fires, so the next scheduled send already carries the new one.
    _localDevice = std::move(localDevice);
}

void DiscoveryService::_startAdvertisingCycle() {
    _cancelAdvertisingTimer();
    _cycleStartMs = _clock.monotonicMs();
    _sendAdvertisement(false);
    _scheduleNext();
}

void DiscoveryService::_cancelAdvertisingTimer() {
    ++_advertisingTimerGeneration;
    _advertisingArmed = false;
}

void DiscoveryService::_scheduleNext() {
    const qint64 elapsed = _clock.monotonicMs() - _cycleStartMs;
    if (elapsed >= kAdvertiseCycleMs) {
        log(QStringLiteral("active discovery expired after %1s (ttl=%2s)")
                .arg(elapsed / 1000)
                .arg(_localDevice ? _localDevice->ttl : kLocalDeviceTtlSeconds));
        _cancelAdvertisingTimer();
        Q_EMIT changed();
        return;
    }
    const qint64 interval = elapsed < kAdvertiseFastUntilMs      ? kAdvertiseFastMs
                            : elapsed >= kAdvertiseMediumUntilMs ? kAdvertiseSlowMs
                                                                 : kAdvertiseMediumMs;
    _cancelAdvertisingTimer();
    _advertisingArmed = true;
    spawn(_advertisingTimer(this, interval, _advertisingTimerGeneration),
          QStringLiteral("DiscoveryService: advertise"));
}

QCoro::Task<void> DiscoveryService::_advertisingTimer(QPointer<DiscoveryService> self, qint64 ms,
                                                      quint64 generation) {
    co_await self->_sleeper.sleepWhileAlive(ms, self);
    if (!self || self->_advertisingTimerGeneration != generation) {
        co_return;
    }
    self->_sendAdvertisement(false);
    self->_scheduleNext();
}

void DiscoveryService::_sendAdvertisement(bool ask) {
    if (!_localDevice) {
        return;
    }
    _lastAdvertiseMs = _clock.monotonicMs();
    LocalDevice fresh = *_localDevice;
    fresh.platform = QString::fromUtf8(build::kPlatform);
    fresh.timestamp = _clock.nowSeconds();
    fresh.ttl = kLocalDeviceTtlSeconds;
    spawn(_buildAndSend(this, std::move(fresh), ask), QStringLiteral("DiscoveryService: send"));
}

QCoro::Task<void> DiscoveryService::_buildAndSend(QPointer<DiscoveryService> self, LocalDevice device,
                                                  bool ask) {
    std::optional<DiscoveryMessage> message;
    try {
        AdvertisementBuilder builder = self->_builder;
        message.emplace(co_await builder(std::move(device), ask));
    } catch (const std::exception& e) {
        if (self) {
            log(QStringLiteral("signed LAN build failed: ") + errorText(e));
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    const QByteArray bytes = message->toBytes();
    for (DiscoverySocket* socket : QList<DiscoverySocket*>(self->_sendSockets)) {
        try {
            socket->send(bytes);
        } catch (const std::exception& e) {
            log(QStringLiteral("signed LAN send failed: ") + errorText(e));
        }
    }
}

// --- periodic duties -------------------------------------------------------

QCoro::Task<void> DiscoveryService::_pruneLoop(QPointer<DiscoveryService> self) {
    Sleeper& sleeper = self->_sleeper;
    while (true) {
        co_await sleeper.sleepWhileAlive(kDiscoveryPruneMs, self);
        if (!self) {
            co_return;
        }
        self->_pruneExpired();
    }
}

void DiscoveryService::_startRenewalTimer() {
    ++_renewalGeneration;
    spawn(_renewalLoop(this, _renewalGeneration), QStringLiteral("DiscoveryService: renewal"));
}

QCoro::Task<void> DiscoveryService::_renewalLoop(QPointer<DiscoveryService> self, quint64 generation) {
    Sleeper& sleeper = self->_sleeper;
    while (true) {
        co_await sleeper.sleepWhileAlive(kMembershipRenewalMs, self);
        if (!self || self->_renewalGeneration != generation) {
            co_return;
        }
        self->_renewMemberships();
    }
}

void DiscoveryService::_renewMemberships() {
    for (const Membership& m : QList<Membership>(_memberships)) {
        try {
            m.socket->leaveGroup();
        } catch (const std::exception&) {
            // Leaving a membership the system already dropped is fine.
        }
        try {
            m.socket->joinGroup();
        } catch (const std::exception& e) {
            log(QStringLiteral("IGMP renewal FAILED for %1 on %2: %3")
                    .arg(m.group, m.interfaceName.value_or(QStringLiteral("unknown interface")),
                         errorText(e)));
        }
    }
}

void DiscoveryService::_pruneExpired() {
    const qint64 now = _clock.nowSeconds();
    QStringList removed;
    for (auto it = _order.begin(); it != _order.end();) {
        const DiscoveredDevice& device = _table[*it];
        if (device.isExpired(now)) {
            removed.append(QStringLiteral("%1 ttl=%2s").arg(device.discovery.name).arg(device.discovery.ttl));
            _table.remove(*it);
            _heardMs.remove(*it);
            it = _order.erase(it);
        } else {
            ++it;
        }
    }
    if (!removed.isEmpty()) {
        log(QStringLiteral("pruned expired device(s): ") + removed.join(QStringLiteral(", ")));
        Q_EMIT changed();
    }
}

// --- receive path ----------------------------------------------------------

QCoro::Task<void> DiscoveryService::_receive(QPointer<DiscoveryService> self, QByteArray data,
                                             QString source) {
    // Nothing that goes wrong with one datagram is worth a log line or more.
    try {
        if (!self) {
            co_return;
        }
        std::optional<DiscoveryMessage> message;
        try {
            message.emplace(DiscoveryMessage::fromBytes(data));
        } catch (const std::exception&) {
            co_return;
        }
        if (!message->hasSignedLan()) {
            co_return;
        }
        SignedLanDiscovery announcement;
        try {
            announcement = message->signedLan();
        } catch (const std::exception&) {
            co_return;
        }
        if (self->_localDevice && announcement.id == self->_localDevice->deviceId) {
            co_return;
        }
        if (!self->_mayTake(announcement, source)) {
            co_return;
        }
        const QString replayKey = announcement.identity + QLatin1Char(':') + announcement.nonce;
        if (self->_replayCache.contains(replayKey)) {
            co_return;
        }
        if (!self->_admitForVerification(source)) {
            co_return;
        }
        SignatureVerifier verifier = self->_verifier;
        ++self->_verifyInFlight;
        bool valid = false;
        try {
            auto verifying =
                verifier(announcement.identity, announcement.signaturePayload(), announcement.sig);
            valid = co_await std::move(verifying);
        } catch (const std::exception&) {
            valid = false;
        }
        if (!self) {
            co_return;
        }
        --self->_verifyInFlight;
        // Two copies of one datagram (two interfaces) may verify side by side;
        // only the first is accepted.
        if (!valid || self->_replayCache.contains(replayKey)) {
            co_return;
        }
        self->_replayCache.remember(replayKey);
        self->_announced.remember(replayKey);
        const QString identity = announcement.identity;
        const QString nonce = announcement.nonce;
        self->_accept(*message, std::move(announcement), source);
        if (self) {
            Q_EMIT self->announcementAccepted(identity, nonce);
        }
    } catch (...) {
    }
}

bool DiscoveryService::_admitForVerification(const QString& source) {
    if (_verifyInFlight >= kVerifyInFlightCap) {
        return false;
    }
    return _verifyBudgets.take(source, _clock.monotonicMs());
}

bool DiscoveryService::wasAnnounced(const QString& identity, const QString& nonce) const {
    return _announced.contains(identity + QLatin1Char(':') + nonce);
}

void DiscoveryService::_accept(const DiscoveryMessage& message, SignedLanDiscovery announcement,
                               const QString& source) {
    const qint64 now = _clock.nowSeconds();
    const bool receivedExpired = announcement.isExpired(now);
    SignedLanDiscovery stored = announcement;
    if (receivedExpired || announcement.timestamp > now + kDiscoveryFutureSkewSeconds) {
        stored.timestamp = now;
    }
    // The table may have moved on while the signature was checked.
    if (!_mayTake(stored, source)) {
        return;
    }
    const QString id = stored.id;
    auto known = _table.constFind(id);
    const bool hadEntry = known != _table.cend();
    const bool changed = !hadEntry || !sameEndpoint(*known, stored, source) || known->isExpired(now);
    if (!hadEntry && _table.size() >= kDiscoveryTableCap && !_makeRoom(_trusted(id, stored.identity))) {
        return;
    }
    if (!hadEntry) {
        _order.push_back(id);
    }
    _table.insert(id, DiscoveredDevice{stored, source});
    _heardMs.insert(id, _clock.monotonicMs());

    const QString where = QStringLiteral("%1 at %2:%3").arg(stored.name, source).arg(stored.port);
    if (!receivedExpired) {
        if (!hadEntry) {
            log(QStringLiteral("discovered ") + where);
            Q_EMIT this->changed();
            if (_localDevice && _table.size() <= kNewcomerReplyLimit) {
                _sendAdvertisement(false);
            }
        } else if (message.asksForReply() && _localDevice) {
            _sendAdvertisement(false);
        }
    }
    if (hadEntry && changed) {
        log(QStringLiteral("updated ") + where);
        Q_EMIT this->changed();
    }
}

bool DiscoveryService::_trusted(const QString& id, const QString& identity) const {
    return _isTrusted && _isTrusted(id, identity);
}

bool DiscoveryService::_mayTake(const SignedLanDiscovery& announcement, const QString& source) const {
    const auto known = _table.constFind(announcement.id);
    if (known != _table.cend() && known->discovery.identity != announcement.identity &&
        _trusted(announcement.id, known->discovery.identity)) {
        return false;
    }
    if (_trusted(announcement.id, announcement.identity)) {
        return true;
    }
    int fromSource = 0;
    for (auto it = _table.cbegin(); it != _table.cend(); ++it) {
        if (it->address == source && it.key() != announcement.id) {
            ++fromSource;
        }
    }
    return fromSource < kDiscoveryEntriesPerSource;
}

// A full table: the stranger heard from longest ago gives up its place. A
// favourite gets one even when nothing but favourites is left.
bool DiscoveryService::_makeRoom(bool trusted) {
    std::optional<QString> oldest;
    qint64 oldestMs = 0;
    for (const QString& id : _order) {
        const qint64 heard = _heardMs.value(id);
        if ((!oldest || heard < oldestMs) && !_trusted(id, _table.constFind(id)->discovery.identity)) {
            oldest = id;
            oldestMs = heard;
        }
    }
    if (!oldest) {
        return trusted;
    }
    _forget(*oldest);
    Q_EMIT changed();
    return true;
}

void DiscoveryService::_forget(const QString& id) {
    _table.remove(id);
    _heardMs.remove(id);
    std::erase(_order, id);
}

QList<DiscoveredDevice> DiscoveryService::devices() const {
    QList<DiscoveredDevice> out;
    out.reserve(qsizetype(_order.size()));
    for (const QString& id : _order) {
        out.append(_table.value(id));
    }
    return out;
}

}  // namespace kovra
