#include "services/transfer_tray_model.h"

namespace kovra {

TransferTrayModel::TransferTrayModel(TransferTrayController& controller, QObject* parent)
    : QAbstractListModel(parent), _controller(controller) {
    connect(&_controller, &TransferTrayController::changed, this, &TransferTrayModel::_reload);
    _reload();
}

TransferTrayModel::~TransferTrayModel() {
    for (const QMetaObject::Connection& watch : _watches) {
        disconnect(watch);
    }
}

void TransferTrayModel::_reload() {
    beginResetModel();
    for (const QMetaObject::Connection& watch : _watches) {
        disconnect(watch);
    }
    _watches.clear();
    _jobs = _controller.jobs();
    for (const std::shared_ptr<CloudTransferTrayJob>& job : _jobs) {
        const CloudTransferTrayJob* raw = job.get();
        _watches.append(connect(job->progress().get(), &ProgressHolder::changed, this,
                                [this, raw] { _rowChanged(raw); }));
        if (job->shareCode()) {
            _watches.append(connect(job->shareCode().get(), &ShareCodeHolder::changed, this,
                                    [this, raw] { _rowChanged(raw); }));
        }
    }
    endResetModel();
}

void TransferTrayModel::_rowChanged(const CloudTransferTrayJob* job) {
    for (qsizetype row = 0; row < _jobs.size(); ++row) {
        if (_jobs.at(row).get() == job) {
            const QModelIndex at = index(int(row));
            Q_EMIT dataChanged(at, at);
            return;
        }
    }
}

int TransferTrayModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_jobs.size());
}

QVariant TransferTrayModel::data(const QModelIndex& index, int role) const {
    const CloudTransferTrayJob* job = _job(index.row());
    if (!job || index.parent().isValid()) {
        return {};
    }
    switch (role) {
        case JobIdRole:
            return job->id();
        case TitleRole:
            return job->title();
        case DirectionRole:
            return job->direction() == CloudTransferDirection::send ? QStringLiteral("send")
                                                                    : QStringLiteral("receive");
        case TransportRole:
            return job->transport() == TransferTrayTransport::lan ? QStringLiteral("lan")
                                                                  : QStringLiteral("cloud");
        case ProgressRole:
            return QVariant::fromValue(job->progress()->value());
        case ShareCodeRole:
            return job->shareCode() ? job->shareCode()->value().value_or(QString()) : QString();
        case DurationMsRole:
            return job->totalDurationMs().value_or(-1);
        case CanRetryRole:
            return bool(job->onRetry());
        default:
            return {};
    }
}

QHash<int, QByteArray> TransferTrayModel::roleNames() const {
    return {{JobIdRole, "jobId"},           {TitleRole, "title"},       {DirectionRole, "direction"},
            {TransportRole, "transport"},   {ProgressRole, "progress"}, {ShareCodeRole, "shareCode"},
            {DurationMsRole, "durationMs"}, {CanRetryRole, "canRetry"}};
}

const CloudTransferTrayJob* TransferTrayModel::_job(int row) const {
    return row >= 0 && row < _jobs.size() ? _jobs.at(row).get() : nullptr;
}

void TransferTrayModel::cancel(int row) const {
    if (const CloudTransferTrayJob* job = _job(row); job && job->onCancel()) {
        job->onCancel()();
    }
}

void TransferTrayModel::retry(int row) const {
    if (const CloudTransferTrayJob* job = _job(row); job && job->onRetry()) {
        job->onRetry()();
    }
}

void TransferTrayModel::dismiss(int row) const {
    // A copy: the action usually removes the job, and with it this row.
    if (const CloudTransferTrayJob* job = _job(row); job && job->onDismiss()) {
        const std::function<void()> onDismiss = job->onDismiss();
        onDismiss();
    }
}

}  // namespace kovra
