#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "core/forwarding.h"
#include "core/launch.h"

namespace kovra::host {

// Asks the running instance only to come to the front (the POSIX launcher
// cannot raise another program's window itself).
inline constexpr uint64_t kRaiseWindowTag = 0x4B4F565252;
// Bounds a forwarded message: enough for thousands of long paths.
inline constexpr quint32 kMaxForwardBytes = 1u << 20;
inline constexpr int kForwardHeaderBytes = 12;  // tag (8) and size (4), big-endian
inline constexpr char kForwardAck = '\x01';

// One frame on the forwarding socket: header, then the UTF-16LE units of
// the message, its NUL included.
QByteArray encodeForwardFrame(uint64_t tag, const void* data, size_t byteSize);
// Checks a complete header: a known tag and a size the tag allows. False
// means the connection is dropped unanswered.
bool acceptableForwardHeader(uint64_t tag, quint32 byteSize);
bool validForwardPayload(uint64_t tag, const QByteArray& payload);

// The per-user folder for the lock and the socket: $XDG_RUNTIME_DIR/kovra,
// created 0700; empty when no private folder can be had.
QString privateRuntimeFolder();

// The single-instance lock ("mutex") and the forwarding socket of the first
// instance.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class State { owner, anotherRuns, unavailable };
    using MessageHandler = std::function<void(uint64_t tag, const QByteArray& payload)>;

    explicit SingleInstance(QString folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock when free, or when its holder is gone (a stale lock is
    // recovered). Unavailable: no folder, run without single-instance checks.
    State acquire();
    // The owner serves the socket; a stale socket file is replaced.
    bool listen(MessageHandler handler);

    QString socketPath() const;

private:
    void onConnection();

    QString _folder;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer _server;
    MessageHandler _handler;
};

// A later launch's way to the running instance. Each exchange is bounded by
// the 5 s time-out; once one timed out the peer counts as hung and later
// attempts of this launch fail at once (like an abort-if-hung send).
class ForwardingClient final : public RunningInstance {
public:
    explicit ForwardingClient(QString socketPath, int timeoutMs = kInstanceTimeoutMs);

    bool ForwardFilesToRunningInstance(const std::vector<std::u16string>& files) override;
    bool ForwardLinkToRunningInstance(const std::string& link) override;
    bool BringRunningWindowToFront() override;

    bool exchange(const QByteArray& frame);

private:
    QString _socketPath;
    int _timeoutMs;
    bool _hung = false;
};

}  // namespace kovra::host
