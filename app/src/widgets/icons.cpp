#include "widgets/icons.h"

#include <QFontDatabase>
#include <QStringList>
#include <algorithm>
#include <iterator>

#include "utilities/logging.h"

namespace kovra {

namespace {

struct NamedGlyph {
    const char16_t* name;
    IconGlyph glyph;
};

constexpr IconGlyph material(char32_t codePoint) {
    return {kMaterialIconsFamily, codePoint};
}
constexpr IconGlyph brand(char32_t codePoint) {
    return {kBrandIconsFamily, codePoint};
}

// Sorted by name, for the binary search.
constexpr NamedGlyph kGlyphs[] = {
    {u"add", material(0xe145)},
    {u"arrow_back", material(0xe5c4)},
    {u"bolt", material(0xea0b)},
    {u"brand_android", brand(0xf17b)},
    {u"brand_apple", brand(0xf179)},
    {u"brand_linux", brand(0xf17c)},
    {u"brand_windows", brand(0xf17a)},
    {u"bug_report", material(0xe868)},
    {u"call_made", material(0xe0b2)},
    {u"call_received", material(0xe0b5)},
    {u"campaign", material(0xef49)},
    {u"cancel", material(0xe5c9)},
    {u"check", material(0xe5ca)},
    {u"check_circle", material(0xe86c)},
    {u"chevron_right", material(0xe5cc)},
    {u"close", material(0xe5cd)},
    {u"cloud", material(0xe2bd)},
    {u"cloud_download", material(0xe2c0)},
    {u"cloud_off", material(0xe2c1)},
    {u"cloud_upload", material(0xe2c3)},
    {u"computer", material(0xe30a)},
    {u"content_copy", material(0xe14d)},
    {u"delete", material(0xe872)},
    {u"desktop_windows", material(0xe30c)},
    {u"devices", material(0xe1b1)},
    {u"devices_other", material(0xe337)},
    {u"download", material(0xf090)},
    {u"drag_handle", material(0xe25d)},
    {u"edit", material(0xe3c9)},
    {u"error", material(0xe000)},
    {u"error_outline", material(0xe001)},
    {u"expand_less", material(0xe5ce)},
    {u"expand_more", material(0xe5cf)},
    {u"family_restroom", material(0xf1a2)},
    {u"folder", material(0xe2c7)},
    {u"folder_open", material(0xe2c8)},
    {u"group_add", material(0xe7f0)},
    {u"groups", material(0xf233)},
    {u"help", material(0xe887)},
    {u"history", material(0xe889)},
    {u"home", material(0xe88a)},
    {u"info", material(0xe88e)},
    {u"insert_drive_file", material(0xe24d)},
    {u"key", material(0xe0da)},
    {u"lan", material(0xeb2f)},
    {u"language", material(0xe894)},
    {u"laptop", material(0xe31e)},
    {u"link", material(0xe157)},
    {u"logout", material(0xe9ba)},
    {u"mail", material(0xe158)},
    {u"menu", material(0xe5d2)},
    {u"message", material(0xe0c9)},
    {u"more_vert", material(0xe5d4)},
    {u"north_east", material(0xf1e1)},
    {u"pause", material(0xe034)},
    {u"person", material(0xe7fd)},
    {u"person_add", material(0xe7fe)},
    {u"phone_android", material(0xe324)},
    {u"photo_library", material(0xe413)},
    {u"play_arrow", material(0xe037)},
    {u"qr_code", material(0xef6b)},
    {u"refresh", material(0xe5d5)},
    {u"remove", material(0xe15b)},
    {u"schedule", material(0xe8b5)},
    {u"search", material(0xe8b6)},
    {u"send", material(0xe163)},
    {u"settings", material(0xe8b8)},
    {u"share", material(0xe80d)},
    {u"smartphone", material(0xe32c)},
    {u"south_west", material(0xf1e5)},
    {u"star", material(0xe838)},
    {u"star_border", material(0xe83a)},
    {u"timer", material(0xe425)},
    {u"tune", material(0xe429)},
    {u"upload", material(0xf09b)},
    {u"upload_file", material(0xe9fc)},
    {u"wifi", material(0xe63e)},
    {u"wifi_find", material(0xeb31)},
    {u"wifi_off", material(0xe648)},
    {u"wifi_tethering", material(0xe1e2)},
};

bool byName(const NamedGlyph& entry, QStringView name) {
    return QStringView(entry.name) < name;
}

constexpr bool lessName(const char16_t* a, const char16_t* b) {
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a < *b;
}

// The lookup is a binary search: a name out of order would not be found.
constexpr bool glyphsSorted() {
    for (std::size_t i = 1; i < std::size(kGlyphs); ++i) {
        if (!lessName(kGlyphs[i - 1].name, kGlyphs[i].name)) {
            return false;
        }
    }
    return true;
}
static_assert(glyphsSorted(), "icon names must stay in code-unit order");

}  // namespace

std::optional<IconGlyph> iconGlyph(QStringView name) {
    const auto* found = std::lower_bound(std::begin(kGlyphs), std::end(kGlyphs), name, byName);
    if (found == std::end(kGlyphs) || QStringView(found->name) != name) {
        return std::nullopt;
    }
    return found->glyph;
}

QStringList iconNames() {
    QStringList names;
    for (const NamedGlyph& entry : kGlyphs) {
        names.append(QString::fromUtf16(entry.name));
    }
    return names;
}

void loadIconFonts() {
    const struct {
        const char* family;
        const char* file;
    } fonts[] = {{kMaterialIconsFamily, kMaterialIconsFile}, {kBrandIconsFamily, kBrandIconsFile}};
    for (const auto& font : fonts) {
        if (QFontDatabase::hasFamily(QString::fromLatin1(font.family))) {
            continue;
        }
        if (QFontDatabase::addApplicationFont(QString::fromLatin1(font.file)) < 0) {
            xPrint(QStringLiteral("Icons: cannot load the font ") + QString::fromLatin1(font.file));
        }
    }
}

QString IconFont::glyph(const QString& name) const {
    const std::optional<IconGlyph> found = iconGlyph(name);
    if (!found) {
        return {};
    }
    const char32_t codePoint = found->codePoint;
    return QString::fromUcs4(&codePoint, 1);
}

QString IconFont::family(const QString& name) const {
    const std::optional<IconGlyph> found = iconGlyph(name);
    return QString::fromLatin1(found ? found->family : kMaterialIconsFamily);
}

}  // namespace kovra
