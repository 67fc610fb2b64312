#pragma once

#include <unistd.h>
#include <QHostAddress>
#include <QTcpServer>

namespace kovra::test {

// The first of `count` consecutive ports that are all free, or 0. Searched
// below the kernel's ephemeral range (32768 and up), where a busy machine's
// outgoing connections would make ranges look taken, from a start that
// differs per process, so two test programs rarely probe the same range.
inline quint16 freePortRange(int count) {
    constexpr int kFirst = 20000;
    constexpr int kEnd = 32000;
    const int ranges = (kEnd - kFirst) / count;
    const int start = int(getpid()) % ranges;
    for (int n = 0; n < ranges; ++n) {
        const int base = kFirst + ((start + n) % ranges) * count;
        bool allFree = true;
        for (int i = 0; i < count && allFree; ++i) {
            QTcpServer probe;
            allFree = probe.listen(QHostAddress::AnyIPv4, quint16(base + i));
        }
        if (allFree) {
            return quint16(base);
        }
    }
    return 0;
}

}  // namespace kovra::test
