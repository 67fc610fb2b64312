#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "models/cloud_records.h"
#include "models/outgoing_file.h"

// The manifest a sender signs for a transfer whose encryption block it
// writes itself (an envelope): every file of the plan with the SHA-256 of
// each of its sealed chunks, signed with the sender's identity key and
// carried in the block's manifestSignature. Chunks are sealed without
// associated data, so nothing else tells a receiver that the service served
// a chunk twice, swapped two, moved one to another file, cut the plan or
// renamed a file.
//
// The member holds "kovra-manifest-v1." + base64url(canonical text) + "." +
// base64url(Ed25519 signature over the canonical text's UTF-8). The text:
// {"manifest":"kovra-manifest-v1","mode","senderEphemeral","files":[{"id",
// "name","size","chunkSize","chunkCount","sealedSha256"}]} with the files in
// plan order and sealedSha256 the base64url of the chunks' digests joined in
// index order. The service names the transfer only in its answer to the
// create that carries the block, so the transfer id is not in it; the fresh
// content key that every sealed chunk depends on stands in for it.
namespace kovra {

inline constexpr char kManifestLabel[] = "kovra-manifest-v1";
inline constexpr int kManifestDigestSize = 32;
// Above this many chunks a transfer goes without: the block travels in
// every state answer.
inline constexpr qint64 kManifestMaxChunks = 8192;

inline constexpr char kCloudManifestSignatureText[] = "Cloud transfer manifest does not verify";
inline constexpr char kCloudManifestPlanText[] =
    "Cloud transfer files do not match the sender's signed manifest";
inline constexpr char kCloudManifestChunkText[] = "Cloud chunk does not match the sender's signed manifest";

// Per planned file, the digests of its sealed chunks joined in index order.
using SealedDigests = QList<QByteArray>;

// The canonical text a sender signs for this block and plan.
QString manifestPayload(const CloudTransferEncryption& encryption, const QList<CloudTransferFile>& plan,
                        const SealedDigests& digests);
// What goes into manifestSignature.
QString manifestSignatureText(const QString& payload, const QString& signature);

class CloudManifest {
public:
    // None when the block carries no manifest in this form; raises
    // CloudTransferUntrusted when it carries one that does not verify under
    // the identity key or does not describe this state's block and files.
    static std::optional<CloudManifest> verified(const CloudTransferState& state,
                                                 const std::optional<QString>& identityKey);

    // Raises CloudTransferUntrusted unless the sealed chunk is the one
    // signed for this file and index.
    void checkChunk(qsizetype fileIndex, qint64 chunkIndex, const QByteArray& sealedDigest) const;

private:
    SealedDigests _digests;
};

// The sender's side: every chunk of the files sealed once ahead, under
// nonces chosen now, to learn the digests before the transfer exists. The
// upload seals each chunk again under the same nonce, which gives the same
// bytes as long as the file has not changed.
struct SealedChunkPlan {
    QList<QByteArray> nonces;  // per file: 12 bytes a chunk, in index order
    SealedDigests digests;
};
// `checkCancel` throws to stop between chunks.
QCoro::Task<SealedChunkPlan> planSealedChunks(QList<OutgoingFile> files, QList<CloudTransferFile> plan,
                                              QByteArray contentKey, std::function<void()> checkCancel);

// Reads and seals one planned chunk under its nonce; with a digest, raises
// StateError when the file no longer gives those bytes, so nothing else is
// ever sent under that nonce.
QByteArray sealPlannedChunk(const OutgoingFile& source, qint64 index, const QByteArray& contentKey,
                            const QByteArray& nonce, const std::optional<QByteArray>& digest);

}  // namespace kovra
