#include "services/cloud/cloud_manifest.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "services/cloud/cloud_transfer_detail.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/cloud/cloud_transfer_trust.h"
#include "services/cloud/envelope_crypto.h"
#include "utilities/async.h"
#include "utilities/base64url.h"
#include "utilities/canonical_json.h"
#include "utilities/crypto.h"
#include "utilities/payload_signature.h"

namespace kovra {

namespace {

// Chunks sealed at once ahead of the upload.
constexpr qint64 kPlanningParallel = 4;

[[noreturn]] void untrusted(const char* text) {
    throw CloudTransferUntrusted(QString::fromLatin1(text));
}

QString prefix() {
    return QLatin1String(kManifestLabel) + QLatin1Char('.');
}

struct SignedManifest {
    QString mode;
    QString senderEphemeral;
    QList<CloudTransferFile> files;
    SealedDigests digests;
};

// The sender's own text, once its signature holds; any shape it does not
// have counts as a manifest that does not verify.
SignedManifest readManifest(const QString& payload) {
    try {
        const Json manifest = parseJsonObject(payload);
        if (requireString(manifest, "manifest") != QLatin1String(kManifestLabel)) {
            untrusted(kCloudManifestSignatureText);
        }
        SignedManifest out{
            requireString(manifest, "mode"), requireString(manifest, "senderEphemeral"), {}, {}};
        for (const Json& item : requireArray(manifest, "files")) {
            const Json& file = requireObjectItem(item, "files[]");
            out.files.append(CloudTransferFile::fromJson(file));
            out.digests.append(base64UrlNoPaddingDecode(requireNonEmptyString(file, "sealedSha256")));
            if (out.digests.last().size() != out.files.last().chunkCount * kManifestDigestSize) {
                untrusted(kCloudManifestSignatureText);
            }
        }
        return out;
    } catch (const CloudTransferUntrusted&) {
        throw;
    } catch (const KovraException&) {
        untrusted(kCloudManifestSignatureText);
    }
}

}  // namespace

QString manifestPayload(const CloudTransferEncryption& encryption, const QList<CloudTransferFile>& plan,
                        const SealedDigests& digests) {
    QList<CanonicalPayloadWriter> files;
    for (qsizetype i = 0; i < plan.size(); ++i) {
        const CloudTransferFile& f = plan[i];
        files.append(CanonicalPayloadWriter()
                         .addString("id", f.id)
                         .addString("name", f.name)
                         .addInt("size", f.size)
                         .addInt("chunkSize", f.chunkSize)
                         .addInt("chunkCount", f.chunkCount)
                         .addString("sealedSha256", base64UrlNoPadding(digests.value(i))));
    }
    return CanonicalPayloadWriter()
        .addString("manifest", QString::fromLatin1(kManifestLabel))
        .addString("mode", encryption.mode)
        .addString("senderEphemeral", encryption.senderEphemeral)
        .addObjectList("files", files)
        .toString();
}

QString manifestSignatureText(const QString& payload, const QString& signature) {
    return prefix() + base64UrlNoPadding(payload.toUtf8()) + QLatin1Char('.') + signature;
}

std::optional<CloudManifest> CloudManifest::verified(const CloudTransferState& state,
                                                     const std::optional<QString>& identityKey) {
    if (!state.encryption || !state.encryption->manifestSignature ||
        !state.encryption->manifestSignature->startsWith(prefix())) {
        return std::nullopt;
    }
    const QStringList parts =
        state.encryption->manifestSignature->mid(prefix().size()).split(QLatin1Char('.'));
    if (parts.size() != 2 || !identityKey) {
        untrusted(kCloudManifestSignatureText);
    }
    QString payload;
    try {
        payload = QString::fromUtf8(base64UrlNoPaddingDecode(parts[0]));
    } catch (const FormatException&) {
        untrusted(kCloudManifestSignatureText);
    }
    if (!verifyPayloadSignature(*identityKey, payload, parts[1])) {
        untrusted(kCloudManifestSignatureText);
    }
    // From here on the text is the sender's: what it does not match is the
    // service's doing.
    SignedManifest signed_ = readManifest(payload);
    if (signed_.mode != state.encryption->mode ||
        signed_.senderEphemeral != state.encryption->senderEphemeral || signed_.files != state.files) {
        untrusted(kCloudManifestPlanText);
    }
    CloudManifest manifest;
    manifest._digests = std::move(signed_.digests);
    return manifest;
}

void CloudManifest::checkChunk(qsizetype fileIndex, qint64 chunkIndex, const QByteArray& sealedDigest) const {
    const bool known = fileIndex >= 0 && fileIndex < _digests.size() && chunkIndex >= 0 &&
                       (chunkIndex + 1) * kManifestDigestSize <= _digests[fileIndex].size();
    if (!known ||
        _digests[fileIndex].mid(chunkIndex * kManifestDigestSize, kManifestDigestSize) != sealedDigest) {
        untrusted(kCloudManifestChunkText);
    }
}

QByteArray sealPlannedChunk(const OutgoingFile& source, qint64 index, const QByteArray& contentKey,
                            const QByteArray& nonce, const std::optional<QByteArray>& digest) {
    const qint64 offset = index * kCloudChunkSize;
    const qint64 length = std::clamp<qint64>(source.size - offset, 0, kCloudChunkSize);
    QByteArray plain(length, Qt::Uninitialized);
    cloud_detail::readChunkInto(source.path, source.bytes, offset, length, plain.data());
    QByteArray sealed = EnvelopeCrypto::sealWithNonce(contentKey, nonce, plain);
    if (digest && crypto::sha256(sealed) != *digest) {
        throw StateError(QStringLiteral("File changed while it was being sent"));
    }
    return sealed;
}

QCoro::Task<SealedChunkPlan> planSealedChunks(QList<OutgoingFile> files, QList<CloudTransferFile> plan,
                                              QByteArray contentKey, std::function<void()> checkCancel) {
    SealedChunkPlan out;
    for (qsizetype f = 0; f < plan.size(); ++f) {
        const qint64 count = plan[f].chunkCount;
        const QByteArray nonces = crypto::randomBytes(int(count * crypto::kGcmNonceSize));
        QByteArray digests;
        digests.reserve(count * kManifestDigestSize);
        for (qint64 first = 0; first < count; first += kPlanningParallel) {
            if (checkCancel) {
                checkCancel();
            }
            std::vector<QCoro::Task<QByteArray>> sealing;
            for (qint64 i = first; i < std::min(count, first + kPlanningParallel); ++i) {
                auto seal = [source = files[f], i, contentKey,
                             nonce = nonces.mid(i * crypto::kGcmNonceSize, crypto::kGcmNonceSize)] {
                    return crypto::sha256(sealPlannedChunk(source, i, contentKey, nonce, std::nullopt));
                };
                sealing.push_back(onTransferWorker(std::move(seal)));
            }
            QCoro::Task<std::vector<QByteArray>> all = whenAll(std::move(sealing));
            const std::vector<QByteArray> sealed = co_await std::move(all);
            for (const QByteArray& digest : sealed) {
                digests.append(digest);
            }
        }
        out.nonces.append(nonces);
        out.digests.append(digests);
    }
    co_return out;
}

}  // namespace kovra
