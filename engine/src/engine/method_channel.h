#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <stdexcept>

#include "engine/binary_messenger.h"
#include "engine/standard_codec.h"

namespace kovra::engine {

// The other side answered with an error envelope.
class PlatformException : public std::runtime_error {
public:
    PlatformException(QString code, QString message, QVariant details);
    const QString& code() const { return _code; }
    const QString& message() const { return _message; }
    const QVariant& details() const { return _details; }

private:
    QString _code;
    QString _message;
    QVariant _details;
};

// Answers one incoming call once; dropping it unanswered answers "not
// implemented".
class MethodReply {
public:
    explicit MethodReply(BinaryReply reply) : _reply(std::move(reply)) {}
    void success(const QVariant& value = {}) const;
    void error(const QString& code, const QString& message = {}, const QVariant& details = {}) const;
    void notImplemented() const;
    void respond(const MethodResponse& response) const;

private:
    BinaryReply _reply;
};

// A named channel on one side of the messenger. Values cross only as
// standard-codec bytes.
class MethodChannel {
public:
    using ReplyHandler = std::function<void(const MethodCall& call, MethodReply reply)>;
    using AsyncHandler = std::function<QCoro::Task<MethodResponse>(MethodCall call)>;

    MethodChannel(QString name, BinaryMessenger& messenger);
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const QString& name() const { return _name; }

    // The success value. A missing handler and "not implemented" both give
    // an empty QVariant; an error answer throws PlatformException; an answer
    // that does not decode throws MessageCodecException.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {});
    // The whole answer, for callers that must tell "no handler" apart.
    QCoro::Task<MethodResponse> invoke(QString method, QVariant arguments = {});
    // Sends a call whose answer nobody waits for.
    void send(const QString& method, const QVariant& arguments = {});

    // Handlers: one answers through MethodReply (and may do more after it,
    // in order); the other is a coroutine whose result is the answer (an
    // exception becomes an error answer). Null removes the handler.
    void setMethodCallHandler(ReplyHandler handler);
    void setMethodCallHandler(AsyncHandler handler);
    void setMethodCallHandler(std::nullptr_t);

private:
    QString _name;
    BinaryMessenger& _messenger;
    std::shared_ptr<bool> _alive;
    bool _handlerInstalled = false;
};

}  // namespace kovra::engine
