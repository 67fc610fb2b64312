#pragma once

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>

#include "file_hash.h"
#include "utilities/crypto.h"

namespace kovra::test {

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
