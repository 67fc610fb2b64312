#pragma once

#include <QString>
#include <QTemporaryDir>

namespace kovra::test {

// A private HOME with its own XDG folders, so no test touches the user's
// real profile. Must be installed before the Qt application object exists.
class TempProfile {
public:
    TempProfile();
    ~TempProfile();
    QString home() const { return _dir.path(); }
    QString path(const QString& relative) const { return _dir.filePath(relative); }

    // The process-wide profile made by the test main.
    static TempProfile& process();

private:
    QTemporaryDir _dir;
    QByteArray _oldHome;
};

}  // namespace kovra::test
