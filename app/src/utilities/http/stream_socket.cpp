#include "utilities/http/stream_socket.h"

#include <tuple>

#include "os/socket_io.h"

namespace kovra::http {

StreamSocket::StreamSocket(qintptr descriptor, QObject* parent) : QObject(parent), _fd(descriptor) {
    os::setNonBlocking(_fd);
    // An answer goes out as head and body in two writes; with Nagle on, a
    // small body waits for the client's delayed ACK of the head (40 ms on
    // Linux) before it leaves.
    os::setNoDelay(_fd);
    std::tie(_peerAddress, _peerPort) = os::peerOf(descriptor);
    _readNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    _writeNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Write, this);
    _writeNotifier->setEnabled(false);
    connect(_readNotifier, &QSocketNotifier::activated, this, &StreamSocket::onReadable);
    connect(_writeNotifier, &QSocketNotifier::activated, this, &StreamSocket::onWritable);
}

StreamSocket::~StreamSocket() {
    if (_fd >= 0) {
        os::closeSocket(_fd);
    }
}

void StreamSocket::onReadable() {
    // Quiet until the reader comes back: it may be holding the client back.
    _readNotifier->setEnabled(false);
    Q_EMIT readyRead();
}

qint64 StreamSocket::read(char* data, qint64 maxSize) {
    return _fd < 0 ? -1 : received(os::receive(_fd, data, maxSize), false);
}

qint64 StreamSocket::peek(char* data, qint64 maxSize) {
    return _fd < 0 ? -1 : received(os::peek(_fd, data, maxSize), true);
}

qint64 StreamSocket::received(const os::SocketIo& io, bool peeked) {
    switch (io.status) {
        case os::SocketIo::moved:
            _readNotifier->setEnabled(!peeked);  // see peek()
            return io.bytes;
        case os::SocketIo::ended:
            _readNotifier->setEnabled(false);
            return -1;  // the client closed its side
        case os::SocketIo::wouldBlock:
            _readNotifier->setEnabled(true);
            return 0;
        case os::SocketIo::failed:
            break;
    }
    _error = os::errorText(io.error);
    _readNotifier->setEnabled(false);
    return -1;
}

void StreamSocket::write(const char* data, qint64 size) {
    if (_fd < 0 || size <= 0 || _closeWhenSent) {
        return;
    }
    qint64 sent = 0;
    if (_pending.empty()) {
        while (sent < size) {
            const os::SocketIo io = os::send(_fd, data + sent, size - sent);
            if (io.status == os::SocketIo::moved) {
                sent += io.bytes;
                continue;
            }
            if (io.status == os::SocketIo::wouldBlock) {
                break;
            }
            fail(io.error);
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
        const os::SocketIo io =
            os::send(_fd, front.constData() + _pendingOffset, front.size() - _pendingOffset);
        if (io.status == os::SocketIo::wouldBlock) {
            break;
        }
        if (io.status != os::SocketIo::moved) {
            fail(io.error);
            return;
        }
        const qint64 n = io.bytes;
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
        os::shutdownSending(_fd);
        closeNow();
    }
}

void StreamSocket::fail(int error) {
    _error = os::errorText(error);
    closeNow();
}

void StreamSocket::disconnectFromHost() {
    if (_fd < 0) {
        return;
    }
    _closeWhenSent = true;
    if (_pending.empty()) {
        os::shutdownSending(_fd);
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
    os::resetOnClose(_fd);
    closeNow();
}

qintptr StreamSocket::releaseDescriptor() {
    if (_fd < 0) {
        return -1;
    }
    const qintptr fd = _fd;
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
    os::closeSocket(_fd);
    _fd = -1;
    _pending.clear();
    _pendingBytes = 0;
    QMetaObject::invokeMethod(
        this, [this]() { Q_EMIT disconnected(); }, Qt::QueuedConnection);
}

}  // namespace kovra::http
