#include "widgets/transfer_code_actions.h"

#include <QVariantMap>

#include "clipboard/clipboard.h"
#include "flows/transfer_flows.h"
#include "l10n/app_localizations_base.h"
#include "share/share_service.h"
#include "utilities/logging.h"

namespace kovra {

DialogHandle RootViewQrPresenter::showQr(const QString& label, const QString& data) {
    DialogHost* host = _view.dialogs();
    if (host == nullptr) {
        return {};
    }
    // The data goes in as a property, never in an image address, so it stays
    // out of image caches and warnings.
    return host->show(QStringLiteral("QrCodeDialog"),
                      {{QStringLiteral("label"), label}, {QStringLiteral("data"), data}});
}

void TransferCodeActions::copy(const QString& code) {
    xPrint(QStringLiteral("TransferTray: copy code=") + maskedTransferCode(code));
    _parts.clipboard.setText(code);
}

void TransferCodeActions::share(const QString& code) {
    xPrint(QStringLiteral("TransferTray: share code=") + maskedTransferCode(code));
    _parts.share.shareText(_parts.catalogue().trayCodeShareText(code));
}

DialogHandle TransferCodeActions::showQr(const QString& code) {
    xPrint(QStringLiteral("TransferTray: QR code=") + maskedTransferCode(code));
    return _parts.qr.showQr(code, trayCodeLink(code));
}

}  // namespace kovra
