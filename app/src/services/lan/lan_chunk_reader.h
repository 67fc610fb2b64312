#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QtGlobal>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace kovra {

// Wire format of an upload body: chunks of an 8-byte header (plain length,
// sealed length; unsigned 32-bit big-endian) and the sealed bytes (12-byte
// nonce, ciphertext, 16-byte tag).
inline constexpr int kLanChunkHeaderSize = 8;
inline constexpr int kLanSealOverhead = 28;
inline constexpr quint32 kLanMaxPlainLength = 33'554'432;
inline constexpr quint32 kLanMinSealedLength = 28;
inline constexpr quint32 kLanMaxSealedLength = 33'554'460;

struct LanChunkHeader {
    quint32 plainLength = 0;
    quint32 sealedLength = 0;
};

QByteArray encodeLanChunkHeader(quint32 plainLength, quint32 sealedLength);

// Buffered reads over a request body that arrives in pieces of any size.
class ChunkReader {
public:
    // Gives the next piece, or none at the end of the body.
    using Source = std::function<QCoro::Task<std::optional<QByteArray>>()>;

    explicit ChunkReader(Source source) : _source(std::move(source)) {}

    // Up to n bytes; fewer only at the end of the body. A request that lies
    // inside one received piece is handed out without copying.
    QCoro::Task<QByteArray> readAtMost(qint64 n);
    // Exactly n bytes, else "truncated LAN upload body".
    QCoro::Task<QByteArray> readExactly(qint64 n);
    // Exactly n bytes as views into the received pieces that hold them,
    // without copying; else "truncated LAN upload body".
    QCoro::Task<std::vector<QByteArray>> readPiecesExactly(qint64 n);
    // The next chunk header, none when the body ended cleanly between
    // chunks; "truncated LAN chunk header" or "invalid LAN chunk length".
    QCoro::Task<std::optional<LanChunkHeader>> readHeader();

    qint64 buffered() const { return _buffered; }

private:
    // Takes pieces until n bytes are buffered or the body ended.
    QCoro::Task<void> _fill(qint64 n);

    Source _source;
    std::deque<QByteArray> _queue;
    qint64 _offset = 0;
    qint64 _buffered = 0;
    bool _ended = false;
};

}  // namespace kovra
