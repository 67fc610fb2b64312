#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "screens/navigator.h"

namespace kovra {

class AppLifecycle;
class AppServices;
class AppSettings;
class AppStartupCoordinator;
class AppState;
class Clock;
class Sleeper;
class TransferFlows;
class TransferTrayController;
class UiHost;
class UpdatePrompt;

namespace platform {
class FilePicker;
}

// What the program hands every route's controller, by reference: the one
// transfer flows, the tray, the app-wide state and the settings. A
// controller takes what it uses in its constructor and never reaches for a
// process-wide instance, so a test builds it over its own.
struct RouteContext {
    TransferFlows& flows;
    TransferTrayController& tray;
    AppState& appState;
    AppSettings& settings;
    // The root view's dialogs and snack bars; none: a screen shows none.
    UiHost* ui = nullptr;
    // The application's lifecycle; none: always resumed.
    AppLifecycle* lifecycle = nullptr;
    // Whether cloud connections may be opened now; empty: always.
    std::function<bool()> isForeground;
    // The host program's share log, read and cleared by a link; none: empty.
    AppStartupCoordinator* coordinator = nullptr;
    // Takes a built container's incoming local requests; empty: nobody does.
    std::function<void(AppServices&)> installLanReceive;
    platform::FilePicker* picker = nullptr;
    // Waits and time of the screens; none: the system's.
    Clock* clock = nullptr;
    Sleeper* sleeper = nullptr;
    // The program's update offer, checked once per process; none: nothing is offered.
    UpdatePrompt* updates = nullptr;
};

// The program's route controller factory: one maker per route name; a route
// without a maker has a page and no controller.
class RouteControllers final : public RouteControllerFactory {
public:
    using Maker = std::function<std::unique_ptr<QObject>(const RouteContext& context, const Route& route)>;

    explicit RouteControllers(RouteContext context);

    // A second maker for the same name replaces the first.
    void add(const QString& routeName, Maker maker);
    std::unique_ptr<QObject> create(const Route& route) override;
    // The flows act through the screen on top, or wait for one.
    void shown(QObject* controller) override;
    const RouteContext& context() const { return _context; }

private:
    RouteContext _context;
    QHash<QString, Maker> _makers;
};

// Every route's maker, as the program registers them.
void addScreenControllers(RouteControllers& controllers);

}  // namespace kovra
