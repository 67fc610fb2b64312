#pragma once

#include <cstdint>

namespace kovra {

// Colours as 0xAARRGGBB.
using Argb = std::uint32_t;

// A colour in hue (degrees), chroma and tone (L*, 0 black to 100 white):
// hue and chroma from the CAM16 appearance model under the standard
// viewing conditions, tone from CIE L*. Two colours of one tone have the
// same contrast against a third, whatever their hue.
struct Hct {
    double hue = 0;
    double chroma = 0;
    double tone = 0;

    static Hct fromArgb(Argb argb);
    // The colour of that hue and tone with the chroma closest to the one
    // asked for that sRGB can show.
    Argb toArgb() const;
};

// CIE L* of a colour.
double lstarFromArgb(Argb argb);
// The grey of that L*.
Argb argbFromLstar(double lstar);

// The tones of one hue at one chroma.
struct TonalPalette {
    double hue = 0;
    double chroma = 0;

    Argb tone(double tone) const { return Hct{hue, chroma, tone}.toArgb(); }
};

// The five palettes a colour scheme is made of, and the error palette.
struct SchemePalettes {
    TonalPalette primary;
    TonalPalette secondary;
    TonalPalette tertiary;
    TonalPalette neutral;
    TonalPalette neutralVariant;
    TonalPalette error;

    // The tonal-spot palettes of a seed: the seed's hue at a moderate chroma
    // for the accents, a hue turned by 60 degrees for the tertiary, nearly
    // grey neutrals.
    static SchemePalettes tonalSpot(Argb seed);
};

// The colour roles of one scheme, each a tone of one palette.
struct ColorRoles {
    Argb primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
    Argb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    Argb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    Argb error, onError, errorContainer, onErrorContainer;
    Argb surface, onSurface, surfaceVariant, onSurfaceVariant;
    Argb surfaceDim, surfaceBright, surfaceContainerLowest, surfaceContainerLow, surfaceContainer,
        surfaceContainerHigh, surfaceContainerHighest;
    Argb inverseSurface, inverseOnSurface;
    Argb outline, outlineVariant, shadow, scrim;

    static ColorRoles light(const SchemePalettes& palettes);
    static ColorRoles dark(const SchemePalettes& palettes);
};

}  // namespace kovra
