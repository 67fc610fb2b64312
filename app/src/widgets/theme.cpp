#include "widgets/theme.h"

#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>
#include <QQmlEngine>
#include <utility>

#include "view_ports/view_context.h"

namespace kovra {

namespace {

constexpr std::pair<QColor ThemeColors::*, Argb ColorRoles::*> kRoles[] = {
    {&ThemeColors::primary, &ColorRoles::primary},
    {&ThemeColors::onPrimary, &ColorRoles::onPrimary},
    {&ThemeColors::primaryContainer, &ColorRoles::primaryContainer},
    {&ThemeColors::onPrimaryContainer, &ColorRoles::onPrimaryContainer},
    {&ThemeColors::inversePrimary, &ColorRoles::inversePrimary},
    {&ThemeColors::secondary, &ColorRoles::secondary},
    {&ThemeColors::onSecondary, &ColorRoles::onSecondary},
    {&ThemeColors::secondaryContainer, &ColorRoles::secondaryContainer},
    {&ThemeColors::onSecondaryContainer, &ColorRoles::onSecondaryContainer},
    {&ThemeColors::tertiary, &ColorRoles::tertiary},
    {&ThemeColors::onTertiary, &ColorRoles::onTertiary},
    {&ThemeColors::tertiaryContainer, &ColorRoles::tertiaryContainer},
    {&ThemeColors::onTertiaryContainer, &ColorRoles::onTertiaryContainer},
    {&ThemeColors::error, &ColorRoles::error},
    {&ThemeColors::onError, &ColorRoles::onError},
    {&ThemeColors::errorContainer, &ColorRoles::errorContainer},
    {&ThemeColors::onErrorContainer, &ColorRoles::onErrorContainer},
    {&ThemeColors::surface, &ColorRoles::surface},
    {&ThemeColors::onSurface, &ColorRoles::onSurface},
    {&ThemeColors::surfaceVariant, &ColorRoles::surfaceVariant},
    {&ThemeColors::onSurfaceVariant, &ColorRoles::onSurfaceVariant},
    {&ThemeColors::surfaceDim, &ColorRoles::surfaceDim},
    {&ThemeColors::surfaceBright, &ColorRoles::surfaceBright},
    {&ThemeColors::surfaceContainerLowest, &ColorRoles::surfaceContainerLowest},
    {&ThemeColors::surfaceContainerLow, &ColorRoles::surfaceContainerLow},
    {&ThemeColors::surfaceContainer, &ColorRoles::surfaceContainer},
    {&ThemeColors::surfaceContainerHigh, &ColorRoles::surfaceContainerHigh},
    {&ThemeColors::surfaceContainerHighest, &ColorRoles::surfaceContainerHighest},
    {&ThemeColors::inverseSurface, &ColorRoles::inverseSurface},
    {&ThemeColors::inverseOnSurface, &ColorRoles::inverseOnSurface},
    {&ThemeColors::outline, &ColorRoles::outline},
    {&ThemeColors::outlineVariant, &ColorRoles::outlineVariant},
    {&ThemeColors::shadow, &ColorRoles::shadow},
    {&ThemeColors::scrim, &ColorRoles::scrim},
};

// As the Material style decides its system theme: a dark window colour.
bool systemIsDark() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace

ThemeColors::ThemeColors(const ColorRoles& roles) {
    for (const auto& [colour, role] : kRoles) {
        this->*colour = QColor::fromRgba(roles.*role);
    }
}

Theme::Theme(const ViewContext& view, QObject* parent) : QObject(parent), _view(view), _dark(systemIsDark()) {
    connect(&view, &ViewContext::textScaleChanged, this, &Theme::textScaleChanged);
}

Theme* Theme::create(QQmlEngine* engine, QJSEngine*) {
    // The text scale is the module's `Ui`, which the engine makes if need be.
    static Theme* theme = new Theme(*engine->singletonInstance<ViewContext*>(qmlTypeId("Kovra", 1, 0, "Ui")));
    QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    return theme;
}

const ColorRoles& Theme::lightRoles() {
    static const ColorRoles roles = ColorRoles::light(SchemePalettes::tonalSpot(kBrandBlue));
    return roles;
}

const ColorRoles& Theme::darkRoles() {
    static const ColorRoles roles = ColorRoles::dark(SchemePalettes::tonalSpot(kBrandBlue));
    return roles;
}

ThemeColors Theme::lightColors() const {
    static const ThemeColors colours(lightRoles());
    return colours;
}

ThemeColors Theme::darkColors() const {
    static const ThemeColors colours(darkRoles());
    return colours;
}

int Theme::_scaled(int base) const {
    return qRound(base * _view.textScale());
}

}  // namespace kovra
