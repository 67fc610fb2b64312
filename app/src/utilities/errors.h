#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

#include "os/system_error.h"  // SocketFailure, which the socket calls give

namespace kovra {

// Base of every error the application raises itself. The message is the
// exact text callers show or log, so it is kept as given.
class KovraException : public std::exception {
public:
    explicit KovraException(QString message) : _message(std::move(message)), _utf8(_message.toUtf8()) {}
    const QString& message() const noexcept { return _message; }
    const char* what() const noexcept override { return _utf8.constData(); }

private:
    QString _message;
    QByteArray _utf8;
};

// Malformed input: JSON, base64url, datagrams, headers.
class FormatException : public KovraException {
public:
    using KovraException::KovraException;
};

// A required piece of state is missing or inconsistent.
class StateError : public KovraException {
public:
    using KovraException::KovraException;
};

// A caller passed a value the operation cannot work with.
class ArgumentError : public KovraException {
public:
    using KovraException::KovraException;
};

// A value of the wrong type where a record expects another.
class TypeError : public KovraException {
public:
    using KovraException::KovraException;
};

class TimeoutException : public KovraException {
public:
    using KovraException::KovraException;
};

class SocketException : public KovraException {
public:
    explicit SocketException(QString message, SocketFailure failure = SocketFailure::other)
        : KovraException(std::move(message)), _failure(failure) {}
    SocketFailure failure() const noexcept { return _failure; }

private:
    SocketFailure _failure;
};

class HttpClientException : public KovraException {
public:
    using KovraException::KovraException;
};

// A cryptographic primitive refused its input (bad key length, low-order
// point, failed authentication tag).
class CryptoException : public KovraException {
public:
    using KovraException::KovraException;
};

// The text of any caught exception, for logs and failure messages.
inline QString errorText(const std::exception& e) {
    if (auto* k = dynamic_cast<const KovraException*>(&e)) {
        return k->message();
    }
    return QString::fromUtf8(e.what());
}

inline QString errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace kovra
