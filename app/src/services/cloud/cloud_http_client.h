#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

#include "services/cloud/cloud_http_types.h"

class QNetworkAccessManager;
class QNetworkRequest;

namespace kovra {

class CloudChunkClient;

// The HTTP client of the cloud API: every request gets the user-agent and the
// current language, goes out over HTTP/1.1 with no redirects followed, no
// cookies and no cache, and is held to the limits:
//  - connecting: connectTimeoutMs, failing with SocketException;
//  - control routes: the response head within responseHeadTimeoutMs of the
//    request being sent and the whole answer within controlDeadlineMs of
//    the start, failing with TimeoutException; a head above
//    http::kMaxHeaderBytes fails with HttpClientException;
//  - every route: a request on which no byte moved for inactivityTimeoutMs
//    fails with TimeoutException;
//  - the answer body: at most maxAnswerBytes; a success answer beyond it
//    fails with FormatException, an error answer is cut there.
// A status outside 200..299 is returned as it is; the caller judges it. The
// request's cancel check is polled on every route and what it throws is
// raised.
// Chunk routes go through CloudChunkClient, control routes through the
// platform client.
class KovraHttpClient : public QObject {
public:
    KovraHttpClient(QUrl baseAddress, QString userAgent, std::function<QString()> localeTagProvider,
                    CloudHttpLimits limits = {}, QObject* parent = nullptr);
    ~KovraHttpClient() override;

    const QUrl& baseAddress() const { return _baseAddress; }
    const QString& userAgent() const { return _userAgent; }
    QString localeTag() const { return _localeTagProvider ? _localeTagProvider() : QString(); }
    const CloudHttpLimits& limits() const { return _limits; }
    CloudChunkClient& chunkClient() const { return *_chunkClient; }

    QCoro::Task<CloudHttpAnswer> send(CloudHttpRequest request);

private:
    QNetworkRequest _buildRequest(const CloudHttpRequest& request) const;

    QUrl _baseAddress;
    QString _userAgent;
    std::function<QString()> _localeTagProvider;
    CloudHttpLimits _limits;
    QNetworkAccessManager* _controlManager;
    CloudChunkClient* _chunkClient;
};

}  // namespace kovra
