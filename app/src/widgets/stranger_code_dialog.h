#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "flows/screen_port.h"
#include "view_ports/dialog_host.h"

namespace kovra {

class AppLocalizations;

namespace platform {
class Clipboard;
class ShareService;
}  // namespace platform

// A dialog of the host as a flow holds it: closing touches that dialog only.
class ShownHostDialog final : public ShownDialog {
public:
    explicit ShownHostDialog(DialogHandle handle) : _handle(std::move(handle)) {}
    bool isOpen() const override { return _handle.isOpen(); }
    void close() override { _handle.close(); }

private:
    DialogHandle _handle;
};

// What the code dialog's buttons reach; each left empty is the system's.
struct StrangerCodeDialogParts {
    platform::Clipboard* clipboard = nullptr;
    platform::ShareService* share = nullptr;
    // The catalogue of the UI language now.
    std::function<const AppLocalizations&()> catalogue;
};

// The code of a send by code over `host`, to read out or select, with Copy
// (the code to the clipboard), Share (the invitation with `link`) and QR
// (`link` as a QR code under the code). Each button closes the dialog;
// Escape and a press outside close it without any. Null when it cannot be
// shown.
std::shared_ptr<ShownDialog> showStrangerCodeDialog(DialogHost& host, const QString& code,
                                                    const QString& link, StrangerCodeDialogParts parts = {});

}  // namespace kovra
