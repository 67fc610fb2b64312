/*
 * Carries binary messages between two endpoints in one process, putting the event loop between a
 * send, its delivery and its answer. A send numbers the message, shows it to the observer and
 * queues the delivery. The peer looks up the channel's handler and gives it a reply object, whose
 * answer is observed under the same number and queued back to the sender. Both endpoints share the
 * messenger's counter, observer and queue.
 */
#include "engine/binary_messenger.h"

#include <QMetaObject>

namespace kovra::engine {

// All copies of one reply share this state, so the destructor runs when the last copy goes and
// sends the empty answer if none was given.
struct BinaryReply::State {
    Sink sink;
    bool answered = false;
    ~State() {
        if (!answered && sink) {
            sink({});
        }
    }
};

BinaryReply::BinaryReply(Sink sink) : _state(std::make_shared<State>()) {
    _state->sink = std::move(sink);
}

void BinaryReply::operator()(const QByteArray& reply) const {
    if (!_state || _state->answered) {
        return;
    }
    // Set before the sink runs, so a nested call from inside it, or a later call through another
    // copy, returns above.
    _state->answered = true;
    if (_state->sink) {
        _state->sink(reply);
    }
}

bool BinaryReply::answered() const {
    return _state && _state->answered;
}

class EngineMessenger::Endpoint final : public BinaryMessenger {
public:
    Endpoint(EngineMessenger& owner, ChannelTraffic::Direction outgoing)
        : _owner(owner), _outgoing(outgoing) {}

    void connectTo(Endpoint* peer) { _peer = peer; }

    void send(const QString& channel, const QByteArray& message,
              std::function<void(const QByteArray&)> onReply) override {
        // One counter serves both directions, so a number names a single exchange; the reply
        // reuses it below.
        const quint64 sequence = _owner._nextSequence++;
        _owner.observe({_outgoing, channel, false, message, sequence});
        Endpoint* peer = _peer;
        EngineMessenger& owner = _owner;
        const auto back = _outgoing == ChannelTraffic::Direction::hostToApp
                              ? ChannelTraffic::Direction::appToHost
                              : ChannelTraffic::Direction::hostToApp;
        _owner.post([peer, &owner, back, sequence, channel, message, onReply = std::move(onReply)]() {
            // A handler may keep the reply longer than the messenger lives. The copied flag
            // outlasts the messenger and is tested before owner is touched.
            auto alive = owner._alive;
            BinaryReply reply([&owner, alive, back, sequence, channel, onReply](const QByteArray& answer) {
                if (!*alive) {
                    return;
                }
                owner.observe({back, channel, true, answer, sequence});
                if (onReply) {
                    // Queued again, so that a handler answering at once still doesn't run onReply
                    // inside its own call.
                    owner.post([onReply, answer]() { onReply(answer); });
                }
            });
            peer->deliver(channel, message, std::move(reply));
        });
    }

    void setMessageHandler(const QString& channel, BinaryMessageHandler handler) override {
        if (handler) {
            _handlers.insert(channel, std::move(handler));
        } else {
            _handlers.remove(channel);
        }
    }

    void deliver(const QString& channel, const QByteArray& message, BinaryReply reply) {
        auto it = _handlers.constFind(channel);
        if (it == _handlers.cend()) {
            reply({});
            return;
        }
        // A copy: the handler may replace itself while it runs.
        BinaryMessageHandler handler = it.value();
        handler(message, std::move(reply));
    }

private:
    EngineMessenger& _owner;
    ChannelTraffic::Direction _outgoing;
    Endpoint* _peer = nullptr;
    QHash<QString, BinaryMessageHandler> _handlers;
};

EngineMessenger::EngineMessenger(QObject* parent)
    : QObject(parent),
      _host(std::make_unique<Endpoint>(*this, ChannelTraffic::Direction::hostToApp)),
      _app(std::make_unique<Endpoint>(*this, ChannelTraffic::Direction::appToHost)),
      _alive(std::make_shared<bool>(true)) {
    _host->connectTo(_app.get());
    _app->connectTo(_host.get());
}

// The flag falls before the members are destroyed. Replies held by the endpoints' handlers are
// released after that, and their empty answers stop at the flag instead of using a messenger that
// is half gone.
EngineMessenger::~EngineMessenger() {
    *_alive = false;
}

BinaryMessenger& EngineMessenger::hostSide() {
    return *_host;
}
BinaryMessenger& EngineMessenger::applicationSide() {
    return *_app;
}

void EngineMessenger::setTrafficObserver(std::function<void(const ChannelTraffic&)> observer) {
    _observer = std::move(observer);
}

void EngineMessenger::post(std::function<void()> work) {
    // Queued on this object: FIFO on its thread, dropped with the messenger.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void EngineMessenger::observe(const ChannelTraffic& traffic) const {
    if (_observer) {
        _observer(traffic);
    }
}

}  // namespace kovra::engine
