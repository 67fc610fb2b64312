#pragma once

#include <QHostAddress>
#include <QtGlobal>
#include <utility>

#include "os/system_error.h"

namespace kovra::os {

// A socket as the system numbers it: a descriptor (Windows: a SOCKET).
using Socket = qintptr;

// What one call on a non-blocking socket did. A call cut short by a signal
// is made again before it returns.
struct SocketIo {
    enum Status { moved, ended, wouldBlock, failed };
    Status status;
    qint64 bytes = 0;  // moved: how many
    int error = 0;     // failed: the system's code, for errorText() and socketFailureOf()
};

// Calls return at once instead of waiting (fcntl O_NONBLOCK; Winsock:
// ioctlsocket FIONBIO).
void setNonBlocking(Socket socket);
// Small writes leave at once instead of waiting for the peer's ACK
// (TCP_NODELAY; Winsock: the same option).
void setNoDelay(Socket socket);
// The remote address and port of a connected socket; a null address when
// the system cannot tell (getpeername; Winsock: the same).
std::pair<QHostAddress, quint16> peerOf(Socket socket);

// Takes up to `size` received bytes; `ended` once the peer closed its side
// (recv; Winsock: recv).
SocketIo receive(Socket socket, char* data, qint64 size);
// Like receive() but leaves the bytes queued (recv MSG_PEEK; Winsock: the
// same flag).
SocketIo peek(Socket socket, char* data, qint64 size);

enum class Pending { none, data, ended };
// What waits on a socket, left there, without waiting even on a blocking
// socket: one try, a signal reads as the end (recv of one byte with MSG_PEEK |
// MSG_DONTWAIT; Winsock: recv MSG_PEEK on the non-blocking socket,
// WSAEWOULDBLOCK for none).
Pending pendingInput(Socket socket);

// Sends what the system takes now; a closed peer is an error, never a
// signal (send MSG_NOSIGNAL; Winsock: send, which raises none).
SocketIo send(Socket socket, const char* data, qint64 size);
// Sends `first` and then `second` (when not empty) in one call, so a short
// request leaves as one segment without being copied together (sendmsg with
// two iovec; Winsock: WSASend with two WSABUF).
SocketIo sendTwo(Socket socket, const char* first, qint64 firstSize, const char* second, qint64 secondSize);

// Ends the sending direction; what was sent still arrives (shutdown SHUT_WR;
// Winsock: shutdown SD_SEND).
void shutdownSending(Socket socket);
// The next close ends the connection with a reset instead of in order
// (SO_LINGER with a zero time; Winsock: the same).
void resetOnClose(Socket socket);
// (close; Winsock: closesocket)
void closeSocket(Socket socket);
// Whether a listening socket still takes connections (SO_ACCEPTCONN;
// Winsock: the same option); false when the system cannot tell.
bool isAccepting(Socket socket);

}  // namespace kovra::os
