#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

namespace kovra {

// A budget per key (a source address, a sender): a burst, then a steady
// rate. Keys whose budget has refilled are forgotten when room is needed,
// as they would start full again anyway; while `tracked` keys hold budgets
// that have not, a new key gets nothing. Memory is bounded by `tracked`.
class KeyedRateBudget {
public:
    KeyedRateBudget(int burst, int perSecond, int tracked);

    // Takes one unit of the key's budget at `nowMs` (a monotonic time);
    // false when it is spent.
    bool take(const QString& key, qint64 nowMs);

private:
    struct Budget {
        double tokens = 0;
        qint64 updatedMs = 0;
    };

    int _burst;
    int _perSecond;
    int _tracked;
    QHash<QString, Budget> _budgets;
};

}  // namespace kovra
