#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "tray/tray_backend.h"
#include "window/window_control.h"

namespace kovra {

class AppSettings;

// The labels of the tray menu in the current language.
struct TrayLabels {
    QString show;
    QString quit;
};

struct SystemTrayServiceSeams {
    platform::TrayBackend* backend = nullptr;
    platform::WindowControl* window = nullptr;
    std::function<TrayLabels()> labels;
    // Ends the process; by default the event loop's exit with that code.
    std::function<void(int)> exit;
    QString iconPath = QStringLiteral(":/assets/icons/kovra_tray.png");
};

// Tray mode: while the setting is on there is a tray icon with a menu and
// the window hides instead of closing. A desktop without a tray host counts
// as a set-up failure, so nothing ever hides a window nobody could bring back.
class SystemTrayService : public QObject {
    Q_OBJECT
public:
    static inline const QString kShowKey = QStringLiteral("show");
    static inline const QString kQuitKey = QStringLiteral("quit");
    static inline const QString kToolTip = QStringLiteral("Kovra");

    using Seams = SystemTrayServiceSeams;
    SystemTrayService(AppSettings& settings, Seams seams, QObject* parent = nullptr);
    ~SystemTrayService() override;

    // The one the program registered (the newest alive), or null.
    static SystemTrayService* instance();

    QCoro::Task<void> init();
    bool isEnabled() const { return _enabled; }

    void showWindow();
    void hideToTray();
    void quit();

    // Runs the change after the ones already asked for. The tray calls are
    // synchronous, so the chain is a queue drained in order; a change asked
    // for while one runs (from a signal it raised) waits its turn.
    void requestApply(bool enabled);

signals:
    void enabledChanged(bool enabled);

private:
    void _applyNow(bool enabled);
    void _runQueue();
    void _stopListening();
    void _onClicked(platform::TrayBackend::Click button);
    void _onMenuItem(const QString& key);

    AppSettings& _settings;
    Seams _seams;
    bool _enabled = false;
    bool _listening = false;
    bool _listeningToSettings = false;
    std::vector<bool> _queue;
    bool _running = false;
};

}  // namespace kovra
