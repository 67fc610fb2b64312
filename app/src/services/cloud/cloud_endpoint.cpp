#include "services/cloud/cloud_endpoint.h"

#include "build_constants.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

// Empty when the text is a usable origin.
QString originProblem(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) {
        return QStringLiteral("not an absolute address");
    }
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) {
        return QStringLiteral("scheme is neither https nor http");
    }
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        (!url.path().isEmpty() && url.path() != QLatin1String("/"))) {
        return QStringLiteral("only scheme, host and port are allowed");
    }
    if (url.scheme() == QLatin1String("http") && !isLoopbackHost(url.host())) {
        return QStringLiteral("plain http is allowed only for a loopback host");
    }
    return {};
}

QUrl bareOrigin(QUrl url) {
    url.setPath(QString());
    return url;
}

}  // namespace

bool isLoopbackHost(const QString& host) {
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") ||
           host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

CloudEndpointChoice chooseCloudEndpoint(const QString& buildEndpoint, const QString& override) {
    CloudEndpointChoice choice{bareOrigin(QUrl(buildEndpoint, QUrl::StrictMode)), {}};
    const QString trimmed = override.trimmed();
    if (trimmed.isEmpty()) {
        return choice;
    }
    const QUrl url(trimmed, QUrl::StrictMode);
    choice.ignored = originProblem(url);
    if (choice.ignored.isEmpty()) {
        choice.address = bareOrigin(url);
    }
    return choice;
}

QUrl cloudEndpoint() {
    const CloudEndpointChoice choice = chooseCloudEndpoint(
        QString::fromUtf8(build::kCloudEndpoint), qEnvironmentVariable(kCloudEndpointEnvironmentVariable));
    if (!choice.ignored.isEmpty()) {
        xPrint(QStringLiteral("CloudApiService: endpoint override ignored: ") + choice.ignored);
    }
    return choice.address;
}

QUrl cloudEventsAddress(const QUrl& baseAddress) {
    QUrl url = baseAddress;
    url.setScheme(baseAddress.scheme() == QLatin1String("http") ? QStringLiteral("ws")
                                                                : QStringLiteral("wss"));
    return url;
}

QString makerWebOrigin() {
    QString origin = QString::fromUtf8(build::kWebOrigin);
    while (origin.endsWith(QLatin1Char('/'))) {
        origin.chop(1);
    }
    return origin;
}

QUrl updateManifestAddress(const QString& webOrigin) {
    return QUrl(webOrigin + QLatin1Char('/') + QString::fromUtf8(build::kUpdateManifest));
}

}  // namespace kovra
