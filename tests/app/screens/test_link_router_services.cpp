// The link router over the program's own services against the cloud
// stand-in: a favourite link ends in the stored favourites only after Add,
// the cloud link registers, and a code link reaches the cloud only after
// Receive.
#include <gtest/gtest.h>

#include "../flows/flow_fixture.h"
#include "build_constants.h"
#include "cloud_test_device.h"
#include "l10n/app_localizations.h"
#include "qt_printers.h"
#include "screens/link_router.h"
#include "services/device/cloud_favorites_service.h"

using namespace kovra;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 20'000;

// Answers every question as told, at once.
struct AnsweringUi final : LinkRouterUi {
    bool mounted() const override { return true; }
    void showAppSnackBar(const QString&, const std::optional<QString>& line) override {
        snacks << line.value_or(QString());
    }
    void showPlainSnackBar(const QString& text) override { snacks << text; }
    void showLogPanel() override {}
    void bringWindowToFront() override {}
    QCoro::Task<std::optional<QString>> askReceiveCode(QString prefilled) override {
        ++codeDialogs;
        co_return receive ? std::optional<QString>(prefilled) : std::nullopt;
    }
    QCoro::Task<bool> askFavoriteLink(FavoriteLinkPrompt) override {
        ++favoriteDialogs;
        co_return add;
    }
    std::shared_ptr<ShownDialog> showShareLog(QString, std::function<void()>) override { return nullptr; }

    bool add = false;
    bool receive = false;
    int codeDialogs = 0;
    int favoriteDialogs = 0;
    QStringList snacks;
};

class LinkRouterServicesTest : public ::testing::Test {
protected:
    LinkRouterServicesTest() {
        EXPECT_TRUE(host.isListening());
        alpha.start(host.endpoint(), tray);
        services = std::make_unique<AppLinkServices>([this] { return alpha.state->servicesIfBuilt(); },
                                                     *alpha.flows, nullptr);
        router = std::make_unique<LinkRouter>(
            *alpha.state, *services, ui, [] { return lookupAppLocalizations(Locale(QStringLiteral("en"))); });
        host.emulator().clearRequestLog();
    }
    int requests(const char* route) {
        int n = 0;
        for (const emu::RequestLogEntry& e : host.emulator().requestLog()) {
            n += e.route == QLatin1String(route) ? 1 : 0;
        }
        return n;
    }
    QList<CloudFavoriteDevice> favorites() const { return alpha.services().favorites().devices(); }

    test::FlowEnvironment env;
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation alpha{QStringLiteral("Alpha")};
    AnsweringUi ui;
    std::unique_ptr<AppLinkServices> services;
    std::unique_ptr<LinkRouter> router;
};

}  // namespace

TEST_F(LinkRouterServicesTest, AFavoriteLinkIsStoredOnlyAfterAdd) {
    const test::TestDevice beta(QStringLiteral("Beta"));
    const QString link = QStringLiteral("kovra://app/favorite/") + beta.record().actorHeader();

    router->handleLink(link);
    ASSERT_TRUE(waitUntil([&] { return ui.favoriteDialogs == 1; }, kWaitMs));
    EXPECT_TRUE(favorites().isEmpty());

    ui.add = true;
    router->handleLink(link);
    ASSERT_TRUE(waitUntil([&] { return !favorites().isEmpty(); }, kWaitMs));
    ASSERT_EQ(favorites().size(), 1);
    EXPECT_EQ(favorites()[0].id, beta.id);
    EXPECT_EQ(favorites()[0].identity, beta.identityKey());
    EXPECT_TRUE(alpha.services().favorites().isTrustedFavourite(beta.id, beta.identityKey()));

    // This device's own link is turned away before it is asked about.
    const SignedDeviceEnvelope own = runTask(alpha.services().buildSignedWanDeviceEnvelope());
    ui.snacks.clear();
    router->handleLink(QStringLiteral("https://") + QLatin1String(build::kWebDomain) +
                       QStringLiteral("/app/favorite/") + own.actorHeader());
    ASSERT_TRUE(waitUntil([&] { return !ui.snacks.isEmpty(); }, kWaitMs));
    EXPECT_EQ(ui.snacks, QStringList{QStringLiteral("That favorite link is for this device.")});
    EXPECT_EQ(ui.favoriteDialogs, 2);
    EXPECT_EQ(favorites().size(), 1);
    EXPECT_EQ(host.emulator().requestLog().size(), 0);
}

TEST_F(LinkRouterServicesTest, TheCloudLinkRegistersThisDevice) {
    router->handleLink(QStringLiteral("kovra://app/cloud"));
    ASSERT_TRUE(waitUntil([&] { return !ui.snacks.isEmpty(); }, kWaitMs));
    EXPECT_EQ(ui.snacks, QStringList{QStringLiteral("Cloud mode enabled.")});
    EXPECT_EQ(requests("POST /v1/devices/register"), 1);
}

TEST_F(LinkRouterServicesTest, ACodeLinkReachesTheCloudOnlyAfterReceive) {
    router->handleLink(QStringLiteral("kovra://app/abcd-2345"));
    ASSERT_TRUE(waitUntil([&] { return ui.codeDialogs == 1; }, kWaitMs));
    // Closed without Receive: the cloud heard nothing, and no job was made.
    EXPECT_EQ(host.emulator().requestLog().size(), 0);
    EXPECT_TRUE(tray.jobs().isEmpty());

    ui.receive = true;
    router->handleLink(QStringLiteral("kovra://app/ABCD2345"));
    ASSERT_TRUE(
        waitUntil([&] { return requests("POST /v1/stranger-transfers/{code}/claim") == 1; }, kWaitMs));
    EXPECT_EQ(ui.codeDialogs, 2);
    EXPECT_TRUE(waitUntil([&] { return !tray.jobs().isEmpty(); }, kWaitMs));
    EXPECT_EQ(tray.jobs().size(), 1);
}
