#pragma once

#include <QString>

// The calls the application would otherwise make on the system itself, each
// behind a function named for what it does. The layers above include no
// system header: a Windows build supplies os/win32/ beside os/posix/, and each
// declaration names the call it would make there.
namespace kovra {

// What a connection's failure was, set where it is raised, for callers that
// act on it: nobody listening is not the same as a peer that went away.
enum class SocketFailure {
    other,
    refused,   // nothing listens at the address
    closed,    // the peer ended the connection, in order or with a reset
    timedOut,  // the connection was not made in time
};

namespace os {

// The failure of the calling thread's last failed system call (errno;
// Windows: GetLastError, WSAGetLastError after a socket call).
int lastError();

// The system's own words for an error code (strerror; Windows:
// FormatMessageW).
QString errorText(int error);

// The kind of a failed socket call's error.
SocketFailure socketFailureOf(int error);

}  // namespace os
}  // namespace kovra
