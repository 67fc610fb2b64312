#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

#include "utilities/json_parse.h"

namespace kovra {

// This device's signed self-description: the credential of every
// authenticated cloud call (as the actor header) and the sender of every
// cloud transfer. ttl and locale ride along unsigned.
struct SignedDeviceEnvelope {
    QString nonce;
    QString sig;
    QString id;
    QString name;
    QString platform;
    QString identity;   // base64url Ed25519 public key
    QString ephemeral;  // base64url X25519 public key
    std::optional<qint64> ttl;
    std::optional<QString> locale;

    Json toJson() const;
    // Structural checks only, in a fixed order; the signature is not checked.
    static SignedDeviceEnvelope fromJson(const Json& map);
    static SignedDeviceEnvelope fromActorHeader(const QString& header);

    // Compact JSON, base64url without padding.
    QString actorHeader() const;
    QString signaturePayload() const;
    // The signature holds over the payload under the record's own identity
    // key. Says nothing about whose key that is.
    bool hasValidSignature() const;

    bool operator==(const SignedDeviceEnvelope&) const = default;
};

QString signedWanDevicePayload(const QString& id, const QString& identity, const QString& name,
                               const QString& nonce, const QString& platform, const QString& ephemeral);

}  // namespace kovra
