#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace kovra::platform {

class Clipboard;

// The system's share interface: hands a text or files to whatever the user
// picks to send them on with.
class ShareService {
public:
    virtual ~ShareService() = default;
    virtual void shareText(const QString& text) = 0;
    virtual void shareFiles(const QStringList& paths) = 0;

    // Told each time a share ends on the clipboard instead, so that the user
    // learns where it went (the root view says it while it shows); none:
    // nothing is told.
    void setCopiedNotice(std::function<void()> notice) { _copiedNotice = std::move(notice); }

    // This desktop's: ClipboardShareService over the system clipboard.
    static ShareService& system();

protected:
    void noteCopied() const {
        if (_copiedNotice) {
            _copiedNotice();
        }
    }

private:
    std::function<void()> _copiedNotice;
};

// Linux desktops have no share sheet (neither Qt nor a portal offers one):
// what is shared goes on the clipboard, for the user to paste into whatever
// they would have picked, and the copied notice says so.
class ClipboardShareService final : public ShareService {
public:
    explicit ClipboardShareService(Clipboard& clipboard) : _clipboard(clipboard) {}
    void shareText(const QString& text) override;
    void shareFiles(const QStringList& paths) override;

private:
    Clipboard& _clipboard;
};

}  // namespace kovra::platform
