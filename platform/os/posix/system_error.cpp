#include "os/system_error.h"

#include <cerrno>
#include <cstring>

namespace kovra::os {

int lastError() {
    return errno;
}

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Qt reports a reset by the peer as a closed connection, so the two are one
// kind here too.
SocketFailure socketFailureOf(int error) {
    switch (error) {
        case ECONNREFUSED:
            return SocketFailure::refused;
        case ECONNRESET:
        case EPIPE:
            return SocketFailure::closed;
        case ETIMEDOUT:
            return SocketFailure::timedOut;
        default:
            return SocketFailure::other;
    }
}

}  // namespace kovra::os
