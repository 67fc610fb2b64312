#include "flows/accept_dialogs.h"

#include "l10n/app_localizations_object.h"
#include "services/lan/lan_server.h"

namespace kovra {

QString formatBytesAccept(qint64 bytes) {
    constexpr qint64 kKb = 1024;
    constexpr qint64 kMb = 1024 * 1024;
    constexpr qint64 kGb = 1024 * 1024 * 1024;
    if (bytes < kKb) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    if (bytes < kMb) {
        return QString::number(double(bytes) / kKb, 'f', 1) + QStringLiteral(" KB");
    }
    if (bytes >= kGb) {
        return QString::number(double(bytes) / kGb, 'f', 2) + QStringLiteral(" GB");
    }
    return QString::number(double(bytes) / kMb, 'f', 1) + QStringLiteral(" MB");
}

QString acceptSummary(const AppLocalizations& strings, const QString& description, qint64 fileCount,
                      qint64 totalBytes) {
    const QString trimmed = description.trimmed();
    // Every sender describes a batch in English as "<count> files": that is
    // the count, which the catalogue words for the reader.
    const bool batch = trimmed == QString::number(fileCount) + QStringLiteral(" files");
    const QString what = trimmed.isEmpty() || batch ? strings.fileCount(fileCount) : trimmed;
    // Isolated, the size keeps its own left-to-right order in a right-to-left
    // line and does not join the name before it.
    return what + QStringLiteral(" (\u2068") + formatBytesAccept(totalBytes) + QStringLiteral("\u2069)");
}

AcceptDialogModel::AcceptDialogModel(QString senderName, QString description, qint64 fileCount,
                                     qint64 totalBytes, QObject* parent)
    : QObject(parent),
      _senderName(std::move(senderName)),
      _description(std::move(description)),
      _fileCount(fileCount),
      _totalBytes(totalBytes) {}

QString AcceptDialogModel::summary(AppLocalizationsObject* strings) const {
    return strings ? acceptSummary(strings->catalogue(), _description, _fileCount, _totalBytes) : QString();
}

void AcceptDialogModel::accept() {
    Q_EMIT finished(QVariant(true));
}

void AcceptDialogModel::decline() {
    Q_EMIT finished(QVariant(false));
}

void AcceptDialogModel::_setAccepting() {
    if (!_accepting) {
        _accepting = true;
        Q_EMIT acceptingChanged();
    }
}

CloudAcceptDialog::CloudAcceptDialog(QString senderName, qint64 fileCount, qint64 totalBytes, QObject* parent)
    : AcceptDialogModel(std::move(senderName), QString(), fileCount, totalBytes, parent) {}

LanAcceptDialog::LanAcceptDialog(std::shared_ptr<LanAcceptRequest> request, OnAccept onAccept,
                                 QObject* parent)
    : AcceptDialogModel(request->name, request->description, request->fileCount, request->totalBytes, parent),
      _request(std::move(request)),
      _onAccept(std::move(onAccept)) {
    // An answer after the server stopped waiting would reach no sender.
    connect(_request.get(), &LanAcceptRequest::expired, this, [this] {
        if (!_answered) {
            _answered = true;
            Q_EMIT withdrawn();
        }
    });
}

void LanAcceptDialog::accept() {
    if (_answered) {
        return;
    }
    _answered = true;
    _setAccepting();
    if (_onAccept) {
        _onAccept(_request);
    }
    Q_EMIT finished(QVariant(true));
}

void LanAcceptDialog::decline() {
    if (_answered) {
        return;
    }
    _answered = true;
    _request->decline();
    Q_EMIT finished(QVariant(false));
}

}  // namespace kovra
