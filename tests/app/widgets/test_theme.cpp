#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRawFont>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "qml_warning_guard.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "widgets/icons.h"
#include "widgets/kovra_logo.h"
#include "widgets/theme.h"
#include "widgets/tonal_palette.h"

using namespace kovra;

namespace {

std::string hex(Argb argb) {
    return QString::number(argb, 16).toUpper().toStdString();
}

// The largest difference of one channel.
int channelDistance(Argb a, Argb b) {
    int worst = 0;
    for (int shift : {16, 8, 0}) {
        worst = std::max(worst, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    }
    return worst;
}

// WCAG contrast, which depends on the tones alone.
double contrast(Argb a, Argb b) {
    auto y = [](Argb c) {
        const double l = lstarFromArgb(c);
        const double fy = (l + 16.0) / 116.0;
        return fy * fy * fy > 216.0 / 24389.0 ? fy * fy * fy : l / (24389.0 / 27.0);
    };
    const double ya = y(a);
    const double yb = y(b);
    return (std::max(ya, yb) + 0.05) / (std::min(ya, yb) + 0.05);
}

}  // namespace

// The published baseline palette was made from the seed 0xFF6750A4 with its
// hue at chroma 48 for the primary, 16 for the secondary, hue + 60 at 24 for
// the tertiary, 4 and 8 for the neutrals, and the error palette (25, 84).
// The solver searches where the reference solves in closed form, so a
// channel may be 2 off; a wrong step of the appearance model is far more.
TEST(TonalPalette, ReproducesThePublishedBaselineTones) {
    const Hct seed = Hct::fromArgb(0xFF6750A4);
    EXPECT_NEAR(seed.tone, 40.0, 0.5);
    const TonalPalette primary{seed.hue, std::max(48.0, seed.chroma)};
    const TonalPalette secondary{seed.hue, 16};
    const TonalPalette tertiary{seed.hue + 60, 24};
    const TonalPalette neutral{seed.hue, 4};
    const TonalPalette neutralVariant{seed.hue, 8};
    const TonalPalette error{25, 84};
    const struct {
        const char* name;
        const TonalPalette& palette;
        double tone;
        Argb expected;
    } rows[] = {
        {"primary 40", primary, 40, 0xFF6750A4},
        {"primary 80", primary, 80, 0xFFD0BCFF},
        {"primary 90", primary, 90, 0xFFEADDFF},
        {"primary 10", primary, 10, 0xFF21005D},
        {"primary 100", primary, 100, 0xFFFFFFFF},
        {"primary 0", primary, 0, 0xFF000000},
        {"secondary 40", secondary, 40, 0xFF625B71},
        {"tertiary 40", tertiary, 40, 0xFF7D5260},
        {"neutral 99", neutral, 99, 0xFFFFFBFE},
        {"neutral 10", neutral, 10, 0xFF1C1B1F},
        {"neutral variant 50", neutralVariant, 50, 0xFF79747E},
        {"neutral variant 30", neutralVariant, 30, 0xFF49454F},
        {"neutral variant 80", neutralVariant, 80, 0xFFCAC4D0},
        {"error 40", error, 40, 0xFFBA1A1A},
        {"error 80", error, 80, 0xFFFFB4AB},
        {"error 90", error, 90, 0xFFFFDAD6},
        {"error 10", error, 10, 0xFF410002},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Argb got = row.palette.tone(row.tone);
        EXPECT_LE(channelDistance(got, row.expected), 2) << hex(got) << " for " << hex(row.expected);
    }
}

TEST(TonalPalette, KeepsHueAndToneAndGivesUpChromaOnlyOutsideTheGamut) {
    const struct {
        double hue, chroma, tone;
        bool reachable;
    } rows[] = {
        {261, 36, 40, true},  {261, 16, 90, true},
        {25, 84, 40, true},   {261, 120, 50, false},  // no blue of tone 50 is that colourful
        {120, 90, 95, false},                         // nor a yellow-green that light
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.hue << "/" << row.chroma << "/" << row.tone);
        const Hct got = Hct::fromArgb(Hct{row.hue, row.chroma, row.tone}.toArgb());
        EXPECT_NEAR(got.tone, row.tone, 0.5);
        EXPECT_NEAR(got.hue, row.hue, 2.0);
        if (row.reachable) {
            EXPECT_NEAR(got.chroma, row.chroma, 1.5);
        } else {
            EXPECT_LT(got.chroma, row.chroma - 5);
            EXPECT_GT(got.chroma, 10);
        }
    }
}

// What the roles are for: text on each fill is readable, the accents keep
// the brand's hue and the surfaces stay nearly grey.
TEST(Theme, TheSchemesFromTheBrandBlueKeepItsHueAndReadableContrasts) {
    const double brandHue = Hct::fromArgb(kBrandBlue).hue;
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const ColorRoles& r = dark ? Theme::darkRoles() : Theme::lightRoles();
        const struct {
            const char* name;
            Argb fill, text;
        } pairs[] = {
            {"primary", r.primary, r.onPrimary},
            {"primary container", r.primaryContainer, r.onPrimaryContainer},
            {"secondary container", r.secondaryContainer, r.onSecondaryContainer},
            {"tertiary", r.tertiary, r.onTertiary},
            {"error", r.error, r.onError},
            {"surface", r.surface, r.onSurface},
            {"surface container high", r.surfaceContainerHigh, r.onSurface},
            {"surface variant", r.surfaceVariant, r.onSurfaceVariant},
            {"inverse surface", r.inverseSurface, r.inverseOnSurface},
        };
        for (const auto& pair : pairs) {
            EXPECT_GE(contrast(pair.fill, pair.text), 4.5) << pair.name;
        }
        for (Argb accent : {r.primary, r.primaryContainer, r.secondary, r.inversePrimary}) {
            EXPECT_NEAR(Hct::fromArgb(accent).hue, brandHue, 3.0) << hex(accent);
        }
        EXPECT_NEAR(Hct::fromArgb(r.tertiary).hue, std::fmod(brandHue + 60, 360), 3.0);
        for (Argb surface : {r.surface, r.surfaceContainerLowest, r.surfaceContainerHighest, r.outline}) {
            EXPECT_LT(Hct::fromArgb(surface).chroma, 9.0) << hex(surface);
        }
        EXPECT_EQ(r.scrim, 0xFF000000u);
    }
    // The light primary is the tone-40 blue, lighter than the brand's own.
    EXPECT_NEAR(lstarFromArgb(Theme::lightRoles().primary), 40, 0.5);
    EXPECT_NEAR(lstarFromArgb(Theme::darkRoles().primary), 80, 0.5);
    EXPECT_GT(lstarFromArgb(Theme::lightRoles().surface),
              lstarFromArgb(Theme::lightRoles().surfaceContainerHighest));
    EXPECT_LT(lstarFromArgb(Theme::darkRoles().surface),
              lstarFromArgb(Theme::darkRoles().surfaceContainerHighest));
}

TEST(Theme, TheViewsReadTheRolesBrandAndScaledFontsThroughTheSingletons) {
    KovraApp::prepareProcess();
    test::QmlWarningGuard guard;
    UiHost::instance().setTextScale(1.2);
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import Kovra
        QtObject {
            property color primary: Theme.colors.primary
            property color lightSurface: Theme.lightColors.surface
            property color brand: Theme.brandBlue
            property int body: Theme.fontBody
            property string home: Icons.glyph("home")
            property string linuxFamily: Icons.family("brand_linux")
            property string unknown: Icons.glyph("no_such_icon")
            property Item icon: Icon { name: "brand_linux"; size: 32 }
            property Item logo: KovraLogo { width: 40; height: 40 }
        })",
                      QUrl(QStringLiteral("qrc:/test/theme.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    const ColorRoles& current =
        Theme::create(nullptr, nullptr)->dark() ? Theme::darkRoles() : Theme::lightRoles();
    EXPECT_EQ(object->property("primary").value<QColor>().rgba(), current.primary);
    EXPECT_EQ(object->property("lightSurface").value<QColor>().rgba(), Theme::lightRoles().surface);
    EXPECT_EQ(object->property("brand").value<QColor>().rgba(), 0xFF003366u);
    EXPECT_EQ(object->property("body").toInt(), 17);
    EXPECT_EQ(object->property("home").toString(), QString(QChar(0xe88a)));
    EXPECT_EQ(object->property("linuxFamily").toString(), QStringLiteral("FontAwesome"));
    EXPECT_EQ(object->property("unknown").toString(), QString());
    auto* icon = object->property("icon").value<QObject*>();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->property("text").toString(), QString(QChar(0xf17c)));
    EXPECT_EQ(icon->property("font").value<QFont>().family(), QStringLiteral("FontAwesome"));
    EXPECT_EQ(icon->property("width").toInt(), 32);
    EXPECT_NE(object->property("logo").value<QObject*>(), nullptr);
    UiHost::instance().setTextScale(1.0);
    EXPECT_EQ(object->property("body").toInt(), 14);
    EXPECT_TRUE(guard.warnings().isEmpty()) << guard.warnings().join("\n").toStdString();
}

// Every name of the map finds itself (the lookup needs the map sorted) and
// has its glyph in the font the system installed.
TEST(Icons, EveryNamedGlyphIsInItsInstalledFont) {
    loadIconFonts();
    const QStringList names = iconNames();
    ASSERT_FALSE(names.isEmpty());
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const std::optional<IconGlyph> glyph = iconGlyph(name);
        ASSERT_TRUE(glyph.has_value());
        QFont font(QString::fromLatin1(glyph->family));
        const QRawFont raw = QRawFont::fromFont(font);
        EXPECT_EQ(raw.familyName(), QString::fromLatin1(glyph->family));
        EXPECT_TRUE(raw.supportsCharacter(uint(glyph->codePoint))) << std::hex << uint(glyph->codePoint);
    }
    EXPECT_FALSE(iconGlyph(u"Home").has_value());
    EXPECT_FALSE(iconGlyph(u"").has_value());
    EXPECT_FALSE(iconGlyph(u"zzz").has_value());
}

// The mark is drawn, not scaled from a picture: sharp at the smallest
// window icon and at the largest view.
TEST(KovraLogo, PaintsTheMarkAtEverySize) {
    for (int side : {16, 40, 80, 256}) {
        SCOPED_TRACE(side);
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paintKovraLogo(painter, QRectF(0, 0, side, side));
        painter.end();
        EXPECT_LT(qAlpha(image.pixel(0, 0)), 64) << "rounded corner";
        EXPECT_EQ(image.pixel(side / 10, side / 2), kBrandBlue);
        EXPECT_EQ(image.pixel(side / 2, side / 2), 0xFFFFFFFFu) << "play sign";
    }
    const QIcon icon = kovraProgramIcon();
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(256, 256)));
}
