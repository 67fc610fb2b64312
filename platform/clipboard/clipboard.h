#pragma once

#include <QString>
#include <QStringList>

namespace kovra::platform {

// The desktop's clipboard, written only: the program puts things there for
// the user to paste elsewhere and never reads what others put there.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual void setText(const QString& text) = 0;
    // Files as file managers paste them (file URLs), with their paths, one a
    // line, as the text for everything else.
    virtual void setFiles(const QStringList& paths) = 0;

    // The application's clipboard (needs the GUI application).
    static Clipboard& system();
};

}  // namespace kovra::platform
