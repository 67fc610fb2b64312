#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>
#include <optional>

#include "models/cloud_records.h"
#include "models/signed_prekey.h"

// What the stand-in's control API takes and gives: settings, fault rules and
// snapshots of its state. All plain values, safe to copy across threads.
namespace kovra::emu {

// What the events sockets answer a client's pings with: a text "pong" to a
// text "ping" and the protocol's pong to a control ping; only the protocol's
// pong; or nothing at all (no frame of the client is read any more, so a
// socket silenced stays so until it closes).
enum class PingAnswer { all, protocolOnly, nothing };

inline constexpr qint64 kHourMs = 3600'000;

struct EmulatorLifetimes {
    qint64 registrationMs = kHourMs;   // a registration, from register or the last ping
    qint64 transferMs = 24 * kHourMs;  // device and envelope transfers, and a code once claimed
    qint64 codeMs = 24 * kHourMs;      // a code that nobody has claimed yet

    bool operator==(const EmulatorLifetimes&) const = default;
};

enum class FaultAction {
    respond,    // answer status and body instead of serving the request
    delayHead,  // serve, then hold the answer's head back for delayMs
    stall,      // let afterBytes body bytes through, then nothing more
    close,      // let afterBytes body bytes through, then end the connection
    reset,      // let afterBytes body bytes through, then reset the connection
    bandwidth,  // move the body at bytesPerSecond
    lie,        // serve the request, but tell the lie named by `lie`
    trickle,    // send the answer's body one byte every delayMs
    padBody,    // serve, with white space after the body's first byte up to afterBytes in all
    padHead,    // serve, with one more header of afterBytes bytes in the head
    flood,      // an events socket opened by this request is sent body repeat times first
};

// What a lying service does to a request it serves (FaultAction::lie).
enum class Lie {
    otherState,       // a state route serves the transfer named by otherTransfer
    swapChunks,       // a chunk route serves the other chunk of its pair (0 and 1, 2 and 3, ...)
    repeatChunk,      // a chunk route serves the chunk before the one asked for
    moveChunk,        // a chunk route serves the same index of the transfer's next file
    halvePlan,        // a state answer lists each file with half its chunks, its size cut to match
    swellPlan,        // a state answer lists each file with 2^20 chunks, its size grown to match
    dropFile,         // a state answer leaves out its last file
    renameFile,       // a state answer names its first file with ".exe" for its extension
    swapReceiverKey,  // a state answer carries the service's own key as the receiver's
    dropRecords,      // a state answer leaves out the signed sender and receiver records
    replaceReceiver,  // both: the service's own key as the receiver's, and no signed records
};

// One fault rule. The first rule that matches a request and has matches
// left acts on it; rules never touch the control routes.
struct FaultRule {
    QByteArray method;  // empty or "*": any method
    // The request path; "*" stands for any text within one segment, "**"
    // for any text at all: "/v1/transfers/*/files/*/chunks/2".
    QString path = QStringLiteral("**");
    int times = -1;            // how many matching requests it acts on; -1: all
    double probability = 1.0;  // chance that it acts on a matching request
    FaultAction action = FaultAction::respond;
    int status = 500;
    QByteArray body;
    QByteArray contentType = "application/json";  // sent when body is not empty
    int delayMs = 0;
    qint64 afterBytes = 0;
    qint64 bytesPerSecond = 0;
    // flood: how many frames; each "{n}" in body becomes the frame's number.
    int repeat = 0;
    // stall, close, reset and bandwidth act on the request body instead of
    // the answer; the request is then never answered (except bandwidth). A
    // close there leaves body bytes unread, which the kernel turns into a reset.
    bool requestBody = false;
    Lie lie = Lie::otherState;
    QString otherTransfer;  // Lie::otherState

    bool operator==(const FaultRule&) const = default;
};

// One served request; never any header.
struct RequestLogEntry {
    QByteArray method;
    QByteArray path;
    QString route;   // e.g. "PUT /v1/transfers/{transferId}/files/{fileId}/chunks/{index}"; empty when none
                     // matched
    int status = 0;  // 0: the connection ended without an answer (a fault, or the client went away)
    qint64 durationMs = 0;
    qint64 bytesIn = 0;   // request body bytes read
    qint64 bytesOut = 0;  // answer body bytes written
    int fault = 0;        // id of the fault rule that acted, 0 for none
};

struct TrafficStats {
    qint64 requests = 0;
    int inFlight = 0;
    int peakInFlight = 0;
    QMap<QString, int> peakInFlightByRoute;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
};

struct EmulatorDevice {
    QString id;
    QString identity;  // the key the id is bound to
    QString name;      // from the last registration; empty when never registered
    QString platform;
    QString ephemeral;
    qint64 registeredAt = 0;
    qint64 expiresAt = 0;     // 0 when never registered
    bool registered = false;  // a live registration
    std::optional<SignedPrekey> prekey;
    int mailboxSize = 0;
    int openSockets = 0;
    int pings = 0;  // "ping" frames received on its sockets
};

enum class TransferKind { device, code, envelope };

// A device transfer a lying service makes up "from" a device it knows.
struct ForgedTransfer {
    QString senderId;
    QString receiverId;
    QString senderEphemeral;  // the key the service chose, in place of the sender's
    QList<CloudTransferFile> files;
};

struct EmulatorTransfer {
    QString id;
    TransferKind kind = TransferKind::device;
    QString senderId;
    QString receiverId;  // device and code transfers; "pending:..." until a code is claimed
    QString code;        // code transfers
    // "pending" (an unclaimed code), "created", "uploaded", "delivered",
    // "cancelled" or "expired".
    QString state;
    qint64 createdAt = 0;
    qint64 expiresAt = 0;
    QList<CloudTransferFile> files;
    QMap<QString, QList<qint64>> chunks;  // file id -> stored indexes
    bool chunksFreed = false;
    QMap<QString, QString> recipients;  // envelopes: device id -> "pending", "done" or "declined"
};

}  // namespace kovra::emu
