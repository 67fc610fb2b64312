#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringView>
#include <optional>

namespace kovra {

// The two icon fonts, as the system's packages install them.
inline constexpr char kMaterialIconsFamily[] = "Material Icons";
inline constexpr char kMaterialIconsFile[] =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
inline constexpr char kBrandIconsFamily[] = "FontAwesome";
inline constexpr char kBrandIconsFile[] = "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf";

// One icon: the font that has it and its code point there.
struct IconGlyph {
    const char* family;
    char32_t codePoint;
};

// An icon by its Material name ("home", "arrow_back"; the outlined forms
// are not packaged, so each name is its regular glyph) or, for the brands,
// "brand_" and the brand ("brand_linux"). None for a name not in the map.
std::optional<IconGlyph> iconGlyph(QStringView name);
// Every name of the map.
QStringList iconNames();

// Makes sure both fonts are known to the font database, reading them from
// the system's files when fontconfig has not listed them. Logs a font that
// cannot be loaded; its icons then show nothing.
void loadIconFonts();

// The map for the views; QML reads it as the singleton `Icons`.
class IconFont : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Icons)
    QML_SINGLETON
public:
    using QObject::QObject;
    // The glyph as text, empty for an unknown name.
    Q_INVOKABLE QString glyph(const QString& name) const;
    Q_INVOKABLE QString family(const QString& name) const;
};

}  // namespace kovra
