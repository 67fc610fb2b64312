#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace kovra::engine {

// Answers one message exactly once. Dropping every copy without answering
// answers with the empty reply, so a sender never waits for ever.
class BinaryReply {
public:
    using Sink = std::function<void(const QByteArray&)>;
    BinaryReply() = default;
    explicit BinaryReply(Sink sink);

    void operator()(const QByteArray& reply) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

using BinaryMessageHandler = std::function<void(const QByteArray& message, BinaryReply reply)>;

// One side's view of the channels: it sends to the other side's handlers
// and serves its own.
class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;
    // `onReply` runs later on the event loop with the answer; the empty
    // answer means the other side has no handler or did not implement it.
    virtual void send(const QString& channel, const QByteArray& message,
                      std::function<void(const QByteArray&)> onReply = {}) = 0;
    // A null handler removes it.
    virtual void setMessageHandler(const QString& channel, BinaryMessageHandler handler) = 0;
};

// What crossed, for diagnostics and tests: the bytes as they were sent.
struct ChannelTraffic {
    enum class Direction { hostToApp, appToHost };
    Direction direction;
    QString channel;
    bool isReply;
    QByteArray bytes;
    // Pairs a reply with its message.
    quint64 sequence = 0;
};

// Connects the host side and the application side in one process. Every
// message and every reply is delivered from the event loop, in the order it
// was sent, never inside the sender's call.
class EngineMessenger : public QObject {
    Q_OBJECT
public:
    explicit EngineMessenger(QObject* parent = nullptr);
    ~EngineMessenger() override;

    BinaryMessenger& hostSide();
    BinaryMessenger& applicationSide();

    void setTrafficObserver(std::function<void(const ChannelTraffic&)> observer);

private:
    class Endpoint;
    void post(std::function<void()> work);
    void observe(const ChannelTraffic& traffic) const;

    std::unique_ptr<Endpoint> _host;
    std::unique_ptr<Endpoint> _app;
    std::function<void(const ChannelTraffic&)> _observer;
    std::shared_ptr<bool> _alive;
    quint64 _nextSequence = 1;
};

}  // namespace kovra::engine
