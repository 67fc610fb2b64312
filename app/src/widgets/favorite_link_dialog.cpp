#include "widgets/favorite_link_dialog.h"

#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "view_ports/dialog_host.h"
#include "widgets/device_tiles.h"

namespace kovra {

QString identityKeyFingerprint(const QString& identityKey) {
    return base64UrlNoPadding(crypto::sha256(base64UrlNoPaddingDecode(identityKey)))
        .left(kKeyFingerprintLength);
}

QCoro::Task<bool> askFavoriteLink(DialogHost& dialogs, FavoriteLinkPrompt prompt) {
    const QVariantMap properties{
        // Peer names in either direction, inside texts of the UI language.
        {QStringLiteral("deviceName"), isolatedText(prompt.name)},
        {QStringLiteral("platformIcon"), devicePlatformIcon(prompt.platform)},
        {QStringLiteral("fingerprint"), prompt.fingerprint},
        {QStringLiteral("replacedName"),
         prompt.replacedName.isEmpty() ? QString() : isolatedText(prompt.replacedName)},
    };
    // Started before the first suspension: the host is not touched after it.
    QCoro::Task<QVariant> asking = dialogs.open(QStringLiteral("FavoriteLinkDialog"), properties);
    const QVariant answer = co_await std::move(asking);
    co_return answer.typeId() == QMetaType::Bool&& answer.toBool();
}

}  // namespace kovra
