#include "screens/update_prompt.h"

#include <QCoreApplication>
#include <QUrl>

#include "build_constants.h"
#include "launcher/url_launcher.h"
#include "screens/app_navigator.h"
#include "services/desktop/updates_service.h"
#include "utilities/async.h"
#include "utilities/clock.h"
#include "utilities/errors.h"
#include "utilities/logging.h"
#include "view_ports/dialog_host.h"

namespace kovra {

bool shouldOfferUpdate(const QString& manifestVersion, const QString& runningVersion, bool urlValid) {
    // A manifest without a version names none to offer.
    return urlValid && !manifestVersion.trimmed().isEmpty() && manifestVersion != runningVersion;
}

UpdatePrompt::UpdatePrompt(QObject* parent) : UpdatePrompt(Seams{}, parent) {}

UpdatePrompt::UpdatePrompt(Seams seams, QObject* parent) : QObject(parent), _seams(std::move(seams)) {
    if (!_seams.check) {
        _seams.check = [] { return UpdatesService::checkForUpdates(); };
    }
    if (!_seams.exit) {
        _seams.exit = [](int code) { QCoreApplication::exit(code); };
    }
}

void UpdatePrompt::scheduleOnce(QObject* screen, Sleeper& sleeper, UiHost* ui) {
    if (_scheduled) {
        return;
    }
    _scheduled = true;
    spawn(_afterDelay(this, screen, sleeper, ui), QStringLiteral("HomeScreen: update check"));
}

QCoro::Task<void> UpdatePrompt::_afterDelay(QPointer<UpdatePrompt> self, QPointer<QObject> screen,
                                            Sleeper& sleeper, QPointer<UiHost> ui) {
    QCoro::Task<void> waiting = sleeper.sleep(kUpdateCheckDelayMs);
    co_await std::move(waiting);
    // The screen that started the wait is gone: this process offers nothing.
    if (!self || !screen) {
        co_return;
    }
    QCoro::Task<void> running = self->_runStartupMaintenance(screen, ui);
    co_await std::move(running);
    if (self) {
        emit self->checked();
    }
}

QCoro::Task<void> UpdatePrompt::_runStartupMaintenance(QPointer<QObject> screen, QPointer<UiHost> ui) {
    xPrint(QStringLiteral("HomeScreen: _runStartupMaintenance"));
    if (!screen) {
        co_return;
    }
    xPrint(QStringLiteral("HomeScreen: _showUpdates"));
    QCoro::Task<void> showing = _windowsUpdatesScreen(screen, ui);
    co_await std::move(showing);
}

QCoro::Task<void> UpdatePrompt::_windowsUpdatesScreen(QPointer<QObject> screen, QPointer<UiHost> ui) {
    if (!screen) {
        co_return;
    }
    xPrint(QStringLiteral("HomeScreen: _windowsUpdatesScreen: silent=true"));
    QPointer<UpdatePrompt> self(this);
    UpdatesInfo info;
    try {
        QCoro::Task<UpdatesInfo> checking = _seams.check();
        info = co_await std::move(checking);
    } catch (const std::exception& e) {
        xPrint(QStringLiteral("Error checking for updates: ") + errorText(e));
        co_return;
    }
    // This build's own version, known without the services.
    const QString running = QString::fromUtf8(build::kAppVersion);
    if (!self || !screen ||
        !shouldOfferUpdate(info.version, running, UpdatesService::isValidUpdateUrl(info.url))) {
        co_return;
    }
    QCoro::Task<bool> asking = _ask(info.version, ui);
    const bool download = co_await std::move(asking);
    if (self && download) {
        self->_download(info.url);
    }
}

QCoro::Task<bool> UpdatePrompt::_ask(QString version, QPointer<UiHost> ui) {
    if (_seams.ask) {
        QCoro::Task<bool> asking = _seams.ask(version);
        co_return co_await std::move(asking);
    }
    QPointer<DialogHost> host = ui ? ui->dialogs() : nullptr;
    if (!host) {
        co_return false;
    }
    QCoro::Task<QVariant> opening =
        host->open(QStringLiteral("UpdateDialog"), {{QStringLiteral("version"), version}});
    const QVariant answer = co_await std::move(opening);
    co_return answer.toString() == QLatin1String("download");
}

void UpdatePrompt::_download(const QString& url) {
    platform::UrlLauncher& launcher = _seams.launcher ? *_seams.launcher : platform::UrlLauncher::system();
    const QUrl address(url);
    // Encoded, so that nothing in the manifest can write a line of its own.
    const QString shown = address.toString(QUrl::FullyEncoded);
    // The program ends only once the download can go on without it.
    if (!launcher.openUrl(address)) {
        xPrint(QStringLiteral("HomeScreen: could not open update URL: ") + shown);
        return;
    }
    xPrint(QStringLiteral("Launched update URL: ") + shown);
    _seams.exit(0);
}

}  // namespace kovra
