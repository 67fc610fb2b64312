#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <memory>

#include "fake_preferences_store.h"
#include "flows/transfer_flows.h"
#include "program/app_state.h"
#include "screens/navigator.h"
#include "screens/route_controllers.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/device/app_settings.h"

using namespace kovra;

namespace {

// A route controller as the screens write them: what it uses, by reference.
class ProbeController : public QObject {
public:
    ProbeController(TransferFlows& flows, TransferTrayController& tray, AppState& state, QVariant argument)
        : flows(flows), tray(tray), state(state), argument(std::move(argument)) {}
    TransferFlows& flows;
    TransferTrayController& tray;
    AppState& state;
    QVariant argument;
};

// Everything the program would hand over, built by the test itself.
struct OwnProgram : ::testing::Test {
    test::FakePreferencesStore prefs;
    AppState state{AppStateSeams{{}, &prefs}};
    TransferTrayController tray;
    AppSettings settings{AppSettingsSeams{&prefs, [] { return QStringList{QStringLiteral("en-US")}; }}};
    TransferFlows flows{state, tray, settings};
    RouteControllers controllers{
        RouteContext{.flows = flows, .tray = tray, .appState = state, .settings = settings}};
};

}  // namespace

TEST_F(OwnProgram, EachRouteGetsTheProgramsOwnPartsAndLivesAsLongAsItsRoute) {
    controllers.add(QStringLiteral("/devices"), [](const RouteContext& context, const Route& route) {
        return std::make_unique<ProbeController>(context.flows, context.tray, context.appState,
                                                 route.argument);
    });
    Navigator navigator(&controllers);
    navigator.setHome({});
    EXPECT_EQ(navigator.currentController(), nullptr) << "a route without a maker has no controller";

    navigator.pushNamed(QStringLiteral("/devices"), QStringLiteral("argument"));
    auto* probe = dynamic_cast<ProbeController*>(navigator.currentController());
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(&probe->flows, &flows);
    EXPECT_EQ(&probe->tray, &tray);
    EXPECT_EQ(&probe->state, &state);
    EXPECT_EQ(probe->argument.toString(), QStringLiteral("argument"));

    QPointer<QObject> alive(probe);
    ASSERT_TRUE(navigator.pop());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull()) << "the controller goes with its route";
}

TEST_F(OwnProgram, ALaterMakerForARouteReplacesTheEarlierOne) {
    controllers.add(QStringLiteral("/groups"), [](const RouteContext&, const Route&) {
        auto first = std::make_unique<QObject>();
        first->setObjectName(QStringLiteral("first"));
        return first;
    });
    controllers.add(QStringLiteral("/groups"), [](const RouteContext&, const Route&) {
        auto second = std::make_unique<QObject>();
        second->setObjectName(QStringLiteral("second"));
        return second;
    });
    const std::unique_ptr<QObject> made = controllers.create(Route{QStringLiteral("/groups"), {}});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->objectName(), QStringLiteral("second"));
    EXPECT_EQ(controllers.create(Route{QStringLiteral("/settings"), {}}), nullptr);
}
