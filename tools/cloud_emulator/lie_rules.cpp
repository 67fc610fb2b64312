// A service that lies: requests served from other data than they name,
// answers rewritten on their way out, transfers made up. What a client that
// trusts the service blindly would take for the truth.
#include <nlohmann/json.hpp>

#include "cloud_emulator/emulator_core.h"
#include "utilities/errors.h"

namespace kovra::emu {

namespace {

// The state in an answer: the answer itself, or the "transfer" of a
// transfer-code session.
Json* stateIn(Json& answer) {
    if (answer.is_object() && answer.contains("files")) {
        return &answer;
    }
    if (answer.is_object() && answer.contains("transfer") && answer["transfer"].is_object()) {
        return &answer["transfer"];
    }
    return nullptr;
}

void halvePlan(Json& state) {
    for (Json& file : state["files"]) {
        const qint64 count = file.value("chunkCount", qint64(1));
        if (count > 1) {
            file["chunkCount"] = count / 2;
            file["size"] = count / 2 * file.value("chunkSize", qint64(1));
        }
    }
}

void swellPlan(Json& state) {
    constexpr qint64 kSwollenChunks = qint64(1) << 20;
    for (Json& file : state["files"]) {
        file["chunkCount"] = kSwollenChunks;
        file["size"] = kSwollenChunks * file.value("chunkSize", qint64(1));
    }
}

void dropLastFile(Json& state) {
    Json& files = state["files"];
    if (files.empty()) {
        return;
    }
    if (state.contains("chunks") && state["chunks"].is_object()) {
        state["chunks"].erase(files.back().value("id", std::string()));
    }
    files.erase(files.size() - 1);
}

void renameFirstFile(Json& state) {
    Json& files = state["files"];
    if (files.empty()) {
        return;
    }
    const QString name = QString::fromStdString(files[0].value("name", std::string()));
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    files[0]["name"] = utf8((dot > 0 ? name.left(dot) : name) + QStringLiteral(".exe"));
}

void swapReceiverKey(Json& state, const QString& serviceKey) {
    if (state.contains("encryption") && state["encryption"].contains("receiverEphemeral")) {
        state["encryption"]["receiverEphemeral"] = utf8(serviceKey);
    }
}

void dropRecords(Json& state) {
    state.erase("sender");
    state.erase("receiver");
}

}  // namespace

// Points the request at other data before its route runs; the route then
// serves that as if it were what was asked for.
void EmulatorCore::misdirect(Exchange& exchange) const {
    QStringList& segments = exchange.segments;
    const FaultRule& rule = *exchange.fault;
    if (rule.lie == Lie::otherState) {
        if (segments.size() == 3) {
            segments[2] = rule.otherTransfer;
        }
        return;
    }
    const bool chunkRoute = segments.size() == 7 && segments[5] == QLatin1String("chunks");
    const auto transfer = chunkRoute ? _transfers.find(segments[2]) : _transfers.end();
    if (transfer == _transfers.end()) {
        return;
    }
    const TransferEntry& t = transfer->second;
    const CloudTransferFile* file = t.file(segments[4]);
    bool isIndex = false;
    const qint64 index = segments[6].toLongLong(&isIndex);
    if (!file || !isIndex) {
        return;
    }
    switch (rule.lie) {
        case Lie::swapChunks:
            if ((index ^ 1) < file->chunkCount) {
                segments[6] = QString::number(index ^ 1);
            }
            break;
        case Lie::repeatChunk:
            if (index > 0) {
                segments[6] = QString::number(index - 1);
            }
            break;
        case Lie::moveChunk: {
            const qsizetype at = t.files.indexOf(*file);
            for (qsizetype step = 1; step < t.files.size(); ++step) {
                const CloudTransferFile& other = t.files[(at + step) % t.files.size()];
                if (index < other.chunkCount) {
                    segments[4] = other.id;
                    break;
                }
            }
            break;
        }
        default:
            break;
    }
}

void EmulatorCore::rewrite(const Exchange& exchange, Reply& reply) const {
    if (reply.status != 200 || reply.contentType != kJsonContentType) {
        return;
    }
    Json answer = parseJson(reply.body);
    Json* state = stateIn(answer);
    if (!state) {
        return;
    }
    switch (exchange.fault->lie) {
        case Lie::halvePlan:
            halvePlan(*state);
            break;
        case Lie::swellPlan:
            swellPlan(*state);
            break;
        case Lie::dropFile:
            dropLastFile(*state);
            break;
        case Lie::renameFile:
            renameFirstFile(*state);
            break;
        case Lie::swapReceiverKey:
            swapReceiverKey(*state, _serviceKey);
            break;
        case Lie::dropRecords:
            dropRecords(*state);
            break;
        case Lie::replaceReceiver:
            swapReceiverKey(*state, _serviceKey);
            dropRecords(*state);
            break;
        default:
            return;
    }
    reply.body = toJsonBytes(answer);
}

std::optional<QString> CloudEmulator::forgeTransfer(const ForgedTransfer& forged) {
    return onOwnThread([&]() -> std::optional<QString> {
        EmulatorCore& core = *_core;
        const auto sender = core._devices.find(forged.senderId);
        const auto receiver = core._devices.find(forged.receiverId);
        if (sender == core._devices.end() || receiver == core._devices.end() || !sender->second.record ||
            !receiver->second.record) {
            return std::nullopt;
        }
        TransferEntry& t = core.newTransfer(TransferKind::device, *sender->second.record, forged.files,
                                            core._lifetimes.transferMs);
        t.receiverId = forged.receiverId;
        t.receiver = receiver->second.record;
        t.encryption =
            CloudTransferEncryption{kEncryptionModeX25519, forged.senderEphemeral, t.receiver->ephemeral,
                                    t.sender.identity,     std::nullopt,           {}}
                .toJson();
        return t.id;
    });
}

bool CloudEmulator::plantChunk(const QString& transferId, const QString& fileId, qint64 index,
                               const QByteArray& bytes) {
    return onOwnThread([&] {
        EmulatorCore& core = *_core;
        const auto t = core._transfers.find(transferId);
        if (t == core._transfers.end() || !core._store || !t->second.file(fileId)) {
            return false;
        }
        std::unique_ptr<ChunkStore::Writer> writer = core._store->begin();
        if (!writer || !writer->write(bytes)) {
            return false;
        }
        const std::optional<QString> name = core._store->commit(std::move(writer));
        if (!name) {
            return false;
        }
        QString& slot = t->second.chunks[fileId][index];
        if (!slot.isEmpty()) {
            core._store->remove(slot);
        }
        slot = *name;
        return true;
    });
}

void CloudEmulator::plantCheckpoint(const QString& scopeId, const GroupCheckpoint& checkpoint) {
    onOwnThread([&] { _core->_groups[scopeId].current = checkpoint; });
}

}  // namespace kovra::emu
