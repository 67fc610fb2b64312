#include "screens/root_view_screen_port.h"

#include <memory>

#include "file_picker/file_picker.h"
#include "screens/app_navigator.h"
#include "services/desktop/shared_files_service.h"
#include "widgets/accept_dialogs.h"
#include "widgets/dialog_host.h"
#include "widgets/lan_failure_dialog.h"
#include "widgets/receive_code_dialog.h"
#include "widgets/snack_bar_host.h"
#include "widgets/stranger_code_dialog.h"

namespace kovra {

RootViewScreenPort::RootViewScreenPort(QObject* screen, ImportProgressController& imports, UiHost* ui,
                                       platform::FilePicker* picker)
    : _screen(screen), _imports(imports), _ui(ui), _picker(picker) {}

void RootViewScreenPort::beginImport() {
    if (mounted()) {
        _imports.begin();
    }
}

void RootViewScreenPort::endImport() {
    if (mounted()) {
        _imports.end();
    }
}

void RootViewScreenPort::showSnackBar(const QString& title, const std::optional<QString>& line) {
    if (SnackBarHost* bars = _ui ? _ui->snackBars() : nullptr) {
        bars->showAppBar(title, line);
    }
}

QCoro::Task<std::optional<bool>> RootViewScreenPort::askCloudAccept(QString senderName, qint64 fileCount,
                                                                    qint64 totalBytes) {
    QPointer<DialogHost> host = _ui ? _ui->dialogs() : nullptr;
    if (!host || !host->available()) {
        co_return std::nullopt;
    }
    // The model outlives its dialog: the host answers before it lets go.
    auto model = std::make_unique<CloudAcceptDialog>(std::move(senderName), fileCount, totalBytes);
    QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}};
    const QVariant answer = co_await host->open(QStringLiteral("AcceptDialog"), properties);
    if (answer.typeId() == QMetaType::Bool) {
        co_return answer.toBool();
    }
    // Closed without an answer (Escape) is a no; only a dialog that went
    // with the root view leaves the question open.
    if (host && host->available()) {
        co_return false;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> RootViewScreenPort::askReceiveCode() {
    QPointer<DialogHost> host = _ui ? _ui->dialogs() : nullptr;
    if (!host) {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> asking = kovra::askReceiveCode(*host);
    co_return co_await std::move(asking);
}

QCoro::Task<std::optional<LanFailureAnswer>> RootViewScreenPort::askLanFailure(LanFailureKind kind,
                                                                               QString deviceName) {
    QPointer<DialogHost> host = _ui ? _ui->dialogs() : nullptr;
    if (!host) {
        co_return std::nullopt;
    }
    co_return co_await kovra::askLanFailure(*host, kind, std::move(deviceName));
}

QCoro::Task<std::optional<QList<OutgoingFile>>> RootViewScreenPort::pickFiles(bool photos) {
    if (_picker == nullptr) {
        co_return std::nullopt;
    }
    const std::optional<QStringList> paths = co_await _picker->pick(photos);
    if (!paths || paths->isEmpty()) {
        co_return std::nullopt;
    }
    co_return SharedFilesService::filesFromPaths(*paths);
}

std::shared_ptr<ShownDialog> RootViewScreenPort::showCodeDialog(const QString& code, const QString& link) {
    DialogHost* host = _ui ? _ui->dialogs() : nullptr;
    if (!host || !host->available()) {
        return nullptr;
    }
    return showStrangerCodeDialog(*host, code, link);
}

void RootViewScreenPort::offerFavorite(const QString& name, bool persistent, std::function<void()> onAdd) {
    if (SnackBarHost* bars = _ui ? _ui->snackBars() : nullptr) {
        bars->offerFavorite(name, persistent, std::move(onAdd));
    }
}

}  // namespace kovra
