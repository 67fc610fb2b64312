#include "os/socket_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>

namespace kovra::os {

namespace {

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

SocketIo receiveWith(Socket socket, char* data, qint64 size, int flags) {
    while (true) {
        const ssize_t got = ::recv(int(socket), data, size_t(size), flags);
        if (got > 0) {
            return {SocketIo::moved, got};
        }
        if (got == 0) {
            return {SocketIo::ended};
        }
        if (errno == EINTR) {
            continue;
        }
        if (wouldBlock(errno)) {
            return {SocketIo::wouldBlock};
        }
        return {SocketIo::failed, 0, errno};
    }
}

}  // namespace

void setNonBlocking(Socket socket) {
    const int flags = ::fcntl(int(socket), F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) {
        ::fcntl(int(socket), F_SETFL, flags | O_NONBLOCK);
    }
}

void setNoDelay(Socket socket) {
    const int one = 1;
    ::setsockopt(int(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::pair<QHostAddress, quint16> peerOf(Socket socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(int(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    const quint16 port =
        ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return {QHostAddress(reinterpret_cast<const sockaddr*>(&address)), port};
}

SocketIo receive(Socket socket, char* data, qint64 size) {
    return receiveWith(socket, data, size, 0);
}

SocketIo peek(Socket socket, char* data, qint64 size) {
    return receiveWith(socket, data, size, MSG_PEEK);
}

Pending pendingInput(Socket socket) {
    char byte = 0;
    const ssize_t n = ::recv(int(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        return Pending::data;
    }
    return n < 0 && wouldBlock(errno) ? Pending::none : Pending::ended;
}

SocketIo send(Socket socket, const char* data, qint64 size) {
    while (true) {
        const ssize_t n = ::send(int(socket), data, size_t(size), MSG_NOSIGNAL);
        if (n > 0) {
            return {SocketIo::moved, n};
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && wouldBlock(errno)) {
            return {SocketIo::wouldBlock};
        }
        return {SocketIo::failed, 0, errno};
    }
}

SocketIo sendTwo(Socket socket, const char* first, qint64 firstSize, const char* second, qint64 secondSize) {
    iovec parts[2] = {{const_cast<char*>(first), size_t(firstSize)},
                      {const_cast<char*>(second), size_t(secondSize)}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = secondSize > 0 ? 2 : 1;
    ssize_t n = -1;
    do {
        n = ::sendmsg(int(socket), &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        return {SocketIo::moved, n};
    }
    if (wouldBlock(errno)) {
        return {SocketIo::wouldBlock};
    }
    return {SocketIo::failed, 0, errno};
}

void shutdownSending(Socket socket) {
    ::shutdown(int(socket), SHUT_WR);
}

void resetOnClose(Socket socket) {
    const linger hard{1, 0};
    ::setsockopt(int(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void closeSocket(Socket socket) {
    ::close(int(socket));
}

bool isAccepting(Socket socket) {
    int accepting = 0;
    socklen_t length = sizeof accepting;
    if (::getsockopt(int(socket), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0) {
        return false;
    }
    return accepting != 0;
}

}  // namespace kovra::os
