#pragma once

#include <QByteArray>

namespace kovra::test {

// Bytes from, from+1, …: fixed seeds and keys for golden vectors.
inline QByteArray counting(int from, int count) {
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        out.append(char(from + i));
    }
    return out;
}

}  // namespace kovra::test
