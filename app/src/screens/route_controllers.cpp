#include "screens/route_controllers.h"

#include "flows/transfer_flows.h"
#include "models/outgoing_file.h"
#include "program/app_state.h"
#include "screens/groups_screen.h"
#include "screens/home_screen.h"
#include "screens/list_screen.h"
#include "screens/settings_screen.h"

namespace kovra {

RouteControllers::RouteControllers(RouteContext context) : _context(context) {}

void RouteControllers::add(const QString& routeName, Maker maker) {
    _makers.insert(routeName, std::move(maker));
}

std::unique_ptr<QObject> RouteControllers::create(const Route& route) {
    const auto maker = _makers.constFind(route.name);
    if (maker == _makers.cend()) {
        return nullptr;
    }
    return (*maker)(_context, route);
}

void RouteControllers::shown(QObject* controller) {
    const auto* owner = dynamic_cast<const ScreenPortOwner*>(controller);
    _context.flows.setScreen(owner ? owner->screenPort() : ScreenRef{});
}

void addScreenControllers(RouteControllers& controllers) {
    controllers.add(QStringLiteral("/devices"), [](const RouteContext& context, const Route&) {
        return std::make_unique<ListScreen>(context);
    });
    // The root view's first Home gets the files the program started with.
    controllers.add(QString::fromLatin1(kHomeRoute), [](const RouteContext& context, const Route& route) {
        return std::make_unique<HomeScreen>(context, route.argument.value<QList<OutgoingFile>>());
    });
    controllers.add(QStringLiteral("/home"), [](const RouteContext& context, const Route&) {
        return std::make_unique<HomeScreen>(context);
    });
    controllers.add(QStringLiteral("/groups"), [](const RouteContext& context, const Route&) {
        return std::make_unique<GroupsScreen>(context);
    });
    controllers.add(QStringLiteral("/groups/detail"), [](const RouteContext& context, const Route& route) {
        const QString groupId = route.argument.toString();
        return std::make_unique<GroupsScreen>(context,
                                              groupId.isEmpty() ? std::nullopt : std::optional(groupId));
    });
    controllers.add(QStringLiteral("/settings"), [](const RouteContext& context, const Route&) {
        return std::make_unique<SettingsScreen>(context);
    });
}

}  // namespace kovra
