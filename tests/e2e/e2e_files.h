#pragma once

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>

#include "utilities/crypto.h"

namespace kovra::test {

// SHA-256 of a file's content; empty when it cannot be read.
inline QByteArray fileHash(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
}

// A file of `size` random bytes in `dir`; returns its path.
inline QString makeFile(const QDir& dir, const QString& name, qint64 size) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    for (qint64 left = size; left > 0;) {
        const int n = int(std::min<qint64>(left, 1 << 20));
        f.write(crypto::randomBytes(n));
        left -= n;
    }
    return path;
}

// A node command line whose fields may hold spaces.
inline QString tabbed(const QStringList& fields) {
    return fields.join(QLatin1Char('\t'));
}

}  // namespace kovra::test
