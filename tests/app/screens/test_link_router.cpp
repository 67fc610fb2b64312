// The link router over fake services and a fake screen: which links act,
// when a waiting link is taken, and what each action asks, shows and changes.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "cloud_test_device.h"
#include "fake_clock.h"
#include "fake_preferences_store.h"
#include "l10n/app_localizations.h"
#include "log_capture.h"
#include "program/app_state.h"
#include "qt_printers.h"
#include "run_task.h"
#include "screens/link_router.h"
#include "utilities/async.h"
#include "utilities/errors.h"

using namespace kovra;

namespace {

class FakeShownDialog final : public ShownDialog {
public:
    bool isOpen() const override { return open; }
    void close() override {
        open = false;
        ++closes;
    }
    bool open = true;
    int closes = 0;
};

struct FakeUi final : LinkRouterUi {
    bool mounted() const override { return isMounted; }
    void showAppSnackBar(const QString& title, const std::optional<QString>& line) override {
        appSnacks << title + QStringLiteral(" | ") + line.value_or(QString());
    }
    void showPlainSnackBar(const QString& text) override { plainSnacks << text; }
    void showLogPanel() override { ++logPanels; }
    void bringWindowToFront() override { ++fronted; }
    QCoro::Task<std::optional<QString>> askReceiveCode(QString prefilled) override {
        codeDialogs << prefilled;
        codeAnswer = std::make_unique<Later<std::optional<QString>>>();
        Later<std::optional<QString>>::Waiting waiting = codeAnswer->wait();
        co_return co_await waiting;
    }
    QCoro::Task<bool> askFavoriteLink(FavoriteLinkPrompt prompt) override {
        favoritePrompts << prompt;
        favoriteAnswer = std::make_unique<Later<bool>>();
        Later<bool>::Waiting waiting = favoriteAnswer->wait();
        co_return co_await waiting;
    }
    std::shared_ptr<ShownDialog> showShareLog(QString log, std::function<void()> onClear) override {
        shareLogs << log;
        clearShareLog = std::move(onClear);
        shareLogDialog = std::make_shared<FakeShownDialog>();
        return shareLogDialog;
    }
    int dialogsShown() const { return codeDialogs.size() + favoritePrompts.size() + shareLogs.size(); }

    bool isMounted = true;
    QStringList appSnacks;
    QStringList plainSnacks;
    int logPanels = 0;
    int fronted = 0;
    QStringList codeDialogs;
    std::unique_ptr<Later<std::optional<QString>>> codeAnswer;
    QList<FavoriteLinkPrompt> favoritePrompts;
    std::unique_ptr<Later<bool>> favoriteAnswer;
    QStringList shareLogs;
    std::function<void()> clearShareLog;
    std::shared_ptr<FakeShownDialog> shareLogDialog;
};

struct FakeServices final : LinkRouterServices {
    bool loaded() const override { return isLoaded; }
    QString ownDeviceId() const override { return ownId; }
    QList<CloudFavoriteDevice> favorites() const override { return stored; }
    QCoro::Task<void> addFavorite(CloudFavoriteDevice favorite) override {
        added << favorite;
        co_return;
    }
    QCoro::Task<void> registerDevice() override {
        ++registrations;
        if (registrationFails) {
            throw SocketException(QStringLiteral("Connection refused"));
        }
        co_return;
    }
    QCoro::Task<QString> getShareLog() override { co_return shareLog; }
    QCoro::Task<void> clearShareLog() override {
        ++shareLogClears;
        co_return;
    }
    void startCodeReceive(QString code) override { codesReceived << code; }
    int requests() const { return registrations + int(added.size()) + int(codesReceived.size()); }

    bool isLoaded = true;
    QString ownId = QStringLiteral("kovra-self000000000000");
    QList<CloudFavoriteDevice> stored;
    QList<CloudFavoriteDevice> added;
    int registrations = 0;
    bool registrationFails = false;
    QString shareLog = QStringLiteral("host log");
    int shareLogClears = 0;
    QStringList codesReceived;
};

// Runs what the event loop already holds (a dialog's answer resumes its
// waiter from there), so a check that nothing followed it is not early.
void drainEvents() {
    bool ran = false;
    QTimer::singleShot(0, [&ran] { ran = true; });
    ASSERT_TRUE(test::waitUntil([&] { return ran; }));
}

class LinkRouterTest : public ::testing::Test {
protected:
    LinkRouter& router() {
        if (!_router) {
            _router = std::make_unique<LinkRouter>(
                state, services, ui, [] { return lookupAppLocalizations(Locale(QStringLiteral("en"))); },
                &clock);
        }
        return *_router;
    }
    void dropRouter() { _router.reset(); }
    QString link(const test::TestDevice& device) const {
        return QStringLiteral("kovra://app/favorite/") + device.record().actorHeader();
    }

    test::LogCapture logs;
    test::FakePreferencesStore prefs;
    AppState state{AppStateSeams{{}, &prefs}};
    FakeServices services;
    FakeUi ui;
    test::FakeClock clock;

private:
    std::unique_ptr<LinkRouter> _router;
};

const QString kNoAction = QStringLiteral("Kovra | This link can't be opened.");

}  // namespace

TEST_F(LinkRouterTest, LinksWithoutAPromptActAtOnce) {
    router().handleLink(QStringLiteral("KOVRA://APP/CLOUDLOG"));
    EXPECT_EQ(ui.logPanels, 1);

    router().handleLink(QStringLiteral("kovra://app/cloud"));
    ASSERT_TRUE(test::waitUntil([&] { return !ui.appSnacks.isEmpty(); }));
    EXPECT_EQ(ui.appSnacks, QStringList{QStringLiteral("Kovra | Cloud mode enabled.")});

    services.registrationFails = true;
    router().handleLink(QStringLiteral("kovra://app/cloud"));
    ASSERT_TRUE(test::waitUntil([&] { return ui.appSnacks.size() == 2; }));
    EXPECT_EQ(ui.appSnacks.last(), QStringLiteral("Kovra | Cloud mode could not connect."));
    EXPECT_TRUE(logs.logged(QStringLiteral("HomeScreen: cloud deep link registration failed: ")));
    EXPECT_EQ(services.registrations, 2);
    EXPECT_EQ(ui.dialogsShown(), 0);
}

TEST_F(LinkRouterTest, ALinkThatGivesNoActionSaysSoAndDoesNothingElse) {
    const QString links[] = {
        QStringLiteral("https://elsewhere.example/app/ABCD1234"),
        QStringLiteral("kovra://app/ABCD123"),
        QStringLiteral("kovra://app/favorite"),
        QStringLiteral("kovra://app/ABCD%0A1234"),
        QStringLiteral("kovra://app/ABCD1234?") + QString(5000, QLatin1Char('x')),
        QStringLiteral("::"),
    };
    for (const QString& text : links) {
        ui.appSnacks.clear();
        router().handleLink(text);
        EXPECT_EQ(ui.appSnacks, QStringList{kNoAction}) << text.left(60).toStdString();
    }
    drainEvents();
    EXPECT_EQ(services.requests(), 0);
    EXPECT_EQ(ui.dialogsShown() + ui.logPanels, 0);
    for (const QString& line : logs.lines()) {
        EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QStringLiteral("xxxxxxxxxx")))
            << line.toStdString();
    }
}

TEST_F(LinkRouterTest, AWaitingLinkIsActedOnOnceTheServicesAreLoadedAndTheNewestWins) {
    services.isLoaded = false;
    router();
    state.setPendingDeepLink(QStringLiteral("kovra://app/sharelog"));
    state.setPendingDeepLink(QStringLiteral("kovra://app/cloudlog"));
    EXPECT_EQ(router().pendingLink(), QStringLiteral("kovra://app/cloudlog"));
    EXPECT_FALSE(state.pendingDeepLink());
    EXPECT_EQ(ui.logPanels, 0);

    services.isLoaded = true;
    ui.isMounted = false;
    router().consumePendingLink();
    EXPECT_EQ(ui.logPanels, 0);

    ui.isMounted = true;
    router().consumePendingLink();
    router().consumePendingLink();
    EXPECT_EQ(ui.logPanels, 1);
    EXPECT_FALSE(router().pendingLink());
    drainEvents();
    EXPECT_TRUE(ui.shareLogs.isEmpty());
}

TEST_F(LinkRouterTest, AScreenOnItsWayOutLeavesLinksToTheNextAndHandsBackTheOneItHeld) {
    services.isLoaded = false;
    router();
    state.setPendingDeepLink(QStringLiteral("kovra://app/cloudlog"));
    EXPECT_FALSE(state.pendingDeepLink());
    dropRouter();
    ASSERT_TRUE(test::waitUntil([&] { return state.pendingDeepLink().has_value(); }));
    EXPECT_EQ(state.pendingDeepLink(), QStringLiteral("kovra://app/cloudlog"));

    // Not mounted: a new link stays where it is, and is not pushed out by the held one.
    router().consumePendingLink();
    EXPECT_FALSE(state.pendingDeepLink());
    ui.isMounted = false;
    state.setPendingDeepLink(QStringLiteral("kovra://app/sharelog"));
    EXPECT_EQ(state.pendingDeepLink(), QStringLiteral("kovra://app/sharelog"));
    dropRouter();
    drainEvents();
    EXPECT_EQ(state.pendingDeepLink(), QStringLiteral("kovra://app/sharelog"));
    EXPECT_EQ(ui.logPanels + ui.dialogsShown(), 0);
}

TEST_F(LinkRouterTest, ACodeLinkOpensTheDialogPrefilledAndClaimsOnlyOnReceive) {
    router().handleLink(QStringLiteral("kovra://app/abcd-1234"));
    ASSERT_TRUE(test::waitUntil([&] { return ui.codeAnswer != nullptr; }));
    EXPECT_EQ(ui.codeDialogs, QStringList{QStringLiteral("ABCD-1234")});
    EXPECT_EQ(ui.fronted, 1);
    EXPECT_EQ(services.requests(), 0);
    ui.codeAnswer->set(std::nullopt);
    drainEvents();
    EXPECT_EQ(services.requests(), 0);

    router().handleLink(QStringLiteral("kovra://app/ABCD1234"));
    ASSERT_TRUE(test::waitUntil([&] { return ui.codeDialogs.size() == 2; }));
    ui.codeAnswer->set(QStringLiteral("ABCD-1234"));
    ASSERT_TRUE(test::waitUntil([&] { return !services.codesReceived.isEmpty(); }));
    EXPECT_EQ(services.codesReceived, QStringList{QStringLiteral("ABCD-1234")});
    for (const QString& line : logs.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("1234"))) << line.toStdString();
    }
}

TEST_F(LinkRouterTest, AFavoriteLinkAsksWithNameKeyAndPlatformAndOnlyAddAdds) {
    test::TestDevice beta(QStringLiteral("Beta"));
    const QString text = link(beta);
    router().handleLink(text);
    ASSERT_TRUE(test::waitUntil([&] { return ui.favoriteAnswer != nullptr; }));
    ASSERT_EQ(ui.favoritePrompts.size(), 1);
    EXPECT_EQ(ui.favoritePrompts[0], (FavoriteLinkPrompt{QStringLiteral("Beta"),
                                                         QStringLiteral("linux"),
                                                         identityKeyFingerprint(beta.identityKey()),
                                                         {}}));
    EXPECT_EQ(ui.fronted, 1);
    ui.favoriteAnswer->set(false);
    ASSERT_TRUE(test::waitUntil([&] { return logs.logged(QStringLiteral("favorite link not added")); }));
    EXPECT_TRUE(services.added.isEmpty());
    EXPECT_TRUE(ui.appSnacks.isEmpty());

    router().handleLink(text);
    ASSERT_TRUE(test::waitUntil([&] { return ui.favoritePrompts.size() == 2; }));
    clock.setNowMs(1'800'000'000'000);
    ui.favoriteAnswer->set(true);
    ASSERT_TRUE(test::waitUntil([&] { return !ui.appSnacks.isEmpty(); }));
    EXPECT_EQ(ui.appSnacks, QStringList{QStringLiteral("Kovra | Added Beta to cloud favorites.")});
    ASSERT_EQ(services.added.size(), 1);
    EXPECT_EQ(services.added[0],
              (CloudFavoriteDevice{beta.id, QStringLiteral("Beta"), QStringLiteral("linux"),
                                   beta.identityKey(), 1'800'000'000'000}));
    // The record is the device's credential while it lasts.
    const QString header = text.mid(QStringLiteral("kovra://app/favorite/").size());
    for (const QString& line : logs.lines()) {
        EXPECT_FALSE(line.contains(header.left(24))) << line.toStdString();
    }
}

TEST_F(LinkRouterTest, AFavoriteThatTakesAnotherOnesPlaceIsNamedInTheQuestion) {
    test::TestDevice beta(QStringLiteral("Beta"));
    const struct {
        const char* what;
        CloudFavoriteDevice stored;
        QString replaced;
    } rows[] = {
        {"same id, other key",
         {beta.id, "Old Beta", "windows", test::TestDevice().identityKey(), 1},
         "Old Beta"},
        {"same key, other id", {"kovra-other00000000000", "Twin", "linux", beta.identityKey(), 1}, "Twin"},
        {"the same device", {beta.id, "Beta", "linux", beta.identityKey(), 1}, ""},
    };
    for (const auto& row : rows) {
        services.stored = {row.stored};
        ui.favoritePrompts.clear();
        router().handleLink(link(beta));
        ASSERT_TRUE(test::waitUntil([&] { return !ui.favoritePrompts.isEmpty(); })) << row.what;
        EXPECT_EQ(ui.favoritePrompts[0].replacedName, row.replaced) << row.what;
        ui.favoriteAnswer->set(false);
    }
}

TEST_F(LinkRouterTest, AFavoriteLinkThatIsOwnAlteredOrNotARecordAddsNothing) {
    test::TestDevice self(QStringLiteral("Me"));
    self.id = services.ownId;
    test::TestDevice beta(QStringLiteral("Beta"));
    SignedDeviceEnvelope altered = beta.record();
    altered.name = QStringLiteral("Mallory");
    SignedDeviceEnvelope ownButBadlySigned = self.record();
    ownButBadlySigned.sig = beta.record().sig;
    const struct {
        const char* what;
        QString link;
        QString snack;
    } rows[] = {
        {"own", link(self), "Kovra | That favorite link is for this device."},
        // The own test comes first, signature or not.
        {"own, badly signed", "kovra://app/favorite/" + ownButBadlySigned.actorHeader(),
         "Kovra | That favorite link is for this device."},
        {"altered after signing", "kovra://app/favorite/" + altered.actorHeader(),
         "Kovra | Favorite link is invalid."},
        {"not base64url", "kovra://app/favorite/%%%%", "Kovra | Favorite link is invalid."},
        {"not a record", "kovra://app/favorite/" + base64UrlNoPadding("{\"id\":1}"),
         "Kovra | Favorite link is invalid."},
    };
    for (const auto& row : rows) {
        ui.appSnacks.clear();
        router().handleLink(row.link);
        ASSERT_TRUE(test::waitUntil([&] { return !ui.appSnacks.isEmpty(); })) << row.what;
        EXPECT_EQ(ui.appSnacks, QStringList{row.snack}) << row.what;
    }
    EXPECT_TRUE(ui.favoritePrompts.isEmpty());
    EXPECT_TRUE(services.added.isEmpty());
    EXPECT_TRUE(
        logs.logged(QStringLiteral("HomeScreen: favorite deep link failed: Invalid favorite signature")));
}

TEST_F(LinkRouterTest, ARouterGoneWhileItAsksAddsNothing) {
    test::TestDevice beta(QStringLiteral("Beta"));
    router().handleLink(link(beta));
    ASSERT_TRUE(test::waitUntil([&] { return ui.favoriteAnswer != nullptr; }));
    dropRouter();
    ui.favoriteAnswer->set(true);
    drainEvents();
    EXPECT_TRUE(services.added.isEmpty());
    EXPECT_TRUE(ui.appSnacks.isEmpty());
}

TEST_F(LinkRouterTest, ClearEmptiesTheShareLogAndClosesOnlyItsOwnDialog) {
    router().handleLink(QStringLiteral("kovra://app/sharelog"));
    ASSERT_TRUE(test::waitUntil([&] { return ui.shareLogDialog != nullptr; }));
    EXPECT_EQ(ui.shareLogs, QStringList{QStringLiteral("host log")});
    ui.clearShareLog();
    ASSERT_TRUE(test::waitUntil([&] { return !ui.plainSnacks.isEmpty(); }));
    EXPECT_EQ(ui.plainSnacks, QStringList{QStringLiteral("Share log cleared")});
    EXPECT_EQ(services.shareLogClears, 1);
    EXPECT_EQ(ui.shareLogDialog->closes, 1);

    // Done pressed before the clear finished: nothing else is closed.
    ui.shareLogDialog->open = false;
    ui.clearShareLog();
    ASSERT_TRUE(test::waitUntil([&] { return ui.plainSnacks.size() == 2; }));
    EXPECT_EQ(ui.shareLogDialog->closes, 1);
}
