#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <stdexcept>

namespace kovra::engine {

// A message that does not decode as the standard codec's bytes.
class MessageCodecException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The standard message codec: every value that crosses between the host and
// the application is encoded with it, so neither side shares objects with the
// other. Types: null, bool, 32/64-bit integers, double, UTF-8 text, bytes,
// list and map (string keys). Integers fitting 32 bits are written as such.
class StandardMessageCodec {
public:
    static QByteArray encode(const QVariant& value);
    // Throws MessageCodecException on truncated or malformed input and on
    // trailing bytes.
    static QVariant decode(const QByteArray& bytes);
};

struct MethodCall {
    QString method;
    QVariant arguments;
};

// One answer to a method call. An empty reply means "not implemented"; a
// channel without a handler answers the same way.
struct MethodResponse {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::notImplemented;
    QVariant value;  // success value, or the error details
    QString errorCode;
    QString errorMessage;

    static MethodResponse success(QVariant value = {}) { return {Kind::success, std::move(value), {}, {}}; }
    static MethodResponse error(QString code, QString message = {}, QVariant details = {}) {
        return {Kind::error, std::move(details), std::move(code), std::move(message)};
    }
    static MethodResponse notImplemented() { return {}; }
};

// The method layer on top of the message codec: calls are the method name
// then the argument; replies are an envelope (0 + value, or 1 + code,
// message, details), and the empty reply.
class StandardMethodCodec {
public:
    static QByteArray encodeMethodCall(const MethodCall& call);
    static MethodCall decodeMethodCall(const QByteArray& bytes);
    static QByteArray encodeResponse(const MethodResponse& response);
    static MethodResponse decodeResponse(const QByteArray& bytes);
};

}  // namespace kovra::engine
