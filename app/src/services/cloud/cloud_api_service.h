#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

#include "models/cloud_records.h"
#include "models/group_checkpoint.h"
#include "models/signed_device.h"
#include "models/signed_prekey.h"
#include "services/cloud/cloud_http_client.h"
#include "utilities/errors.h"

namespace kovra {

// A cloud answer outside 200..299: the status and the body as text.
class CloudApiException : public KovraException {
public:
    CloudApiException(int statusCode, QString body);
    int statusCode() const { return _statusCode; }
    const QString& body() const { return _body; }
    // A send to a device the cloud does not know: a 404 whose body says so.
    // The only test of a server's words; callers ask this instead.
    bool isReceiverNotRegistered() const;

    // Raised by the transfer engine, never by this client, when a transfer
    // expires while it waits.
    static const CloudApiException& transferExpired();

private:
    int _statusCode;
    QString _body;
};

inline constexpr int kCloudTransferExpiredStatus = 410;
inline constexpr char kCloudTransferExpiredBody[] = R"({"error":"transfer expired"})";

// A sealed chunk is the plain chunk plus a 12-byte nonce and a 16-byte tag.
inline constexpr qint64 kCloudChunkSealOverhead = 28;
// The largest chunk size a transfer may declare; the download bound follows
// from it, so a server cannot make this client buffer more.
inline constexpr qint64 kCloudMaxChunkSize = 16 * 1024 * 1024;

// A device record or a prekey is a few hundred bytes; answers are bounded
// well above that, so a padded one is refused before it is parsed.
inline constexpr qint64 kCloudMaxDeviceAnswerBytes = 64 * 1024;
inline constexpr qint64 kCloudMaxPrekeyAnswerBytes = 16 * 1024;

// The signed device record for one request. Asked again for every request,
// so a long transfer always carries a record within its reuse rule;
// forceRefresh skips that rule and builds a new record.
using ActorProvider = std::function<QCoro::Task<SignedDeviceEnvelope>(bool forceRefresh)>;

// A provider that always gives the same record (tests, one-off calls).
ActorProvider fixedActor(SignedDeviceEnvelope envelope);

// One path segment: the value percent-encoded whole ("/" included), so an id
// can never reach another route. "", "." and ".." are refused with
// FormatException: the HTTP layer collapses them into other paths.
QByteArray cloudPathSegment(const QString& value);

// Trimmed and upper-cased; when exactly eight letters and digits remain after
// dropping every other character, they are given as "ABCD-EFGH", otherwise
// the trimmed, upper-cased text is kept as it is.
QString normalizeTransferCode(const QString& code);

// A transfer code is a credential: logs show its first four characters only.
QString maskTransferCode(const QString& code);

// "Kovra/<version> Qt/<runtime version> (<platform>)".
QString cloudUserAgent(const QString& appVersion);

// The body of a device transfer's create (POST /v1/transfers): the sender's
// signed record, the receiver, the file plan in order and the one encryption
// mode, in that member order.
Json transferCreateBody(const SignedDeviceEnvelope& sender, const QString& receiverId,
                        const QList<CloudTransferFile>& files);

// A mailbox answer: a JSON array of message objects; any other shape is a
// TypeError.
QList<MailboxMessage> parseMailboxMessages(const QString& text);

// The one client of the cloud API. Each operation logs one line, makes
// exactly one request and retries nothing; a status outside 200..299 raises
// CloudApiException, transport failures raise SocketException,
// TimeoutException or HttpClientException (see KovraHttpClient), unreadable
// answers FormatException or TypeError.
class CloudApiService : public QObject {
public:
    // The language provider is asked at each request, so a change of
    // language reaches the next one.
    CloudApiService(QUrl baseAddress, std::function<QString()> localeTagProvider, QString userAgent,
                    CloudHttpLimits limits = {}, QObject* parent = nullptr);
    ~CloudApiService() override;

    const QString& userAgent() const { return _http->userAgent(); }
    QString localeTag() const { return _http->localeTag(); }
    const QUrl& baseAddress() const { return _http->baseAddress(); }

    // Devices. The record registered is the provider's current one.
    QCoro::Task<CloudDeviceRecord> registerDevice(ActorProvider actor);
    QCoro::Task<CloudDeviceRecord> getDevice(QString deviceId);
    QCoro::Task<void> publishPrekey(ActorProvider actor, SignedPrekey prekey);
    QCoro::Task<SignedPrekey> getDevicePrekey(QString deviceId);
    // In answer order; parsed on a worker.
    QCoro::Task<QList<MailboxMessage>> getMailboxMessages(ActorProvider actor);
    QCoro::Task<void> deleteMailboxMessage(ActorProvider actor, QString messageId);
    QCoro::Task<void> postMailboxMessage(ActorProvider actor, QString ciphertext, qint64 expiresAtMs,
                                         QString toDeviceId, QString type);

    // Device-to-device transfers. Requests that take a cancel check can be
    // abandoned while in flight: it is polled and what it throws is raised.
    QCoro::Task<CloudTransferState> createTransfer(QList<CloudTransferFile> files, QString receiverId,
                                                   ActorProvider actor);
    QCoro::Task<CloudTransferState> getTransfer(ActorProvider actor, QString transferId,
                                                CloudCancelCheck cancelCheck = {});
    QCoro::Task<void> uploadChunk(QByteArray bytes, qint64 chunkIndex, QString fileId, ActorProvider actor,
                                  QString transferId, CloudCancelCheck cancelCheck = {});
    // The body may hold at most chunkSize + 28 bytes.
    QCoro::Task<QByteArray> downloadChunk(qint64 chunkIndex, QString fileId, ActorProvider actor,
                                          QString transferId, qint64 chunkSize,
                                          CloudCancelCheck cancelCheck = {});
    QCoro::Task<void> completeTransfer(ActorProvider actor, QString transferId);
    // Also cancels envelope transfers.
    QCoro::Task<void> cancelTransfer(ActorProvider actor, QString transferId);

    // Envelope transfers.
    QCoro::Task<CloudTransferState> createEnvelopeTransfer(CloudTransferEncryption encryption,
                                                           QList<CloudTransferFile> files,
                                                           ActorProvider actor);
    QCoro::Task<CloudTransferState> getEnvelopeTransfer(ActorProvider actor, QString transferId,
                                                        CloudCancelCheck cancelCheck = {});
    QCoro::Task<void> uploadEnvelopeChunk(QByteArray bytes, qint64 chunkIndex, QString fileId,
                                          ActorProvider actor, QString transferId,
                                          CloudCancelCheck cancelCheck = {});
    QCoro::Task<QByteArray> downloadEnvelopeChunk(qint64 chunkIndex, QString fileId, ActorProvider actor,
                                                  QString transferId, qint64 chunkSize,
                                                  CloudCancelCheck cancelCheck = {});
    QCoro::Task<void> completeEnvelopeTransfer(ActorProvider actor, QString transferId);

    // Transfers by code. The code is normalised before it goes into the path.
    QCoro::Task<CloudStrangerTransferSession> createStrangerTransfer(QList<CloudTransferFile> files,
                                                                     ActorProvider actor);
    QCoro::Task<CloudStrangerTransferSession> claimStrangerTransfer(QString code, ActorProvider actor);

    // Groups. A group without a checkpoint (404) gives none.
    QCoro::Task<std::optional<GroupCheckpoint>> getGroupCheckpoint(ActorProvider actor, QString scopeId);
    QCoro::Task<void> putGroupCheckpoint(ActorProvider actor, GroupCheckpoint checkpoint);
    QCoro::Task<void> deleteGroupCheckpoint(ActorProvider actor, QString groupId, QString groupName);
    QCoro::Task<void> sendGroupMessage(ActorProvider actor, QString groupId, QString groupName,
                                       QString message, QStringList recipientDeviceIds, QString senderName);
    QCoro::Task<void> notifyGroupMembershipChanged(QString action, ActorProvider actor, QString deviceId,
                                                   QString deviceName, QString groupId, QString groupName,
                                                   std::optional<QString> reason,
                                                   QStringList recipientDeviceIds);

private:
    QCoro::Task<CloudHttpAnswer> _send(CloudHttpRequest request);
    QCoro::Task<void> _sendChecked(CloudHttpRequest request);
    // One transfer's state on `route` ("transfers" or "e-transfers"), checked to be that transfer's.
    QCoro::Task<CloudTransferState> _getState(QByteArray route, QString op, ActorProvider actor,
                                              QString transferId, CloudCancelCheck cancelCheck);
    QCoro::Task<void> _uploadChunk(QByteArray route, QString op, QByteArray bytes, qint64 chunkIndex,
                                   QString fileId, ActorProvider actor, QString transferId,
                                   CloudCancelCheck cancelCheck);
    QCoro::Task<QByteArray> _downloadChunk(QByteArray route, QString op, qint64 chunkIndex, QString fileId,
                                           ActorProvider actor, QString transferId, qint64 chunkSize,
                                           CloudCancelCheck cancelCheck);

    KovraHttpClient* _http;
};

}  // namespace kovra
