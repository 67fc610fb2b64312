#pragma once

#include <QString>

namespace kovra {

// The icon of a platform text, by the Icon item's names: the brand glyph of
// Windows, Linux, Apple ("ios" and "macos" share it) or Android, whatever the
// letter case; the generic devices icon for any other text.
QString devicePlatformIcon(const QString& platform);

// This build's own platform icon.
QString thisPlatformIcon();

// Kept apart from the text around it, so a name or a size written in the other
// direction neither turns round nor takes brackets or punctuation along.
QString isolatedText(const QString& text);

}  // namespace kovra
