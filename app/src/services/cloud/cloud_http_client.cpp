#include "services/cloud/cloud_http_client.h"

#include <QBuffer>
#include <QCoro/QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <exception>

#include "services/cloud/cloud_chunk_client.h"
#include "services/cloud/cloud_endpoint.h"
#include "utilities/async.h"
#include "utilities/errors.h"

namespace kovra {

namespace {

// Status answers that QNetworkReply also reports as errors; with a status at
// hand they are answers, not transport failures.
bool isStatusError(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ProtocolInvalidOperationError:
        case QNetworkReply::AuthenticationRequiredError:
        case QNetworkReply::ContentAccessDenied:
        case QNetworkReply::ContentNotFoundError:
        case QNetworkReply::ContentOperationNotPermittedError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
        case QNetworkReply::ContentConflictError:
        case QNetworkReply::ContentGoneError:
        case QNetworkReply::UnknownContentError:
        case QNetworkReply::InternalServerError:
        case QNetworkReply::OperationNotImplementedError:
        case QNetworkReply::ServiceUnavailableError:
        case QNetworkReply::UnknownServerError:
            return true;
        default:
            return false;
    }
}

class NoCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

QNetworkAccessManager* makeManager(QObject* parent, bool loopback) {
    auto* manager = new QNetworkAccessManager(parent);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setCookieJar(new NoCookieJar(manager));
    manager->setCache(nullptr);
    manager->setStrictTransportSecurityEnabled(false);
    manager->setTransferTimeout(0);
    if (loopback) {
        manager->setProxy(QNetworkProxy::NoProxy);
    }
    return manager;
}

enum class Abandoned {
    No,
    ConnectTimeout,
    HeadTimeout,
    Inactivity,
    Deadline,
    TooLarge,
    HeadTooLarge,
    HeadUnreadable,
    Cancelled
};

// The head's size on the wire, near enough: status line, fields, blank line.
qint64 headBytes(const QNetworkReply& reply) {
    qint64 bytes = qint64(sizeof "HTTP/1.1 200 \r\n\r\n") - 1 +
                   reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray().size();
    for (const auto& [name, value] : reply.rawHeaderPairs()) {
        bytes += name.size() + value.size() + 4;  // ": " and CRLF
    }
    return bytes;
}

// Watches one reply: the limit timers, the bounded body, the cancel poll.
// A child of the reply, so it never outlives it; both go with deleteLater,
// because the awaiting coroutine may resume inside one of these handlers.
class ReplyWatch : public QObject {
public:
    ReplyWatch(QNetworkReply* reply, const CloudHttpLimits& limits, qint64 maxAnswerBytes,
               CloudCancelCheck cancelCheck)
        : QObject(reply),
          _reply(reply),
          _limits(limits),
          _maxAnswerBytes(maxAnswerBytes),
          _cancelCheck(std::move(cancelCheck)) {
        for (QTimer* timer : {&_connectTimer, &_headTimer, &_idleTimer, &_deadlineTimer}) {
            timer->setSingleShot(true);
        }
        connect(&_connectTimer, &QTimer::timeout, this, [this] { abandon(Abandoned::ConnectTimeout); });
        connect(&_headTimer, &QTimer::timeout, this, [this] { abandon(Abandoned::HeadTimeout); });
        connect(&_idleTimer, &QTimer::timeout, this, [this] { abandon(Abandoned::Inactivity); });
        connect(&_deadlineTimer, &QTimer::timeout, this, [this] { abandon(Abandoned::Deadline); });
        _deadlineTimer.start(_limits.controlDeadlineMs);
        if (_cancelCheck) {
            connect(&_cancelTimer, &QTimer::timeout, this, [this] { pollCancel(); });
            _cancelTimer.start(int(kCancelPollMs));
        }

        connect(reply, &QNetworkReply::socketStartedConnecting, this, [this] {
            _connectTimer.start(_limits.connectTimeoutMs);
            moved();
        });
        connect(reply, &QNetworkReply::encrypted, this, [this] { connected(); });
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
            if (sent > 0) {
                connected();
            }
        });
        connect(reply, &QNetworkReply::requestSent, this, [this] {
            connected();
            if (!_headArrived) {
                _headTimer.start(_limits.responseHeadTimeoutMs);
            }
        });
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { headArrived(); });
        connect(reply, &QNetworkReply::readyRead, this, [this] {
            connected();
            drain();
        });
        connect(reply, &QNetworkReply::finished, this, [this] { stopTimers(); });
    }

    void drain() {
        if (_abandoned != Abandoned::No) {
            return;
        }
        const qint64 available = _reply->bytesAvailable();
        if (available <= 0) {
            return;
        }
        moved();
        const qint64 room = _maxAnswerBytes - _body.size();
        _body += _reply->read(std::min(available, std::max<qint64>(room, 0)));
        if (available > room) {
            abandon(Abandoned::TooLarge);
        }
    }

    Abandoned abandoned() const { return _abandoned; }
    std::exception_ptr cancelError() const { return _cancelError; }
    const QByteArray& body() const { return _body; }

private:
    void moved() { _idleTimer.start(_limits.inactivityTimeoutMs); }

    void connected() {
        _connectTimer.stop();
        moved();
    }

    void headArrived() {
        _headArrived = true;
        _headTimer.stop();
        connected();
        // Qt 6.4 drops a head beyond its own limits (100 KiB, 100 fields)
        // and then never ends the reply; every answer of the cloud carries
        // at least its length, so a head without fields is that.
        if (_reply->rawHeaderPairs().isEmpty()) {
            abandon(Abandoned::HeadUnreadable);
            return;
        }
        if (headBytes(*_reply) > http::kMaxHeaderBytes) {
            abandon(Abandoned::HeadTooLarge);
            return;
        }
        // A success answer that announces too much is refused at once; an
        // error answer is read up to the bound and kept that far.
        const int status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        bool ok = false;
        const qint64 length = _reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && length > _maxAnswerBytes && isSuccessStatus(status)) {
            abandon(Abandoned::TooLarge);
        }
    }

    void pollCancel() {
        try {
            _cancelCheck();
        } catch (...) {
            _cancelError = std::current_exception();
            abandon(Abandoned::Cancelled);
        }
    }

    void stopTimers() {
        for (QTimer* timer : {&_connectTimer, &_headTimer, &_idleTimer, &_deadlineTimer, &_cancelTimer}) {
            timer->stop();
        }
    }

    void abandon(Abandoned why) {
        if (_abandoned != Abandoned::No || _reply->isFinished()) {
            return;
        }
        _abandoned = why;
        stopTimers();
        // Not from inside one of the reply's own signals, and not once Qt has
        // reported the answer's status as an error: that reply is already
        // finishing, and a second error would be an internal fault in Qt.
        QPointer<QNetworkReply> reply = _reply;
        QMetaObject::invokeMethod(
            _reply,
            [reply] {
                if (reply && !reply->isFinished() && reply->error() == QNetworkReply::NoError) {
                    reply->abort();
                }
            },
            Qt::QueuedConnection);
    }

    QNetworkReply* _reply;
    CloudHttpLimits _limits;
    qint64 _maxAnswerBytes;
    CloudCancelCheck _cancelCheck;
    QTimer _connectTimer;
    QTimer _headTimer;
    QTimer _idleTimer;
    QTimer _deadlineTimer;
    QTimer _cancelTimer;
    QByteArray _body;
    bool _headArrived = false;
    Abandoned _abandoned = Abandoned::No;
    std::exception_ptr _cancelError;
};

// Qt's texts for some errors quote the whole address, which may hold a
// transfer code; the path is left out.
QString scrubbedErrorText(const QNetworkReply& reply) {
    QString text = reply.errorString();
    const QUrl url = reply.request().url();
    const QString origin =
        url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    for (const QString& form : {url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString()}) {
        text.replace(form, origin);
    }
    return text;
}

}  // namespace

KovraHttpClient::KovraHttpClient(QUrl baseAddress, QString userAgent,
                                 std::function<QString()> localeTagProvider, CloudHttpLimits limits,
                                 QObject* parent)
    : QObject(parent),
      _baseAddress(std::move(baseAddress)),
      _userAgent(std::move(userAgent)),
      _localeTagProvider(std::move(localeTagProvider)),
      _limits(limits) {
    const bool loopback = isLoopbackHost(_baseAddress.host());
    _controlManager = makeManager(this, loopback);
    _chunkClient = new CloudChunkClient(_baseAddress, _limits, this);
}

KovraHttpClient::~KovraHttpClient() = default;

QNetworkRequest KovraHttpClient::_buildRequest(const CloudHttpRequest& request) const {
    QUrl url = _baseAddress;
    url.setPath(QString::fromLatin1(request.path), QUrl::StrictMode);
    QNetworkRequest out(url);
    out.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // HTTP/1.1 only: chunk streaming and the loopback stand-in then behave alike.
    out.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    out.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    out.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    out.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    out.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    out.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    out.setTransferTimeout(0);

    const QByteArray contentType = request.body ? request.body->contentType : QByteArray();
    const http::HttpHeaders headers =
        cloudRequestHeaders(_userAgent, localeTag(), request.actorHeader, contentType);
    checkHeaderValues(headers);
    bool languageSet = false;
    for (const auto& [name, value] : headers) {
        out.setRawHeader(name, value);
        languageSet = languageSet || name == "accept-language";
    }
    // Qt sends its own system-locale default when no accept-language is set;
    // "*" states no preference, the meaning of an absent header.
    if (!languageSet) {
        out.setRawHeader("accept-language", "*");
    }
    if (request.body) {
        // Read straight from the caller's bytes instead of a buffered copy.
        out.setHeader(QNetworkRequest::ContentLengthHeader, qint64(request.body->bytes.size()));
        out.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    }
    return out;
}

QCoro::Task<CloudHttpAnswer> KovraHttpClient::send(CloudHttpRequest request) {
    if (request.cancelCheck) {
        request.cancelCheck();
    }
    qint64 maxAnswerBytes = request.maxAnswerBytes.value_or(_limits.maxJsonAnswerBytes);
    if (request.route == CloudRoute::Control) {
        // A route's own bound only ever narrows the client's.
        maxAnswerBytes = std::min(maxAnswerBytes, _limits.maxJsonAnswerBytes);
    }
    if (request.route == CloudRoute::Chunk) {
        std::optional<QByteArray> body;
        QByteArray contentType;
        if (request.body) {
            body = std::move(request.body->bytes);
            contentType = std::move(request.body->contentType);
        }
        http::HttpHeaders headers =
            cloudRequestHeaders(_userAgent, localeTag(), request.actorHeader, contentType);
        checkHeaderValues(headers);
        co_return co_await _chunkClient->send(std::move(request.method), std::move(request.path),
                                              std::move(headers), std::move(body), maxAnswerBytes,
                                              std::move(request.cancelCheck));
    }
    const QNetworkRequest networkRequest = _buildRequest(request);
    QNetworkAccessManager* manager = _controlManager;

    QNetworkReply* reply = nullptr;
    if (request.body) {
        auto* buffer = new QBuffer();
        buffer->setData(request.body->bytes);
        buffer->open(QIODevice::ReadOnly);
        reply = manager->sendCustomRequest(networkRequest, request.method, buffer);
        buffer->setParent(reply);
    } else if (request.method == "GET") {
        reply = manager->get(networkRequest);
    } else {
        // A custom verb: Qt adds neither a body nor a content type.
        reply = manager->sendCustomRequest(networkRequest, request.method);
    }
    auto* watch = new ReplyWatch(reply, _limits, maxAnswerBytes, std::move(request.cancelCheck));
    if (!reply->isFinished()) {
        co_await qCoro(reply, &QNetworkReply::finished);
    }
    watch->drain();
    reply->deleteLater();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    switch (watch->abandoned()) {
        case Abandoned::Cancelled:
            std::rethrow_exception(watch->cancelError());
        case Abandoned::ConnectTimeout:
            raiseConnectTimeout(_limits.connectTimeoutMs);
        case Abandoned::HeadTimeout:
            throw TimeoutException(
                QStringLiteral("No response head within %1 ms").arg(_limits.responseHeadTimeoutMs));
        case Abandoned::Inactivity:
            raiseInactivity(_limits.inactivityTimeoutMs);
        case Abandoned::Deadline:
            throw TimeoutException(
                QStringLiteral("No complete answer within %1 ms").arg(_limits.controlDeadlineMs));
        case Abandoned::HeadTooLarge:
            throw HttpClientException(
                QStringLiteral("The answer's head is larger than %1 bytes").arg(http::kMaxHeaderBytes));
        case Abandoned::HeadUnreadable:
            throw HttpClientException(QStringLiteral("The answer's head could not be read"));
        case Abandoned::TooLarge:
            if (status == 0 || isSuccessStatus(status)) {
                raiseAnswerTooLarge(maxAnswerBytes);
            }
            co_return CloudHttpAnswer{status, reply->rawHeader("content-type"), watch->body()};
        case Abandoned::No:
            break;
    }

    const QNetworkReply::NetworkError error = reply->error();
    if (status != 0 && (error == QNetworkReply::NoError || (status >= 400 && isStatusError(error)))) {
        co_return CloudHttpAnswer{status, reply->rawHeader("content-type"), watch->body()};
    }
    const QString text = scrubbedErrorText(*reply);
    if (error != QNetworkReply::NoError && classifyNetworkError(error) == TransportFailure::Socket) {
        throw SocketException(text, socketFailureOf(error));
    }
    throw HttpClientException(
        error == QNetworkReply::NoError ? QStringLiteral("Answer without an HTTP status") : text);
}

}  // namespace kovra
