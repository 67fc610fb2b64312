#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QVariantMap>

namespace kovra {

// A list model of plain rows with named roles. A new list is applied in
// place by each row's key: rows that stayed are updated, gone ones removed,
// new ones inserted, so the delegates of unchanged rows (and the keyboard
// focus in them) survive a refresh. Only a change of order resets.
class RowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by a controller")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // `roles` in role order; `keyRole` names the role that identifies a row.
    RowsModel(QList<QByteArray> roles, QByteArray keyRole, QObject* parent = nullptr);

    void setRows(QList<QVariantMap> rows);
    const QList<QVariantMap>& rows() const { return _rows; }
    int count() const { return int(_rows.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row whose key is `key`, or an empty map.
    Q_INVOKABLE QVariantMap row(const QString& key) const;

signals:
    void countChanged();

private:
    QString _keyOf(const QVariantMap& row) const;

    QList<QByteArray> _roles;
    QByteArray _keyRole;
    QList<QVariantMap> _rows;
};

}  // namespace kovra
