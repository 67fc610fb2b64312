#include "utilities/http/stream_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace kovra::http {

std::pair<QHostAddress, quint16> descriptorPeer(qintptr descriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    const quint16 port =
        ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return {QHostAddress(reinterpret_cast<const sockaddr*>(&address)), port};
}

StreamSocket::StreamSocket(qintptr descriptor, QObject* parent) : QObject(parent), _fd(int(descriptor)) {
    const int flags = ::fcntl(_fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) {
        ::fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
    }
    // An answer goes out as head and body in two writes; with Nagle on, a
    // small body waits for the client's delayed ACK of the head (40 ms on
    // Linux) before it leaves.
    const int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::tie(_peerAddress, _peerPort) = descriptorPeer(descriptor);
    _readNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    _writeNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Write, this);
    _writeNotifier->setEnabled(false);
    connect(_readNotifier, &QSocketNotifier::activated, this, &StreamSocket::onReadable);
    connect(_writeNotifier, &QSocketNotifier::activated, this, &StreamSocket::onWritable);
}

StreamSocket::~StreamSocket() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

void StreamSocket::onReadable() {
    // Quiet until the reader comes back: it may be holding the client back.
    _readNotifier->setEnabled(false);
    Q_EMIT readyRead();
}

qint64 StreamSocket::read(char* data, qint64 maxSize) {
    return receive(data, maxSize, 0);
}

qint64 StreamSocket::peek(char* data, qint64 maxSize) {
    return receive(data, maxSize, MSG_PEEK);
}

qint64 StreamSocket::receive(char* data, qint64 maxSize, int flags) {
    if (_fd < 0) {
        return -1;
    }
    while (true) {
        const ssize_t got = ::recv(_fd, data, size_t(maxSize), flags);
        if (got > 0) {
            _readNotifier->setEnabled(!(flags & MSG_PEEK));  // see peek()
            return got;
        }
        if (got == 0) {
            _readNotifier->setEnabled(false);
            return -1;  // the client closed its side
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            _readNotifier->setEnabled(true);
            return 0;
        }
        _error = QString::fromLocal8Bit(strerror(errno));
        _readNotifier->setEnabled(false);
        return -1;
    }
}

void StreamSocket::write(const char* data, qint64 size) {
    if (_fd < 0 || size <= 0 || _closeWhenSent) {
        return;
    }
    qint64 sent = 0;
    if (_pending.empty()) {
        while (sent < size) {
            const ssize_t n = ::send(_fd, data + sent, size_t(size - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            fail(errno);
            return;
        }
    }
    if (sent < size) {
        _pending.emplace_back(data + sent, qsizetype(size - sent));
        _pendingBytes += size - sent;
        _writeNotifier->setEnabled(true);
    }
    if (sent > 0) {
        Q_EMIT bytesWritten(sent);
    }
}

void StreamSocket::onWritable() {
    flushPending();
}

void StreamSocket::flushPending() {
    qint64 sent = 0;
    while (_fd >= 0 && !_pending.empty()) {
        const QByteArray& front = _pending.front();
        const ssize_t n = ::send(_fd, front.constData() + _pendingOffset,
                                 size_t(front.size() - _pendingOffset), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n <= 0) {
            fail(errno);
            return;
        }
        sent += n;
        _pendingBytes -= n;
        _pendingOffset += qsizetype(n);
        if (_pendingOffset == front.size()) {
            _pending.pop_front();
            _pendingOffset = 0;
        }
    }
    if (_fd < 0) {
        return;
    }
    _writeNotifier->setEnabled(!_pending.empty());
    if (sent > 0) {
        Q_EMIT bytesWritten(sent);
    }
    if (_pending.empty() && _closeWhenSent && _fd >= 0) {
        ::shutdown(_fd, SHUT_WR);
        closeNow();
    }
}

void StreamSocket::fail(int error) {
    _error = QString::fromLocal8Bit(strerror(error));
    closeNow();
}

void StreamSocket::disconnectFromHost() {
    if (_fd < 0) {
        return;
    }
    _closeWhenSent = true;
    if (_pending.empty()) {
        ::shutdown(_fd, SHUT_WR);
        closeNow();
    }
}

void StreamSocket::abort() {
    if (_fd < 0) {
        return;
    }
    closeNow();
}

void StreamSocket::resetConnection() {
    if (_fd < 0) {
        return;
    }
    // A zero linger time turns close() into a reset.
    const linger hard{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    closeNow();
}

qintptr StreamSocket::releaseDescriptor() {
    if (_fd < 0) {
        return -1;
    }
    const int fd = _fd;
    dropNotifiers();
    _fd = -1;
    _pending.clear();
    _pendingBytes = 0;
    return fd;
}

void StreamSocket::dropNotifiers() {
    // Possibly inside a notifier's own signal: the notifiers go later.
    _readNotifier->setEnabled(false);
    _writeNotifier->setEnabled(false);
    _readNotifier->deleteLater();
    _writeNotifier->deleteLater();
    _readNotifier = nullptr;
    _writeNotifier = nullptr;
}

void StreamSocket::closeNow() {
    if (_fd < 0) {
        return;
    }
    // The owner hears of the close from the event loop, never inside the
    // write or flush that caused it.
    dropNotifiers();
    ::close(_fd);
    _fd = -1;
    _pending.clear();
    _pendingBytes = 0;
    QMetaObject::invokeMethod(
        this, [this]() { Q_EMIT disconnected(); }, Qt::QueuedConnection);
}

}  // namespace kovra::http
