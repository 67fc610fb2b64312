#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QtGlobal>

#include "utilities/json_parse.h"

namespace kovra {

inline constexpr char kPrekeyType[] = "x25519";

// A signed X25519 public key this device publishes so that others can wrap
// a content key for it while it is offline.
struct SignedPrekey {
    QString id;            // "pk_" + token
    QString type;          // "x25519"
    QString publicKey;     // base64url X25519
    qint64 createdAt = 0;  // ms since the epoch
    qint64 expiresAt = 0;  // ms since the epoch
    QString signature;     // base64url Ed25519 over signedPrekeyPayload

    Json toJson() const;
    // Missing or wrongly typed members raise TypeError.
    static SignedPrekey fromJson(const Json& map);

    // Checks the signature with a base64url identity key; undecodable key or
    // signature text gives false.
    QCoro::Task<bool> verify(QString identityPublicKey) const;

    bool operator==(const SignedPrekey&) const = default;
};

QString signedPrekeyPayload(qint64 createdAt, qint64 expiresAt, const QString& id, const QString& publicKey,
                            const QString& type);

}  // namespace kovra
