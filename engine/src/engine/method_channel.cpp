/*
 * Turns method calls into codec bytes on a named channel and turns the answers back into values or
 * exceptions. An outgoing call is encoded and sent, and its coroutine sleeps until the reply
 * callback stores the bytes and resumes it. An incoming message is decoded and passed to the
 * installed handler, whose result goes back through a single encoding step. The coroutine form of
 * handler is wrapped in the callback form, so both take the same path.
 */
#include "engine/method_channel.h"

#include <optional>

namespace kovra::engine {

// The base class is initialised first, so the text is built before code and message are moved
// away. Code "io" with message "full" gives "PlatformException(io, full)".
PlatformException::PlatformException(QString code, QString message, QVariant details)
    : std::runtime_error(QStringLiteral("PlatformException(%1, %2)").arg(code, message).toStdString()),
      _code(std::move(code)),
      _message(std::move(message)),
      _details(std::move(details)) {}

void MethodReply::success(const QVariant& value) const {
    respond(MethodResponse::success(value));
}

void MethodReply::error(const QString& code, const QString& message, const QVariant& details) const {
    respond(MethodResponse::error(code, message, details));
}

void MethodReply::notImplemented() const {
    respond(MethodResponse::notImplemented());
}

// The other three answers end here too. A value the codec refuses is replaced by a "codec" error,
// which holds only strings and so can be encoded; the caller gets an answer either way.
void MethodReply::respond(const MethodResponse& response) const {
    QByteArray bytes;
    try {
        bytes = StandardMethodCodec::encodeResponse(response);
    } catch (const MessageCodecException& e) {
        bytes = StandardMethodCodec::encodeResponse(
            MethodResponse::error(QStringLiteral("codec"), QString::fromUtf8(e.what())));
    }
    _reply(bytes);
}

MethodChannel::MethodChannel(QString name, BinaryMessenger& messenger)
    : _name(std::move(name)), _messenger(messenger), _alive(std::make_shared<bool>(true)) {}

MethodChannel::~MethodChannel() {
    *_alive = false;
    // A channel that only calls out leaves another one's handler in place.
    if (_handlerInstalled) {
        _messenger.setMessageHandler(_name, nullptr);
    }
}

namespace {

// Meeting point of the reply callback and the waiting coroutine, whichever comes first. If bytes
// is already set, the coroutine doesn't suspend; otherwise it leaves its handle in waiter for the
// callback.
struct PendingAnswer {
    std::optional<QByteArray> bytes;
    std::coroutine_handle<> waiter;
};

// Trivially destructible on purpose: g++ 12 may destroy a co_await
// operand twice, so the awaiter holds no owning pointer.
struct AnswerAwaiter {
    // Not owning: the shared_ptr in invoke's coroutine frame keeps the state alive across the
    // wait.
    PendingAnswer* state;
    bool await_ready() const noexcept { return state->bytes.has_value(); }
    void await_suspend(std::coroutine_handle<> h) { state->waiter = h; }
    QByteArray await_resume() const { return *state->bytes; }
};

std::shared_ptr<PendingAnswer> sendCall(BinaryMessenger& messenger, const QString& channel,
                                        const QByteArray& message) {
    auto state = std::make_shared<PendingAnswer>();
    std::function<void(const QByteArray&)> onReply = [state](const QByteArray& answer) {
        // Stored before resuming, because await_resume reads it at once. The exchange clears the
        // handle first, so it can't be resumed a second time.
        state->bytes = answer;
        if (auto h = std::exchange(state->waiter, nullptr)) {
            h.resume();
        }
    };
    messenger.send(channel, message, std::move(onReply));
    return state;
}

}  // namespace

// The parameters are taken by value because the coroutine frame must keep them across the wait.
// After the co_await no member is used, so the channel itself may be gone by the time the answer
// comes; keep it that way when adding steps.
QCoro::Task<MethodResponse> MethodChannel::invoke(QString method, QVariant arguments) {
    const QByteArray message = StandardMethodCodec::encodeMethodCall({method, arguments});
    std::shared_ptr<PendingAnswer> state = sendCall(_messenger, _name, message);
    const QByteArray answer = co_await AnswerAwaiter{state.get()};
    co_return StandardMethodCodec::decodeResponse(answer);
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) {
    // Tasks are named before they are awaited: g++ 12 can destroy the
    // temporaries of a co_await expression twice.
    auto pending = invoke(std::move(method), std::move(arguments));
    MethodResponse response = co_await std::move(pending);
    switch (response.kind) {
        case MethodResponse::Kind::success:
            co_return response.value;
        case MethodResponse::Kind::notImplemented:
            co_return QVariant();
        case MethodResponse::Kind::error:
            // In an error response, value holds the details.
            throw PlatformException(response.errorCode, response.errorMessage, response.value);
    }
    co_return QVariant();
}

// Not a coroutine, so a value that can't be encoded throws straight to the caller.
void MethodChannel::send(const QString& method, const QVariant& arguments) {
    _messenger.send(_name, StandardMethodCodec::encodeMethodCall({method, arguments}));
}

void MethodChannel::setMethodCallHandler(ReplyHandler handler) {
    // Tells the destructor whether there is a handler of this channel to remove.
    _handlerInstalled = bool(handler);
    if (!handler) {
        _messenger.setMessageHandler(_name, nullptr);
        return;
    }
    _messenger.setMessageHandler(
        _name, [handler = std::move(handler)](const QByteArray& message, BinaryReply reply) {
            MethodCall call;
            try {
                call = StandardMethodCodec::decodeMethodCall(message);
            } catch (const MessageCodecException& e) {
                // Bytes that don't decode are answered here, so the handler isn't run and the
                // exception doesn't reach the event loop.
                MethodReply(std::move(reply)).error(QStringLiteral("codec"), QString::fromUtf8(e.what()));
                return;
            }
            handler(call, MethodReply(std::move(reply)));
        });
}

void MethodChannel::setMethodCallHandler(AsyncHandler handler) {
    if (!handler) {
        _handlerInstalled = false;
        _messenger.setMessageHandler(_name, nullptr);
        return;
    }
    setMethodCallHandler(
        ReplyHandler([handler = std::move(handler)](const MethodCall& call, MethodReply reply) {
            // Detached: the coroutine keeps its own copies and always answers.
            [](AsyncHandler h, MethodCall c, MethodReply r) -> QCoro::Task<void> {
                // The call to h is inside the try as well, so a handler that throws before
                // returning its task is answered like one that fails later.
                try {
                    auto pending = h(std::move(c));
                    const MethodResponse response = co_await std::move(pending);
                    r.respond(response);
                } catch (const PlatformException& e) {
                    // PlatformException is also a std::exception, so its catch has to stand first,
                    // or its code and details would be lost to the general "error" answer.
                    r.error(e.code(), e.message(), e.details());
                } catch (const std::exception& e) {
                    r.error(QStringLiteral("error"), QString::fromUtf8(e.what()));
                } catch (...) {
                    r.error(QStringLiteral("error"), QStringLiteral("unknown error"));
                }
            }(handler, call, reply);
        }));
}

// Without this overload a plain nullptr would be ambiguous, as both function types can be built
// from it.
void MethodChannel::setMethodCallHandler(std::nullptr_t) {
    _handlerInstalled = false;
    _messenger.setMessageHandler(_name, nullptr);
}

}  // namespace kovra::engine
