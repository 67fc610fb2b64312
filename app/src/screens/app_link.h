#pragma once

#include <QString>

namespace kovra {

// A link longer than this is refused unread: no link the program hands out
// comes near it, and the whole text would otherwise reach the parser and log.
inline constexpr qsizetype kMaxAppLinkLength = 4096;

enum class AppLinkAction { none, cloud, shareLog, cloudLog, favorite, code };

// What a link asks for. `payload`: the favourite's signed record, or the
// dashed transfer code; empty otherwise.
struct AppLink {
    AppLinkAction action = AppLinkAction::none;
    QString payload;

    bool operator==(const AppLink&) const = default;
};

// "kovra://app/<action>[/<payload>]" or "https://<web domain>/app/<action>[/<payload>]";
// anything else, a link over kMaxAppLinkLength characters and one with a
// control character (as it is or percent-decoded) gives none.
AppLink parseAppLink(const QString& text);

// The link as a log line may show it: control characters escaped, segments
// that may be a code or a record cut to their first characters, the query
// and fragment left out, and the whole kept short.
QString appLinkForLog(const QString& text);

}  // namespace kovra
