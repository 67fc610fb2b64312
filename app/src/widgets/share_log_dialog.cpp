#include "widgets/share_log_dialog.h"

#include "l10n/app_localizations_object.h"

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

}  // namespace kovra
