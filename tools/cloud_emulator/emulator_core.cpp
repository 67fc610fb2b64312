/*
 * Serves an HTTP API from in-memory maps, with chunk bodies in a folder, and can spoil its own
 * answers by fault rule. A request goes through serve, which logs it and picks its fault, then
 * answer, which turns exceptions into error replies, then dispatch, which finds the handler. An
 * events request ends in upgrade instead, which hands the raw connection to the hub. listen builds
 * store, server, hub and sweep timer; shutDown takes them down but leaves the device and transfer
 * maps. A request can be suspended across a shutDown, and the life token given to its Exchange
 * tells it to leave.
 */
#include "cloud_emulator/emulator_core.h"

#include <unistd.h>
#include <QTcpSocket>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "cloud_emulator/event_hub.h"
#include "utilities/base64url.h"
#include "cloud_emulator/fault_shaping.h"
#include "utilities/clock.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

namespace kovra::emu {

namespace {

// Bounds only how long chunk bodies outlive their transfer: stateName compares expiry with the
// clock on each call and doesn't wait for a sweep.
constexpr int kSweepIntervalMs = 500;

// Splits "/v1/transfers" into "v1" and "transfers". A doubled or trailing slash yields an empty
// segment, so "/v1/transfers/" gives nullopt, as does a lone "/" or a path holding a '%'.
std::optional<QStringList> pathSegments(const QByteArray& path) {
    if (!path.startsWith('/')) {
        return std::nullopt;
    }
    const QStringList segments = QString::fromLatin1(path.mid(1)).split(QLatin1Char('/'));
    for (const QString& s : segments) {
        if (!isValidSegment(s)) {
            return std::nullopt;
        }
    }
    return segments;
}

// The order of the tests is the precedence: a delivered transfer past its expiry reads "expired",
// and a cancelled one stays "cancelled" even when it was uploaded.
QString stateName(const TransferEntry& t, qint64 now) {
    if (t.isExpired(now)) {
        return QStringLiteral("expired");
    }
    if (t.cancelled) {
        return QStringLiteral("cancelled");
    }
    // An empty recipient list has nobody pending, so without the isEmpty test it would count as
    // delivered. A declined recipient is no longer pending: one done and one declined make the
    // envelope "delivered".
    const bool allRecipientsDone =
        t.kind == TransferKind::envelope && !t.recipients.isEmpty() && !t.anyRecipientPending();
    if (t.delivered || allRecipientsDone) {
        return QStringLiteral("delivered");
    }
    if (t.uploaded) {
        return QStringLiteral("uploaded");
    }
    return t.isClaimed() ? QStringLiteral("created") : QStringLiteral("pending");
}

}  // namespace

// The empty test is needed because all_of is true for an empty range. Letters and digits are
// compared as ASCII ranges, so an accented letter is refused.
bool isValidSegment(const QString& segment) {
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
        return false;
    }
    return std::all_of(segment.begin(), segment.end(), [](QChar c) {
        return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || QStringView(u"._~:-").contains(c);
    });
}

// Sizes must agree first, since the loop indexes both lists by the pattern's length. {"v1",
// "devices", "{deviceId}"} fits "v1", "devices", "abc", but not the same path with "prekey" after
// it.
bool matchesPattern(const QStringList& pattern, const QStringList& segments) {
    if (pattern.size() != segments.size()) {
        return false;
    }
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (!pattern[i].startsWith(QLatin1Char('{')) && pattern[i] != segments[i]) {
            return false;
        }
    }
    return true;
}

// Only the public half of the generated key is kept, and it stays the same across restarts of the
// server. No two routes of one method fit the same path, so their order is free; a new route that
// overlaps another must come before it to win.
EmulatorCore::EmulatorCore(CloudEmulator& facade, CloudEmulatorOptions options)
    : _facade(facade),
      _options(std::move(options)),
      _serviceKey(base64UrlNoPadding(crypto::x25519Generate().publicKey)) {
    addRoute("POST", "/v1/devices/register", &EmulatorCore::registerDevice);
    addRoute("GET", "/v1/devices/{deviceId}", &EmulatorCore::getDevice);
    addRoute("PUT", "/v1/devices/{deviceId}/prekey", &EmulatorCore::publishPrekey);
    addRoute("GET", "/v1/devices/{deviceId}/prekey", &EmulatorCore::getPrekey);
    addRoute("GET", "/v1/devices/{deviceId}/mailbox", &EmulatorCore::listMailbox);
    addRoute("DELETE", "/v1/devices/{deviceId}/mailbox/{messageId}", &EmulatorCore::deleteMailboxMessage);
    addRoute("PUT", "/v1/devices/{deviceId}/mailbox", &EmulatorCore::postMailboxMessage);
    addRoute("GET", "/v1/devices/{deviceId}/events", &EmulatorCore::openEvents);
    addRoute("POST", "/v1/transfers", &EmulatorCore::createTransfer);
    addRoute("GET", "/v1/transfers/{transferId}", &EmulatorCore::getTransfer);
    addRoute("PUT", "/v1/transfers/{transferId}/files/{fileId}/chunks/{index}", &EmulatorCore::putChunk);
    addRoute("GET", "/v1/transfers/{transferId}/files/{fileId}/chunks/{index}", &EmulatorCore::getChunk);
    addRoute("POST", "/v1/transfers/{transferId}/complete", &EmulatorCore::completeTransfer);
    addRoute("POST", "/v1/transfers/{transferId}/cancel", &EmulatorCore::cancelTransfer);
    addRoute("POST", "/v1/e-transfers", &EmulatorCore::createEnvelope);
    addRoute("GET", "/v1/e-transfers/{transferId}", &EmulatorCore::getEnvelope);
    addRoute("PUT", "/v1/e-transfers/{transferId}/files/{fileId}/chunks/{index}",
             &EmulatorCore::putEnvelopeChunk);
    addRoute("GET", "/v1/e-transfers/{transferId}/files/{fileId}/chunks/{index}",
             &EmulatorCore::getEnvelopeChunk);
    addRoute("POST", "/v1/e-transfers/{transferId}/complete", &EmulatorCore::completeEnvelope);
    addRoute("POST", "/v1/stranger-transfers", &EmulatorCore::createCode);
    addRoute("POST", "/v1/stranger-transfers/{code}/claim", &EmulatorCore::claimCode);
    addRoute("GET", "/v1/groups/{scopeId}/checkpoint", &EmulatorCore::getCheckpoint);
    addRoute("PUT", "/v1/groups/{scopeId}/checkpoint", &EmulatorCore::putCheckpoint);
    addRoute("DELETE", "/v1/groups/{scopeId}/checkpoint", &EmulatorCore::deleteCheckpoint);
    addRoute("POST", "/v1/groups/messages", &EmulatorCore::sendGroupMessage);
    addRoute("POST", "/v1/groups/membership-notifications", &EmulatorCore::notifyMembership);
}

// Besides closing the server, this ends the current life, so that suspended requests don't go on
// to use members that are about to be destroyed.
EmulatorCore::~EmulatorCore() {
    shutDown();
}

// The pattern loses its leading slash to line up with what pathSegments returns, while the name
// keeps method and full pattern, as in "GET /v1/devices/{deviceId}", for the request log.
void EmulatorCore::addRoute(const char* method, const char* pattern, Handler handler) {
    const QString path = QString::fromLatin1(pattern);
    _routes.append(Route{method, path.mid(1).split(QLatin1Char('/')),
                         QString::fromLatin1(method) + QLatin1Char(' ') + path, handler});
}

// Starts from a clean slate, so calling it while running restarts the server. On failure it
// returns false with the reason in _error, before the hub and the timer exist.
bool EmulatorCore::listen() {
    shutDown();
    _store = std::make_unique<ChunkStore>(_options.spillParent);
    if (!_store->isValid()) {
        _error = QStringLiteral("cannot make a private folder for chunk bodies");
        return false;
    }
    http::HttpServerOptions options;
    options.label = QStringLiteral("CloudEmulator");
    options.maxConnections = _options.maxConnections;
    // Every client is on loopback: one source address is all there is.
    options.maxConnectionsPerSource = _options.maxConnections;
    options.peekFirstUpgrade = true;
    _http = std::make_unique<http::HttpServer>(
        [this](http::HttpRequest& rq, http::HttpResponseWriter& rs) { return serve(rq, rs); }, options);
    if (!_http->listen(_options.address, _options.port)) {
        _error = _http->errorString();
        _http.reset();
        return false;
    }
    // The hub is made anew here, so the pong and idle settings are kept in the core and applied
    // again. An idle time of 0 leaves the hub's own default.
    _hub = new EventHub(this);
    _hub->setPongs(_pongs);
    if (_socketIdleMs > 0) {
        _hub->setIdleMs(_socketIdleMs);
    }
    // What a new socket is sent first: the device's pending events, then any flood frames, which
    // are used up by this.
    _hub->onConnected = [this](const QString& deviceId) {
        return pendingEvents(deviceId) + takeFlood(deviceId);
    };
    // The ping is counted before the actor header is parsed, so a header that can't be read costs
    // only the extension. The lookup uses find, so an unknown id adds no device.
    _hub->onPing = [this](const QString& deviceId, const QByteArray& actor) {
        if (const auto it = _devices.find(deviceId); it != _devices.end()) {
            ++it->second.pings;
        }
        try {
            extendRegistration(deviceId,
                               SignedDeviceEnvelope::fromActorHeader(QString::fromLatin1(actor)).nonce);
        } catch (const std::exception&) {
            // Checked before the upgrade; nothing to extend.
        }
    };
    _sweep = new QTimer(this);
    connect(_sweep, &QTimer::timeout, this, [this]() { sweep(); });
    _sweep->start(kSweepIntervalMs);
    return true;
}

// Can be called repeatedly, or before any listen: the pointers are reset, and deleting a null one
// does nothing. The life must be replaced first, before anything a suspended request might use
// goes away. Deleting the hub also deletes the sockets that upgrade parented to it.
void EmulatorCore::shutDown() {
    // Suspended requests see the old life expire and leave without touching us.
    _life = std::make_shared<EmulatorLife>();
    if (_http) {
        _http->close();
        _http.reset();
    }
    delete _hub;
    _hub = nullptr;
    delete _sweep;
    _sweep = nullptr;
    _store.reset();
}

qint64 EmulatorCore::now() const {
    return (_options.clock ? *_options.clock : Clock::system()).nowMs();
}

// Control requests branch off before the log, the fault rules and the latency, so none of these
// touch them.
QCoro::Task<void> EmulatorCore::serve(http::HttpRequest& request, http::HttpResponseWriter& response) {
    if (request.path.startsWith("/_emu/")) {
        co_await serveControl(request, response);
        co_return;
    }
    RequestTrace trace;
    _log.begin(trace, request.method, request.path);
    // The rule is chosen by method and path before routing, so a respond rule can answer even a
    // path that no route fits. The exchange gets its own copy of the rule.
    std::optional<std::pair<int, FaultRule>> taken = _faults.take(request.method, request.path);
    if (taken) {
        trace.fault = taken->first;
    }
    Exchange exchange(request, response, trace, taken ? std::optional(taken->second) : std::nullopt, _life);
    try {
        if (_latencyMs > 0) {
            co_await exchange.sleep(_latencyMs);
        }
        const Reply reply = co_await answer(exchange);
        // A handler asks for an upgrade by naming a device in its reply; otherwise the reply is
        // delivered as an ordinary answer.
        if (!reply.upgradeDeviceId.isEmpty()) {
            co_await upgrade(exchange, reply.upgradeDeviceId, reply.upgradeNonce);
        } else {
            co_await exchange.deliver(reply);
        }
    } catch (const EmulatorStopped&) {
        co_return;  // nothing of the stand-in is left to touch
    } catch (const ConnectionDropped&) {
    }
    // Reached after a dropped connection too, so such requests still leave the log's in-flight
    // state. A stopped one returns earlier, because the log belongs to the core.
    _log.finish(trace);
}

// The specific exceptions must be caught before std::exception to keep their own statuses. A
// dropped connection becomes a flag on the reply, not an error answer.
QCoro::Task<Reply> EmulatorCore::answer(Exchange& exchange) {
    Reply reply;
    try {
        if (exchange.fault && exchange.fault->action == FaultAction::respond) {
            const FaultRule& f = *exchange.fault;
            reply = Reply{f.status, f.body, f.body.isEmpty() ? QByteArray() : f.contentType, {}, false};
        } else {
            reply = co_await dispatch(exchange);
        }
    } catch (const ApiError& e) {
        reply = Reply::error(e.status(), e.text());
    } catch (const ConnectionDropped&) {
        reply.dropped = true;
    } catch (const FormatException& e) {
        reply = Reply::error(400, e.message());  // a member the strict readers refused
    } catch (const TypeError& e) {
        reply = Reply::error(400, e.message());
    } catch (const std::exception& e) {
        reply = Reply::error(500, QStringLiteral("internal error: ") + errorText(e));
    }
    // A handler that refuses early, or a respond fault, can leave request body unread, so the rest
    // is read before the answer goes out. This stands after the handlers because co_await isn't
    // allowed inside a catch block. An upgrade skips it, as its connection is taken over.
    if (!reply.dropped && reply.upgradeDeviceId.isEmpty()) {
        try {
            co_await exchange.drainBody();
        } catch (const ConnectionDropped&) {
            reply.dropped = true;
        }
    }
    co_return reply;
}

QCoro::Task<Reply> EmulatorCore::dispatch(Exchange& exchange) {
    const std::optional<QStringList> segments = pathSegments(exchange.request.path);
    // refuse must not return: the code below dereferences segments, and the end of this coroutine
    // has no reply to give.
    if (!segments) {
        refuse(400, QStringLiteral("invalid path"));
    }
    exchange.segments = *segments;
    // misdirect may alter the exchange, but the patterns are matched against the local segments,
    // so the path asked for still decides the route.
    const bool lying = exchange.faultActs(FaultAction::lie, false);
    if (lying) {
        misdirect(exchange);
    }
    // Tells a wrong method from an unknown path. DELETE on "/v1/transfers" fits a pattern but no
    // method and gets 405; a path that fits no pattern gets 404.
    bool pathKnown = false;
    for (const Route& route : std::as_const(_routes)) {
        if (!matchesPattern(route.pattern, *segments)) {
            continue;
        }
        pathKnown = true;
        if (route.method == exchange.request.method) {
            _log.enterRoute(exchange.trace, route.name);
            Reply reply = co_await (this->*route.handler)(exchange);
            if (lying) {
                rewrite(exchange, reply);
            }
            co_return reply;
        }
    }
    refuse(pathKnown ? 405 : 404,
           pathKnown ? QStringLiteral("method not allowed") : QStringLiteral("not found"));
}

QCoro::Task<void> EmulatorCore::upgrade(Exchange& exchange, const QString& deviceId, const QString& nonce) {
    if (exchange.faultActs(FaultAction::delayHead, false)) {
        co_await exchange.sleep(exchange.fault->delayMs);
    }
    // A negative descriptor means the connection can't be taken over; it is then still the
    // server's, so an ordinary 400 can be sent on it.
    const qintptr descriptor = exchange.response.takeOverConnection();
    if (descriptor < 0) {
        auto delivering =
            exchange.deliver(Reply::error(400, QStringLiteral("an upgrade must open its own connection")));
        co_await std::move(delivering);
        co_return;
    }
    auto* socket = new QTcpSocket(_hub);
    // The descriptor is ours once taken over. If the socket doesn't adopt it, deleting the socket
    // won't close it, so it is closed by hand.
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        co_return;
    }
    // Set by hand, since this path doesn't go through deliver. Flood frames must be queued before
    // the handshake, because onConnected collects them once the socket is up.
    exchange.trace.status = 101;
    extendRegistration(deviceId, nonce);
    if (exchange.faultActs(FaultAction::flood, false)) {
        _floods[deviceId] += floodFrames(*exchange.fault);
    }
    _hub->handshake(socket);
}

QStringList EmulatorCore::takeFlood(const QString& deviceId) {
    const auto it = _floods.find(deviceId);
    if (it == _floods.end()) {
        return {};
    }
    // Moved out and erased together, so the frames go to one socket only and a later reconnect
    // gets none of them.
    QStringList frames = std::move(it->second);
    _floods.erase(it);
    return frames;
}

// Drops the chunk bodies of expired transfers but keeps their entries, which can still be looked
// up as "expired". The freed test spares those already dealt with.
void EmulatorCore::sweep() {
    const qint64 t = now();
    for (auto& [id, transfer] : _transfers) {
        if (!transfer.freed && transfer.isExpired(t)) {
            freeChunks(transfer);
        }
    }
}

EmulatorDevice EmulatorCore::snapshot(const DeviceEntry& d) const {
    EmulatorDevice out;
    out.id = d.id;
    out.identity = d.identity;
    // A device can have an entry without ever registering; its name, platform and ephemeral key
    // then stay empty.
    if (d.record) {
        out.name = d.record->name;
        out.platform = d.record->platform;
        out.ephemeral = d.record->ephemeral;
    }
    out.registeredAt = d.registeredAt;
    out.expiresAt = d.expiresAt;
    out.registered = d.isRegistered(now());
    out.prekey = d.prekey;
    // Counts without pruning, as the entry is const: three stored messages, one of them expired,
    // give 2.
    out.mailboxSize = int(std::count_if(d.mailbox.begin(), d.mailbox.end(),
                                        [&](const MailboxMessage& m) { return m.expiresAt > now(); }));
    out.openSockets = _facade.openSockets(d.id);
    out.pings = d.pings;
    return out;
}

EmulatorTransfer EmulatorCore::snapshot(const TransferEntry& t) const {
    EmulatorTransfer out;
    out.id = t.id;
    out.kind = t.kind;
    out.senderId = t.sender.id;
    out.receiverId = t.receiverId;
    out.code = t.code;
    out.createdAt = t.createdAt;
    out.expiresAt = t.expiresAt;
    out.files = t.files;
    // The inner map is ordered by index, so the list comes out ascending whatever order the chunks
    // arrived in. A file with no entry in the map is absent here.
    for (const auto& [fileId, indexes] : t.chunks) {
        QList<qint64>& list = out.chunks[fileId];
        for (const auto& [index, name] : indexes) {
            list.append(index);
        }
    }
    out.chunksFreed = t.freed;
    // Indexed by the enum's value, so the texts must keep the order of RecipientState: a state
    // added there needs its text at the same place here.
    static const char* const kRecipientStates[] = {"pending", "done", "declined"};
    for (const auto& [id, state] : t.recipients) {
        out.recipients[id] = QLatin1String(kRecipientStates[int(state)]);
    }
    out.state = stateName(t, now());
    return out;
}

}  // namespace kovra::emu
