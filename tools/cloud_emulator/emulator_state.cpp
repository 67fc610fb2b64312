/*
 * Answers questions about a transfer by scanning its own lists, without changing anything; only
 * recipient hands out a pointer through which the caller can change state.
 */
#include "cloud_emulator/emulator_state.h"

namespace kovra::emu {

// The pointer leads into the files list and holds only until that list changes; null when the id
// is unknown.
const CloudTransferFile* TransferEntry::file(const QString& fileId) const {
    for (const CloudTransferFile& f : files) {
        if (f.id == fileId) {
            return &f;
        }
    }
    return nullptr;
}

RecipientState* TransferEntry::recipient(const QString& deviceId) {
    for (auto& [id, state] : recipients) {
        if (id == deviceId) {
            return &state;
        }
    }
    return nullptr;
}

bool TransferEntry::isParty(const QString& deviceId) const {
    if (sender.id == deviceId) {
        return true;
    }
    if (kind != TransferKind::envelope) {
        return receiverId == deviceId;
    }
    return std::any_of(recipients.begin(), recipients.end(),
                       [&](const auto& r) { return r.first == deviceId; });
}

// False for an empty list too, so callers must test for that themselves.
bool TransferEntry::anyRecipientPending() const {
    return std::any_of(recipients.begin(), recipients.end(),
                       [](const auto& r) { return r.second == RecipientState::pending; });
}

qint64 TransferEntry::totalBytes() const {
    qint64 total = 0;
    for (const CloudTransferFile& f : files) {
        total += f.size;
    }
    return total;
}

// Compares counts, not indexes: with chunkCount 3, any three distinct stored indexes pass, so
// putting a chunk must keep to the valid range.
bool TransferEntry::allChunksStored() const {
    for (const CloudTransferFile& f : files) {
        const auto it = chunks.find(f.id);
        if (it == chunks.end() || qint64(it->second.size()) != f.chunkCount) {
            return false;
        }
    }
    return true;
}

}  // namespace kovra::emu
