#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace kovra {

class DialogHost;

inline constexpr qsizetype kKeyFingerprintLength = 8;

// The first characters of the base64url SHA-256 of a base64url public key,
// short enough to compare by eye with what the other device shows. Throws
// FormatException for a key that is not base64url.
QString identityKeyFingerprint(const QString& identityKey);

// What the favourite-link question shows. `replacedName`: the favourite that
// shares the id or the key of this one and would be dropped; empty for none.
struct FavoriteLinkPrompt {
    QString name;
    QString platform;
    QString fingerprint;
    QString replacedName;

    bool operator==(const FavoriteLinkPrompt&) const = default;
};

// True only when the user pressed Add.
QCoro::Task<bool> askFavoriteLink(DialogHost& dialogs, FavoriteLinkPrompt prompt);

}  // namespace kovra
