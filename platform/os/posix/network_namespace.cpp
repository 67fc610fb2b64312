#include "os/network_namespace.h"

#include <sys/stat.h>
#include <QDir>
#include <QFile>

namespace kovra::os {

// Init's own namespace is not always readable, so the process's namespace
// is matched against the named ones instead of compared with init's.
bool inNamedNetworkNamespace() {
    struct stat own {};
    if (::stat("/proc/self/ns/net", &own) != 0) {
        return false;
    }
    const QDir named(QStringLiteral("/run/netns"));
    for (const QString& name : named.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        struct stat made {};
        if (::stat(QFile::encodeName(named.filePath(name)).constData(), &made) == 0 &&
            made.st_dev == own.st_dev && made.st_ino == own.st_ino) {
            return true;
        }
    }
    return false;
}

}  // namespace kovra::os
