/*
 * Puts shared text or file paths on the clipboard, then fires the copied notice; an empty file
 * list does neither, leaving the clipboard as it was.
 */
#include "share/share_service.h"

#include "clipboard/clipboard.h"

namespace kovra::platform {

void ClipboardShareService::shareText(const QString& text) {
    _clipboard.setText(text);
    noteCopied();
}

void ClipboardShareService::shareFiles(const QStringList& paths) {
    if (!paths.isEmpty()) {
        _clipboard.setFiles(paths);
        noteCopied();
    }
}

ShareService& ShareService::system() {
    static ClipboardShareService service(Clipboard::system());
    return service;
}

}  // namespace kovra::platform
