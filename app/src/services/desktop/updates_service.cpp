#include "services/desktop/updates_service.h"

#include <QCoro/QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

#include "services/cloud/cloud_endpoint.h"
#include "utilities/errors.h"
#include "utilities/safe_compute.h"

namespace kovra {

QCoro::Task<UpdatesInfo> UpdatesService::checkForUpdates() {
    return checkForUpdates(updateManifestAddress());
}

QCoro::Task<UpdatesInfo> UpdatesService::checkForUpdates(QUrl manifestAddress) {
    // Deleted later: the coroutine resumes inside the reply's finished signal.
    const auto later = [](QObject* object) { object->deleteLater(); };
    std::unique_ptr<QNetworkAccessManager, decltype(later)> manager(new QNetworkAccessManager, later);
    manager->setTransferTimeout(kUpdateCheckTimeoutMs);
    QNetworkRequest request(manifestAddress);
    request.setMaximumRedirectsAllowed(5);
    std::unique_ptr<QNetworkReply, decltype(later)> reply(manager->get(request), later);
    // The manifest is a few lines; a larger answer is not one.
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                     [raw = reply.get()](qint64 received, qint64) {
                         if (received > kUpdateManifestMaxBytes) {
                             raw->abort();
                         }
                     });
    co_await qCoro(reply.get(), &QNetworkReply::finished);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        throw HttpClientException(reply->errorString());
    }
    if (status.toInt() != 200) {
        throw HttpClientException(QStringLiteral("Failed to check for updates: %1").arg(status.toInt()));
    }
    if (reply->error() != QNetworkReply::NoError) {
        throw HttpClientException(reply->errorString());
    }
    const QByteArray body = reply->readAll();
    auto computing = safeCompute([](const QByteArray& bytes) { return decodeUpdatesInfo(bytes); }, body,
                                 QStringLiteral("decodeUpdatesInfoInBackground"));
    co_return co_await std::move(computing);
}

bool UpdatesService::isValidUpdateUrl(const QString& url) {
    return isValidUpdateUrl(url, makerWebOrigin());
}

bool UpdatesService::isValidUpdateUrl(const QString& url, const QString& webOrigin) {
    if (url.isEmpty() || !webOrigin.startsWith(QLatin1String("https://"))) {
        return false;
    }
    return url.startsWith(webOrigin + QLatin1Char('/'));
}

}  // namespace kovra
