#include "widgets/rows_model.h"

#include <QSet>

namespace kovra {

RowsModel::RowsModel(QList<QByteArray> roles, QByteArray keyRole, QObject* parent)
    : QAbstractListModel(parent), _roles(std::move(roles)), _keyRole(std::move(keyRole)) {}

QString RowsModel::_keyOf(const QVariantMap& row) const {
    return row.value(QString::fromLatin1(_keyRole)).toString();
}

void RowsModel::setRows(QList<QVariantMap> rows) {
    const int before = count();
    QSet<QString> incoming;
    for (const QVariantMap& r : rows) {
        incoming.insert(_keyOf(r));
    }
    for (int i = int(_rows.size()) - 1; i >= 0; --i) {
        if (!incoming.contains(_keyOf(_rows[i]))) {
            beginRemoveRows({}, i, i);
            _rows.removeAt(i);
            endRemoveRows();
        }
    }
    // The rows left must come in the same order in the new list; new rows
    // are inserted where they stand.
    int kept = 0;
    bool sameOrder = true;
    QSet<QString> present;
    for (const QVariantMap& r : _rows) {
        present.insert(_keyOf(r));
    }
    for (const QVariantMap& r : rows) {
        if (present.contains(_keyOf(r))) {
            if (kept >= _rows.size() || _keyOf(_rows[kept]) != _keyOf(r)) {
                sameOrder = false;
                break;
            }
            ++kept;
        }
    }
    if (!sameOrder) {
        beginResetModel();
        _rows = std::move(rows);
        endResetModel();
    } else {
        for (int i = 0; i < rows.size(); ++i) {
            if (i < _rows.size() && _keyOf(_rows[i]) == _keyOf(rows[i])) {
                if (_rows[i] != rows[i]) {
                    _rows[i] = rows[i];
                    emit dataChanged(index(i), index(i));
                }
                continue;
            }
            beginInsertRows({}, i, i);
            _rows.insert(i, rows[i]);
            endInsertRows();
        }
    }
    if (count() != before) {
        emit countChanged();
    }
}

int RowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant RowsModel::data(const QModelIndex& index, int role) const {
    const int at = index.row();
    const int r = role - Qt::UserRole - 1;
    if (!index.isValid() || at < 0 || at >= count() || r < 0 || r >= _roles.size()) {
        return {};
    }
    return _rows[at].value(QString::fromLatin1(_roles[r]));
}

QHash<int, QByteArray> RowsModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < _roles.size(); ++i) {
        names.insert(Qt::UserRole + 1 + i, _roles[i]);
    }
    return names;
}

QVariantMap RowsModel::row(const QString& key) const {
    for (const QVariantMap& r : _rows) {
        if (_keyOf(r) == key) {
            return r;
        }
    }
    return {};
}

}  // namespace kovra
