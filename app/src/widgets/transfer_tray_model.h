#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QList>
#include <QMetaObject>
#include <functional>
#include <memory>
#include <vector>

#include "services/desktop/transfer_tray_controller.h"
#include "view_ports/dialog_host.h"

namespace kovra {

class TransferCodeActions;

// The tray's jobs as rows for the cards: one row per job in the tray's
// order. The rows follow the tray one job at a time (never a reset once
// filled), a job's progress or code changes its own row only, and the
// card's controls call the job's own actions. The texts and the bar a card
// shows come with the row, worked out from the job's progress. A QR code
// shown from a card closes when its job leaves or its code changes.
class TransferTrayModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made over the process-wide tray")
public:
    enum Role {
        JobIdRole = Qt::UserRole + 1,
        TitleRole,
        DirectionRole,   // "send" or "receive"
        TransportRole,   // "cloud" or "lan"
        ProgressRole,    // the TransferProgress value
        ShareCodeRole,   // "" when none
        DurationMsRole,  // -1 while running
        CanRetryRole,
        CanShareRole,
        ProgressTextRole,
        DurationTextRole,  // "" while running
        ThroughputTextRole,
        ButtonsRole,  // list of {action, icon, look}
        BarIndeterminateRole,
        BarValueRole,
        BarAnimatedRole,
    };

    // Without code actions the cards' code buttons do nothing.
    explicit TransferTrayModel(TransferTrayController& controller, TransferCodeActions* codeActions = nullptr,
                               QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE void cancel(int row) const;
    Q_INVOKABLE void retry(int row) const;
    Q_INVOKABLE void share(int row) const;
    Q_INVOKABLE void dismiss(int row) const;
    Q_INVOKABLE void copyCode(int row) const;
    Q_INVOKABLE void shareCode(int row) const;
    Q_INVOKABLE void showCodeQr(int row);

private:
    struct Row {
        std::shared_ptr<CloudTransferTrayJob> job;
        QList<QMetaObject::Connection> watches;
        DialogHandle qr;
    };

    Row _watch(std::shared_ptr<CloudTransferTrayJob> job);
    void _follow();
    void _insert(qsizetype row, std::shared_ptr<CloudTransferTrayJob> job);
    void _remove(qsizetype row);
    void _jobChanged(const CloudTransferTrayJob* job, const QList<int>& roles);
    void _codeChanged(const CloudTransferTrayJob* job);
    QString _code(int row) const;
    const CloudTransferTrayJob* _job(int row) const;
    void _run(int row, const std::function<void()>& (CloudTransferTrayJob::*action)() const) const;

    TransferTrayController& _controller;
    TransferCodeActions* _codeActions;
    std::vector<Row> _rows;
};

}  // namespace kovra
