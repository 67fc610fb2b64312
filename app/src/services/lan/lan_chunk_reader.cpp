#include "services/lan/lan_chunk_reader.h"

#include <QtEndian>

#include "utilities/errors.h"
#include "utilities/shared_slice.h"

namespace kovra {

QByteArray encodeLanChunkHeader(quint32 plainLength, quint32 sealedLength) {
    QByteArray header(kLanChunkHeaderSize, Qt::Uninitialized);
    qToBigEndian(plainLength, header.data());
    qToBigEndian(sealedLength, header.data() + 4);
    return header;
}

QCoro::Task<void> ChunkReader::_fill(qint64 n) {
    while (_buffered < n && !_ended) {
        std::optional<QByteArray> piece = co_await _source();
        if (!piece) {
            _ended = true;
        } else if (!piece->isEmpty()) {
            _buffered += piece->size();
            _queue.push_back(std::move(*piece));
        }
    }
}

QCoro::Task<QByteArray> ChunkReader::readAtMost(qint64 n) {
    co_await _fill(n);
    const qint64 take = std::min(n, _buffered);
    if (take <= 0) {
        co_return QByteArray();
    }
    QByteArray& first = _queue.front();
    if (_offset == 0 && first.size() == take) {
        QByteArray out = std::move(first);
        _queue.pop_front();
        _buffered -= take;
        co_return out;
    }
    if (first.size() - _offset >= take) {
        QByteArray out = sharedSlice(first, _offset, take);
        _offset += take;
        _buffered -= take;
        if (_offset == first.size()) {
            _queue.pop_front();
            _offset = 0;
        }
        co_return out;
    }
    QByteArray out;
    out.reserve(take);
    while (out.size() < take) {
        QByteArray& piece = _queue.front();
        const qint64 part = std::min<qint64>(take - out.size(), piece.size() - _offset);
        out.append(piece.constData() + _offset, part);
        _offset += part;
        if (_offset == piece.size()) {
            _queue.pop_front();
            _offset = 0;
        }
    }
    _buffered -= take;
    co_return out;
}

QCoro::Task<QByteArray> ChunkReader::readExactly(qint64 n) {
    QByteArray out = co_await readAtMost(n);
    if (out.size() < n) {
        throw FormatException(QStringLiteral("truncated LAN upload body"));
    }
    co_return out;
}

QCoro::Task<std::vector<QByteArray>> ChunkReader::readPiecesExactly(qint64 n) {
    co_await _fill(n);
    if (_buffered < n) {
        throw FormatException(QStringLiteral("truncated LAN upload body"));
    }
    std::vector<QByteArray> out;
    qint64 left = n;
    while (left > 0) {
        QByteArray& piece = _queue.front();
        const qint64 part = std::min<qint64>(left, piece.size() - _offset);
        const bool usedUp = _offset + part == piece.size();
        if (_offset == 0 && usedUp) {
            out.push_back(std::move(piece));
        } else {
            out.push_back(sharedSlice(piece, _offset, qsizetype(part)));
        }
        left -= part;
        if (usedUp) {
            _queue.pop_front();
            _offset = 0;
        } else {
            _offset += part;
        }
    }
    _buffered -= n;
    co_return out;
}

QCoro::Task<std::optional<LanChunkHeader>> ChunkReader::readHeader() {
    const QByteArray raw = co_await readAtMost(kLanChunkHeaderSize);
    if (raw.isEmpty()) {
        co_return std::nullopt;
    }
    if (raw.size() < kLanChunkHeaderSize) {
        throw FormatException(QStringLiteral("truncated LAN chunk header"));
    }
    LanChunkHeader header;
    header.plainLength = qFromBigEndian<quint32>(raw.constData());
    header.sealedLength = qFromBigEndian<quint32>(raw.constData() + 4);
    if (header.plainLength > kLanMaxPlainLength || header.sealedLength < kLanMinSealedLength ||
        header.sealedLength > kLanMaxSealedLength) {
        throw FormatException(QStringLiteral("invalid LAN chunk length"));
    }
    co_return header;
}

}  // namespace kovra
