#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "models/transfer_progress.h"

namespace kovra {

class Clock;

enum class CloudTransferDirection { send, receive };
enum class TransferTrayTransport { cloud, lan };

// A transfer's current progress, written by the flow that runs it and read by
// its tray card. Shared by both: a dismissed card must not take the holder
// away from a flow that is still unwinding.
class ProgressHolder : public QObject {
    Q_OBJECT
public:
    explicit ProgressHolder(TransferProgress initial = {}) : _value(std::move(initial)) {}
    const TransferProgress& value() const { return _value; }
    void set(TransferProgress value) {
        _value = std::move(value);
        Q_EMIT changed();
    }
Q_SIGNALS:
    void changed();

private:
    TransferProgress _value;
};

// The transfer code of a send by code, once the cloud gave one.
class ShareCodeHolder : public QObject {
    Q_OBJECT
public:
    const std::optional<QString>& value() const { return _value; }
    void set(std::optional<QString> value) {
        _value = std::move(value);
        Q_EMIT changed();
    }
Q_SIGNALS:
    void changed();

private:
    std::optional<QString> _value;
};

struct CloudTransferTrayJobOptions {
    std::function<void()> onRetry;
    std::function<void()> onShare;
    std::shared_ptr<ShareCodeHolder> shareCode;
    TransferTrayTransport transport = TransferTrayTransport::cloud;
};

// One send or receive in the tray, from its start until the user dismisses
// it. It measures how long the transfer ran: from creation (or the last
// retry) to the first finished phase.
class CloudTransferTrayJob : public QObject {
    Q_OBJECT
public:
    using Options = CloudTransferTrayJobOptions;

    CloudTransferTrayJob(CloudTransferDirection direction, QString id, std::function<void()> onCancel,
                         std::function<void()> onDismiss, std::shared_ptr<ProgressHolder> progress,
                         QString title, Options options = {}, const Clock* clock = nullptr);
    ~CloudTransferTrayJob() override;

    const QString& id() const { return _id; }
    CloudTransferDirection direction() const { return _direction; }
    TransferTrayTransport transport() const { return _options.transport; }
    const QString& title() const { return _title; }
    const std::shared_ptr<ProgressHolder>& progress() const { return _progress; }
    const std::shared_ptr<ShareCodeHolder>& shareCode() const { return _options.shareCode; }
    const std::function<void()>& onCancel() const { return _onCancel; }
    const std::function<void()>& onRetry() const { return _options.onRetry; }
    const std::function<void()>& onShare() const { return _options.onShare; }
    const std::function<void()>& onDismiss() const { return _onDismiss; }

    qint64 startTimeMs() const { return _startMs; }
    std::optional<qint64> finishTimeMs() const { return _finishMs; }
    // Finish minus start; none while the transfer runs.
    std::optional<qint64> totalDurationMs() const;

    // Stops watching the progress. The holders stay with whoever still
    // writes to them.
    void dispose();
    bool isDisposed() const { return _disposed; }

private:
    void _trackTiming();

    CloudTransferDirection _direction;
    QString _id;
    std::function<void()> _onCancel;
    std::function<void()> _onDismiss;
    std::shared_ptr<ProgressHolder> _progress;
    QString _title;
    Options _options;
    const Clock& _clock;
    qint64 _startMs = 0;
    std::optional<qint64> _finishMs;
    TransferPhase _previousPhase;
    QMetaObject::Connection _watch;
    bool _disposed = false;
};

// The process-wide list of transfers the tray shows, in the order added,
// and the incoming cloud transfers being received now (so a repeated event
// does not start a second receive).
class TransferTrayController : public QObject {
    Q_OBJECT
public:
    static TransferTrayController& instance();
    TransferTrayController() = default;
    ~TransferTrayController() override;

    // "<prefix>-<n>", one counter for every prefix.
    QString newJobId(const QString& prefix);
    void addJob(std::shared_ptr<CloudTransferTrayJob> job);
    // Disposes the job and notifies, once; a job not in the list is left alone.
    void removeJob(const CloudTransferTrayJob* job);
    QList<std::shared_ptr<CloudTransferTrayJob>> jobs() const { return _jobs; }

    // False when that transfer is already being received. No notification.
    bool beginReceive(const QString& transferId);
    void endReceive(const QString& transferId);

Q_SIGNALS:
    void changed();

private:
    QList<std::shared_ptr<CloudTransferTrayJob>> _jobs;
    QSet<QString> _receiving;
    qint64 _counter = 0;
};

}  // namespace kovra
