#include "services/cloud/cloud_api_service.h"

#include <nlohmann/json.hpp>

#include "build_constants.h"
#include "services/cloud/cloud_transfer_trust.h"
#include "utilities/json_parse.h"
#include "utilities/logging.h"
#include "utilities/safe_compute.h"

namespace kovra {

namespace {

QByteArray apiPath(std::initializer_list<QByteArray> segments) {
    QByteArray path = "/v1";
    for (const QByteArray& segment : segments) {
        path += '/';
        path += segment;
    }
    return path;
}

QCoro::Task<SignedDeviceEnvelope> currentActor(ActorProvider actor) {
    if (!actor) {
        throw StateError(QStringLiteral("No actor record to act with"));
    }
    co_return co_await actor(false);
}

CloudHttpRequest request(QByteArray method, QByteArray path) {
    CloudHttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
}

CloudHttpRequest actorRequest(QByteArray method, QByteArray path, const SignedDeviceEnvelope& actor) {
    CloudHttpRequest r = request(std::move(method), std::move(path));
    r.actorHeader = actor.actorHeader();
    return r;
}

CloudHttpBody jsonBody(const Json& value) {
    return CloudHttpBody{toJsonBytes(value), kCloudJsonContentType};
}

Json jsonTextList(const QStringList& values) {
    Json list = Json::array();
    for (const QString& value : values) {
        list.push_back(utf8(value));
    }
    return list;
}

Json filePlanJson(const QList<CloudTransferFile>& files) {
    Json list = Json::array();
    for (const CloudTransferFile& file : files) {
        list.push_back(file.toJson());
    }
    return list;
}

QString answerText(const CloudHttpAnswer& answer) {
    return decodeAnswerText(answer.body, answer.contentType);
}

void checkSuccess(const CloudHttpAnswer& answer) {
    if (!isSuccessStatus(answer.status)) {
        throw CloudApiException(answer.status,
                                decodeAnswerText(answer.body, answer.contentType, TextDecoding::Lenient));
    }
}

qint64 chunkAnswerBound(qint64 chunkSize) {
    if (chunkSize <= 0 || chunkSize > kCloudMaxChunkSize) {
        throw FormatException(QStringLiteral("Cloud chunk size is invalid"));
    }
    return chunkSize + kCloudChunkSealOverhead;
}

bool isAsciiAlphanumeric(QChar c) {
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

}  // namespace

CloudApiException::CloudApiException(int statusCode, QString body)
    : KovraException(QStringLiteral("CloudApiException(%1): %2").arg(QString::number(statusCode), body)),
      _statusCode(statusCode),
      _body(std::move(body)) {}

bool CloudApiException::isReceiverNotRegistered() const {
    return _statusCode == 404 && _body.toLower().contains(QLatin1String("receiver not registered"));
}

const CloudApiException& CloudApiException::transferExpired() {
    static const CloudApiException expired(kCloudTransferExpiredStatus,
                                           QString::fromLatin1(kCloudTransferExpiredBody));
    return expired;
}

Json transferCreateBody(const SignedDeviceEnvelope& sender, const QString& receiverId,
                        const QList<CloudTransferFile>& files) {
    Json body = Json::object();
    body["sender"] = sender.toJson();
    body["receiverId"] = utf8(receiverId);
    body["files"] = filePlanJson(files);
    body["encryptionMode"] = kEncryptionModeX25519;
    return body;
}

QList<MailboxMessage> parseMailboxMessages(const QString& text) {
    const Json value = parseJson(text.toUtf8());
    if (!value.is_array()) {
        throw TypeError(QStringLiteral("Expected an array: mailbox"));
    }
    QList<MailboxMessage> messages;
    messages.reserve(qsizetype(value.size()));
    for (const Json& entry : value) {
        messages.append(
            MailboxMessage::fromJson(requireObjectItem(entry, "mailbox[]", JsonFailure::typed())));
    }
    return messages;
}

ActorProvider fixedActor(SignedDeviceEnvelope envelope) {
    // The record travels as the coroutine's own argument: a coroutine lambda's
    // captures would die with the std::function that holds it.
    return [envelope = std::move(envelope)](bool) {
        return [](SignedDeviceEnvelope record) -> QCoro::Task<SignedDeviceEnvelope> {
            co_return record;
        }(envelope);
    };
}

QByteArray cloudPathSegment(const QString& value) {
    if (value.isEmpty() || value == QLatin1String(".") || value == QLatin1String("..")) {
        throw FormatException(QStringLiteral("Invalid cloud path segment"));
    }
    return QUrl::toPercentEncoding(value);
}

QString normalizeTransferCode(const QString& code) {
    const QString upper = code.trimmed().toUpper();
    QString kept;
    for (const QChar c : upper) {
        if (isAsciiAlphanumeric(c)) {
            kept.append(c);
        }
    }
    if (kept.size() == 8) {
        return kept.left(4) + QLatin1Char('-') + kept.mid(4);
    }
    return upper;
}

QString maskTransferCode(const QString& code) {
    return code.trimmed().left(4) + QStringLiteral("-****");
}

QString cloudUserAgent(const QString& appVersion) {
    const QString runtimeVersion = QString::fromLatin1(qVersion()).section(QLatin1Char(' '), 0, 0);
    return QStringLiteral("Kovra/%1 Qt/%2 (%3)")
        .arg(appVersion, runtimeVersion, QString::fromLatin1(build::kPlatform));
}

CloudApiService::CloudApiService(QUrl baseAddress, std::function<QString()> localeTagProvider,
                                 QString userAgent, CloudHttpLimits limits, QObject* parent)
    : QObject(parent),
      _http(new KovraHttpClient(std::move(baseAddress), std::move(userAgent), std::move(localeTagProvider),
                                limits, this)) {}

CloudApiService::~CloudApiService() = default;

QCoro::Task<CloudHttpAnswer> CloudApiService::_send(CloudHttpRequest request) {
    CloudHttpAnswer answer = co_await _http->send(std::move(request));
    checkSuccess(answer);
    co_return answer;
}

QCoro::Task<void> CloudApiService::_sendChecked(CloudHttpRequest request) {
    co_await _send(std::move(request));
}

// ---------------------------------------------------------------- devices

QCoro::Task<CloudDeviceRecord> CloudApiService::registerDevice(ActorProvider actor) {
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    xPrint(QStringLiteral("CloudApiService: registerDevice: id=%1").arg(own.id));
    CloudHttpRequest r = request("POST", apiPath({"devices", "register"}));
    r.body = jsonBody(own.toJson());
    r.maxAnswerBytes = kCloudMaxDeviceAnswerBytes;
    const CloudHttpAnswer answer = co_await _send(std::move(r));
    auto decoding = decodeCloudDeviceRecordInBackground(answerText(answer));
    co_return co_await std::move(decoding);
}

QCoro::Task<CloudDeviceRecord> CloudApiService::getDevice(QString deviceId) {
    xPrint(QStringLiteral("CloudApiService: getDevice: id=%1").arg(deviceId));
    CloudHttpRequest r = request("GET", apiPath({"devices", cloudPathSegment(deviceId)}));
    r.maxAnswerBytes = kCloudMaxDeviceAnswerBytes;
    const CloudHttpAnswer answer = co_await _send(std::move(r));
    auto decoding = decodeCloudDeviceRecordInBackground(answerText(answer));
    co_return co_await std::move(decoding);
}

QCoro::Task<void> CloudApiService::publishPrekey(ActorProvider actor, SignedPrekey prekey) {
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    xPrint(QStringLiteral("CloudApiService: publishPrekey: actor=%1").arg(own.id));
    CloudHttpRequest r = actorRequest("PUT", apiPath({"devices", cloudPathSegment(own.id), "prekey"}), own);
    r.body = jsonBody(prekey.toJson());
    co_await _sendChecked(std::move(r));
}

QCoro::Task<SignedPrekey> CloudApiService::getDevicePrekey(QString deviceId) {
    xPrint(QStringLiteral("CloudApiService: getDevicePrekey: deviceId=%1").arg(deviceId));
    CloudHttpRequest r = request("GET", apiPath({"devices", cloudPathSegment(deviceId), "prekey"}));
    r.maxAnswerBytes = kCloudMaxPrekeyAnswerBytes;
    const CloudHttpAnswer answer = co_await _send(std::move(r));
    co_return SignedPrekey::fromJson(
        requireObjectItem(parseJson(answerText(answer).toUtf8()), "prekey", JsonFailure::typed()));
}

QCoro::Task<QList<MailboxMessage>> CloudApiService::getMailboxMessages(ActorProvider actor) {
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    xPrint(QStringLiteral("CloudApiService: getMailboxMessages: actor=%1").arg(own.id));
    CloudHttpRequest r = actorRequest("GET", apiPath({"devices", cloudPathSegment(own.id), "mailbox"}), own);
    const CloudHttpAnswer answer = co_await _send(std::move(r));
    auto computing =
        safeCompute(&parseMailboxMessages, answerText(answer), QStringLiteral("parseMailboxMessages"));
    co_return co_await std::move(computing);
}

QCoro::Task<void> CloudApiService::deleteMailboxMessage(ActorProvider actor, QString messageId) {
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    xPrint(QStringLiteral("CloudApiService: deleteMailboxMessage: actor=%1 messageId=%2")
               .arg(own.id, messageId));
    CloudHttpRequest r = actorRequest(
        "DELETE", apiPath({"devices", cloudPathSegment(own.id), "mailbox", cloudPathSegment(messageId)}),
        own);
    co_await _sendChecked(std::move(r));
}

QCoro::Task<void> CloudApiService::postMailboxMessage(ActorProvider actor, QString ciphertext,
                                                      qint64 expiresAtMs, QString toDeviceId, QString type) {
    xPrint(
        QStringLiteral("CloudApiService: postMailboxMessage: toDeviceId=%1 type=%2").arg(toDeviceId, type));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r =
        actorRequest("PUT", apiPath({"devices", cloudPathSegment(toDeviceId), "mailbox"}), own);
    Json body = Json::object();
    body["fromDeviceId"] = utf8(own.id);
    body["type"] = utf8(type);
    body["ciphertext"] = utf8(ciphertext);
    body["expiresAt"] = expiresAtMs;
    r.body = jsonBody(body);
    co_await _sendChecked(std::move(r));
}

// ---------------------------------------------------------------- chunks

QCoro::Task<void> CloudApiService::_uploadChunk(QByteArray route, QString op, QByteArray bytes,
                                                qint64 chunkIndex, QString fileId, ActorProvider actor,
                                                QString transferId, CloudCancelCheck cancelCheck) {
    xPrint(QStringLiteral("CloudApiService: %1: transferId=%2 fileId=%3 chunkIndex=%4 bytes=%5")
               .arg(op, transferId, fileId, QString::number(chunkIndex), QString::number(bytes.size())));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r =
        actorRequest("PUT",
                     apiPath({route, cloudPathSegment(transferId), "files", cloudPathSegment(fileId),
                              "chunks", QByteArray::number(chunkIndex)}),
                     own);
    r.route = CloudRoute::Chunk;
    r.body = CloudHttpBody{std::move(bytes), kCloudChunkContentType};
    r.cancelCheck = std::move(cancelCheck);
    co_await _sendChecked(std::move(r));
}

QCoro::Task<QByteArray> CloudApiService::_downloadChunk(QByteArray route, QString op, qint64 chunkIndex,
                                                        QString fileId, ActorProvider actor,
                                                        QString transferId, qint64 chunkSize,
                                                        CloudCancelCheck cancelCheck) {
    xPrint(QStringLiteral("CloudApiService: %1: transferId=%2 fileId=%3 chunkIndex=%4")
               .arg(op, transferId, fileId, QString::number(chunkIndex)));
    const qint64 bound = chunkAnswerBound(chunkSize);
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r =
        actorRequest("GET",
                     apiPath({route, cloudPathSegment(transferId), "files", cloudPathSegment(fileId),
                              "chunks", QByteArray::number(chunkIndex)}),
                     own);
    r.route = CloudRoute::Chunk;
    r.maxAnswerBytes = bound;
    r.cancelCheck = std::move(cancelCheck);
    CloudHttpAnswer answer = co_await _send(std::move(r));
    co_return std::move(answer.body);
}

// ---------------------------------------------------------------- transfers

QCoro::Task<CloudTransferState> CloudApiService::createTransfer(QList<CloudTransferFile> files,
                                                                QString receiverId, ActorProvider actor) {
    xPrint(QStringLiteral("CloudApiService: createTransfer: receiverId=%1 files=%2 encryptionMode=%3")
               .arg(receiverId, QString::number(files.size()), QLatin1String(kEncryptionModeX25519)));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r = request("POST", apiPath({"transfers"}));
    r.body = jsonBody(transferCreateBody(own, receiverId, files));
    const CloudHttpAnswer answer = co_await _send(std::move(r));
    auto decoding = decodeCloudTransferStateInBackground(answerText(answer));
    co_return co_await std::move(decoding);
}

QCoro::Task<CloudTransferState> CloudApiService::_getState(QByteArray route, QString op, ActorProvider actor,
                                                           QString transferId, CloudCancelCheck cancelCheck) {
    xPrint(QStringLiteral("CloudApiService: %1: transferId=%2").arg(op, transferId));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r = actorRequest("GET", apiPath({route, cloudPathSegment(transferId)}), own);
    r.cancelCheck = std::move(cancelCheck);
    const CloudHttpAnswer answer = co_await _send(std::move(r));
    auto decoding = decodeCloudTransferStateInBackground(answerText(answer));
    CloudTransferState state = co_await std::move(decoding);
    checkStateIsFor(state, transferId);
    co_return state;
}

QCoro::Task<CloudTransferState> CloudApiService::getTransfer(ActorProvider actor, QString transferId,
                                                             CloudCancelCheck cancelCheck) {
    co_return co_await _getState(QByteArrayLiteral("transfers"), QStringLiteral("getTransfer"),
                                 std::move(actor), std::move(transferId), std::move(cancelCheck));
}

QCoro::Task<void> CloudApiService::uploadChunk(QByteArray bytes, qint64 chunkIndex, QString fileId,
                                               ActorProvider actor, QString transferId,
                                               CloudCancelCheck cancelCheck) {
    co_await _uploadChunk(QByteArrayLiteral("transfers"), QStringLiteral("uploadChunk"), std::move(bytes),
                          chunkIndex, std::move(fileId), std::move(actor), std::move(transferId),
                          std::move(cancelCheck));
}

QCoro::Task<QByteArray> CloudApiService::downloadChunk(qint64 chunkIndex, QString fileId, ActorProvider actor,
                                                       QString transferId, qint64 chunkSize,
                                                       CloudCancelCheck cancelCheck) {
    co_return co_await _downloadChunk(QByteArrayLiteral("transfers"), QStringLiteral("downloadChunk"),
                                      chunkIndex, std::move(fileId), std::move(actor), std::move(transferId),
                                      chunkSize, std::move(cancelCheck));
}

QCoro::Task<void> CloudApiService::completeTransfer(ActorProvider actor, QString transferId) {
    xPrint(QStringLiteral("CloudApiService: completeTransfer: transferId=%1").arg(transferId));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r =
        actorRequest("POST", apiPath({"transfers", cloudPathSegment(transferId), "complete"}), own);
    co_await _sendChecked(std::move(r));
}

QCoro::Task<void> CloudApiService::cancelTransfer(ActorProvider actor, QString transferId) {
    xPrint(QStringLiteral("CloudApiService: cancelTransfer: transferId=%1").arg(transferId));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r =
        actorRequest("POST", apiPath({"transfers", cloudPathSegment(transferId), "cancel"}), own);
    co_await _sendChecked(std::move(r));
}

// ---------------------------------------------------------------- envelope transfers

QCoro::Task<CloudTransferState> CloudApiService::createEnvelopeTransfer(CloudTransferEncryption encryption,
                                                                        QList<CloudTransferFile> files,
                                                                        ActorProvider actor) {
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    xPrint(QStringLiteral("CloudApiService: createEnvelopeTransfer: sender=%1 files=%2")
               .arg(own.id, QString::number(files.size())));
    CloudHttpRequest r = request("POST", apiPath({"e-transfers"}));
    Json body = Json::object();
    body["sender"] = own.toJson();
    body["files"] = filePlanJson(files);
    body["encryption"] = encryption.toJson();
    r.body = jsonBody(body);
    const CloudHttpAnswer answer = co_await _send(std::move(r));
    auto decoding = decodeCloudTransferStateInBackground(answerText(answer));
    co_return co_await std::move(decoding);
}

QCoro::Task<CloudTransferState> CloudApiService::getEnvelopeTransfer(ActorProvider actor, QString transferId,
                                                                     CloudCancelCheck cancelCheck) {
    co_return co_await _getState(QByteArrayLiteral("e-transfers"), QStringLiteral("getEnvelopeTransfer"),
                                 std::move(actor), std::move(transferId), std::move(cancelCheck));
}

QCoro::Task<void> CloudApiService::uploadEnvelopeChunk(QByteArray bytes, qint64 chunkIndex, QString fileId,
                                                       ActorProvider actor, QString transferId,
                                                       CloudCancelCheck cancelCheck) {
    co_await _uploadChunk(QByteArrayLiteral("e-transfers"), QStringLiteral("uploadEnvelopeChunk"),
                          std::move(bytes), chunkIndex, std::move(fileId), std::move(actor),
                          std::move(transferId), std::move(cancelCheck));
}

QCoro::Task<QByteArray> CloudApiService::downloadEnvelopeChunk(qint64 chunkIndex, QString fileId,
                                                               ActorProvider actor, QString transferId,
                                                               qint64 chunkSize,
                                                               CloudCancelCheck cancelCheck) {
    co_return co_await _downloadChunk(
        QByteArrayLiteral("e-transfers"), QStringLiteral("downloadEnvelopeChunk"), chunkIndex,
        std::move(fileId), std::move(actor), std::move(transferId), chunkSize, std::move(cancelCheck));
}

QCoro::Task<void> CloudApiService::completeEnvelopeTransfer(ActorProvider actor, QString transferId) {
    xPrint(QStringLiteral("CloudApiService: completeEnvelopeTransfer: transferId=%1").arg(transferId));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r =
        actorRequest("POST", apiPath({"e-transfers", cloudPathSegment(transferId), "complete"}), own);
    co_await _sendChecked(std::move(r));
}

// ---------------------------------------------------------------- transfers by code

QCoro::Task<CloudStrangerTransferSession> CloudApiService::createStrangerTransfer(
    QList<CloudTransferFile> files, ActorProvider actor) {
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    xPrint(QStringLiteral("CloudApiService: createStrangerTransfer: sender=%1 files=%2 encryptionMode=%3")
               .arg(own.id, QString::number(files.size()), QLatin1String(kEncryptionModeX25519)));
    CloudHttpRequest r = request("POST", apiPath({"stranger-transfers"}));
    Json body = Json::object();
    body["sender"] = own.toJson();
    body["files"] = filePlanJson(files);
    body["encryptionMode"] = kEncryptionModeX25519;
    r.body = jsonBody(body);
    const CloudHttpAnswer answer = co_await _send(std::move(r));
    auto decoding = decodeCloudStrangerTransferSessionInBackground(answerText(answer));
    co_return co_await std::move(decoding);
}

QCoro::Task<CloudStrangerTransferSession> CloudApiService::claimStrangerTransfer(QString code,
                                                                                 ActorProvider actor) {
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    xPrint(QStringLiteral("CloudApiService: claimStrangerTransfer: receiver=%1 code=%2")
               .arg(own.id, maskTransferCode(code)));
    CloudHttpRequest r = actorRequest(
        "POST", apiPath({"stranger-transfers", cloudPathSegment(normalizeTransferCode(code)), "claim"}), own);
    const CloudHttpAnswer answer = co_await _send(std::move(r));
    auto decoding = decodeCloudStrangerTransferSessionInBackground(answerText(answer));
    co_return co_await std::move(decoding);
}

// ---------------------------------------------------------------- groups

QCoro::Task<std::optional<GroupCheckpoint>> CloudApiService::getGroupCheckpoint(ActorProvider actor,
                                                                                QString scopeId) {
    xPrint(QStringLiteral("CloudApiService: getGroupCheckpoint: scopeId=%1").arg(scopeId));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r =
        actorRequest("GET", apiPath({"groups", cloudPathSegment(scopeId), "checkpoint"}), own);
    const CloudHttpAnswer answer = co_await _http->send(std::move(r));
    if (answer.status == 404) {
        co_return std::nullopt;
    }
    checkSuccess(answer);
    co_return GroupCheckpoint::fromJson(
        requireObjectItem(parseJson(answerText(answer).toUtf8()), "checkpoint", JsonFailure::typed()));
}

QCoro::Task<void> CloudApiService::putGroupCheckpoint(ActorProvider actor, GroupCheckpoint checkpoint) {
    xPrint(QStringLiteral("CloudApiService: putGroupCheckpoint: scopeId=%1").arg(checkpoint.scopeId));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r =
        actorRequest("PUT", apiPath({"groups", cloudPathSegment(checkpoint.scopeId), "checkpoint"}), own);
    r.body = jsonBody(checkpoint.toJson());
    co_await _sendChecked(std::move(r));
}

QCoro::Task<void> CloudApiService::deleteGroupCheckpoint(ActorProvider actor, QString groupId,
                                                         QString groupName) {
    xPrint(QStringLiteral("CloudApiService: deleteGroupCheckpoint: groupId=%1 groupName=%2")
               .arg(groupId, groupName));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r =
        actorRequest("DELETE", apiPath({"groups", cloudPathSegment(groupId), "checkpoint"}), own);
    Json body = Json::object();
    body["groupName"] = utf8(groupName);
    r.body = jsonBody(body);
    co_await _sendChecked(std::move(r));
}

QCoro::Task<void> CloudApiService::sendGroupMessage(ActorProvider actor, QString groupId, QString groupName,
                                                    QString message, QStringList recipientDeviceIds,
                                                    QString senderName) {
    xPrint(QStringLiteral("CloudApiService: sendGroupMessage: groupId=%1 groupName=%2 recipients=%3")
               .arg(groupId, groupName, QString::number(recipientDeviceIds.size())));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r = actorRequest("POST", apiPath({"groups", "messages"}), own);
    Json body = Json::object();
    body["groupId"] = utf8(groupId);
    body["groupName"] = utf8(groupName);
    body["senderName"] = utf8(senderName);
    body["message"] = utf8(message);
    body["recipientDeviceIds"] = jsonTextList(recipientDeviceIds);
    r.body = jsonBody(body);
    co_await _sendChecked(std::move(r));
}

QCoro::Task<void> CloudApiService::notifyGroupMembershipChanged(QString action, ActorProvider actor,
                                                                QString deviceId, QString deviceName,
                                                                QString groupId, QString groupName,
                                                                std::optional<QString> reason,
                                                                QStringList recipientDeviceIds) {
    xPrint(QStringLiteral("CloudApiService: notifyGroupMembershipChanged: groupId=%1 groupName=%2 action=%3 "
                          "deviceId=%4 deviceName=%5 reason=%6")
               .arg(groupId, groupName, action, deviceId, deviceName,
                    reason ? *reason : QStringLiteral("null")));
    const SignedDeviceEnvelope own = co_await currentActor(std::move(actor));
    CloudHttpRequest r = actorRequest("POST", apiPath({"groups", "membership-notifications"}), own);
    Json body = Json::object();
    body["groupId"] = utf8(groupId);
    body["groupName"] = utf8(groupName);
    body["action"] = utf8(action);
    body["deviceId"] = utf8(deviceId);
    body["deviceName"] = utf8(deviceName);
    body["recipientDeviceIds"] = jsonTextList(recipientDeviceIds);
    if (reason && !reason->trimmed().isEmpty()) {
        body["reason"] = utf8(reason->trimmed());
    }
    r.body = jsonBody(body);
    co_await _sendChecked(std::move(r));
}

}  // namespace kovra
