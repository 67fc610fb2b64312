// The transfers of CloudTransferService that are not addressed to one known
// device: by code (no receiver until someone claims the code) and envelopes
// (one content key wrapped for several recipients).
#include <QDir>
#include <QFile>
#include <algorithm>
#include <exception>

#include "services/cloud/cloud_transfer_detail.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/cloud/cloud_transfer_trust.h"
#include "services/cloud/envelope_crypto.h"
#include "services/device/identity_service.h"
#include "utilities/crypto.h"
#include "utilities/file_names.h"
#include "utilities/logging.h"
#include "utilities/transfer_rate.h"

namespace kovra {

using cloud_detail::expectedPlainLength;

namespace {

bool hasReceiverKey(const CloudTransferState& state) {
    return state.encryption && state.encryption->receiverEphemeral &&
           !state.encryption->receiverEphemeral->isEmpty();
}

bool isTimeout(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutException&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---- Transfers by code ----------------------------------------------------

QCoro::Task<CloudStrangerTransferSession> CloudTransferService::createStrangerTransfer(
    CloudApiService& api, QList<OutgoingFile> files, ActorProvider actor) {
    QCoro::Task<SignedDeviceEnvelope> own = actor(false);
    const SignedDeviceEnvelope record = co_await std::move(own);
    xPrint(QStringLiteral("CloudTransferService: createStrangerTransfer: sender=%1 files=%2")
               .arg(record.id)
               .arg(files.size()));
    QCoro::Task<CloudStrangerTransferSession> creating =
        api.createStrangerTransfer(cloudFilePlan(files), std::move(actor));
    co_return co_await std::move(creating);
}

QCoro::Task<double> CloudTransferService::uploadCreatedTransfer(
    CloudApiService& api, QList<OutgoingFile> files, IdentityService& identity, CloudCancelTest isCancelled,
    CloudStateCallback onState, CloudProgressCallback onProgress, ActorProvider actor,
    CloudTransferState created) {
    throwIfCancelled(isCancelled);
    QCoro::Task<CloudTransferState> waiting =
        _waitForEncryptedTransferClaim(api, isCancelled, actor, created);
    CloudTransferState claimed = co_await std::move(waiting);
    // Anybody may claim a code, but whoever did must hold the key the files
    // are sealed for.
    checkReceiverRecord(claimed, std::nullopt, std::nullopt);
    if (!(claimed == created) && onState) {
        onState(claimed);
    }
    // The caller retries this same transfer after a failure of the link and
    // cancels it after any other, so nothing here ends it on the server.
    QCoro::Task<double> uploading =
        uploadTransfer(api, std::move(files), identity, std::move(isCancelled), std::move(onProgress),
                       std::move(actor), std::move(claimed), /*cancelOnFailure=*/false);
    co_return co_await std::move(uploading);
}

QCoro::Task<CloudTransferState> CloudTransferService::_waitForEncryptedTransferClaim(
    CloudApiService& api, CloudCancelTest isCancelled, ActorProvider actor, CloudTransferState state) {
    xPrint(QStringLiteral(
               "CloudTransferService: _waitForEncryptedTransferClaim: transferId=%1 requireEncryption=true")
               .arg(state.id));
    if (!isEncryptedTransfer(state)) {
        throw StateError(QString::fromLatin1(kCloudNotCreatedText));
    }
    if (hasReceiverKey(state)) {
        co_return state;
    }
    qint64 delay = kCloudClaimWaitFirstMs;
    const CloudCancelCheck abandon = [isCancelled] { throwIfCancelled(isCancelled); };
    while (true) {
        throwIfCancelled(isCancelled);
        QCoro::Task<void> sleeping = sleepWithCancel(delay + _jitter(kCloudWaitJitterBoundMs), isCancelled);
        co_await std::move(sleeping);
        delay = nextClaimWaitMs(delay);
        if (_clock.nowMs() >= state.expiresAt) {
            throw CloudApiException::transferExpired();
        }
        std::exception_ptr error;
        try {
            QCoro::Task<CloudTransferState> fetching = api.getTransfer(actor, state.id, abandon);
            CloudTransferState fetched = co_await std::move(fetching);
            if (hasReceiverKey(fetched)) {
                co_return fetched;
            }
            state = std::move(fetched);
        } catch (...) {
            error = std::current_exception();
        }
        // Unlike the chunk wait, only a time-out is waited out here.
        if (error && !isTimeout(error)) {
            std::rethrow_exception(error);
        }
    }
}

// ---- Envelope send --------------------------------------------------------

QCoro::Task<void> CloudTransferService::_cancelEnvelopeBestEffort(CloudApiService& api, ActorProvider actor,
                                                                  QString transferId) {
    // Envelope transfers are cancelled through the device transfer route.
    QCoro::Task<void> cancelling = cancelTransferBestEffort(api, std::move(actor), std::move(transferId));
    co_await std::move(cancelling);
}

QCoro::Task<void> CloudTransferService::sendEnvelope(CloudApiService& api, QList<OutgoingFile> files,
                                                     IdentityService& identity, CloudCancelTest isCancelled,
                                                     CloudStateCallback onCreated,
                                                     CloudProgressCallback onProgress,
                                                     QList<EnvelopeRecipientRef> recipients,
                                                     ActorProvider actor) {
    xPrint(QStringLiteral("CloudTransferService: sendEnvelope: sender=%1 recipients=%2 files=%3")
               .arg(identity.deviceId())
               .arg(recipients.size())
               .arg(files.size()));
    QCoro::Task<EnvelopeContent> building = buildEnvelopeContent(api, identity, std::move(recipients));
    EnvelopeContent content = co_await std::move(building);
    const QList<CloudTransferFile> plan = cloudFilePlan(files);
    QCoro::Task<std::optional<SealedChunkPlan>> planning =
        _signManifest(identity, isCancelled, files, plan, content);
    std::optional<SealedChunkPlan> sealed = co_await std::move(planning);
    QCoro::Task<CloudTransferState> creating = api.createEnvelopeTransfer(content.encryption, plan, actor);
    CloudTransferState created = co_await std::move(creating);
    if (onCreated) {
        onCreated(created);
    }
    // The chunks go out under our own plan: the ids and counts we announced.
    created.files = plan;
    const QString transferId = created.id;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> uploading =
            _uploadEnvelopeFiles(api, files, isCancelled, std::move(onProgress), actor, std::move(created),
                                 content.contentKey, std::move(sealed));
        co_await std::move(uploading);
        throwIfCancelled(isCancelled);
        QCoro::Task<void> completing = api.completeEnvelopeTransfer(actor, transferId);
        co_await std::move(completing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QCoro::Task<void> cancelling = _cancelEnvelopeBestEffort(api, actor, transferId);
        co_await std::move(cancelling);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<std::optional<SealedChunkPlan>> CloudTransferService::_signManifest(IdentityService& identity,
                                                                                CloudCancelTest isCancelled,
                                                                                QList<OutgoingFile> files,
                                                                                QList<CloudTransferFile> plan,
                                                                                EnvelopeContent& content) {
    qint64 chunks = 0;
    for (const CloudTransferFile& f : plan) {
        chunks += f.chunkCount;
    }
    if (chunks > kManifestMaxChunks) {
        co_return std::nullopt;
    }
    QCoro::Task<SealedChunkPlan> planning =
        planSealedChunks(files, plan, content.contentKey, [isCancelled] { throwIfCancelled(isCancelled); });
    SealedChunkPlan sealed = co_await std::move(planning);
    const QString payload = manifestPayload(content.encryption, plan, sealed.digests);
    QCoro::Task<QString> signing = identity.signPayload(payload);
    const QString signature = co_await std::move(signing);
    content.encryption.manifestSignature = manifestSignatureText(payload, signature);
    co_return sealed;
}

QCoro::Task<void> CloudTransferService::_uploadEnvelopeFiles(CloudApiService& api, QList<OutgoingFile> files,
                                                             CloudCancelTest isCancelled,
                                                             CloudProgressCallback onProgress,
                                                             ActorProvider actor, CloudTransferState created,
                                                             QByteArray contentKey,
                                                             std::optional<SealedChunkPlan> sealed) {
    qint64 totalBytes = 0;
    QList<std::pair<qsizetype, qint64>> order;  // every chunk as (file, index), in upload order
    for (qsizetype i = 0; i < files.size(); ++i) {
        totalBytes += files[i].size;
        for (qint64 index = 0; index < created.files[i].chunkCount; ++index) {
            order.append({i, index});
        }
    }
    // The next chunk is read and sealed while the one before is on the wire:
    // with one request at a time, the link would otherwise wait for the disk
    // and the cipher at every chunk. A signed plan fixes each chunk's nonce.
    const auto sealAhead = [&](std::pair<qsizetype, qint64> at) {
        // Named, not bound: a lambda may not capture a structured binding in clang 14.
        const qsizetype i = at.first;
        const qint64 index = at.second;
        const QByteArray nonce =
            sealed ? sealed->nonces[i].mid(index * crypto::kGcmNonceSize, crypto::kGcmNonceSize)
                   : crypto::randomBytes(crypto::kGcmNonceSize);
        const std::optional<QByteArray> digest =
            sealed ? std::optional(sealed->digests[i].mid(index * kManifestDigestSize, kManifestDigestSize))
                   : std::nullopt;
        auto seal = [source = files[i], index, contentKey, nonce, digest] {
            return sealPlannedChunk(source, index, contentKey, nonce, digest);
        };
        return onTransferWorker(std::move(seal));
    };
    qint64 bytesDone = 0;
    qint64 filesDone = 0;
    TransferRateMeter meter(_clock);
    const CloudCancelCheck abandon = [isCancelled] { throwIfCancelled(isCancelled); };
    std::optional<QCoro::Task<QByteArray>> ahead;
    if (!order.isEmpty()) {
        ahead.emplace(sealAhead(order.first()));
    }
    std::exception_ptr error;
    try {
        for (qsizetype n = 0; n < order.size(); ++n) {
            const auto [i, index] = order[n];
            const OutgoingFile& source = files[i];
            const CloudTransferFile& planned = created.files[i];
            throwIfCancelled(isCancelled);
            QCoro::Task<QByteArray> sealing = std::move(*ahead);
            ahead.reset();
            QByteArray chunk = co_await std::move(sealing);
            if (n + 1 < order.size()) {
                ahead.emplace(sealAhead(order[n + 1]));
            }
            QCoro::Task<void> uploading =
                api.uploadEnvelopeChunk(std::move(chunk), index, planned.id, actor, created.id, abandon);
            co_await std::move(uploading);
            bytesDone += std::clamp<qint64>(source.size - index * kCloudChunkSize, 0, kCloudChunkSize);
            _reportProgress(onProgress, meter, source.name, filesDone, files.size(), bytesDone, totalBytes,
                            false);
            if (index + 1 == planned.chunkCount) {
                ++filesDone;
                _reportProgress(onProgress, meter, source.name, filesDone, files.size(), bytesDone,
                                totalBytes, true);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (ahead) {
        // A chunk sealed for nothing: its worker job still reads the file.
        try {
            QCoro::Task<QByteArray> sealing = std::move(*ahead);
            co_await std::move(sealing);
        } catch (...) {
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

// ---- Envelope receive -----------------------------------------------------

QCoro::Task<CloudReceiveResult> CloudTransferService::receiveEnvelope(
    CloudApiService& api, IdentityService& identity, CloudCancelTest isCancelled,
    CloudProgressCallback onProgress, ActorProvider actor, QString transferId, QString folder,
    std::optional<QString> senderIdentity) {
    xPrint(QStringLiteral(
               "CloudTransferService: receiveEnvelope: receiver=%1 transferId=%2 exportAndroidDownloads=true")
               .arg(identity.deviceId(), transferId));
    QCoro::Task<CloudTransferState> fetching =
        _fetchFirstState(api, Route::envelope, actor, transferId, isCancelled);
    auto state = std::make_shared<CloudTransferState>(co_await std::move(fetching));
    // Only the envelope mode is opened here: a block of another mode holds no
    // content key this receive could check.
    if (!state->encryption || state->encryption->mode != QLatin1String(kEncryptionModeEnvelope)) {
        throw StateError(QStringLiteral("Transfer %1 is not an envelope transfer").arg(transferId));
    }
    checkSenderRecord(*state, senderIdentity);
    cloud_detail::checkReceivableState(*state);
    const std::optional<CloudManifest> manifest =
        CloudManifest::verified(*state, state->sender ? std::optional(state->sender->identity)
                                                      : state->encryption->senderIdentityKey);
    QCoro::Task<QByteArray> opening = openEnvelopeContentKey(*state->encryption, identity);
    const QByteArray contentKey = co_await std::move(opening);

    if (!QDir().mkpath(folder)) {
        throw StateError(QStringLiteral("Could not create the receive folder"));
    }
    const QList<CloudTransferFile> files = state->files;  // the plan never changes
    qint64 totalBytes = 0;
    for (const CloudTransferFile& f : files) {
        totalBytes += f.size;
    }
    qint64 bytesDone = 0;
    qint64 filesDone = 0;
    TransferRateMeter meter(_clock);
    const qint64 startMs = _clock.monotonicMs();
    const EnvelopeCrypto crypto;
    CloudReceiveResult result;

    for (qsizetype fileIndex = 0; fileIndex < files.size(); ++fileIndex) {
        const CloudTransferFile& file = files[fileIndex];
        throwIfCancelled(isCancelled);
        // Hidden until whole, made when its first chunk is in, then moved to
        // a free final name: nothing already in the folder is ever truncated,
        // and a quit leaves no file that looks received.
        const auto output = std::make_shared<QFile>();
        QString path;
        std::exception_ptr error;
        try {
            qint64 sinceFlush = 0;
            for (qint64 index = 0; index < file.chunkCount; ++index) {
                throwIfCancelled(isCancelled);
                QCoro::Task<QByteArray> waiting = downloadChunkWhenReady(
                    api, Route::envelope, index, file, isCancelled, state, actor, std::nullopt);
                QByteArray sealed = co_await std::move(waiting);
                if (manifest) {
                    QCoro::Task<QByteArray> hashing =
                        onTransferWorker([sealed] { return crypto::sha256(sealed); });
                    const QByteArray digest = co_await std::move(hashing);
                    manifest->checkChunk(fileIndex, index, digest);
                }
                QCoro::Task<QByteArray> decrypting = crypto.decryptChunk(contentKey, std::move(sealed));
                QByteArray plain = co_await std::move(decrypting);
                if (plain.size() != expectedPlainLength(file, index)) {
                    throw FormatException(QString::fromLatin1(kCloudChunkLengthText));
                }
                const qint64 length = plain.size();
                const bool flush = sinceFlush + length >= kCloudFlushEveryBytes;
                auto write = [output, plain = std::move(plain), flush, folder]() {
                    if (!output->isOpen()) {
                        cloud_detail::openReceivePart(*output, folder);
                    }
                    cloud_detail::writeAll(*output, plain.constData(), plain.size());
                    if (flush && !output->flush()) {
                        throw StateError(output->errorString());
                    }
                };
                QCoro::Task<void> writing = onTransferWorker(std::move(write));
                co_await std::move(writing);
                sinceFlush = flush ? 0 : sinceFlush + length;
                bytesDone += length;
                _reportProgress(onProgress, meter, file.name, filesDone, files.size(), bytesDone, totalBytes,
                                false);
            }
            output->close();
            if (output->error() != QFileDevice::NoError) {
                throw StateError(output->errorString());
            }
            path = moveIntoPlaceNoReplace(output->fileName(), folder, cleanReceivedFileName(file.name));
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            output->close();
            if (!output->fileName().isEmpty()) {
                QFile::remove(output->fileName());
            }
            std::rethrow_exception(error);
        }
        ++filesDone;
        _reportProgress(onProgress, meter, file.name, filesDone, files.size(), bytesDone, totalBytes, true);
        result.savedPaths.append(path);
    }

    QCoro::Task<void> completing = api.completeEnvelopeTransfer(actor, transferId);
    co_await std::move(completing);
    const qint64 elapsedMs = _clock.monotonicMs() - startMs;
    result.throughputBps = elapsedMs > 0 ? double(bytesDone) * 8.0 / (double(elapsedMs) / 1000.0) : 0.0;
    co_return result;
}

}  // namespace kovra
