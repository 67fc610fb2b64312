/*
 * Translates between QVariant trees and a compact byte format, and wraps that format for method
 * calls and their responses. A writer appends a tag byte and then the payload of each value,
 * calling itself for list and map contents; a reader walks the same layout with bounds checks and
 * throws on anything malformed. Padding is counted from the start of the buffer, so both sides
 * must handle an envelope and its values in one pass over one buffer. Decoding also insists that
 * the whole input is used up.
 */
#include "engine/standard_codec.h"

#include <QMetaType>
#include <QtEndian>
#include <cstring>
#include <limits>

namespace kovra::engine {

namespace {

// These numbers are the tag bytes in the message, so changing one breaks the exchange with the
// other side. The reader refuses a tag that isn't listed.
enum Type : quint8 {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kBytes = 8,
    kList = 12,
    kMap = 13,
};

// Nesting deeper than this is refused rather than risking the stack on a
// hostile message.
constexpr int kMaxDepth = 64;

class Writer {
public:
    QByteArray bytes;

    void byte(quint8 b) { bytes.append(char(b)); }
    template <typename T>
    void little(T v) {
        char buf[sizeof(T)];
        qToLittleEndian(v, buf);
        bytes.append(buf, sizeof(T));
    }
    // Lengths take one, three or five bytes. 200 is the single byte 200; 300 is 254 followed by 2C
    // 01; 70000 is 255 followed by 70 11 01 00. The values 254 and 255 are markers, so a length of
    // 254 already needs the three-byte form.
    void size(qsizetype n) {
        if (n < 254) {
            byte(quint8(n));
        } else if (n <= 0xffff) {
            byte(254);
            little<quint16>(quint16(n));
        } else {
            byte(255);
            little<quint32>(quint32(n));
        }
    }
    void align(int to) {
        while (bytes.size() % to != 0) {
            byte(0);
        }
    }
    void value(const QVariant& v, int depth);
};

// The outermost value has depth 0 and contents are one deeper than their container, so depth 64
// still passes and 65 throws. A throw leaves bytes half written, which does no harm as long as
// callers drop the writer with it, as the functions below do.
void Writer::value(const QVariant& v, int depth) {
    if (depth > kMaxDepth) {
        throw MessageCodecException("message nested too deeply");
    }
    if (!v.isValid() || v.isNull()) {
        // A null QString/QByteArray is still a value of its type; only a
        // typeless variant is the codec's null.
        if (!v.isValid() ||
            (v.metaType().id() != QMetaType::QString && v.metaType().id() != QMetaType::QByteArray)) {
            byte(kNull);
            return;
        }
    }
    switch (v.metaType().id()) {
        case QMetaType::Bool:
            byte(v.toBool() ? kTrue : kFalse);
            return;
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::ULong:
        case QMetaType::ULongLong: {
            if (v.metaType().id() == QMetaType::ULongLong || v.metaType().id() == QMetaType::ULong) {
                // A larger unsigned number would turn negative in the signed conversion below, so
                // it is refused.
                if (v.toULongLong() > quint64(std::numeric_limits<qint64>::max())) {
                    throw MessageCodecException("integer out of range");
                }
            }
            const qint64 n = v.toLongLong();
            // The value picks the width, not the variant's type. A qlonglong 5 goes out as kInt32
            // and comes back as an int, while the unsigned 3000000000 needs kInt64.
            if (n >= std::numeric_limits<qint32>::min() && n <= std::numeric_limits<qint32>::max()) {
                byte(kInt32);
                little<qint32>(qint32(n));
            } else {
                byte(kInt64);
                little<qint64>(n);
            }
            return;
        }
        case QMetaType::Double:
        case QMetaType::Float: {
            byte(kFloat64);
            // The padding comes after the tag. For a lone double the tag is byte 0 and seven zeros
            // bring the payload to offset 8; behind a status byte the tag is byte 1 and six zeros
            // are enough.
            align(8);
            const double d = v.toDouble();
            quint64 raw;
            // Copies the bit pattern into an integer, so the byte order can be fixed without
            // changing the number.
            std::memcpy(&raw, &d, sizeof raw);
            little<quint64>(raw);
            return;
        }
        case QMetaType::QString: {
            // The length counts UTF-8 bytes, not characters: "é" is written with length 2.
            const QByteArray utf8 = v.toString().toUtf8();
            byte(kString);
            size(utf8.size());
            bytes.append(utf8);
            return;
        }
        case QMetaType::QByteArray: {
            const QByteArray raw = v.toByteArray();
            byte(kBytes);
            size(raw.size());
            bytes.append(raw);
            return;
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            // A QStringList becomes a general list here and is read back as a QVariantList.
            const QVariantList list = v.toList();
            byte(kList);
            size(list.size());
            for (const QVariant& item : list) {
                value(item, depth + 1);
            }
            return;
        }
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash: {
            // A hash is turned into a map first, so its entries are written in key order rather
            // than hash order.
            const QVariantMap map = v.toMap();
            byte(kMap);
            size(map.size());
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                value(it.key(), depth + 1);
                value(it.value(), depth + 1);
            }
            return;
        }
        default:
            throw MessageCodecException(std::string("type cannot be encoded: ") + v.metaType().name());
    }
}

// Keeps a reference to the input, which must outlive the reader. Each read asks need() before it
// touches the data or moves _pos, so _pos stays within the buffer.
class Reader {
public:
    explicit Reader(const QByteArray& b) : _b(b) {}

    bool atEnd() const { return _pos == _b.size(); }
    quint8 byte() {
        need(1);
        return quint8(_b[_pos++]);
    }
    template <typename T>
    T little() {
        need(sizeof(T));
        T v = qFromLittleEndian<T>(_b.constData() + _pos);
        _pos += sizeof(T);
        return v;
    }
    qsizetype size() {
        const quint8 b = byte();
        if (b < 254) {
            return b;
        }
        if (b == 254) {
            return little<quint16>();
        }
        return qsizetype(little<quint32>());
    }
    QByteArray take(qsizetype n) {
        // Checked first because mid() would quietly return fewer bytes at the end of the input.
        need(n);
        QByteArray out = _b.mid(_pos, n);
        _pos += n;
        return out;
    }
    void align(int to) {
        // From position 2 with to = 8 this skips 6 bytes; from position 8 the outer remainder
        // turns 8 into 0. The skipped bytes aren't examined.
        const qsizetype pad = (to - _pos % to) % to;
        need(pad);
        _pos += pad;
    }
    QVariant value(int depth);

private:
    void need(qsizetype n) const {
        // Compares with what is left instead of adding n to _pos, so a huge length can't overflow
        // the sum.
        if (n < 0 || _b.size() - _pos < n) {
            throw MessageCodecException("message truncated");
        }
    }
    const QByteArray& _b;
    qsizetype _pos = 0;
};

QVariant Reader::value(int depth) {
    if (depth > kMaxDepth) {
        throw MessageCodecException("message nested too deeply");
    }
    switch (byte()) {
        case kNull:
            return {};
        case kTrue:
            return true;
        case kFalse:
            return false;
        case kInt32:
            return int(little<qint32>());
        case kInt64:
            return qlonglong(little<qint64>());
        case kFloat64: {
            align(8);
            const quint64 raw = little<quint64>();
            double d;
            std::memcpy(&d, &raw, sizeof d);
            return d;
        }
        case kString: {
            const QByteArray utf8 = take(size());
            const QString text = QString::fromUtf8(utf8);
            // fromUtf8 replaces malformed input instead of failing, so the text is encoded again
            // and compared. The lone byte FF becomes U+FFFD, which encodes as EF BF BD and doesn't
            // match.
            if (text.toUtf8() != utf8) {
                throw MessageCodecException("invalid UTF-8 in string");
            }
            return text;
        }
        case kBytes:
            return take(size());
        case kList: {
            // The count comes from the message, so nothing is reserved for it. An element takes at
            // least its tag byte, and a count that is too large ends in "message truncated" once
            // the input runs out.
            const qsizetype n = size();
            QVariantList list;
            for (qsizetype i = 0; i < n; ++i) {
                list.append(value(depth + 1));
            }
            return list;
        }
        case kMap: {
            const qsizetype n = size();
            QVariantMap map;
            for (qsizetype i = 0; i < n; ++i) {
                // Read in its own statement, because the order in which function arguments are
                // evaluated isn't fixed and the key comes first in the bytes.
                const QVariant key = value(depth + 1);
                if (key.metaType().id() != QMetaType::QString) {
                    throw MessageCodecException("map key is not a string");
                }
                // A repeated key replaces the earlier entry.
                map.insert(key.toString(), value(depth + 1));
            }
            return map;
        }
        default:
            throw MessageCodecException("unknown value type");
    }
}

void expectEnd(const Reader& r) {
    if (!r.atEnd()) {
        throw MessageCodecException("trailing bytes after message");
    }
}

}  // namespace

QByteArray StandardMessageCodec::encode(const QVariant& value) {
    Writer w;
    w.value(value, 0);
    return w.bytes;
}

QVariant StandardMessageCodec::decode(const QByteArray& bytes) {
    Reader r(bytes);
    QVariant v = r.value(0);
    expectEnd(r);
    return v;
}

// A call is two values back to back with no header: the name, then the arguments. A null method
// name is still written as an empty string, not as the codec's null, so decoding accepts its type.
QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
    Writer w;
    w.value(call.method, 0);
    w.value(call.arguments, 0);
    return w.bytes;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray& bytes) {
    Reader r(bytes);
    const QVariant method = r.value(0);
    if (method.metaType().id() != QMetaType::QString) {
        throw MessageCodecException("method name is not a string");
    }
    QVariant arguments = r.value(0);
    expectEnd(r);
    return {method.toString(), std::move(arguments)};
}

// Only notImplemented gives empty bytes, since the other kinds begin with a status byte; a success
// without a value is 00 00. An error "io" with neither message nor details is 01 07 02 69 6F 00
// 00.
QByteArray StandardMethodCodec::encodeResponse(const MethodResponse& response) {
    Writer w;
    switch (response.kind) {
        case MethodResponse::Kind::notImplemented:
            return {};
        case MethodResponse::Kind::success:
            w.byte(0);
            w.value(response.value, 0);
            break;
        case MethodResponse::Kind::error:
            w.byte(1);
            w.value(response.errorCode, 0);
            // A null QString would otherwise be written as an empty string. Sent as the codec's
            // null, it is decoded to a null QString again.
            w.value(response.errorMessage.isNull() ? QVariant() : QVariant(response.errorMessage), 0);
            w.value(response.value, 0);
            break;
    }
    return w.bytes;
}

MethodResponse StandardMethodCodec::decodeResponse(const QByteArray& bytes) {
    // Tested before a byte is read, because an empty reply is a valid answer and would otherwise
    // throw as truncated.
    if (bytes.isEmpty()) {
        return MethodResponse::notImplemented();
    }
    Reader r(bytes);
    const quint8 status = r.byte();
    if (status == 0) {
        QVariant value = r.value(0);
        expectEnd(r);
        return MethodResponse::success(std::move(value));
    }
    if (status == 1) {
        const QVariant code = r.value(0);
        const QVariant message = r.value(0);
        QVariant details = r.value(0);
        expectEnd(r);
        // Only the code must be a string; the message may be null.
        if (code.metaType().id() != QMetaType::QString) {
            throw MessageCodecException("error code is not a string");
        }
        return MethodResponse::error(code.toString(), message.toString(), std::move(details));
    }
    throw MessageCodecException("unknown reply envelope");
}

}  // namespace kovra::engine
