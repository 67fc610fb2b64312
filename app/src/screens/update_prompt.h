#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

#include "models/updates.h"

namespace kovra {

class Sleeper;
class UiHost;

namespace platform {
class UrlLauncher;
}

inline constexpr qint64 kUpdateCheckDelayMs = 30'000;

// Whether the manifest's version is offered: any text other than the running
// version (an older one too) but a blank one, and only with a download on the
// maker's site.
bool shouldOfferUpdate(const QString& manifestVersion, const QString& runningVersion, bool urlValid);

// The update offer of the program: one check per process, 30 s after the
// first Home screen was made, and none at all when that screen is gone by
// then. Download ends the program only once the download page is open.
class UpdatePrompt : public QObject {
    Q_OBJECT

public:
    // Seams of a test; each one left empty is the program's own.
    struct Seams {
        // The maker's manifest.
        std::function<QCoro::Task<UpdatesInfo>()> check;
        // Offers `version`; true for Download. Otherwise the dialog over the root view.
        std::function<QCoro::Task<bool>(QString version)> ask;
        platform::UrlLauncher* launcher = nullptr;
        std::function<void(int code)> exit;
    };

    explicit UpdatePrompt(QObject* parent = nullptr);
    explicit UpdatePrompt(Seams seams, QObject* parent = nullptr);

    // Called by every Home screen as it is made; only the first one's call
    // starts the wait. The check runs only while `screen` still exists.
    void scheduleOnce(QObject* screen, Sleeper& sleeper, UiHost* ui);
    bool scheduled() const { return _scheduled; }

Q_SIGNALS:
    // A check has run to its end, whatever it found.
    void checked();

private:
    static QCoro::Task<void> _afterDelay(QPointer<UpdatePrompt> self, QPointer<QObject> screen,
                                         Sleeper& sleeper, QPointer<UiHost> ui);
    QCoro::Task<void> _runStartupMaintenance(QPointer<QObject> screen, QPointer<UiHost> ui);
    QCoro::Task<void> _windowsUpdatesScreen(QPointer<QObject> screen, QPointer<UiHost> ui);
    QCoro::Task<bool> _ask(QString version, QPointer<UiHost> ui);
    void _download(const QString& url);

    Seams _seams;
    bool _scheduled = false;
};

}  // namespace kovra
