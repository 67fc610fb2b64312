#include "widgets/tonal_palette.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace kovra {

namespace {

constexpr double kPi = std::numbers::pi;

int red(Argb argb) {
    return int((argb >> 16) & 0xFF);
}
int green(Argb argb) {
    return int((argb >> 8) & 0xFF);
}
int blue(Argb argb) {
    return int(argb & 0xFF);
}
Argb argbFromRgb(int r, int g, int b) {
    return 0xFF000000u | (Argb(r) << 16) | (Argb(g) << 8) | Argb(b);
}

// sRGB component (0..255) to linear light (0..100) and back.
double linearized(int component) {
    const double normalized = component / 255.0;
    return normalized <= 0.040449936 ? normalized / 12.92 * 100.0
                                     : std::pow((normalized + 0.055) / 1.055, 2.4) * 100.0;
}
int delinearized(double component) {
    const double normalized = component / 100.0;
    const double value =
        normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
    return std::clamp(int(std::lround(value * 255.0)), 0, 255);
}

double labF(double t) {
    constexpr double e = 216.0 / 24389.0;
    constexpr double kappa = 24389.0 / 27.0;
    return t > e ? std::cbrt(t) : (kappa * t + 16.0) / 116.0;
}
double labInvf(double ft) {
    constexpr double e = 216.0 / 24389.0;
    constexpr double kappa = 24389.0 / 27.0;
    const double ft3 = ft * ft * ft;
    return ft3 > e ? ft3 : (116.0 * ft - 16.0) / kappa;
}
double yFromLstar(double lstar) {
    return 100.0 * labInvf((lstar + 16.0) / 116.0);
}

struct Xyz {
    double x, y, z;
};
Xyz xyzFromArgb(Argb argb) {
    const double r = linearized(red(argb));
    const double g = linearized(green(argb));
    const double b = linearized(blue(argb));
    return {0.41233895 * r + 0.35762064 * g + 0.18051042 * b, 0.2126 * r + 0.7152 * g + 0.0722 * b,
            0.01932141 * r + 0.11916382 * g + 0.95034478 * b};
}
// Out-of-gamut components are clipped.
Argb argbFromXyz(const Xyz& c) {
    const double r = 3.2413774792388685 * c.x - 1.5376652402851851 * c.y - 0.49885366846268053 * c.z;
    const double g = -0.9691452513005321 * c.x + 1.8758853451067872 * c.y + 0.04156585616912061 * c.z;
    const double b = 0.05562093689691305 * c.x - 0.20395524564742123 * c.y + 1.0571799111220335 * c.z;
    return argbFromRgb(delinearized(r), delinearized(g), delinearized(b));
}

double signum(double v) {
    return v < 0 ? -1.0 : (v > 0 ? 1.0 : 0.0);
}
double sanitizedDegrees(double degrees) {
    degrees = std::fmod(degrees, 360.0);
    return degrees < 0 ? degrees + 360.0 : degrees;
}

// CAM16's viewing conditions: the D65 white point, a grey world of L* 50,
// an average surround, an adapting luminance of an ordinary display.
struct ViewingConditions {
    double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
    double rgbD[3];

    static const ViewingConditions& standard();
};

const ViewingConditions& ViewingConditions::standard() {
    static const ViewingConditions vc = [] {
        const double white[3] = {95.047, 100.0, 108.883};
        const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
        const double surround = 2.0;
        const double rW = white[0] * 0.401288 + white[1] * 0.650173 + white[2] * -0.051461;
        const double gW = white[0] * -0.250268 + white[1] * 1.204414 + white[2] * 0.045854;
        const double bW = white[0] * -0.002079 + white[1] * 0.048952 + white[2] * 0.953127;
        const double f = 0.8 + surround / 10.0;
        const double c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0)
                                  : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
        const double d =
            std::clamp(f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0)), 0.0, 1.0);
        ViewingConditions out{};
        out.rgbD[0] = d * (100.0 / rW) + 1.0 - d;
        out.rgbD[1] = d * (100.0 / gW) + 1.0 - d;
        out.rgbD[2] = d * (100.0 / bW) + 1.0 - d;
        const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
        const double k4 = k * k * k * k;
        const double k4F = 1.0 - k4;
        out.fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
        out.fLRoot = std::pow(out.fl, 0.25);
        out.n = yFromLstar(50.0) / white[1];
        out.z = 1.48 + std::sqrt(out.n);
        out.nbb = 0.725 / std::pow(out.n, 0.2);
        out.ncb = out.nbb;
        out.c = c;
        out.nc = f;
        double rgbA[3];
        const double wRgb[3] = {rW, gW, bW};
        for (int i = 0; i < 3; ++i) {
            const double factor = std::pow(out.fl * out.rgbD[i] * wRgb[i] / 100.0, 0.42);
            rgbA[i] = 400.0 * factor / (factor + 27.13);
        }
        out.aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * out.nbb;
        return out;
    }();
    return vc;
}

// A colour in CAM16: lightness J, chroma, hue, and the uniform
// coordinates J*, a*, b* that distances are measured in.
struct Cam16 {
    double hue, chroma, j, jstar, astar, bstar;

    static Cam16 fromJch(double j, double chroma, double hue);
    static Cam16 fromArgb(Argb argb);
    Argb viewed() const;
    double distance(const Cam16& other) const {
        const double dJ = jstar - other.jstar;
        const double dA = astar - other.astar;
        const double dB = bstar - other.bstar;
        return 1.41 * std::pow(std::sqrt(dJ * dJ + dA * dA + dB * dB), 0.63);
    }
};

Cam16 Cam16::fromJch(double j, double chroma, double hue) {
    const ViewingConditions& vc = ViewingConditions::standard();
    const double m = chroma * vc.fLRoot;
    const double hueRadians = hue * kPi / 180.0;
    const double jstar = (1.0 + 100.0 * 0.007) * j / (1.0 + 0.007 * j);
    const double mstar = 1.0 / 0.0228 * std::log1p(0.0228 * m);
    return {hue, chroma, j, jstar, mstar * std::cos(hueRadians), mstar * std::sin(hueRadians)};
}

Cam16 Cam16::fromArgb(Argb argb) {
    const ViewingConditions& vc = ViewingConditions::standard();
    const Xyz xyz = xyzFromArgb(argb);
    const double cone[3] = {0.401288 * xyz.x + 0.650173 * xyz.y - 0.051461 * xyz.z,
                            -0.250268 * xyz.x + 1.204414 * xyz.y + 0.045854 * xyz.z,
                            -0.002079 * xyz.x + 0.048952 * xyz.y + 0.953127 * xyz.z};
    double adapted[3];
    for (int i = 0; i < 3; ++i) {
        const double d = vc.rgbD[i] * cone[i];
        const double af = std::pow(vc.fl * std::abs(d) / 100.0, 0.42);
        adapted[i] = signum(d) * 400.0 * af / (af + 27.13);
    }
    const auto [rA, gA, bA] = adapted;
    const double a = (11.0 * rA - 12.0 * gA + bA) / 11.0;
    const double b = (rA + gA - 2.0 * bA) / 9.0;
    const double u = (20.0 * rA + 20.0 * gA + 21.0 * bA) / 20.0;
    const double p2 = (40.0 * rA + 20.0 * gA + bA) / 20.0;
    const double hue = sanitizedDegrees(std::atan2(b, a) * 180.0 / kPi);
    const double j = 100.0 * std::pow(p2 * vc.nbb / vc.aw, vc.c * vc.z);
    const double huePrime = hue < 20.14 ? hue + 360.0 : hue;
    const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
    const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
    const double t = p1 * std::hypot(a, b) / (u + 0.305);
    const double alpha = std::pow(1.64 - std::pow(0.29, vc.n), 0.73) * std::pow(t, 0.9);
    return fromJch(j, alpha * std::sqrt(j / 100.0), hue);
}

Argb Cam16::viewed() const {
    const ViewingConditions& vc = ViewingConditions::standard();
    const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
    const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, vc.n), 0.73), 1.0 / 0.9);
    const double hRad = hue * kPi / 180.0;
    const double eHue = 0.25 * (std::cos(hRad + 2.0) + 3.8);
    const double ac = vc.aw * std::pow(j / 100.0, 1.0 / vc.c / vc.z);
    const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
    const double p2 = ac / vc.nbb;
    const double hSin = std::sin(hRad);
    const double hCos = std::cos(hRad);
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos;
    const double b = gamma * hSin;
    const double adapted[3] = {(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
                               (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                               (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
    double f[3];
    for (int i = 0; i < 3; ++i) {
        const double base = std::max(0.0, 27.13 * std::abs(adapted[i]) / (400.0 - std::abs(adapted[i])));
        f[i] = signum(adapted[i]) * (100.0 / vc.fl) * std::pow(base, 1.0 / 0.42) / vc.rgbD[i];
    }
    return argbFromXyz({1.86206786 * f[0] - 1.01125463 * f[1] + 0.14918677 * f[2],
                        0.38752654 * f[0] + 0.62144744 * f[1] - 0.00897398 * f[2],
                        -0.01584150 * f[0] - 0.03412294 * f[1] + 1.04996444 * f[2]});
}

// The in-gamut colour of that hue and chroma whose L* is nearest the tone,
// found by halving the CAM16 lightness; none when every candidate drifts
// too far from the hue or chroma asked for.
std::optional<Cam16> findByLightness(double hue, double chroma, double tone) {
    double low = 0.0;
    double high = 100.0;
    double bestDL = 1000.0;
    double bestDE = 1000.0;
    std::optional<Cam16> best;
    while (std::abs(low - high) > 0.01) {
        const double mid = low + (high - low) / 2.0;
        const Argb clipped = Cam16::fromJch(mid, chroma, hue).viewed();
        const double clippedLstar = lstarFromArgb(clipped);
        const double dL = std::abs(tone - clippedLstar);
        if (dL < 0.2) {
            const Cam16 cam = Cam16::fromArgb(clipped);
            const double dE = cam.distance(Cam16::fromJch(cam.j, cam.chroma, hue));
            if (dE <= 1.0 && dE <= bestDE) {
                bestDL = dL;
                bestDE = dE;
                best = cam;
            }
        }
        if (bestDL == 0.0 && bestDE == 0.0) {
            break;
        }
        (clippedLstar < tone ? low : high) = mid;
    }
    return best;
}

}  // namespace

double lstarFromArgb(Argb argb) {
    return 116.0 * labF(xyzFromArgb(argb).y / 100.0) - 16.0;
}

Argb argbFromLstar(double lstar) {
    const int component = delinearized(yFromLstar(lstar));
    return argbFromRgb(component, component, component);
}

Hct Hct::fromArgb(Argb argb) {
    const Cam16 cam = Cam16::fromArgb(argb);
    return {cam.hue, cam.chroma, lstarFromArgb(argb)};
}

// Halves the chroma between what was asked and none until the most
// colourful colour of that hue and tone is found.
Argb Hct::toArgb() const {
    if (chroma < 1.0 || std::round(tone) <= 0.0 || std::round(tone) >= 100.0) {
        return argbFromLstar(tone);
    }
    const double h = sanitizedDegrees(hue);
    double high = chroma;
    double mid = chroma;
    double low = 0.0;
    bool first = true;
    std::optional<Cam16> answer;
    while (std::abs(low - high) >= 0.4) {
        const std::optional<Cam16> possible = findByLightness(h, mid, tone);
        if (first) {
            if (possible) {
                return possible->viewed();
            }
            first = false;
        } else if (possible) {
            answer = possible;
            low = mid;
        } else {
            high = mid;
        }
        mid = low + (high - low) / 2.0;
    }
    return answer ? answer->viewed() : argbFromLstar(tone);
}

SchemePalettes SchemePalettes::tonalSpot(Argb seed) {
    const double hue = Hct::fromArgb(seed).hue;
    return {.primary = {hue, 36.0},
            .secondary = {hue, 16.0},
            .tertiary = {sanitizedDegrees(hue + 60.0), 24.0},
            .neutral = {hue, 6.0},
            .neutralVariant = {hue, 8.0},
            .error = {25.0, 84.0}};
}

namespace {

// Each role as a tone of one palette, in the light scheme and in the dark.
struct RoleTone {
    Argb ColorRoles::*role;
    TonalPalette SchemePalettes::*palette;
    double light;
    double dark;
};
using R = ColorRoles;
using P = SchemePalettes;
constexpr RoleTone kRoleTones[] = {
    {&R::primary, &P::primary, 40, 80},
    {&R::onPrimary, &P::primary, 100, 20},
    {&R::primaryContainer, &P::primary, 90, 30},
    {&R::onPrimaryContainer, &P::primary, 10, 90},
    {&R::inversePrimary, &P::primary, 80, 40},
    {&R::secondary, &P::secondary, 40, 80},
    {&R::onSecondary, &P::secondary, 100, 20},
    {&R::secondaryContainer, &P::secondary, 90, 30},
    {&R::onSecondaryContainer, &P::secondary, 10, 90},
    {&R::tertiary, &P::tertiary, 40, 80},
    {&R::onTertiary, &P::tertiary, 100, 20},
    {&R::tertiaryContainer, &P::tertiary, 90, 30},
    {&R::onTertiaryContainer, &P::tertiary, 10, 90},
    {&R::error, &P::error, 40, 80},
    {&R::onError, &P::error, 100, 20},
    {&R::errorContainer, &P::error, 90, 30},
    {&R::onErrorContainer, &P::error, 10, 90},
    {&R::surface, &P::neutral, 98, 6},
    {&R::onSurface, &P::neutral, 10, 90},
    {&R::surfaceVariant, &P::neutralVariant, 90, 30},
    {&R::onSurfaceVariant, &P::neutralVariant, 30, 80},
    {&R::surfaceDim, &P::neutral, 87, 6},
    {&R::surfaceBright, &P::neutral, 98, 24},
    {&R::surfaceContainerLowest, &P::neutral, 100, 4},
    {&R::surfaceContainerLow, &P::neutral, 96, 10},
    {&R::surfaceContainer, &P::neutral, 94, 12},
    {&R::surfaceContainerHigh, &P::neutral, 92, 17},
    {&R::surfaceContainerHighest, &P::neutral, 90, 22},
    {&R::inverseSurface, &P::neutral, 20, 90},
    {&R::inverseOnSurface, &P::neutral, 95, 20},
    {&R::outline, &P::neutralVariant, 50, 60},
    {&R::outlineVariant, &P::neutralVariant, 80, 30},
    {&R::shadow, &P::neutral, 0, 0},
    {&R::scrim, &P::neutral, 0, 0},
};

ColorRoles rolesOf(const SchemePalettes& palettes, bool dark) {
    ColorRoles roles{};
    for (const RoleTone& entry : kRoleTones) {
        roles.*entry.role = (palettes.*entry.palette).tone(dark ? entry.dark : entry.light);
    }
    return roles;
}

}  // namespace

ColorRoles ColorRoles::light(const SchemePalettes& palettes) {
    return rolesOf(palettes, false);
}

ColorRoles ColorRoles::dark(const SchemePalettes& palettes) {
    return rolesOf(palettes, true);
}

}  // namespace kovra
