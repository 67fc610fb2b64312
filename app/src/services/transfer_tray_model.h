#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QMetaObject>
#include <QPointer>

#include "services/transfer_tray_controller.h"

namespace kovra {

// The tray's jobs as rows for the views: one row per job in the order added,
// a row's progress roles change with its holder, and the card's controls
// call the job's own actions.
class TransferTrayModel : public QAbstractListModel {
    Q_OBJECT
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
    };

    explicit TransferTrayModel(TransferTrayController& controller, QObject* parent = nullptr);
    ~TransferTrayModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE void cancel(int row) const;
    Q_INVOKABLE void retry(int row) const;
    Q_INVOKABLE void dismiss(int row) const;

private:
    void _reload();
    void _rowChanged(const CloudTransferTrayJob* job);
    const CloudTransferTrayJob* _job(int row) const;

    TransferTrayController& _controller;
    QList<std::shared_ptr<CloudTransferTrayJob>> _jobs;
    QList<QMetaObject::Connection> _watches;
};

}  // namespace kovra
