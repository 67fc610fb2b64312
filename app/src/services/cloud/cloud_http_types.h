#pragma once

// What both cloud transports share: limits, requests, answers and their rules.

#include <QByteArray>
#include <QNetworkReply>
#include <QString>
#include <functional>
#include <optional>

#include "utilities/errors.h"
#include "utilities/http/http_request_parser.h"

namespace kovra {

inline constexpr int kCloudConnectTimeoutMs = 10'000;
inline constexpr int kCloudResponseHeadTimeoutMs = 10'000;
// Chunk routes have no limit to the response head, so a slow chunk is never
// cut; a request on which no byte has moved for this long is dead, though.
inline constexpr int kCloudInactivityTimeoutMs = 60'000;
inline constexpr qint64 kCloudMaxJsonAnswerBytes = 16 * 1024 * 1024;
// A control answer is a few KiB; one still coming after this long is being
// dripped, each byte holding off the inactivity limit, and is abandoned.
inline constexpr int kCloudControlDeadlineMs = 60'000;

inline constexpr char kCloudJsonContentType[] = "application/json";
inline constexpr char kCloudChunkContentType[] = "application/octet-stream";
inline constexpr char kCloudActorHeader[] = "x-kovra-actor";

// The real limits are the constants above; tests shorten them.
struct CloudHttpLimits {
    int connectTimeoutMs = kCloudConnectTimeoutMs;
    int responseHeadTimeoutMs = kCloudResponseHeadTimeoutMs;
    int inactivityTimeoutMs = kCloudInactivityTimeoutMs;
    qint64 maxJsonAnswerBytes = kCloudMaxJsonAnswerBytes;
    int controlDeadlineMs = kCloudControlDeadlineMs;
};

// Chunk routes go through their own connections, so control requests never
// queue behind six slow chunk uploads and miss their head limit.
enum class CloudRoute { Control, Chunk };

// Throws to abandon a request in flight; polled every 250 ms while it runs.
using CloudCancelCheck = std::function<void()>;

struct CloudHttpBody {
    QByteArray bytes;
    QByteArray contentType;
};

struct CloudHttpRequest {
    QByteArray method;
    QByteArray path;  // percent-encoded, from "/"
    std::optional<QString> actorHeader;
    std::optional<CloudHttpBody> body;
    CloudRoute route = CloudRoute::Control;
    // None: the JSON bound of the client's limits, which also caps the
    // bound of a control request.
    std::optional<qint64> maxAnswerBytes;
    CloudCancelCheck cancelCheck;
};

struct CloudHttpAnswer {
    int status = 0;
    QByteArray contentType;
    QByteArray body;  // an error answer's body may be cut at the bound
};

bool isSuccessStatus(int status);

// The headers this client adds to a request, in sending order: user-agent,
// accept-language only for a non-empty tag, the actor only when given, and
// content-type only with a body.
http::HttpHeaders cloudRequestHeaders(const QString& userAgent, const QString& localeTag,
                                      const std::optional<QString>& actorHeader,
                                      const QByteArray& contentType);

// The answer's text: by its charset parameter when one is given, as UTF-8 for
// application/json without one, else as Latin-1. An unknown charset reads as
// Latin-1. Strict decoding raises FormatException on bytes the charset does
// not allow; lenient decoding puts U+FFFD in their place.
enum class TextDecoding { Strict, Lenient };
QString decodeAnswerText(const QByteArray& body, const QByteArray& contentType,
                         TextDecoding mode = TextDecoding::Strict);

// How a transport failure reaches callers: SocketException for failures of
// the connection itself (refused, reset, closed, name lookup, TLS), and
// HttpClientException for answers the client cannot read as HTTP.
enum class TransportFailure { Socket, HttpClient };
TransportFailure classifyNetworkError(QNetworkReply::NetworkError error);
// The kind of a failure that classifies as a socket failure.
SocketFailure socketFailureOf(QNetworkReply::NetworkError error);

// The failures both transports of this client raise, one text each.
[[noreturn]] void raiseConnectTimeout(int connectTimeoutMs);
[[noreturn]] void raiseInactivity(int inactivityTimeoutMs);
[[noreturn]] void raiseAnswerTooLarge(qint64 maxAnswerBytes);
// A success answer whose body ended before its announced length.
[[noreturn]] void raiseCutAnswer();
// A header value with a control character is refused (HttpClientException).
void checkHeaderValues(const http::HttpHeaders& headers);

}  // namespace kovra
