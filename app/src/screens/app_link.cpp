#include "screens/app_link.h"

#include <QStringList>
#include <QUrl>
#include <optional>

#include "build_constants.h"
#include "utilities/logging.h"
#include "widgets/receive_code_dialog.h"

namespace kovra {

namespace {

constexpr qsizetype kLoggedSegmentKeeps = 4;
// Longer segments (a signed record) show nothing of themselves.
constexpr qsizetype kMaxPartlyLoggedSegment = 16;
constexpr qsizetype kMaxLoggedLinkLength = 200;

bool hasControlCharacter(const QString& text) {
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control) {
            return true;
        }
    }
    return false;
}

// Empty segments are kept ("kovra://app//X" has an empty action); only the
// slash that starts the path makes none.
QStringList pathSegments(const QUrl& url) {
    QString path = url.path(QUrl::FullyEncoded);
    if (path.startsWith(QLatin1Char('/'))) {
        path.remove(0, 1);
    }
    if (path.isEmpty()) {
        return {};
    }
    QStringList segments = path.split(QLatin1Char('/'));
    for (QString& segment : segments) {
        segment = QUrl::fromPercentEncoding(segment.toUtf8());
    }
    return segments;
}

struct LinkParts {
    QString action;
    std::optional<QString> payload;
};

std::optional<LinkParts> linkParts(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    const QStringList segments = pathSegments(url);
    qsizetype first = -1;
    if (scheme == QLatin1String("https") && host == QLatin1String(build::kWebDomain) &&
        segments.size() >= 2 && segments[0] == QLatin1String("app")) {
        first = 1;
    } else if (scheme == QLatin1String("kovra") && host == QLatin1String("app") && !segments.isEmpty()) {
        first = 0;
    } else {
        return std::nullopt;
    }
    LinkParts parts{segments[first], std::nullopt};
    if (segments.size() > first + 1) {
        parts.payload = segments[first + 1];
    }
    return parts;
}

bool refused(const QString& text) {
    return text.size() > kMaxAppLinkLength || hasControlCharacter(text) ||
           hasControlCharacter(QUrl::fromPercentEncoding(text.toUtf8()));
}

bool isActionWord(const QString& segment) {
    const QString word = segment.toLower();
    return word == QLatin1String("app") || word == QLatin1String("cloud") ||
           word == QLatin1String("sharelog") || word == QLatin1String("cloudlog") ||
           word == QLatin1String("favorite");
}

}  // namespace

AppLink parseAppLink(const QString& text) {
    if (refused(text)) {
        return {};
    }
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid()) {
        return {};
    }
    const std::optional<LinkParts> parts = linkParts(url);
    if (!parts) {
        return {};
    }
    // The words before any code: three of them have eight letters themselves.
    const QString action = parts->action.toLower();
    if (action == QLatin1String("cloud")) {
        return {AppLinkAction::cloud, {}};
    }
    if (action == QLatin1String("sharelog")) {
        return {AppLinkAction::shareLog, {}};
    }
    if (action == QLatin1String("cloudlog")) {
        return {AppLinkAction::cloudLog, {}};
    }
    if (action == QLatin1String("favorite")) {
        if (!parts->payload || parts->payload->isEmpty()) {
            return {};
        }
        return {AppLinkAction::favorite, *parts->payload};
    }
    const QString code = transferCodeFromText(parts->action);
    if (code.isEmpty()) {
        return {};
    }
    return {AppLinkAction::code, code};
}

QString appLinkForLog(const QString& text) {
    const QUrl url(text.left(kMaxAppLinkLength), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        return QStringLiteral("<%1 characters>").arg(text.size());
    }
    // A segment other than the fixed words may be a transfer code, which
    // claims its files, or a signed record: only its start is shown.
    QStringList shown;
    for (const QString& segment : pathSegments(url)) {
        if (isActionWord(segment)) {
            shown << segment;
        } else if (segment.size() <= kLoggedSegmentKeeps || segment.size() > kMaxPartlyLoggedSegment) {
            shown << QStringLiteral("*(%1)").arg(segment.size());
        } else {
            shown << segment.left(kLoggedSegmentKeeps) + QStringLiteral("*(%1)").arg(segment.size());
        }
    }
    QString out = url.scheme() + QStringLiteral("://") + url.host();
    if (!shown.isEmpty()) {
        out += QLatin1Char('/') + shown.join(QLatin1Char('/'));
    }
    out = escapeControlsForLog(out);
    if (out.size() > kMaxLoggedLinkLength) {
        out = out.left(kMaxLoggedLinkLength) + QStringLiteral("…");
    }
    return out;
}

}  // namespace kovra
