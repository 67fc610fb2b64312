#pragma once

#include <QString>
#include <functional>

#include "view_ports/dialog_host.h"
#include "view_ports/view_context.h"

namespace kovra {

class AppLocalizations;

namespace platform {
class Clipboard;
class ShareService;
}  // namespace platform

// Shows a text as a QR code until it is closed.
class QrPresenter {
public:
    virtual ~QrPresenter() = default;
    virtual DialogHandle showQr(const QString& label, const QString& data) = 0;
};

// The QR dialog over the root view; nothing without one.
class RootViewQrPresenter final : public QrPresenter {
public:
    explicit RootViewQrPresenter(const ViewContext& view) : _view(view) {}
    DialogHandle showQr(const QString& label, const QString& data) override;

private:
    const ViewContext& _view;
};

// What a tray card does with the transfer code of a send by code: copy it,
// share it as the invitation text, or show its link as a QR code. The code
// is the receiver's only key to the files, so no log line holds it.
class TransferCodeActions {
public:
    struct Parts {
        platform::Clipboard& clipboard;
        platform::ShareService& share;
        QrPresenter& qr;
        // The catalogue of the UI language now.
        std::function<const AppLocalizations&()> catalogue;
    };
    explicit TransferCodeActions(Parts parts) : _parts(std::move(parts)) {}

    void copy(const QString& code);
    void share(const QString& code);
    DialogHandle showQr(const QString& code);

private:
    Parts _parts;
};

}  // namespace kovra
