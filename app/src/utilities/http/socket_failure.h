#pragma once

#include <QAbstractSocket>

#include "utilities/errors.h"

namespace kovra::http {

// The kind of a Qt socket's failure. Qt reports a reset by the peer as a
// closed connection, so the two are one kind here.
inline SocketFailure socketFailureOf(QAbstractSocket::SocketError error) {
    switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            return SocketFailure::refused;
        case QAbstractSocket::RemoteHostClosedError:
            return SocketFailure::closed;
        case QAbstractSocket::SocketTimeoutError:
            return SocketFailure::timedOut;
        default:
            return SocketFailure::other;
    }
}

}  // namespace kovra::http
