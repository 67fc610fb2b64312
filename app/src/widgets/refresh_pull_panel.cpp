#include "widgets/refresh_pull_panel.h"

#include <QPointer>
#include <algorithm>
#include <exception>
#include <vector>

#include "utilities/async.h"
#include "utilities/clock.h"

namespace kovra {

Fling flingDecision(double value, double velocity) {
    return value > 0.5 || velocity > kFlingSpeed ? Fling::complete : Fling::springBack;
}

double draggedValue(double value, double movement, double span) {
    if (span <= 0) {
        return value;
    }
    return std::clamp(value + movement / span, 0.0, 1.0);
}

PullRefreshRunner::PullRefreshRunner(Refresh onRefresh, Sleeper& sleeper, QObject* parent)
    : QObject(parent), _onRefresh(std::move(onRefresh)), _sleeper(sleeper) {}

void PullRefreshRunner::setValue(double value) {
    if (value == _value) {
        return;
    }
    _value = value;
    emit valueChanged();
}

void PullRefreshRunner::beginDrag() {
    if (!_refreshing) {
        emit animationStopRequested();
    }
}

void PullRefreshRunner::dragBy(double dy) {
    if (!_refreshing) {
        setValue(draggedValue(_value, dy, kPullDistance));
    }
}

void PullRefreshRunner::release(double velocity) {
    if (_refreshing) {
        return;
    }
    if (flingDecision(_value, velocity) == Fling::complete) {
        _start();
    } else {
        emit animationRequested(0, kBackwardMs);
    }
}

void PullRefreshRunner::tap() {
    if (!_refreshing) {
        _start();
    }
}

void PullRefreshRunner::_start() {
    spawn(run(), QStringLiteral("RefreshPullPanel: refresh"));
}

void PullRefreshRunner::_setRefreshing(bool refreshing) {
    if (refreshing != _refreshing) {
        _refreshing = refreshing;
        emit refreshingChanged();
    }
}

QCoro::Task<void> PullRefreshRunner::run() {
    QPointer<PullRefreshRunner> self(this);
    // The frame's own copies: the runner may go while they wait.
    Sleeper& sleeper = _sleeper;
    Refresh refresh = _onRefresh;
    _setRefreshing(true);
    emit animationRequested(1, kForwardMs);
    co_await sleeper.sleepWhileAlive(kForwardMs, self);
    if (!self) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        std::vector<QCoro::Task<void>> both;
        both.push_back(refresh ? refresh() : sleeper.sleep(0));
        both.push_back(sleeper.sleepWhileAlive(kMinimumSpinMs, self));
        co_await whenAll(std::move(both));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->_setRefreshing(false);
        emit self->animationRequested(0, kBackwardMs);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace kovra
