#include "widgets/device_tiles.h"

#include "build_constants.h"

namespace kovra {

QString devicePlatformIcon(const QString& platform) {
    const QString name = platform.toLower();
    if (name == u"windows") {
        return QStringLiteral("brand_windows");
    }
    if (name == u"linux") {
        return QStringLiteral("brand_linux");
    }
    if (name == u"ios" || name == u"macos") {
        return QStringLiteral("brand_apple");
    }
    if (name == u"android") {
        return QStringLiteral("brand_android");
    }
    return QStringLiteral("devices");
}

QString thisPlatformIcon() {
    return devicePlatformIcon(QString::fromLatin1(build::kPlatform));
}

QString isolatedText(const QString& text) {
    return QStringLiteral("\u2068") + text + QStringLiteral("\u2069");
}

}  // namespace kovra
