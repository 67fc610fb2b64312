#include "services/desktop/transfer_tray_controller.h"

#include "utilities/clock.h"

namespace kovra {

CloudTransferTrayJob::CloudTransferTrayJob(CloudTransferDirection direction, QString id,
                                           std::function<void()> onCancel, std::function<void()> onDismiss,
                                           std::shared_ptr<ProgressHolder> progress, QString title,
                                           Options options, const Clock* clock)
    : _direction(direction),
      _id(std::move(id)),
      _onCancel(std::move(onCancel)),
      _onDismiss(std::move(onDismiss)),
      _progress(progress ? std::move(progress) : std::make_shared<ProgressHolder>()),
      _title(std::move(title)),
      _options(std::move(options)),
      _clock(clock ? *clock : Clock::system()),
      _startMs(_clock.nowMs()),
      _previousPhase(_progress->value().phase()) {
    if (isFinal(_previousPhase)) {
        _finishMs = _startMs;
    }
    _watch = connect(_progress.get(), &ProgressHolder::changed, this, &CloudTransferTrayJob::_trackTiming);
}

CloudTransferTrayJob::~CloudTransferTrayJob() {
    dispose();
}

std::optional<qint64> CloudTransferTrayJob::totalDurationMs() const {
    if (!_finishMs) {
        return std::nullopt;
    }
    return *_finishMs - _startMs;
}

void CloudTransferTrayJob::_trackTiming() {
    const TransferPhase phase = _progress->value().phase();
    if (isFinal(_previousPhase) && !isFinal(phase)) {
        _startMs = _clock.nowMs();
        _finishMs.reset();
    } else if (!isFinal(_previousPhase) && isFinal(phase)) {
        _finishMs = _clock.nowMs();
    }
    _previousPhase = phase;
}

void CloudTransferTrayJob::dispose() {
    if (_disposed) {
        return;
    }
    _disposed = true;
    disconnect(_watch);
}

TransferTrayController& TransferTrayController::instance() {
    static TransferTrayController controller;
    return controller;
}

TransferTrayController::~TransferTrayController() = default;

QString TransferTrayController::newJobId(const QString& prefix) {
    ++_counter;
    return prefix + QLatin1Char('-') + QString::number(_counter);
}

void TransferTrayController::addJob(std::shared_ptr<CloudTransferTrayJob> job) {
    _jobs.append(std::move(job));
    Q_EMIT changed();
}

void TransferTrayController::removeJob(const CloudTransferTrayJob* job) {
    for (qsizetype i = 0; i < _jobs.size(); ++i) {
        if (_jobs.at(i).get() == job) {
            const std::shared_ptr<CloudTransferTrayJob> removed = _jobs.takeAt(i);
            removed->dispose();
            Q_EMIT changed();
            return;
        }
    }
}

bool TransferTrayController::beginReceive(const QString& transferId) {
    if (_receiving.contains(transferId)) {
        return false;
    }
    _receiving.insert(transferId);
    return true;
}

void TransferTrayController::endReceive(const QString& transferId) {
    _receiving.remove(transferId);
}

}  // namespace kovra
