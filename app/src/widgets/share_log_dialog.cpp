#include "widgets/share_log_dialog.h"

#include <QPointer>

#include "l10n/app_localizations_object.h"
#include "view_ports/dialog_host.h"
#include "widgets/stranger_code_dialog.h"

namespace kovra {

QString shareLogDisplay(const QString& log, const QString& emptyText) {
    qsizetype end = log.size();
    while (end > 0 && log.at(end - 1).isSpace()) {
        --end;
    }
    return end == 0 ? emptyText : log.left(end);
}

ShareLogDialog::ShareLogDialog(QString log, std::function<void()> onClear, QObject* parent)
    : QObject(parent), _log(std::move(log)), _onClear(std::move(onClear)) {}

QString ShareLogDialog::display(AppLocalizationsObject* strings) const {
    return shareLogDisplay(_log, strings ? strings->shareLogEmpty() : QString());
}

void ShareLogDialog::clear() {
    if (_onClear) {
        _onClear();
    }
}

std::shared_ptr<ShownDialog> showShareLogDialog(DialogHost& host, QString log,
                                                std::function<void()> onClear) {
    // Owned by the host until the dialog has answered, so the view never
    // outlives its model.
    QPointer<ShareLogDialog> model = new ShareLogDialog(std::move(log), std::move(onClear), &host);
    DialogHandle handle = host.show(QStringLiteral("ShareLogDialog"),
                                    {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model)}},
                                    [model](const QVariant&) {
                                        if (model) {
                                            model->deleteLater();
                                        }
                                    });
    if (!handle.isOpen()) {
        delete model.data();
        return nullptr;
    }
    return std::make_shared<ShownHostDialog>(std::move(handle));
}

}  // namespace kovra
