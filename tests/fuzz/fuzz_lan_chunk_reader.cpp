// Reads an upload body of arbitrary bytes in pieces chosen by the input and
// checks the chunk reader against a direct reading of the same bytes.
#include <QtEndian>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "services/lan/lan_chunk_reader.h"
#include "utilities/errors.h"

using namespace kovra;

namespace {

// What a plain reading of contiguous bytes gives.
std::string reference(const QByteArray& body) {
    std::string out;
    qsizetype at = 0;
    while (true) {
        if (at == body.size()) {
            return out + "end";
        }
        if (body.size() - at < 8) {
            return out + "truncated LAN chunk header";
        }
        const quint32 plain = qFromBigEndian<quint32>(body.constData() + at);
        const quint32 sealed = qFromBigEndian<quint32>(body.constData() + at + 4);
        if (plain > kLanMaxPlainLength || sealed < kLanMinSealedLength || sealed > kLanMaxSealedLength) {
            return out + "invalid LAN chunk length";
        }
        at += 8;
        if (body.size() - at < qsizetype(sealed)) {
            return out + "truncated LAN upload body";
        }
        out += std::to_string(plain) + ":" + body.mid(at, sealed).toHex().toStdString() + ";";
        at += sealed;
    }
}

// The sealed bytes are taken joined, or as views into the pieces.
QCoro::Task<void> readAll(ChunkReader& reader, bool asPieces, std::string& out, bool& finished) {
    try {
        while (auto h = co_await reader.readHeader()) {
            QByteArray sealed;
            if (asPieces) {
                const std::vector<QByteArray> parts = co_await reader.readPiecesExactly(h->sealedLength);
                for (const QByteArray& part : parts) {
                    if (part.isEmpty()) {
                        abort();
                    }
                    sealed += part;
                }
            } else {
                sealed = co_await reader.readExactly(h->sealedLength);
            }
            out += std::to_string(h->plainLength) + ":" + sealed.toHex().toStdString() + ";";
        }
        out += "end";
    } catch (const FormatException& e) {
        out += e.message().toStdString();
    }
    finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t step = 1 + data[0] % 64;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    auto pieces = std::make_shared<std::deque<QByteArray>>();
    for (qsizetype at = 0; at < body.size(); at += qsizetype(step)) {
        pieces->push_back(body.mid(at, qsizetype(step)));
        if (data[0] & 0x80) {
            pieces->push_back(QByteArray());
        }
    }
    ChunkReader reader([pieces]() -> QCoro::Task<std::optional<QByteArray>> {
        if (pieces->empty()) {
            co_return std::nullopt;
        }
        QByteArray p = pieces->front();
        pieces->pop_front();
        co_return p;
    });
    std::string out;
    bool finished = false;
    readAll(reader, (data[0] & 0x40) != 0, out, finished);  // never suspends: the source is in memory
    if (!finished || out != reference(body)) {
        abort();
    }
    return 0;
}
