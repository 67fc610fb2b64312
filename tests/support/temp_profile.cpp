#include "temp_profile.h"

#include <QDir>
#include <QFile>
#include <cstdlib>

namespace kovra::test {

TempProfile::TempProfile() : _dir(QDir::tempPath() + QStringLiteral("/kovra-test-XXXXXX")), _oldHome(qgetenv("HOME")) {
    const QString home = _dir.path();
    const struct {
        const char* var;
        const char* sub;
    } folders[] = {{"XDG_CONFIG_HOME", ".config"},
                   {"XDG_DATA_HOME", ".local/share"},
                   {"XDG_CACHE_HOME", ".cache"},
                   {"XDG_STATE_HOME", ".local/state"},
                   {"XDG_RUNTIME_DIR", "runtime"}};
    qputenv("HOME", home.toUtf8());
    for (const auto& f : folders) {
        const QString p = home + QLatin1Char('/') + QLatin1String(f.sub);
        QDir().mkpath(p);
        qputenv(f.var, p.toUtf8());
    }
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Downloads exists on a normal desktop; tests that need it missing remove it.
    QDir().mkpath(home + QStringLiteral("/Downloads"));
    QDir().mkpath(home + QStringLiteral("/Documents"));
}

TempProfile::~TempProfile() { qputenv("HOME", _oldHome); }

TempProfile& TempProfile::process() {
    static TempProfile profile;
    return profile;
}

}  // namespace kovra::test
