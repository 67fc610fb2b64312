#pragma once

// What the targets that run the event loop share: the application object,
// running the loop until something holds or nothing moves, a loopback client
// that writes exact bytes, and a check of the HTTP answers it got back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "fuzz_finding.h"
// The host's fuzz targets are built without the application.
#if __has_include("utilities/safe_compute.h")
#include "utilities/safe_compute.h"
#define KOVRA_FUZZ_COMPUTE_POOL 1
#endif

namespace kovra::fuzz {

// Made once before the first input; Qt keeps a reference to argc.
inline void makeApplication() {
    static int argc = 1;
    static char name[] = "kovra-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    Q_UNUSED(app);
}

// Runs the loop until done() holds. When it never does, libFuzzer's
// time-out reports the input.
inline void runUntil(const std::function<bool()>& done) {
    QTimer poll;  // brings the loop back to check when nothing else would
    poll.start(5);
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// The size of the pieces an input is written in, from its first byte's low
// three bits: all at once, or pieces of 1 to 4096 bytes with a turn of the
// loop after each.
inline size_t pieceSize(uint8_t control) {
    static constexpr size_t kSizes[] = {0, 1, 3, 16, 61, 256, 1024, 4096};
    return kSizes[control & 7];
}

// Runs the loop until nothing moved for `quietUs`: no event of this thread,
// no work in the thread pools, and busy() (when given) false.
inline void runUntilQuiet(const std::function<bool()>& busy = {}, qint64 quietUs = 500) {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.nsecsElapsed() < quietUs * 1000) {
        const bool moved = dispatcher->processEvents(QEventLoop::AllEvents);
        bool working = QThreadPool::globalInstance()->activeThreadCount() > 0;
#ifdef KOVRA_FUZZ_COMPUTE_POOL
        working = working || kovra::computePool().activeThreadCount() > 0;
#endif
        if (moved || working || (busy && busy())) {
            quiet.restart();
        }
    }
}

// What deleteLater() left: outside exec() the loop never deletes it.
inline void flushDeferredDeletes() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A TCP client on 127.0.0.1 that sends exact bytes and keeps what comes back.
// The bytes a socket target sends: the first one says how (piece size and
// whether to close at once), the rest are sent.
struct SocketInput {
    size_t step = 0;
    bool closeAtOnce = false;
    const char* bytes = nullptr;
    size_t length = 0;
};
inline SocketInput socketInput(const uint8_t* data, size_t size) {
    return {pieceSize(data[0]), (data[0] & 0x40) != 0, reinterpret_cast<const char*>(data + 1), size - 1};
}

class LoopbackClient {
public:
    explicit LoopbackClient(quint16 port) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each connection from its own address of 127.1.0.0/16: the server
        // closes first and keeps each pair in TIME_WAIT for a minute, and
        // from one address a later connect would meet one of those pairs.
        static quint32 next = 0;
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7F010000u | (next++ & 0xFFFFu));
        // The kernel completes a loopback connect from the listen backlog.
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "loopback connect: %s\n", std::strerror(errno));
            harnessFailure("cannot connect to the server on loopback");
        }
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
        // Closed with a reset: thousands of connections a second leave no TIME_WAIT behind.
        const linger noLinger{1, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    }
    ~LoopbackClient() { ::close(_fd); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Sends everything, running the loop while the kernel holds bytes back;
    // stops early when the server closed.
    void write(const char* data, size_t size) {
        while (size > 0 && !_ended) {
            const ssize_t n = ::send(_fd, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= size_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                QCoreApplication::processEvents();
                read();
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    }
    // Sends in pieces of `step` bytes (0: all at once), letting the server
    // run between them.
    void writeInPieces(const char* data, size_t size, size_t step) {
        for (size_t at = 0; at < size;) {
            const size_t n = step == 0 ? size - at : std::min(step, size - at);
            write(data + at, n);
            at += n;
            QCoreApplication::processEvents();
            read();
        }
    }
    // Whether another look brought more bytes.
    bool readsMore() {
        const qsizetype before = _received.size();
        read();
        return _received.size() != before;
    }
    void shutdownWrite() { ::shutdown(_fd, SHUT_WR); }

    // Takes what has arrived; true once the server ended the connection.
    bool read() {
        char buffer[16384];
        while (!_ended) {
            const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                _received.append(buffer, qsizetype(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                _ended = true;
            }
        }
        return _ended;
    }
    const QByteArray& received() const { return _received; }

private:
    int _fd = -1;
    bool _ended = false;
    QByteArray _received;
};

// Splits what a server sent into answers and checks their framing: each one
// a status line, a head ending in an empty line, and a body framed by
// Content-Length or chunked coding; nothing after an answer that said
// "Connection: close". Only the last answer may break off (an aborted
// stream). Returns the status codes in order, 100 included.
inline std::vector<int> checkedAnswers(const QByteArray& bytes) {
    static const QByteArray kStatusLine = "HTTP/1.1 ";
    std::vector<int> statuses;
    qsizetype at = 0;
    bool closed = false;
    while (at < bytes.size()) {
        if (closed) {
            finding("bytes after an answer with Connection: close");
        }
        const QByteArray start = bytes.mid(at, kStatusLine.size());
        if (!kStatusLine.startsWith(start) && !start.startsWith(kStatusLine)) {
            finding("an answer does not start with a status line");
        }
        const qsizetype headEnd = bytes.indexOf("\r\n\r\n", at);
        if (headEnd < 0) {
            return statuses;  // broke off in the head
        }
        const QByteArray head = bytes.mid(at, headEnd - at);
        bool ok = false;
        const int status = head.mid(9, 3).toInt(&ok);
        if (!ok || head.size() < 13 || head.at(12) != ' ') {
            finding("malformed status line");
        }
        statuses.push_back(status);
        at = headEnd + 4;
        if (status == 100) {
            continue;
        }
        qint64 length = -1;
        bool chunked = false;
        for (const QByteArray& line : head.split('\n')) {
            const QByteArray l = line.trimmed().toLower();
            if (l.startsWith("content-length:")) {
                length = l.mid(15).trimmed().toLongLong(&ok);
                if (!ok || length < 0) {
                    finding("malformed Content-Length");
                }
            } else if (l == "transfer-encoding: chunked") {
                chunked = true;
            } else if (l == "connection: close") {
                closed = true;
            }
        }
        if (chunked == (length >= 0)) {
            finding("an answer without exactly one body framing");
        }
        if (!chunked) {
            if (bytes.size() - at < length) {
                return statuses;
            }
            at += length;
            continue;
        }
        while (true) {
            const qsizetype lineEnd = bytes.indexOf("\r\n", at);
            if (lineEnd < 0) {
                return statuses;
            }
            const qint64 size = bytes.mid(at, lineEnd - at).toLongLong(&ok, 16);
            if (!ok || size < 0) {
                finding("malformed chunk size");
            }
            at = lineEnd + 2;
            if (bytes.size() - at < size + 2) {
                return statuses;
            }
            if (bytes.mid(at + size, 2) != "\r\n") {
                finding("a chunk does not end with CRLF");
            }
            at += size + 2;
            if (size == 0) {
                break;
            }
        }
    }
    return statuses;
}

}  // namespace kovra::fuzz
