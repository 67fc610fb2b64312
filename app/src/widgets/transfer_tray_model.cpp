#include "widgets/transfer_tray_model.h"

#include <QSet>
#include <QVariantList>
#include <QVariantMap>

#include "widgets/transfer_card.h"
#include "widgets/transfer_code_actions.h"

namespace kovra {

namespace {

// Every role a new progress snapshot changes; the duration too, as a
// finished phase gives it.
const QList<int> kProgressRoles = {
    TransferTrayModel::ProgressRole,         TransferTrayModel::DurationMsRole,
    TransferTrayModel::ProgressTextRole,     TransferTrayModel::DurationTextRole,
    TransferTrayModel::ThroughputTextRole,   TransferTrayModel::ButtonsRole,
    TransferTrayModel::BarIndeterminateRole, TransferTrayModel::BarValueRole,
    TransferTrayModel::BarAnimatedRole,
};

QVariantList buttonRows(const CloudTransferTrayJob& job) {
    QVariantList rows;
    for (const TrayButton& button : buttonsFor(job.progress()->value().phase(), bool(job.onRetry()))) {
        rows.append(QVariantMap{{QStringLiteral("action"), trayActionName(button.action)},
                                {QStringLiteral("icon"), QString::fromLatin1(button.icon)},
                                {QStringLiteral("look"), trayButtonLookName(button.look)}});
    }
    return rows;
}

QString durationText(const CloudTransferTrayJob& job) {
    const std::optional<qint64> ms = job.totalDurationMs();
    return ms ? formatDuration(*ms * 1000) : QString();
}

}  // namespace

TransferTrayModel::TransferTrayModel(TransferTrayController& controller, TransferCodeActions* codeActions,
                                     QObject* parent)
    : QAbstractListModel(parent), _controller(controller), _codeActions(codeActions) {
    // The first fill: nobody watches a model that is still being made.
    for (const std::shared_ptr<CloudTransferTrayJob>& job : _controller.jobs()) {
        _rows.push_back(_watch(job));
    }
    connect(&_controller, &TransferTrayController::changed, this, &TransferTrayModel::_follow);
}

TransferTrayModel::Row TransferTrayModel::_watch(std::shared_ptr<CloudTransferTrayJob> job) {
    const CloudTransferTrayJob* raw = job.get();
    Row row{std::move(job), {}};
    // The job measures its duration from the same signal and was connected
    // first, so the row reads the duration the new phase gives.
    row.watches.append(connect(raw->progress().get(), &ProgressHolder::changed, this,
                               [this, raw] { _jobChanged(raw, kProgressRoles); }));
    if (raw->shareCode()) {
        row.watches.append(connect(raw->shareCode().get(), &ShareCodeHolder::changed, this,
                                   [this, raw] { _codeChanged(raw); }));
    }
    return row;
}

// The tray only appends and removes, so the rows that stay are in the tray's
// order: drop the rows whose job left, then insert each new job where it
// stands. Walking both lists once keeps a change O(rows) however the tray
// got there, a change made from inside another one's notification included.
void TransferTrayModel::_follow() {
    const QList<std::shared_ptr<CloudTransferTrayJob>> jobs = _controller.jobs();
    QSet<const CloudTransferTrayJob*> present;
    present.reserve(jobs.size());
    for (const std::shared_ptr<CloudTransferTrayJob>& job : jobs) {
        present.insert(job.get());
    }
    for (qsizetype row = qsizetype(_rows.size()) - 1; row >= 0; --row) {
        if (!present.contains(_rows[size_t(row)].job.get())) {
            _remove(row);
        }
    }
    for (qsizetype at = 0; at < jobs.size(); ++at) {
        if (at >= qsizetype(_rows.size()) || _rows[size_t(at)].job != jobs.at(at)) {
            _insert(at, jobs.at(at));
        }
    }
    // Only a reordered tray leaves rows past its end: the old places of jobs
    // inserted again above.
    while (qsizetype(_rows.size()) > jobs.size()) {
        _remove(qsizetype(_rows.size()) - 1);
    }
}

void TransferTrayModel::_insert(qsizetype row, std::shared_ptr<CloudTransferTrayJob> job) {
    beginInsertRows({}, int(row), int(row));
    _rows.insert(_rows.begin() + row, _watch(std::move(job)));
    endInsertRows();
}

void TransferTrayModel::_remove(qsizetype row) {
    beginRemoveRows({}, int(row), int(row));
    for (const QMetaObject::Connection& watch : _rows[size_t(row)].watches) {
        disconnect(watch);
    }
    _rows[size_t(row)].qr.close();
    _rows.erase(_rows.begin() + row);
    endRemoveRows();
}

void TransferTrayModel::_jobChanged(const CloudTransferTrayJob* job, const QList<int>& roles) {
    for (size_t row = 0; row < _rows.size(); ++row) {
        if (_rows[row].job.get() == job) {
            const QModelIndex at = index(int(row));
            Q_EMIT dataChanged(at, at, roles);
            return;
        }
    }
}

// A QR code of the old code would send the receiver nowhere.
void TransferTrayModel::_codeChanged(const CloudTransferTrayJob* job) {
    for (Row& row : _rows) {
        if (row.job.get() == job) {
            row.qr.close();
        }
    }
    _jobChanged(job, {ShareCodeRole});
}

int TransferTrayModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant TransferTrayModel::data(const QModelIndex& index, int role) const {
    const CloudTransferTrayJob* row = _job(index.row());
    if (!row || index.parent().isValid() || index.model() != this) {
        return {};
    }
    const CloudTransferTrayJob& job = *row;
    switch (role) {
        case JobIdRole:
            return job.id();
        case TitleRole:
            return job.title();
        case DirectionRole:
            return job.direction() == CloudTransferDirection::send ? QStringLiteral("send")
                                                                   : QStringLiteral("receive");
        case TransportRole:
            return job.transport() == TransferTrayTransport::lan ? QStringLiteral("lan")
                                                                 : QStringLiteral("cloud");
        case ProgressRole:
            return QVariant::fromValue(job.progress()->value());
        case ShareCodeRole:
            return job.shareCode() ? job.shareCode()->value().value_or(QString()) : QString();
        case DurationMsRole:
            return job.totalDurationMs().value_or(-1);
        case CanRetryRole:
            return bool(job.onRetry());
        case CanShareRole:
            return bool(job.onShare());
        case ProgressTextRole:
            return progressText(job.progress()->value());
        case DurationTextRole:
            return durationText(job);
        case ThroughputTextRole:
            return throughputText(job.progress()->value().throughputBps());
        case ButtonsRole:
            return buttonRows(job);
        case BarIndeterminateRole:
        case BarValueRole:
        case BarAnimatedRole: {
            const TransferProgress& p = job.progress()->value();
            const BarState bar = barState(p.phase(), p.bytesDone(), p.bytesTotal());
            return role == BarIndeterminateRole ? QVariant(bar.indeterminate)
                   : role == BarValueRole       ? QVariant(bar.value)
                                                : QVariant(bar.animated);
        }
        default:
            return {};
    }
}

QHash<int, QByteArray> TransferTrayModel::roleNames() const {
    return {{JobIdRole, "jobId"},
            {TitleRole, "title"},
            {DirectionRole, "direction"},
            {TransportRole, "transport"},
            {ProgressRole, "progress"},
            {ShareCodeRole, "shareCode"},
            {DurationMsRole, "durationMs"},
            {CanRetryRole, "canRetry"},
            {CanShareRole, "canShare"},
            {ProgressTextRole, "progressText"},
            {DurationTextRole, "durationText"},
            {ThroughputTextRole, "throughputText"},
            {ButtonsRole, "buttons"},
            {BarIndeterminateRole, "barIndeterminate"},
            {BarValueRole, "barValue"},
            {BarAnimatedRole, "barAnimated"}};
}

const CloudTransferTrayJob* TransferTrayModel::_job(int row) const {
    return row >= 0 && size_t(row) < _rows.size() ? _rows[size_t(row)].job.get() : nullptr;
}

void TransferTrayModel::_run(int row,
                             const std::function<void()>& (CloudTransferTrayJob::*action)() const) const {
    const CloudTransferTrayJob* job = _job(row);
    if (!job) {
        return;
    }
    // A copy: an action may remove the job, and the action with it, while it runs.
    const std::function<void()> run = (job->*action)();
    if (run) {
        run();
    }
}

void TransferTrayModel::cancel(int row) const {
    _run(row, &CloudTransferTrayJob::onCancel);
}

void TransferTrayModel::retry(int row) const {
    _run(row, &CloudTransferTrayJob::onRetry);
}

void TransferTrayModel::share(int row) const {
    _run(row, &CloudTransferTrayJob::onShare);
}

void TransferTrayModel::dismiss(int row) const {
    _run(row, &CloudTransferTrayJob::onDismiss);
}

QString TransferTrayModel::_code(int row) const {
    const CloudTransferTrayJob* job = _job(row);
    return job && job->shareCode() ? job->shareCode()->value().value_or(QString()) : QString();
}

void TransferTrayModel::copyCode(int row) const {
    if (const QString code = _code(row); _codeActions && !code.isEmpty()) {
        _codeActions->copy(code);
    }
}

void TransferTrayModel::shareCode(int row) const {
    if (const QString code = _code(row); _codeActions && !code.isEmpty()) {
        _codeActions->share(code);
    }
}

void TransferTrayModel::showCodeQr(int row) {
    if (const QString code = _code(row); _codeActions && !code.isEmpty()) {
        Row& shown = _rows[size_t(row)];
        shown.qr.close();
        shown.qr = _codeActions->showQr(code);
    }
}

}  // namespace kovra
