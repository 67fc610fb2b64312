#pragma once

#include <QString>
#include <QUrl>

namespace kovra {

inline constexpr char kCloudEndpointEnvironmentVariable[] = "KOVRA_CLOUD_ENDPOINT";

// The endpoint chosen from the build's constant and an override; `ignored`
// says why a non-empty override was not taken.
struct CloudEndpointChoice {
    QUrl address;
    QString ignored;
};

// An override must be a bare origin (scheme, host, optional port). Plain http
// is taken only for a loopback host, so a stray variable cannot send the actor
// record unencrypted across a network.
CloudEndpointChoice chooseCloudEndpoint(const QString& buildEndpoint, const QString& override);

// The build's endpoint, or the environment's override when it passes the rule
// above; an ignored override is logged.
QUrl cloudEndpoint();

bool isLoopbackHost(const QString& host);

// The events connection lives on the same host and port: "http" becomes "ws",
// any other scheme "wss".
QUrl cloudEventsAddress(const QUrl& baseAddress);

// The maker's web origin of this build ("https://host", no trailing "/") and
// the address of the update manifest it publishes for this platform.
QString makerWebOrigin();
QUrl updateManifestAddress(const QString& webOrigin = makerWebOrigin());

}  // namespace kovra
