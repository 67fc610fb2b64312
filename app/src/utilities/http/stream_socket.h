#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <deque>

namespace kovra::os {
struct SocketIo;
}

namespace kovra::http {

// An accepted TCP connection read and written straight on its descriptor.
// QTcpSocket copies every received byte into a buffer of its own and asks
// the kernel how much is waiting before each read; for large request bodies
// both showed in profiles. Reads are the caller's: readyRead() is emitted
// once when data (or the end) arrives and again only after the caller's
// next read(), so a caller that stops reading holds the client back.
class StreamSocket : public QObject {
    Q_OBJECT
public:
    // Takes ownership of the connected descriptor.
    explicit StreamSocket(qintptr descriptor, QObject* parent = nullptr);
    ~StreamSocket() override;

    // Bytes read, 0 when nothing is waiting, -1 once the connection ended
    // (the client closed it, or an error; see errorString()).
    qint64 read(char* data, qint64 maxSize);
    // Like read() but leaves the bytes in the kernel. The descriptor stays
    // readable while they sit there, so readyRead() is not armed again when
    // bytes came back: the caller looks again when it chooses.
    qint64 peek(char* data, qint64 maxSize);
    // Sends what the kernel takes now and keeps the rest, in order.
    void write(const char* data, qint64 size);
    void write(const QByteArray& data) { write(data.constData(), data.size()); }
    qint64 bytesToWrite() const { return _pendingBytes; }

    // Closes once everything written has been sent.
    void disconnectFromHost();
    // Closes at once, dropping unsent bytes.
    void abort();
    // Closes at once with a reset (RST) instead of an orderly end.
    void resetConnection();
    // Gives the open descriptor up without closing it: this object no longer
    // reads, writes or closes it. -1 when already closed.
    qintptr releaseDescriptor();
    bool isOpen() const { return _fd >= 0; }

    QHostAddress peerAddress() const { return _peerAddress; }
    quint16 peerPort() const { return _peerPort; }
    QString errorString() const { return _error; }

Q_SIGNALS:
    void readyRead();
    void bytesWritten(qint64 bytes);
    // The connection is closed (by us or by a failed write). The end seen
    // by read() is reported by read() alone.
    void disconnected();

private:
    // What read() or peek() returns for what the socket call did, with the
    // notifier set to match.
    qint64 received(const os::SocketIo& io, bool peeked);
    void onReadable();
    void onWritable();
    void flushPending();
    void fail(int error);
    void dropNotifiers();
    void closeNow();

    qintptr _fd = -1;
    QSocketNotifier* _readNotifier = nullptr;
    QSocketNotifier* _writeNotifier = nullptr;
    std::deque<QByteArray> _pending;
    qsizetype _pendingOffset = 0;
    qint64 _pendingBytes = 0;
    bool _closeWhenSent = false;
    QHostAddress _peerAddress;
    quint16 _peerPort = 0;
    QString _error;
};

}  // namespace kovra::http
