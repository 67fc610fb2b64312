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
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "";
}

Json toJson(const EmulatorDevice& d) {
    // A device without a prekey gets a JSON null under "prekey", so the key is present either way.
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
        // Copied into a std::vector because the JSON library turns standard containers into arrays
        // by itself.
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

// Reads an optional number that must not be negative. A missing key gives the fallback and zero is
// accepted: with key "ms" and fallback 0, {} gives 0 and {"ms": -1} is refused with 400 "invalid
// ms".
qint64 count(const Json& body, const char* key, qint64 fallback) {
    const qint64 value = optionalInt(body, key).value_or(fallback);
    if (value < 0) {
        refuse(400, QStringLiteral("invalid %1").arg(QLatin1String(key)));
    }
    return value;
}

// The call to toJson is resolved by the item type, so the overload for a listed type has to be
// declared above this template.
template <typename T>
Json listJson(const QList<T>& items) {
    Json list = Json::array();
    for (const T& item : items) {
        list.push_back(toJson(item));
    }
    return list;
}

// The answer of commands that have nothing to report: an empty object rather than an empty body.
Reply ok() {
    return Reply::json(Json::object());
}

// One control request: the path after "/_emu/" in segments, and its JSON
// body ({} when it had none).
struct ControlCall {
    // Both members refer to locals of control(). Handlers are plain functions that finish before
    // control() goes on, so they may use them freely but must not keep them.
    const QStringList& path;
    const Json& body;
};

using ControlHandler = Reply (*)(CloudEmulator&, const ControlCall&);

struct ControlRoute {
    // A "*" entry has to stand after the entries with a fixed method for the same pattern. With
    // "*" first, a PUT to lifetimes would be answered by the plain read and change nothing.
    const char* method;   // "*": any method
    const char* pattern;  // "{name}" stands for any one segment
    // A plain function pointer, so the table can mix named functions with lambdas, as long as the
    // lambdas capture nothing.
    ControlHandler handler;
};

// A partial update: fields missing from the body keep their present value, so {"codeMs": 1000}
// changes only that one. All three are read and checked before anything is set, so one negative
// value leaves all of them as they were.
Reply putLifetimes(CloudEmulator& emulator, const ControlCall& call) {
    EmulatorLifetimes l = emulator.lifetimes();
    l.registrationMs = count(call.body, "registrationMs", l.registrationMs);
    l.transferMs = count(call.body, "transferMs", l.transferMs);
    l.codeMs = count(call.body, "codeMs", l.codeMs);
    emulator.setLifetimes(l);
    return Reply::json(toJson(emulator.lifetimes()));
}

Reply listFaults(CloudEmulator& emulator, const ControlCall&) {
    Json list = Json::array();
    for (const auto& [ruleId, rule] : emulator.faults()) {
        Json entry = faultRuleToJson(rule);
        // The rule's own JSON has no place for the id, so it is added here; it is what DELETE
        // faults/{id} takes.
        entry["id"] = ruleId;
        list.push_back(std::move(entry));
    }
    return Reply::json(list);
}

Reply pushFrame(CloudEmulator& emulator, const ControlCall& call) {
    // A body without "text" sends an empty frame rather than failing. In path, index 0 is the word
    // "devices" and index 1 the device id.
    const QString text = optionalString(call.body, "text").value_or(QString());
    return Reply::json(Json{{"sockets", emulator.pushFrame(call.path[1], text)}});
}

Reply closeSockets(CloudEmulator& emulator, const ControlCall& call) {
    // 1000 is the websocket code for a normal closure, used when the body names none.
    const int code = int(count(call.body, "code", 1000));
    const QString reason = optionalString(call.body, "reason").value_or(QString());
    return Reply::json(Json{{"sockets", emulator.closeSockets(call.path[1], code, reason)}});
}

Reply listMailbox(CloudEmulator& emulator, const ControlCall& call) {
    Json list = Json::array();
    // An unknown device gives an empty list here, not a 404 as in showDevice, because mailbox()
    // does not tell the two apart.
    for (const MailboxMessage& m : emulator.mailbox(call.path[1])) {
        list.push_back(m.toJson());
    }
    return Reply::json(list);
}

Reply showDevice(CloudEmulator& emulator, const ControlCall& call) {
    const std::optional<EmulatorDevice> d = emulator.device(call.path[1]);
    return d ? Reply::json(toJson(*d)) : Reply::error(404, QStringLiteral("no such device"));
}

Reply showTransfer(CloudEmulator& emulator, const ControlCall& call) {
    const std::optional<EmulatorTransfer> t = emulator.transfer(call.path[1]);
    return t ? Reply::json(toJson(*t)) : Reply::error(404, QStringLiteral("no such transfer"));
}

Reply showCheckpoint(CloudEmulator& emulator, const ControlCall& call) {
    const std::optional<GroupCheckpoint> c = emulator.checkpoint(call.path[1]);
    return c ? Reply::json(c->toJson()) : Reply::error(404, QStringLiteral("no checkpoint"));
}

Reply plantCheckpoint(CloudEmulator& emulator, const ControlCall& call) {
    // The body is parsed before the call, so if parsing throws, the group keeps the checkpoint it
    // had.
    emulator.plantCheckpoint(call.path[1], GroupCheckpoint::fromJson(call.body));
    return ok();
}

// The first route whose method and pattern fit serves the request.
const ControlRoute kControlRoutes[] = {
    {"POST", "reset",
     [](CloudEmulator& e, const ControlCall&) {
         e.reset();
         return ok();
     }},
    {"PUT", "lifetimes", putLifetimes},
    {"*", "lifetimes",
     [](CloudEmulator& e, const ControlCall&) { return Reply::json(toJson(e.lifetimes())); }},
    {"PUT", "strict-actor",
     [](CloudEmulator& e, const ControlCall& c) {
         e.setStrictActor(requireBool(c.body, "enabled"));
         return ok();
     }},
    {"PUT", "latency",
     [](CloudEmulator& e, const ControlCall& c) {
         // An empty body sets 0, which takes the added delay away.
         e.setLatencyMs(int(count(c.body, "ms", 0)));
         return ok();
     }},
    {"PUT", "pongs",
     [](CloudEmulator& e, const ControlCall& c) {
         // {"answer": "all" | "protocol" | "nothing"}
         const QString answer = optionalString(c.body, "answer").value_or(QString());
         // A missing answer matches none of the three names and ends in the same error as a wrong
         // one.
         if (answer == QLatin1String("all")) {
             e.setPongs(PingAnswer::all);
         } else if (answer == QLatin1String("protocol")) {
             e.setPongs(PingAnswer::protocolOnly);
         } else if (answer == QLatin1String("nothing")) {
             e.setPongs(PingAnswer::nothing);
         } else {
             // serveControl turns this into a 400 that carries the message.
             throw FormatException(QStringLiteral("pongs: answer is all, protocol or nothing"));
         }
         return ok();
     }},
    {"PUT", "socket-idle",
     [](CloudEmulator& e, const ControlCall& c) {
         // An empty body restores the default that reset() also uses.
         e.setSocketIdleMs(int(count(c.body, "ms", kSocketIdleMs)));
         return ok();
     }},
    {"POST", "faults",
     [](CloudEmulator& e, const ControlCall& c) {
         return Reply::json(Json{{"id", e.addFault(faultRuleFromJson(c.body))}});
     }},
    {"DELETE", "faults",
     [](CloudEmulator& e, const ControlCall&) {
         e.clearFaults();
         return ok();
     }},
    {"DELETE", "faults/{id}",
     [](CloudEmulator& e, const ControlCall& c) {
         // toInt() gives 0 for text that is no number, and ids start at 1, so such a request
         // removes no rule. The answer is {} whether or not a rule was found.
         e.removeFault(c.path[1].toInt());
         return ok();
     }},
    {"*", "faults", listFaults},
    {"POST", "devices/{id}/frames", pushFrame},
    {"POST", "devices/{id}/close", closeSockets},
    {"*", "devices/{id}/mailbox", listMailbox},
    {"*", "devices/{id}", showDevice},
    {"*", "devices", [](CloudEmulator& e, const ControlCall&) { return Reply::json(listJson(e.devices())); }},
    {"*", "transfers/{id}", showTransfer},
    {"*", "transfers",
     [](CloudEmulator& e, const ControlCall&) { return Reply::json(listJson(e.transfers())); }},
    {"PUT", "groups/{scopeId}/checkpoint", plantCheckpoint},
    {"*", "groups/{scopeId}/checkpoint", showCheckpoint},
    {"DELETE", "requests",
     [](CloudEmulator& e, const ControlCall&) {
         e.clearRequestLog();
         return ok();
     }},
    {"*", "requests",
     [](CloudEmulator& e, const ControlCall&) { return Reply::json(listJson(e.requestLog())); }},
    {"DELETE", "stats",
     [](CloudEmulator& e, const ControlCall&) {
         e.resetStats();
         return ok();
     }},
    {"*", "stats", [](CloudEmulator& e, const ControlCall&) { return Reply::json(toJson(e.stats())); }},
};

}  // namespace

QCoro::Task<void> EmulatorCore::serveControl(http::HttpRequest& request, http::HttpResponseWriter& response) {
    // Exchange needs a trace to write to; this local one is dropped at the end, which keeps
    // control requests out of the log and the statistics.
    RequestTrace unlogged;
    Exchange exchange(request, response, unlogged, std::nullopt, _life);
    // Two layers of try: the inner one turns errors into a reply, the outer one ends the request
    // quietly when the emulator stops or the client is gone and nobody is left to answer.
    try {
        Reply reply;
        try {
            reply = co_await control(exchange);
        } catch (const ApiError& e) {
            // The handlers only fill in the reply, and it is delivered after them, because C++
            // does not allow co_await inside a catch block.
            reply = Reply::error(e.status(), e.text());
        } catch (const FormatException& e) {
            reply = Reply::error(400, e.message());
        } catch (const TypeError& e) {
            reply = Reply::error(400, e.message());
        }
        // Runs for error replies as well, so a body that was not fully read is taken off the
        // connection before the answer goes out.
        co_await exchange.drainBody();
        co_await exchange.deliver(reply);
    } catch (const EmulatorStopped&) {
    } catch (const ConnectionDropped&) {
    }
}

QCoro::Task<Reply> EmulatorCore::control(Exchange& exchange) {
    // Drops the six characters of "/_emu/" and splits the rest: /_emu/devices/abc/frames becomes
    // devices, abc, frames.
    const QStringList path = QString::fromLatin1(exchange.request.path.mid(6)).split(QLatin1Char('/'));
    const QByteArray raw = co_await exchange.readBody(kMaxJsonBodyBytes);
    // A blank body becomes {}, so handlers can look keys up without first asking whether there was
    // a body. Parsing comes before routing, so a body that parseJson rejects fails the request
    // whatever its path.
    const Json body = raw.trimmed().isEmpty() ? Json::object() : parseJson(raw);
    for (const ControlRoute& route : kControlRoutes) {
        const bool anyMethod = qstrcmp(route.method, "*") == 0;
        if ((anyMethod || exchange.request.method == route.method) &&
            matchesPattern(QString::fromLatin1(route.pattern).split(QLatin1Char('/')), path)) {
            // Already on the emulator's own thread, so the facade's methods run directly. Since
            // the handler never suspends, no other request comes between its reads and writes.
            co_return route.handler(_facade, ControlCall{path, body});
        }
    }
    // Also the answer when the path is known but the method does not fit, such as GET on reset.
    co_return Reply::error(404, QStringLiteral("not found"));
}

}  // namespace kovra::emu
