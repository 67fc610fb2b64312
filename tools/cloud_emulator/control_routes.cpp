// The control API over HTTP under /_emu/, for a stand-in run as a program.
// These requests are neither logged nor touched by fault rules.
#include <nlohmann/json.hpp>

#include "cloud_emulator/emulator_core.h"
#include "cloud_emulator/event_hub.h"
#include "utilities/errors.h"

namespace kovra::emu {

namespace {

const char* kindName(TransferKind kind) {
    switch (kind) {
        case TransferKind::device:
            return "device";
        case TransferKind::code:
            return "code";
        case TransferKind::envelope:
            return "envelope";
    }
    return "";
}

Json toJson(const EmulatorDevice& d) {
    Json j{{"id", utf8(d.id)},
           {"identity", utf8(d.identity)},
           {"name", utf8(d.name)},
           {"platform", utf8(d.platform)},
           {"ephemeral", utf8(d.ephemeral)},
           {"registeredAt", d.registeredAt},
           {"expiresAt", d.expiresAt},
           {"registered", d.registered},
           {"prekey", d.prekey ? d.prekey->toJson() : Json()},
           {"mailboxSize", d.mailboxSize},
           {"openSockets", d.openSockets},
           {"pings", d.pings}};
    return j;
}

Json toJson(const EmulatorTransfer& t) {
    Json files = Json::array();
    for (const CloudTransferFile& f : t.files) {
        files.push_back(f.toJson());
    }
    Json chunks = Json::object();
    for (auto it = t.chunks.cbegin(); it != t.chunks.cend(); ++it) {
        chunks[utf8(it.key())] = Json(std::vector<qint64>(it.value().begin(), it.value().end()));
    }
    Json recipients = Json::object();
    for (auto it = t.recipients.cbegin(); it != t.recipients.cend(); ++it) {
        recipients[utf8(it.key())] = utf8(it.value());
    }
    return Json{{"id", utf8(t.id)},
                {"kind", kindName(t.kind)},
                {"senderId", utf8(t.senderId)},
                {"receiverId", utf8(t.receiverId)},
                {"code", utf8(t.code)},
                {"state", utf8(t.state)},
                {"createdAt", t.createdAt},
                {"expiresAt", t.expiresAt},
                {"files", files},
                {"chunks", chunks},
                {"chunksFreed", t.chunksFreed},
                {"recipients", recipients}};
}

Json toJson(const RequestLogEntry& e) {
    return Json{{"method", e.method.toStdString()}, {"path", e.path.toStdString()},
                {"route", utf8(e.route)},           {"status", e.status},
                {"durationMs", e.durationMs},       {"bytesIn", e.bytesIn},
                {"bytesOut", e.bytesOut},           {"fault", e.fault}};
}

Json toJson(const TrafficStats& s) {
    Json byRoute = Json::object();
    for (auto it = s.peakInFlightByRoute.cbegin(); it != s.peakInFlightByRoute.cend(); ++it) {
        byRoute[utf8(it.key())] = it.value();
    }
    return Json{{"requests", s.requests},         {"inFlight", s.inFlight}, {"peakInFlight", s.peakInFlight},
                {"peakInFlightByRoute", byRoute}, {"bytesIn", s.bytesIn},   {"bytesOut", s.bytesOut}};
}

Json toJson(const EmulatorLifetimes& l) {
    return Json{{"registrationMs", l.registrationMs}, {"transferMs", l.transferMs}, {"codeMs", l.codeMs}};
}

qint64 count(const Json& body, const char* key, qint64 fallback) {
    const qint64 value = optionalInt(body, key).value_or(fallback);
    if (value < 0) {
        refuse(400, QStringLiteral("invalid %1").arg(QLatin1String(key)));
    }
    return value;
}

template <typename T>
Json listJson(const QList<T>& items) {
    Json list = Json::array();
    for (const T& item : items) {
        list.push_back(toJson(item));
    }
    return list;
}

Reply ok() {
    return Reply::json(Json::object());
}

}  // namespace

QCoro::Task<void> EmulatorCore::serveControl(http::HttpRequest& request, http::HttpResponseWriter& response) {
    RequestTrace unlogged;
    Exchange exchange(request, response, unlogged, std::nullopt, _life);
    try {
        Reply reply;
        try {
            reply = co_await control(exchange);
        } catch (const ApiError& e) {
            reply = Reply::error(e.status(), e.text());
        } catch (const FormatException& e) {
            reply = Reply::error(400, e.message());
        } catch (const TypeError& e) {
            reply = Reply::error(400, e.message());
        }
        co_await exchange.drainBody();
        co_await exchange.deliver(reply);
    } catch (const EmulatorStopped&) {
    } catch (const ConnectionDropped&) {
    }
}

QCoro::Task<Reply> EmulatorCore::control(Exchange& exchange) {
    const QByteArray& method = exchange.request.method;
    const QStringList path = QString::fromLatin1(exchange.request.path.mid(6)).split(QLatin1Char('/'));
    const QByteArray raw = co_await exchange.readBody(kMaxJsonBodyBytes);
    const Json body = raw.trimmed().isEmpty() ? Json::object() : parseJson(raw);
    const QString& what = path[0];
    const QString id = path.size() > 1 ? path[1] : QString();
    if (method == "POST" && path == QStringList{"reset"}) {
        reset();
        co_return ok();
    }
    if (what == QLatin1String("lifetimes") && path.size() == 1) {
        if (method == "PUT") {
            EmulatorLifetimes l = _lifetimes;
            l.registrationMs = count(body, "registrationMs", l.registrationMs);
            l.transferMs = count(body, "transferMs", l.transferMs);
            l.codeMs = count(body, "codeMs", l.codeMs);
            setLifetimes(l);
        }
        co_return Reply::json(toJson(_lifetimes));
    }
    if (method == "PUT" && path == QStringList{"strict-actor"}) {
        setStrictActor(requireBool(body, "enabled"));
        co_return ok();
    }
    if (method == "PUT" && path == QStringList{"latency"}) {
        setLatencyMs(int(count(body, "ms", 0)));
        co_return ok();
    }
    if (method == "PUT" && path == QStringList{"pongs"}) {
        setPongs(requireBool(body, "enabled"));
        co_return ok();
    }
    if (method == "PUT" && path == QStringList{"socket-idle"}) {
        setSocketIdleMs(int(count(body, "ms", kSocketIdleMs)));
        co_return ok();
    }
    if (what == QLatin1String("faults")) {
        if (method == "POST" && path.size() == 1) {
            co_return Reply::json(Json{{"id", addFault(faultRuleFromJson(body))}});
        }
        if (method == "DELETE") {
            path.size() == 1 ? clearFaults() : removeFault(id.toInt());
            co_return ok();
        }
        Json list = Json::array();
        for (const auto& [ruleId, rule] : faults()) {
            Json entry = faultRuleToJson(rule);
            entry["id"] = ruleId;
            list.push_back(std::move(entry));
        }
        co_return Reply::json(list);
    }
    if (what == QLatin1String("devices")) {
        if (path.size() == 3 && method == "POST" && path[2] == QLatin1String("frames")) {
            co_return Reply::json(
                Json{{"sockets", pushFrame(id, optionalString(body, "text").value_or(QString()))}});
        }
        if (path.size() == 3 && method == "POST" && path[2] == QLatin1String("close")) {
            const int code = int(count(body, "code", 1000));
            co_return Reply::json(Json{
                {"sockets", closeSockets(id, code, optionalString(body, "reason").value_or(QString()))}});
        }
        if (path.size() == 3 && path[2] == QLatin1String("mailbox")) {
            Json list = Json::array();
            for (const MailboxMessage& m : mailbox(id)) {
                list.push_back(m.toJson());
            }
            co_return Reply::json(list);
        }
        if (path.size() == 2) {
            const std::optional<EmulatorDevice> d = device(id);
            co_return d ? Reply::json(toJson(*d)) : Reply::error(404, QStringLiteral("no such device"));
        }
        co_return Reply::json(listJson(devices()));
    }
    if (what == QLatin1String("transfers")) {
        if (path.size() == 2) {
            const std::optional<EmulatorTransfer> t = transfer(id);
            co_return t ? Reply::json(toJson(*t)) : Reply::error(404, QStringLiteral("no such transfer"));
        }
        co_return Reply::json(listJson(transfers()));
    }
    if (what == QLatin1String("groups") && path.size() == 3) {
        const std::optional<GroupCheckpoint> c = checkpoint(id);
        co_return c ? Reply::json(c->toJson()) : Reply::error(404, QStringLiteral("no checkpoint"));
    }
    if (what == QLatin1String("requests")) {
        if (method == "DELETE") {
            clearRequestLog();
            co_return ok();
        }
        co_return Reply::json(listJson(requestLog()));
    }
    if (what == QLatin1String("stats")) {
        if (method == "DELETE") {
            resetStats();
            co_return ok();
        }
        co_return Reply::json(toJson(stats()));
    }
    co_return Reply::error(404, QStringLiteral("not found"));
}

}  // namespace kovra::emu
