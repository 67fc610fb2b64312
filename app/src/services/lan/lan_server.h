#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "services/lan/lan_identity.h"
#include "utilities/clock.h"
#include "utilities/http/port_bound_http_server.h"
#include "utilities/replay_cache.h"
#include "utilities/wakeup.h"
#include "utilities/worker_queue.h"

class QFile;

namespace kovra {

namespace crypto {
class AesGcmContext;
}

class IdentityService;

inline constexpr quint16 kLanServerBasePort = 28073;
inline constexpr int kLanServerPortCount = 10;
inline constexpr qint64 kLanDecisionWaitMs = 300'000;
inline constexpr char kLanFileKeyInfo[] = "kovra-file";
inline constexpr char kLanSenderIdHeader[] = "X-Kovra-Sender-Id";
inline constexpr char kLanFileNameHeader[] = "X-Kovra-Filename";
inline constexpr char kLanJsonContentType[] = "application/json; charset=utf-8";

// Limits on what one peer can make this device hold.
inline constexpr qint64 kLanAcceptBodyLimit = 64 * 1024;
inline constexpr qint64 kLanDoneBodyLimit = 64 * 1024;
inline constexpr int kLanMaxConnections = 32;
inline constexpr int kLanMaxUploadsPerSession = 8;
inline constexpr int kLanMaxPendingDecisions = 4;
inline constexpr int kLanIdleTimeoutMs = 60'000;
// Room left free on the receiving disk besides the chunk being written.
inline constexpr qint64 kLanFreeSpaceReserve = 16 * 1024 * 1024;
inline constexpr qint64 kLanFreeSpaceCheckBytes = 8 * 1024 * 1024;
// Sealed chunks received ahead of the worker that writes them, per upload.
inline constexpr qint64 kLanWriteBehindBytes = 4 * 1024 * 1024;
// The worker writing an upload's chunks waits for this many sealed bytes and
// opens all that wait into one buffer (written in slices, see writeInSlices).
inline constexpr qint64 kLanWriteBatchBytes = 256 * 1024;
// The most a session keeps of the buffer its chunks are opened into.
inline constexpr qint64 kLanKeptPlainBytes = 1024 * 1024;
// Nonces of accept requests and of peers' announcements, refused when they
// come again within this long; at most this many are remembered.
inline constexpr qint64 kLanNonceMemoryMs = 15 * 60 * 1000;
inline constexpr int kLanNonceMemorySize = 4096;

// The per-file key of a transfer: HKDF-SHA256 over the X25519 secret, empty
// salt, info "kovra-file", 32 bytes.
QByteArray lanFileKey(const QByteArray& sharedSecret);

// A verified incoming request waiting for the user's one-time decision.
class LanAcceptRequest : public QObject {
    Q_OBJECT
public:
    QString id;        // the sender's device id
    QString name;      // the sender's device name
    QString identity;  // the sender's identity key
    QString platform;
    QString description;  // empty when the sender gave none
    qint64 fileCount = 0;
    qint64 totalBytes = 0;
    QString address;  // where the request came from

    // The decision is made once; later calls, and calls after the server
    // stopped waiting (time-out or the sender went away), change nothing.
    Q_INVOKABLE void accept() { _decide(true); }
    Q_INVOKABLE void decline() { _decide(false); }
    std::optional<bool> decision() const { return _decision; }
    // True once the server stopped waiting for this request.
    bool isExpired() const { return _expired; }

Q_SIGNALS:
    void expired();

private:
    friend class LanServer;
    void _decide(bool yes);
    void _expire();

    QByteArray _sharedSecret;
    std::optional<bool> _decision;
    bool _expired = false;
    Wakeup _wake;
};

struct LanSession {
    QByteArray sharedSecret;
    QByteArray fileKey;
    QHostAddress address;  // uploads and the end of the batch come from here only
    qint64 fileCount = 0;  // as announced
    qint64 totalBytes = 0;
    qint64 filesReceived = 0;
    qint64 bytesReceived = 0;
    int activeUploads = 0;
    bool cancelled = false;
    // Kept from file to file for the chunks opened on the event loop.
    std::shared_ptr<crypto::AesGcmContext> gcm;
    QByteArray plain;
    // The free space last asked of freeFolder's file system, and the bytes
    // written there since.
    QString freeFolder;
    qint64 freeKnown = -1;
    qint64 sinceFreeCheck = 0;
};

// One received chunk on its way to the writer: the sealed bytes as views into
// the received body pieces.
struct LanSealedChunk {
    std::vector<QByteArray> pieces;
    quint32 plainLength = 0;
};

struct LanServerOptions {
    // The receive folder, asked for each file (ReceiveLocationService's
    // default folder when not set).
    std::function<QCoro::Task<QString>()> receiveDirectory;
    Sleeper* sleeper = nullptr;    // the decision wait; the system sleeper when null
    const Clock* clock = nullptr;  // the nonce memory; the system clock when null
    qint64 decisionWaitMs = kLanDecisionWaitMs;
    int idleTimeoutMs = kLanIdleTimeoutMs;
    // Every request but an upload of an accepted transfer is small: it must
    // have arrived whole within this long of its head.
    int requestTimeoutMs = http::kFirstHeadTimeoutMs;
    quint16 basePort = kLanServerBasePort;
};

// The receiving end of local transfers: GET /device, POST /accept, /upload and
// /done on the first free port of 28073-28082.
class LanServer : public QObject {
public:
    LanServer(QString deviceName, LanIdentity& identity, LanServerOptions options);
    // With the device's identity service (the usual container wiring).
    LanServer(QString deviceName, IdentityService& identity, LanServerOptions options);
    ~LanServer() override;

    void start();
    quint16 port() const { return _http.port(); }
    QCoro::Task<void> ensureHealthy() { return _http.ensureHealthy(); }
    void rebind() { _http.rebind(); }

    QString deviceName() const { return _deviceName; }
    void setDeviceName(const QString& name) { _deviceName = name; }

    // Marks that sender's session cancelled: its running upload stops at the
    // next chunk and deletes its partial file, later uploads are refused.
    void cancelReceive(const QString& senderId);

    // Nonces already seen in peers' discovery announcements: an accept
    // request carrying one is a replay of an announcement.
    void noteDiscoveryNonce(const QString& nonce);

    // Callbacks. Every batch callback names its sender, so several batches
    // at once can be told apart.
    std::function<QCoro::Task<void>(std::shared_ptr<LanAcceptRequest>)> acceptRequestHandler;
    std::function<void(const QString& senderId, const QString& path, const QString& name, bool exported)>
        onFileReceived;
    std::function<void(const QString& senderId, qint64 plainBytes)> onBytesReceived;
    std::function<void(const QString& senderId)> onBatchDone;
    std::function<void(const QString& senderId, const QString& name, const QString& error)> onUploadFailed;

    // For tests and diagnostics.
    bool hasSession(const QString& senderId) const { return _sessions.contains(senderId); }
    http::PortBoundHttpServer& httpServer() { return _http; }

private:
    QCoro::Task<void> _handle(http::HttpRequest& request, http::HttpResponseWriter& response);
    void _handleDevice(http::HttpResponseWriter& response);
    QCoro::Task<void> _handleAccept(http::HttpRequest& request, http::HttpResponseWriter& response);
    QCoro::Task<void> _handleUpload(http::HttpRequest& request, http::HttpResponseWriter& response);
    QCoro::Task<void> _handleDone(http::HttpRequest& request, http::HttpResponseWriter& response);

    // The handlers' steps. Those that await take what they use by value or
    // from the frame of the handler awaiting them, and touch the server only
    // while `alive` holds.

    // True when the sender signed `payload`; the shared secret is then in
    // the request, unless the server went meanwhile.
    QCoro::Task<bool> _verifyAccept(std::shared_ptr<LanAcceptRequest> accept, QString payload,
                                    QString signature, QString ephemeral, std::weak_ptr<char> alive);
    // The status a verified request is refused with before anyone is asked.
    std::optional<int> _decisionRefusal(const LanAcceptRequest& accept) const;
    void _startAcceptHandler(const std::shared_ptr<LanAcceptRequest>& accept);
    QCoro::Task<std::optional<bool>> _waitForDecision(std::shared_ptr<LanAcceptRequest> request,
                                                      http::HttpRequest& httpRequest);
    void _openSession(const LanAcceptRequest& accept, const QHostAddress& address);

    // One file being received: what the steps of its upload share.
    struct Upload;
    QString _fileNameOf(const http::HttpRequest& request) const;
    // The sender's session when it may send one more file now, else null.
    std::shared_ptr<LanSession> _uploadSession(const QString& senderId,
                                               const http::HttpRequest& request) const;
    void _createPartFile(Upload& upload);
    QCoro::Task<void> _receiveChunks(Upload& upload, http::HttpRequest& request, std::weak_ptr<char> alive);
    static QCoro::Task<void> _closePartFile(Upload& upload, std::weak_ptr<char> alive);
    // Static: a failed upload is cleaned up after the server went, too.
    static void _abandonUpload(Upload& upload, const QString& error);
    void _countReceivedFile(Upload& upload, const QString& finalPath);
    // Runs on a transfer worker: opens, checks and writes one upload's chunks.
    static void _writeChunks(WorkerQueue<LanSealedChunk>::WorkerEnd in, QFile& output,
                             const QByteArray& fileKey, const QString& folder);
    // The same for one chunk on the event loop, with the session's context,
    // buffer and free-space count.
    static void _writeChunkHere(LanSession& session, const LanSealedChunk& chunk, QFile& output,
                                const QString& folder);
    QByteArray _deviceJson(bool withStatus) const;

    std::unique_ptr<LanIdentity> _ownedIdentity;
    LanIdentity& _identity;
    QString _deviceName;
    LanServerOptions _options;
    http::PortBoundHttpServer _http;
    QHash<QString, std::shared_ptr<LanSession>> _sessions;
    QHash<QString, std::shared_ptr<LanAcceptRequest>> _pending;
    ReplayCache _nonces;  // of accept requests and of peers' announcements
    std::shared_ptr<char> _alive = std::make_shared<char>(0);
};

}  // namespace kovra
