#include "services/lan_file_names.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utilities/errors.h"

namespace kovra {

namespace {

constexpr int kMaxCandidates = 100000;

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
QString fitName(const QString& stem, const QString& suffix, const QString& ext) {
    const int fixed = utf8Size(suffix) + utf8Size(ext);
    if (fixed < kMaxFileNameBytes) {
        return cutUtf8(stem, kMaxFileNameBytes - fixed) + suffix + ext;
    }
    return cutUtf8(stem + suffix + ext, kMaxFileNameBytes);
}

bool renameNoReplace(const QByteArray& from, const QByteArray& to, int* error) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        *error = errno;
        return false;
    }
#endif
    // File systems without the flag: link never replaces either.
    if (::link(from.constData(), to.constData()) != 0) {
        *error = errno;
        return false;
    }
    ::unlink(from.constData());
    return true;
}

}  // namespace

QString _safeFileName(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f) {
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
        const auto [stem, ext] = _splitExtension(out);
        out = fitName(stem, {}, ext);
    }
    return out;
}

std::pair<QString, QString> _splitExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) {
        return {name, {}};
    }
    return {name.left(dot), name.mid(dot)};
}

QString _candidateName(const QString& name, int n) {
    if (n == 0) {
        return name;
    }
    const auto [stem, ext] = _splitExtension(name);
    return fitName(stem, QStringLiteral(" (%1)").arg(n), ext);
}

QString _moveToUniquePath(const QString& tempPath, const QString& folder, const QString& name) {
    const QByteArray from = QFile::encodeName(tempPath);
    const QDir dir(folder);
    for (int n = 0; n < kMaxCandidates; ++n) {
        const QString candidate = dir.filePath(_candidateName(name, n));
        int error = 0;
        if (renameNoReplace(from, QFile::encodeName(candidate), &error)) {
            return candidate;
        }
        if (error != EEXIST) {
            throw StateError(QStringLiteral("cannot store %1: %2")
                                 .arg(name, QString::fromLocal8Bit(std::strerror(error))));
        }
    }
    throw StateError(QStringLiteral("cannot store %1: no free name").arg(name));
}

qint64 _freeBytes(const QString& folder) {
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0) {
        return -1;
    }
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

}  // namespace kovra
