/*
 * Carries one request through the emulator: its body is pulled piece by piece through
 * nextBodyPiece, and its answer goes out through deliver, with at most one fault rule shaping
 * either direction. The body readers all build on nextBodyPiece, so request faults and byte counts
 * apply to each of them. Every suspension is followed by a check that the emulator still lives,
 * and EmulatorStopped unwinds the request if it does not. ConnectionDropped does the same when the
 * client or a rule ends the connection.
 */
#include "cloud_emulator/exchange.h"

#include <nlohmann/json.hpp>

#include "cloud_emulator/fault_shaping.h"
#include "utilities/clock.h"
#include "utilities/errors.h"

namespace kovra::emu {

namespace {

// A stalled request looks for a release or a departed client at this interval, so it reacts within
// about 50 ms.
constexpr int kStallPollMs = 50;
constexpr int kPacedSlicesPerSecond = 20;

}  // namespace

Exchange::Exchange(http::HttpRequest& request, http::HttpResponseWriter& response, RequestTrace& trace,
                   std::optional<FaultRule> fault, std::weak_ptr<EmulatorLife> life)
    : request(request), response(response), trace(trace), fault(std::move(fault)), _life(std::move(life)) {}

void Exchange::checkAlive() const {
    if (_life.expired()) {
        throw EmulatorStopped{};
    }
}

// A rule acts on one direction only: a stall with requestBody set works in nextBodyPiece and is
// ignored by deliver.
bool Exchange::faultActs(FaultAction action, bool onRequestBody) const {
    return fault && fault->action == action && fault->requestBody == onRequestBody;
}

QCoro::Task<void> Exchange::sleep(qint64 ms) {
    // Watched, not held: a stand-in that stops ends the sleep.
    const QObject* life = _life.lock().get();
    co_await Sleeper::system().sleepWhileAlive(ms, life);
    // A sleep cut short by the emulator stopping must not return to the caller as if the time had
    // passed.
    checkAlive();
}

QCoro::Task<std::optional<QByteArray>> Exchange::nextBodyPiece() {
    std::optional<QByteArray> piece;
    bool gone = false;
    try {
        piece = co_await request.readChunk();
    } catch (const SocketException&) {
        gone = true;
    }
    // Comes before the gone check, so a stop is reported as EmulatorStopped even if the read
    // failed too, and before the trace is touched.
    checkAlive();
    if (gone) {
        throw ConnectionDropped{};
    }
    if (!piece) {
        co_return std::nullopt;
    }
    const bool cut = faultActs(FaultAction::stall, true) || faultActs(FaultAction::close, true) ||
                     faultActs(FaultAction::reset, true);
    // A body of exactly afterBytes still passes. With afterBytes 100, 80 bytes read and a piece of
    // 50, the sum 130 exceeds 100, so 20 more bytes are counted and the connection is cut. The
    // piece itself is never handed to the caller.
    if (cut && _bodyRead + piece->size() > fault->afterBytes) {
        trace.bytesIn += fault->afterBytes - _bodyRead;
        _bodyRead = fault->afterBytes;
        if (fault->action == FaultAction::stall) {
            co_await holdUntilReleased();
        }
        if (fault->action == FaultAction::reset) {
            response.resetConnection();
        } else {
            response.closeConnection();
        }
        throw ConnectionDropped{};
    }
    _bodyRead += piece->size();
    trace.bytesIn += piece->size();
    if (faultActs(FaultAction::bandwidth, true)) {
        co_await paceBody(piece->size());
    }
    co_return piece;
}

QCoro::Task<QByteArray> Exchange::readBody(qint64 limit) {
    QByteArray all;
    while (std::optional<QByteArray> piece = co_await nextBodyPiece()) {
        // Checked before appending, so the buffer never grows past the limit; a body of exactly
        // the limit is accepted.
        if (all.size() + piece->size() > limit) {
            refuse(413, QStringLiteral("request body too large"));
        }
        all.append(*piece);
    }
    co_return all;
}

QCoro::Task<Json> Exchange::readJsonObject() {
    // Compared as a whole, so a content type with parameters such as a charset is refused, before
    // any of the body is read.
    if (request.header("content-type") != kJsonContentType) {
        refuse(415, QStringLiteral("content type must be application/json"));
    }
    const QByteArray body = co_await readBody(kMaxJsonBodyBytes);
    Json value;
    try {
        value = parseJson(body);
    } catch (const FormatException& e) {
        refuse(400, QStringLiteral("invalid JSON: ") + e.message());
    }
    if (!value.is_object()) {
        refuse(400, QStringLiteral("body must be a JSON object"));
    }
    co_return value;
}

QCoro::Task<void> Exchange::requireNoBody() {
    while (std::optional<QByteArray> piece = co_await nextBodyPiece()) {
        if (!piece->isEmpty()) {
            refuse(400, QStringLiteral("no body expected"));
        }
    }
}

QCoro::Task<void> Exchange::drainBody() {
    qint64 seen = 0;
    while (!request.isBodyComplete() && seen <= kMaxDrainBytes) {
        std::optional<QByteArray> piece = co_await nextBodyPiece();
        if (!piece) {
            break;
        }
        seen += piece->size();
    }
}

// Waits until the release counter differs from its value on entry or the client leaves. Releases
// made earlier do not count.
QCoro::Task<void> Exchange::holdUntilReleased() {
    std::shared_ptr<EmulatorLife> life = _life.lock();
    if (!life) {
        throw EmulatorStopped{};
    }
    const int releases = life->releases;
    // Holding the shared pointer across the sleeps would keep the life object from expiring, and a
    // stop would go unnoticed.
    life.reset();
    while (!request.isClientGone()) {
        co_await sleep(kStallPollMs);
        // The lock cannot be null here, since sleep throws once the life has expired.
        if (_life.lock()->releases != releases) {
            break;
        }
    }
}

// Sleeps until the total so far fits the rate, counted from the first call rather than per piece,
// so late wake-ups do not add up. At 1000 bytes per second, 500 bytes in total are due 500 ms
// after the start. The rate must be above zero because it divides.
QCoro::Task<void> Exchange::paceBody(qint64 bytes) {
    const qint64 now = Clock::system().monotonicMs();
    if (_pacedSinceMs < 0) {
        _pacedSinceMs = now;
    }
    _pacedBytes += bytes;
    const qint64 due = _pacedSinceMs + _pacedBytes * 1000 / fault->bytesPerSecond;
    if (due > now) {
        co_await sleep(due - now);
    }
}

QCoro::Task<bool> Exchange::writeSurvived(const QByteArray& part) {
    bool gone = false;
    try {
        co_await response.write(part);
    } catch (const SocketException&) {
        gone = true;
    }
    checkAlive();
    if (!gone) {
        trace.bytesOut += part.size();
    }
    co_return !gone;
}

QCoro::Task<void> Exchange::writePaced(const QByteArray& body) {
    // At 1000 bytes per second a slice is 50 bytes, sent about every 50 ms. Below 20 bytes per
    // second the division gives 0, and the minimum of 1 keeps the loop advancing.
    const qsizetype slice = qsizetype(std::max<qint64>(1, fault->bytesPerSecond / kPacedSlicesPerSecond));
    for (qsizetype at = 0; at < body.size(); at += slice) {
        const QByteArray part = body.mid(at, slice);
        QCoro::Task<bool> written = writeSurvived(part);
        if (!co_await std::move(written)) {
            throw ConnectionDropped{};
        }
        co_await paceBody(part.size());
    }
}

QCoro::Task<void> Exchange::writeTrickled(const QByteArray& body) {
    for (qsizetype at = 0; at < body.size(); ++at) {
        co_await sleep(fault->delayMs);
        QCoro::Task<bool> written = writeSurvived(body.mid(at, 1));
        if (!co_await std::move(written)) {
            throw ConnectionDropped{};
        }
    }
}

QCoro::Task<void> Exchange::deliver(const Reply& served) {
    // A dropped reply has nothing to send, so no head is written.
    if (served.dropped) {
        co_return;
    }
    // Copied because padding changes the body, and every length announced below must be that of
    // the padded one.
    Reply reply = served;
    if (faultActs(FaultAction::padBody, false)) {
        reply.body = paddedBody(reply.body, fault->afterBytes);
    }
    if (faultActs(FaultAction::delayHead, false)) {
        co_await sleep(fault->delayMs);
    }
    trace.status = reply.status;
    http::HttpHeaders headers;
    if (!reply.contentType.isEmpty()) {
        headers.append({"Content-Type", reply.contentType});
    }
    if (faultActs(FaultAction::padHead, false)) {
        headers.append(paddingHeader(fault->afterBytes));
    }
    if (faultActs(FaultAction::trickle, false)) {
        response.writeHead(reply.status, headers, reply.body.size());
        co_await writeTrickled(reply.body);
        response.end();
        co_return;
    }
    const bool cut = faultActs(FaultAction::stall, false) || faultActs(FaultAction::close, false) ||
                     faultActs(FaultAction::reset, false);
    const bool paced = faultActs(FaultAction::bandwidth, false);
    if (!cut && !paced) {
        response.send(reply.status, reply.body, {}, headers);
        trace.bytesOut += reply.body.size();
        co_return;
    }
    // The head announces the full length even when the body will be cut, so the client can tell
    // that the answer is incomplete.
    response.writeHead(reply.status, headers, reply.body.size());
    if (paced) {
        co_await writePaced(reply.body);
        response.end();
        co_return;
    }
    const QByteArray part =
        reply.body.left(qsizetype(std::min<qint64>(fault->afterBytes, reply.body.size())));
    QCoro::Task<bool> written = writeSurvived(part);
    if (!co_await std::move(written)) {
        co_return;
    }
    // Once released, a stall falls through to closing the connection; the rest of the body is
    // never sent.
    if (fault->action == FaultAction::stall) {
        co_await holdUntilReleased();
    }
    if (fault->action == FaultAction::reset) {
        response.resetConnection();
    } else {
        response.closeConnection();
    }
}

}  // namespace kovra::emu
