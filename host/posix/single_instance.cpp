/*
 * Lets one process per user hold a lock file and serve a local socket beside it, while later
 * launches send it one frame each and wait for a one-byte answer. The owner must call acquire()
 * before listen(), which refuses without the lock. Frames are checked twice on arrival, first by
 * header and then by payload, before the handler sees them. The client's side treats every failure
 * as "not delivered" and remembers a time-out.
 */
#include "posix/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>
#include <cstring>

#include "core/text.h"

namespace kovra::host {

namespace {

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";

// The kernel supplies the peer's user id, so the sender cannot choose it. A failed query counts as
// another user.
bool peerIsThisUser(qintptr descriptor) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    return credentials.uid == getuid();
}

}  // namespace

// The text "A" with its NUL has byteSize 4: the 8-byte tag, then 00 00 00 04, then 41 00 00 00, 16
// bytes in all. With byteSize 0 the data pointer is not read and may be null.
QByteArray encodeForwardFrame(uint64_t tag, const void* data, size_t byteSize) {
    QByteArray frame(kForwardHeaderBytes, '\0');
    qToBigEndian<quint64>(tag, frame.data());
    qToBigEndian<quint32>(quint32(byteSize), frame.data() + 8);
    if (byteSize > 0) {
        // Little-endian units on the wire, whatever the host order.
        const auto* units = static_cast<const char16_t*>(data);
        for (size_t i = 0; i < byteSize / 2; ++i) {
            char le[2];
            qToLittleEndian<quint16>(quint16(units[i]), le);
            frame.append(le, 2);
        }
    }
    return frame;
}

// Needs the header alone, so a bad size is refused before its payload is awaited. For text, 0 and
// 3 fail, while 2 and exactly kMaxForwardBytes pass.
bool acceptableForwardHeader(uint64_t tag, quint32 byteSize) {
    if (tag == kRaiseWindowTag) {
        return byteSize == 0;
    }
    if (tag != kForwardFilesTag && tag != kForwardLinkTag) {
        return false;
    }
    return byteSize >= 2 && byteSize % 2 == 0 && byteSize <= kMaxForwardBytes;
}

// The header check guarantees at least 2 bytes for text, which keeps both lookups at the end in
// range.
bool validForwardPayload(uint64_t tag, const QByteArray& payload) {
    if (!acceptableForwardHeader(tag, quint32(payload.size()))) {
        return false;
    }
    // Text messages end with their NUL.
    return tag == kRaiseWindowTag ||
           (payload.at(payload.size() - 1) == 0 && payload.at(payload.size() - 2) == 0);
}

QString privateRuntimeFolder() {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) {
        return {};
    }
    const QString folder = QDir(runtime).filePath(QStringLiteral("kovra"));
    const QByteArray native = QFile::encodeName(folder);
    // A folder that already exists is accepted here and has to pass the checks below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder's place fails the directory
    // test.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        return {};
    }
    // Any group or other permission is removed: 0755 & 0077 is 0055, so the mode is set to 0700.
    if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        return {};
    }
    return folder;
}

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), _folder(std::move(folder)) {
    // Takes effect only when set before listen() creates the socket.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() {
    // The socket closes before the lock is released, because from then on a new owner may listen
    // at the same path.
    _server.close();
    if (_lock) {
        _lock->unlock();
    }
}

// An empty path makes ForwardingClient::exchange() fail at once.
QString SingleInstance::socketPath() const {
    return _folder.isEmpty() ? QString() : QDir(_folder).filePath(QString::fromLatin1(kSocketName));
}

SingleInstance::State SingleInstance::acquire() {
    if (_folder.isEmpty()) {
        return State::unavailable;
    }
    _lock = std::make_unique<QLockFile>(QDir(_folder).filePath(QString::fromLatin1(kLockName)));
    // Age alone never makes the lock stale: only a holder that is gone.
    _lock->setStaleLockTime(0);
    // Does not wait. The owner keeps _lock for its whole life; on failure it is reset, so listen()
    // refuses later.
    if (_lock->tryLock(0)) {
        return State::owner;
    }
    // This error means another process holds the lock. Others, such as a missing permission, say
    // nothing about a running instance.
    if (_lock->error() == QLockFile::LockFailedError) {
        _lock.reset();
        return State::anotherRuns;
    }
    _lock.reset();
    return State::unavailable;
}

bool SingleInstance::listen(MessageHandler handler) {
    if (!_lock || !_lock->isLocked()) {
        return false;
    }
    _handler = std::move(handler);
    // Holding the lock, any socket file left here belongs to a dead owner.
    QLocalServer::removeServer(socketPath());
    return _server.listen(socketPath());
}

void SingleInstance::onConnection() {
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        if (!peerIsThisUser(socket->socketDescriptor())) {
            socket->abort();
            // Needed here because disconnected is not yet connected to deleteLater.
            socket->deleteLater();
            continue;
        }
        // One timer covers the whole exchange and is not restarted by new data, so a slow sender
        // cannot hold the connection open. As the socket's child it goes with it.
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket]() { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        timer->start(kInstanceTimeoutMs);
        // A frame may arrive in pieces, so the bytes are gathered across readyRead signals.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer]() {
            buffer->append(socket->readAll());
            if (buffer->size() < kForwardHeaderBytes) {
                return;
            }
            const quint64 tag = qFromBigEndian<quint64>(buffer->constData());
            const quint32 size = qFromBigEndian<quint32>(buffer->constData() + 8);
            // One connection carries one frame. With size 4 the total is 16 bytes: 15 wait for
            // more, 17 drop the connection.
            if (!acceptableForwardHeader(tag, size) ||
                buffer->size() > kForwardHeaderBytes + qsizetype(size)) {
                socket->abort();
                return;
            }
            if (buffer->size() < kForwardHeaderBytes + qsizetype(size)) {
                return;
            }
            const QByteArray payload = buffer->mid(kForwardHeaderBytes);
            // Emptied before the handler runs, so another readyRead cannot deliver the same frame
            // again.
            buffer->clear();
            if (!validForwardPayload(tag, payload)) {
                socket->abort();
                return;
            }
            if (_handler) {
                _handler(tag, payload);
            }
            // Sent after the handler returns, so the handler's time counts against the sender's
            // time-out. disconnectFromServer() still lets the pending byte go out.
            socket->write(&kForwardAck, 1);
            socket->flush();
            socket->disconnectFromServer();
        });
    }
}

ForwardingClient::ForwardingClient(QString socketPath, int timeoutMs)
    : _socketPath(std::move(socketPath)), _timeoutMs(timeoutMs) {}

// True only when the acknowledgement came back. False does not prove that the frame was not
// handled, as the answer may have come too late.
bool ForwardingClient::exchange(const QByteArray& frame) {
    if (_hung || _socketPath.isEmpty()) {
        return false;
    }
    // All steps share one deadline: time spent connecting is taken from writing and reading.
    QDeadlineTimer deadline(_timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(_socketPath);
    if (!socket.waitForConnected(int(deadline.remainingTime()))) {
        // Nobody listens: no running window to reach.
        return false;
    }
    socket.write(frame);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime()))) {
            // Only an expired deadline marks the peer as hung; one that drops the connection early
            // leaves later attempts possible.
            _hung = deadline.hasExpired();
            return false;
        }
    }
    while (socket.bytesAvailable() < 1) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime()))) {
            _hung = deadline.hasExpired();
            return false;
        }
    }
    char ack = 0;
    return socket.read(&ack, 1) == 1 && ack == kForwardAck;
}

bool ForwardingClient::ForwardFilesToRunningInstance(const std::vector<std::u16string>& files) {
    const ForwardMessage message = makeFileListMessage(files);
    // The receiver applies the same limit and would drop the frame, so it is not sent.
    if (message.byteSize() > kMaxForwardBytes) {
        return false;
    }
    return exchange(encodeForwardFrame(message.tag, message.data.data(), message.byteSize()));
}

bool ForwardingClient::ForwardLinkToRunningInstance(const std::string& link) {
    const std::u16string text = FromUtf8(link);
    if (text.empty()) {
        return false;
    }
    const ForwardMessage message = makeLinkMessage(text);
    if (message.byteSize() > kMaxForwardBytes) {
        return false;
    }
    return exchange(encodeForwardFrame(message.tag, message.data.data(), message.byteSize()));
}

bool ForwardingClient::BringRunningWindowToFront() {
    return exchange(encodeForwardFrame(kRaiseWindowTag, nullptr, 0));
}

}  // namespace kovra::host
