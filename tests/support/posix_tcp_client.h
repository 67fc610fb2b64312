#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QByteArray>
#include <cerrno>

#include "run_task.h"

namespace kovra::test {

// A loopback TCP client on a plain descriptor, for what QTcpSocket does not
// tell apart: an orderly end (recv gives 0) from a reset. It never blocks,
// so a server on the same thread's loop keeps running.
class PosixTcpClient {
public:
    PosixTcpClient() : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~PosixTcpClient() { ::close(_fd); }
    PosixTcpClient(const PosixTcpClient&) = delete;
    PosixTcpClient& operator=(const PosixTcpClient&) = delete;

    bool connect(quint16 port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    bool send(const QByteArray& bytes) {
        return ::send(_fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // What has arrived so far, without waiting.
    QByteArray readAvailable() {
        QByteArray all;
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            all.append(buffer, got);
        }
        return all;
    }
    // Everything until the end; `error` is 0 for an orderly end, the errno of
    // a reset, or -1 when the time ran out first.
    QByteArray readToEnd(int& error, int timeoutMs = 5000) {
        QByteArray all;
        error = -1;
        waitUntil(
            [&] {
                char buffer[4096];
                while (true) {
                    const ssize_t got = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got > 0) {
                        all.append(buffer, got);
                        continue;
                    }
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        return false;
                    }
                    error = got == 0 ? 0 : errno;
                    return true;
                }
            },
            timeoutMs);
        return all;
    }
    // The kernel's view: TCP_CLOSE_WAIT after an orderly end from the peer,
    // TCP_CLOSE once a reset came.
    int state() const {
        tcp_info info{};
        socklen_t length = sizeof info;
        ::getsockopt(_fd, IPPROTO_TCP, TCP_INFO, &info, &length);
        return info.tcpi_state;
    }

private:
    int _fd;
};

}  // namespace kovra::test
