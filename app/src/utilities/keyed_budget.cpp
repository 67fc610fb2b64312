#include "utilities/keyed_budget.h"

#include <algorithm>

namespace kovra {

KeyedRateBudget::KeyedRateBudget(int burst, int perSecond, int tracked)
    : _burst(burst), _perSecond(perSecond), _tracked(tracked) {}

bool KeyedRateBudget::take(const QString& key, qint64 nowMs) {
    if (!_budgets.contains(key) && _budgets.size() >= _tracked) {
        const qint64 refillMs = qint64(_burst) * 1000 / _perSecond;
        for (auto it = _budgets.begin(); it != _budgets.end();) {
            it = nowMs - it->updatedMs >= refillMs ? _budgets.erase(it) : std::next(it);
        }
        if (_budgets.size() >= _tracked) {
            return false;
        }
    }
    auto it = _budgets.find(key);
    if (it == _budgets.end()) {
        it = _budgets.insert(key, Budget{double(_burst), nowMs});
    }
    it->tokens = std::min<double>(_burst, it->tokens + double(nowMs - it->updatedMs) * _perSecond / 1000.0);
    it->updatedMs = nowMs;
    if (it->tokens < 1.0) {
        return false;
    }
    it->tokens -= 1.0;
    return true;
}

}  // namespace kovra
