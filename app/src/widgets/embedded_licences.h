#pragma once

namespace kovra {

// One licence as the build embeds it: what it covers, its Debian packages
// (separated by ","), and the resource holding the first one's copyright.
struct EmbeddedLicence {
    const char16_t* package;
    const char16_t* debianPackages;
    const char16_t* resource;
};

// Generated from the build's list of licences.
extern const EmbeddedLicence kEmbeddedLicences[];
extern const int kEmbeddedLicenceCount;
extern const EmbeddedLicence kViewFontLicence;

}  // namespace kovra
