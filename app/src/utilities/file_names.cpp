#include "utilities/file_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "os/file_io.h"
#include "os/system_error.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"

namespace kovra {

namespace {

constexpr int kMaxCandidates = 100000;
// Each attempt of a copy copies the whole file again.
constexpr int kMaxCopyCandidates = 10000;
// Random names collide only when something else is creating the same ones.
constexpr int kPartFileAttempts = 16;
// randomToken(): 12 random bytes in base64url without padding.
constexpr int kPartFileTokenLength = 16;
constexpr qsizetype kHeldPartFilesPruneAt = 64;

// Cuts `text` to at most `maxBytes` UTF-8 bytes at a code point boundary.
QString cutUtf8(const QString& text, int maxBytes) {
    if (maxBytes <= 0) {
        return {};
    }
    int bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char32_t c = text.at(i).unicode();
        qsizetype units = 1;
        int size = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            units = 2;
            size = 4;
        } else if (c >= 0x800) {
            size = 3;
        } else if (c >= 0x80) {
            size = 2;
        }
        if (bytes + size > maxBytes) {
            break;
        }
        bytes += size;
        i += units;
    }
    return text.left(i);
}

int utf8Size(const QString& text) {
    return int(text.toUtf8().size());
}

// Joins stem, suffix and extension within the byte limit, shortening the
// stem first; an extension too long to keep is cut along with it.
QString fitName(const QString& stem, const QString& suffix, const QString& ext, int maxBytes) {
    const int fixed = utf8Size(suffix) + utf8Size(ext);
    if (fixed < maxBytes) {
        return cutUtf8(stem, maxBytes - fixed) + suffix + ext;
    }
    return cutUtf8(stem + suffix + ext, maxBytes);
}

// Offers each candidate of `name` in `folder` to `take` in turn; `take`
// returns false when the candidate is already there and throws on any other
// failure. None when every attempt found its candidate taken.
std::optional<QString> takeFirstFree(const QString& folder, const QString& name, int maxBytes, int attempts,
                                     const std::function<bool(const QString&)>& take) {
    const QDir dir(folder);
    for (int n = 0; n < attempts; ++n) {
        const QString candidate = dir.filePath(numberedName(name, n, maxBytes));
        if (take(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Whether anything at all stands under the name, a dangling symlink included.
bool existsOrIsLink(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// C0 and C1 controls, DEL, and the marks, embeddings, overrides and
// isolates that reorder text: a name that shows as "invoiceexe.jpg" may end
// in ".exe".
bool isDroppedFromNames(char16_t u) {
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x200e || u == 0x200f ||
           (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
}

}  // namespace

QString cleanReceivedFileName(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (isDroppedFromNames(u)) {
            continue;
        }
        switch (u) {
            case '/':
            case '\\':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                out += QLatin1Char('_');
                break;
            default:
                out += c;
        }
    }
    out = out.trimmed();
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String("..")) {
        return QString::fromLatin1(kReceivedFileFallbackName);
    }
    if (utf8Size(out) > kMaxFileNameBytes) {
        const auto [stem, ext] = splitExtension(out);
        out = fitName(stem, {}, ext, kMaxFileNameBytes);
    }
    return out;
}

QString cleanSharedFileName(const QString& name) {
    QString base = name;
    base.remove(QChar(u'\0'));
    const qsizetype cut = std::max(base.lastIndexOf(u'/'), base.lastIndexOf(u'\\'));
    if (cut >= 0) {
        base = base.mid(cut + 1);
    }
    if (base == QStringLiteral(".") || base == QStringLiteral("..")) {
        return {};
    }
    return base;
}

std::pair<QString, QString> splitExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) {
        return {name, {}};
    }
    return {name.left(dot), name.mid(dot)};
}

QString numberedName(const QString& name, int n, int maxBytes) {
    if (n == 0) {
        return name;
    }
    const auto [stem, ext] = splitExtension(name);
    return fitName(stem, QStringLiteral(" (%1)").arg(n), ext, maxBytes);
}

QString uniqueFileName(const QString& name, QHash<QString, int>& taken) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0;
    const QString base = hasExtension ? name.left(dot) : name;
    const QString extension = hasExtension ? name.mid(dot) : QString();
    const QString key = name.toLower();
    int n = taken.value(key, 0);
    taken.insert(key, n + 1);
    if (n == 0) {
        return name;
    }
    while (true) {
        const QString candidate =
            base + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + extension;
        if (!taken.contains(candidate.toLower())) {
            taken.insert(candidate.toLower(), 1);
            return candidate;
        }
        ++n;
    }
}

std::vector<QString> uniqueBatchNames(const std::vector<QString>& names) {
    std::vector<QString> unique;
    unique.reserve(names.size());
    QSet<QString> chosen;
    for (const QString& name : names) {
        QString candidate = name;
        for (int k = 1; chosen.contains(candidate); ++k) {
            candidate = numberedName(name, k);
        }
        chosen.insert(candidate);
        unique.push_back(candidate);
    }
    return unique;
}

QString partFileError(const QFile& file, const QString& folder) {
    return QStringLiteral("cannot create a file in %1: %2").arg(folder, file.errorString());
}

namespace {

// Part files opened by this process. An entry goes once its file is gone
// (moved into place or removed), found when the list has grown.
struct HeldPartFiles {
    std::mutex lock;
    QSet<QString> paths;
    qsizetype pruneAt = kHeldPartFilesPruneAt;

    void add(const QString& path) {
        const std::lock_guard<std::mutex> guard(lock);
        if (paths.size() >= pruneAt) {
            for (auto it = paths.begin(); it != paths.end();) {
                it = QFileInfo::exists(*it) ? std::next(it) : paths.erase(it);
            }
            pruneAt = std::max(kHeldPartFilesPruneAt, paths.size() * 2);
        }
        paths.insert(path);
    }
};

HeldPartFiles& held() {
    static HeldPartFiles files;
    return files;
}

}  // namespace

bool openPartFile(QFile& file, const QString& folder, QIODevice::OpenMode extraMode) {
    const QDir dir(folder);
    for (int attempt = 0; attempt < kPartFileAttempts; ++attempt) {
        file.setFileName(
            dir.filePath(QLatin1String(kPartFilePrefix) + randomToken() + QLatin1String(kPartFileSuffix)));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | extraMode)) {
            held().add(QFileInfo(file.fileName()).absoluteFilePath());
            return true;
        }
    }
    return false;
}

bool isOwnPartFileName(const QString& name) {
    static const QRegularExpression own(QStringLiteral("^%1[A-Za-z0-9_-]{%2}%3$")
                                            .arg(QRegularExpression::escape(QLatin1String(kPartFilePrefix)))
                                            .arg(kPartFileTokenLength)
                                            .arg(QRegularExpression::escape(QLatin1String(kPartFileSuffix))));
    return own.match(name).hasMatch();
}

QStringList heldPartFiles() {
    HeldPartFiles& files = held();
    const std::lock_guard<std::mutex> guard(files.lock);
    QStringList existing;
    for (const QString& path : std::as_const(files.paths)) {
        if (QFileInfo::exists(path)) {
            existing.append(path);
        }
    }
    return existing;
}

QStringList removeHeldPartFiles() {
    HeldPartFiles& files = held();
    const std::lock_guard<std::mutex> guard(files.lock);
    QStringList removed;
    for (const QString& path : std::as_const(files.paths)) {
        if (QFile::remove(path)) {
            removed.append(path);
        }
    }
    files.paths.clear();
    return removed;
}

QStringList removeStalePartFiles(const QString& folder) {
    const QDir dir(folder);
    const QStringList mine = heldPartFiles();
    QStringList removed;
    const QString pattern =
        QLatin1String(kPartFilePrefix) + QLatin1Char('*') + QLatin1String(kPartFileSuffix);
    for (const QFileInfo& entry :
         dir.entryInfoList({pattern}, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks)) {
        // The filter's wildcard matches names that are not ours too.
        if (!isOwnPartFileName(entry.fileName()) || mine.contains(entry.absoluteFilePath())) {
            continue;
        }
        if (QFile::remove(entry.absoluteFilePath())) {
            removed.append(entry.fileName());
        }
    }
    return removed;
}

ReservedFile reserveUniqueFile(const QString& folder, const QString& wantedName,
                               QIODevice::OpenMode extraMode) {
    auto file = std::make_unique<QFile>();
    const std::optional<QString> path =
        takeFirstFree(folder, wantedName, kMaxFileNameBytes, kMaxCandidates, [&](const QString& candidate) {
            file->setFileName(candidate);
            // O_EXCL: any entry under the name fails the open, a dangling
            // symlink included.
            if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly | extraMode)) {
                return true;
            }
            if (!existsOrIsLink(candidate)) {
                throw StateError(QStringLiteral("cannot store %1: %2").arg(wantedName, file->errorString()));
            }
            return false;
        });
    if (!path) {
        throw StateError(QStringLiteral("cannot store %1: no free name").arg(wantedName));
    }
    return ReservedFile{*path, std::move(file)};
}

QString moveIntoPlaceNoReplace(const QString& tempPath, const QString& folder, const QString& name) {
    const std::optional<QString> path =
        takeFirstFree(folder, name, kMaxFileNameBytes, kMaxCandidates, [&](const QString& candidate) {
            const int error = os::renameNoReplace(tempPath, candidate);
            if (error == 0) {
                return true;
            }
            if (!os::isNameTaken(error)) {
                throw StateError(QStringLiteral("cannot store %1: %2").arg(name, os::errorText(error)));
            }
            return false;
        });
    if (!path) {
        throw StateError(QStringLiteral("cannot store %1: no free name").arg(name));
    }
    return *path;
}

bool writeInSlices(QFile& file, const char* data, qint64 length) {
    for (qint64 at = 0; at < length;) {
        const qint64 slice = std::min(length - at, kFileWriteSliceBytes);
        if (file.write(data + at, slice) != slice) {
            return false;
        }
        at += slice;
    }
    return true;
}

QString copyToUniqueDestination(const QString& source, const QString& folder, const QString& name) {
    QFile input(source);
    const std::optional<QString> path =
        takeFirstFree(folder, name, kNoNameByteLimit, kMaxCopyCandidates, [&](const QString& candidate) {
            // QFile::copy refuses an existing target and renames its copy into
            // place without replacing one that appeared meanwhile.
            if (input.copy(candidate)) {
                return true;
            }
            if (!existsOrIsLink(candidate)) {
                throw StateError(input.errorString());
            }
            return false;
        });
    if (!path) {
        throw StateError(QStringLiteral("no free destination name"));
    }
    return *path;
}

}  // namespace kovra
