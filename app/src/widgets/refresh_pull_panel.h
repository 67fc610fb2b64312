#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>

namespace kovra {

class Sleeper;

// A release faster than this (logical pixels per second, in the direction
// that completes the gesture) completes it whatever the value.
inline constexpr double kFlingSpeed = 300;

enum class Fling { complete, springBack };

// Where a released handle goes: on past the middle, or after a quick fling
// in the completing direction; back otherwise. `value` runs from 0 (at rest)
// to 1 (completed).
Fling flingDecision(double value, double velocity);

// The value after dragging by `movement` over a gesture `span` pixels long,
// kept between 0 and 1.
double draggedValue(double value, double movement, double span);

// The pull-down refresh handle's state: the pull value v (0 at rest, 1 fully
// pulled), which the view animates, and the refreshing flag. The view hands
// it drags, releases and taps; while a refresh runs it ignores all three.
class PullRefreshRunner : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that refreshes")
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    Q_PROPERTY(double pullDistance READ pullDistance CONSTANT)

public:
    // How far a full pull moves the handle down.
    static constexpr double kPullDistance = 150;
    static constexpr int kForwardMs = 250;
    static constexpr int kBackwardMs = 200;
    // The spinner shows at least this long, however quick the refresh.
    static constexpr int kMinimumSpinMs = 500;

    using Refresh = std::function<QCoro::Task<void>()>;

    PullRefreshRunner(Refresh onRefresh, Sleeper& sleeper, QObject* parent = nullptr);

    double value() const { return _value; }
    void setValue(double value);
    bool refreshing() const { return _refreshing; }
    double pullDistance() const { return kPullDistance; }

    // A drag starts: a running spring-back stops where it is.
    Q_INVOKABLE void beginDrag();
    // `dy`: the vertical movement since the last call, down positive.
    Q_INVOKABLE void dragBy(double dy);
    // `velocity`: the release speed, down positive.
    Q_INVOKABLE void release(double velocity);
    Q_INVOKABLE void tap();

    // Runs the refresh as the handle does (the spinner, the callback, back to
    // rest) and rethrows the callback's failure. Nothing awaits the view's
    // refreshes, so those are started through spawn, which logs a failure.
    QCoro::Task<void> run();

signals:
    void valueChanged();
    void refreshingChanged();
    // The view animates `value` to `target` with an ease-out curve.
    void animationRequested(double target, int durationMs);
    void animationStopRequested();

private:
    void _start();
    void _setRefreshing(bool refreshing);

    Refresh _onRefresh;
    Sleeper& _sleeper;
    double _value = 0;
    bool _refreshing = false;
};

}  // namespace kovra
