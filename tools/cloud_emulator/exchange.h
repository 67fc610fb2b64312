#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

#include "cloud_emulator/emulator_types.h"
#include "cloud_emulator/reply.h"
#include "cloud_emulator/request_log.h"
#include "utilities/http/http_server.h"

namespace kovra::emu {

inline constexpr qint64 kMaxJsonBodyBytes = 1024 * 1024;
// A body the route did not want is still read up to this much before the
// answer, so the client gets to read the answer rather than a reset.
inline constexpr qint64 kMaxDrainBytes = 64 * 1024 * 1024;

// Dies with the stand-in; suspended requests hold it weakly and must not
// touch the stand-in once it is gone. A QObject so that their sleeps end
// when it goes.
struct EmulatorLife : QObject {
    int releases = 0;  // changes when stalled requests should give up
};

// The stand-in was stopped while a request was suspended.
struct EmulatorStopped {};

// One request on its way through the stand-in: its body, read through the
// fault rule that acts on it, and the delivery of its answer.
class Exchange {
public:
    Exchange(http::HttpRequest& request, http::HttpResponseWriter& response, RequestTrace& trace,
             std::optional<FaultRule> fault, std::weak_ptr<EmulatorLife> life);

    http::HttpRequest& request;
    http::HttpResponseWriter& response;
    RequestTrace& trace;
    const std::optional<FaultRule> fault;
    QStringList segments;  // the path's segments, already checked

    // The next piece of the body, none at its end. Raises ConnectionDropped
    // when the client or a fault rule ends the connection.
    QCoro::Task<std::optional<QByteArray>> nextBodyPiece();
    // 413 beyond the limit.
    QCoro::Task<QByteArray> readBody(qint64 limit);
    // Content type exactly application/json, at most 1 MiB, an object.
    QCoro::Task<Json> readJsonObject();
    // Routes without a body accept an empty one only.
    QCoro::Task<void> requireNoBody();
    QCoro::Task<void> drainBody();

    QCoro::Task<void> sleep(qint64 ms);
    QCoro::Task<void> deliver(const Reply& reply);
    bool faultActs(FaultAction action, bool onRequestBody) const;

private:
    QCoro::Task<void> holdUntilReleased();
    QCoro::Task<void> paceBody(qint64 bytes);
    // Writes one piece of an answer; false when the client has gone, the
    // piece counted as sent otherwise.
    QCoro::Task<bool> writeSurvived(const QByteArray& part);
    QCoro::Task<void> writePaced(const QByteArray& body);
    QCoro::Task<void> writeTrickled(const QByteArray& body);
    void checkAlive() const;

    std::weak_ptr<EmulatorLife> _life;
    qint64 _bodyRead = 0;
    qint64 _pacedBytes = 0;
    qint64 _pacedSinceMs = -1;
};

}  // namespace kovra::emu
