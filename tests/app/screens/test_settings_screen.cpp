// The Settings screen's controller over a real container on the cloud
// stand-in, made by the navigator as the program makes it: renaming this
// device, the favourite link's three actions, the language and the switches.
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "../flows/flow_fixture.h"
#include "build_constants.h"
#include "cloud_test_peer.h"
#include "fake_clipboard.h"
#include "fake_url_launcher.h"
#include "l10n/app_localizations.h"
#include "models/signed_device.h"
#include "qt_printers.h"
#include "screens/navigator.h"
#include "screens/route_controllers.h"
#include "screens/settings_screen.h"
#include "services/cloud/cloud_events_service.h"
#include "services/cloud/cloud_transfer_service.h"
#include "services/device/identity_service.h"

using namespace kovra;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

struct Snack {
    QString title;
    QString line;
    bool operator==(const Snack&) const = default;
};

struct QrShown {
    QString heading;
    QString label;
    QString data;
};

class SettingsScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.isListening());
        bob.start(host.endpoint(), tray);
        controllers = std::make_unique<RouteControllers>(RouteContext{
            .flows = *bob.flows,
            .tray = tray,
            .appState = *bob.state,
            .settings = AppSettings::instance(),
        });
        controllers->add(QStringLiteral("/settings"), [this](const RouteContext& context, const Route&) {
            return std::make_unique<SettingsScreen>(context, seams());
        });
        navigator = std::make_unique<Navigator>(controllers.get());
        navigator->setHome({});
    }
    void TearDown() override {
        qrClosed.set(true);
        navigator.reset();
        controllers.reset();
    }

    SettingsScreen::Seams seams() {
        SettingsScreen::Seams s;
        s.navigator = navigator.get();
        s.clipboard = &clipboard;
        s.launcher = &launcher;
        s.showQr = [this](QString heading, QString label, QString data) {
            return showQr(this, std::move(heading), std::move(label), std::move(data));
        };
        s.showSnackBar = [this](QString title, QString line) { snacks.append({title, line}); };
        return s;
    }
    static QCoro::Task<void> showQr(SettingsScreenTest* test, QString heading, QString label, QString data) {
        test->qrs.append({heading, label, data});
        auto closed = test->qrClosed.wait();
        co_await closed;
    }

    // From the this-device tile: over the first route.
    SettingsScreen& openPushed() {
        navigator->pushNamed(QStringLiteral("/settings"));
        return current();
    }
    // From the main menu: in place of the first route, nothing below.
    SettingsScreen& openFromMenu() {
        navigator->replaceNamed(QStringLiteral("/settings"));
        return current();
    }
    SettingsScreen& current() {
        auto* screen = qobject_cast<SettingsScreen*>(navigator->currentController());
        EXPECT_NE(screen, nullptr);
        EXPECT_TRUE(screen->servicesLoaded());
        return *screen;
    }
    QString storedName() const { return bob.services().deviceName(); }

    test::FlowEnvironment env;
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    std::unique_ptr<RouteControllers> controllers;
    std::unique_ptr<Navigator> navigator;
    test::FakeClipboard clipboard;
    test::FakeUrlLauncher launcher;
    QList<Snack> snacks;
    QList<QrShown> qrs;
    Later<bool> qrClosed;
};

}  // namespace

TEST(SettingsRules, ANameIsNewOnlyWhenItsTrimmedTextDiffersFromTheCurrentName) {
    const struct {
        const char* text;
        std::optional<QString> name;
        bool dirty;
    } rows[] = {
        {"Bob", QStringLiteral("Bob"), false},
        {"Bob  ", QStringLiteral("Bob"), false},
        {"\tBob\n", QStringLiteral("Bob"), false},
        {"Bobby", QStringLiteral("Bob"), true},
        {"bob", QStringLiteral("Bob"), true},
        // Blanks are new, though saving them does nothing.
        {"   ", QStringLiteral("Bob"), true},
        {"", std::nullopt, false},
        {"  ", std::nullopt, false},
        {"Bob", std::nullopt, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isDirty(QString::fromUtf8(row.text), row.name), row.dirty)
            << '"' << row.text << "\" against " << row.name.value_or(QStringLiteral("none")).toStdString();
    }
}

TEST(SettingsRules, TheMailHasNoRecipientAndItsSubjectAndBodyAreUriComponents) {
    const struct {
        QString subject;
        QString body;
        const char* encoded;
    } rows[] = {
        {QStringLiteral("Add Bob"), QStringLiteral("Bob: https://x/app/favorite/eyJ9"),
         "mailto:?subject=Add%20Bob&body=Bob%3A%20https%3A%2F%2Fx%2Fapp%2Ffavorite%2FeyJ9"},
        // What would end the subject or start another field stays inside it.
        {QStringLiteral("a&b=c?d#e+f%"), QStringLiteral("x"),
         "mailto:?subject=a%26b%3Dc%3Fd%23e%2Bf%25&body=x"},
        {QStringLiteral("Añadir «Bob»"), QStringLiteral("line\nnext"),
         "mailto:?subject=A%C3%B1adir%20%C2%ABBob%C2%BB&body=line%0Anext"},
        {QStringLiteral("-_.!~*'()"), QString(), "mailto:?subject=-_.!~*'()&body="},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.subject.toStdString());
        const QUrl mail = buildMailto(row.subject, row.body);
        EXPECT_EQ(mail.toEncoded(), QByteArray(row.encoded));
        EXPECT_EQ(mail.scheme(), QStringLiteral("mailto"));
        EXPECT_TRUE(mail.path().isEmpty()) << "no recipient";
        const QUrlQuery query(mail);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), row.subject);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), row.body);
    }
}

TEST(SettingsRules, TheLanguageMenuOffersThirteenChoicesAndFindsTheStoredOne) {
    const auto strings = lookupAppLocalizations(Locale(QStringLiteral("de")));
    const QList<LanguageOption> options = languageOptions(*strings);
    QStringList labels;
    QStringList tags;
    for (const LanguageOption& option : options) {
        labels.append(option.label);
        tags.append(option.locale ? AppSettings::_localeToTag(*option.locale) : QStringLiteral("-"));
    }
    EXPECT_EQ(labels, (QStringList{strings->settingsLanguageSystem(), "English", "বাংলা", "العربية",
                                   "Deutsch", "Español", "Français", "עברית", "日本語", "Português (Brasil)",
                                   "Русский", "فارسی", "Bahasa Indonesia"}));
    EXPECT_EQ(tags,
              (QStringList{"-", "en", "bn", "ar", "de", "es", "fr", "he", "ja", "pt_BR", "ru", "fa", "id"}));

    const struct {
        std::optional<QString> stored;
        int index;
    } rows[] = {
        {std::nullopt, 0},
        {QStringLiteral("ar"), 3},
        {QStringLiteral("pt_BR"), 9},
        {QStringLiteral("iw"), 7},
        // Offered only through the system's locale, and an unsupported choice.
        {QStringLiteral("pt"), -1},
        {QStringLiteral("zh"), -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(languageIndex(options, AppSettings::_parseLocale(row.stored)), row.index)
            << row.stored.value_or(QStringLiteral("none")).toStdString();
    }
}

TEST_F(SettingsScreenTest, SavingFromTheTileReturnsToTheScreenBelowAndFromTheMenuStaysWithASnackBar) {
    SettingsScreen& pushed = openPushed();
    EXPECT_EQ(pushed.nameText(), QStringLiteral("Bob"));
    EXPECT_FALSE(pushed.nameDirty());
    pushed.setNameText(QStringLiteral("  Lab  "));
    EXPECT_TRUE(pushed.nameDirty());
    QPointer<SettingsScreen> alive(&pushed);
    runTask(pushed.saveNameNow());
    EXPECT_EQ(storedName(), QStringLiteral("Lab"));
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_EQ(navigator->currentRoute(), QString::fromLatin1(kHomeRoute));
    EXPECT_TRUE(snacks.isEmpty());

    SettingsScreen& alone = openFromMenu();
    alone.setNameText(QStringLiteral("Studio"));
    runTask(alone.saveNameNow());
    EXPECT_EQ(storedName(), QStringLiteral("Studio"));
    EXPECT_EQ(navigator->currentController(), &alone) << "nothing to go back to";
    EXPECT_EQ(snacks, (QList<Snack>{{QStringLiteral("Kovra"), QStringLiteral("Device name updated.")}}));
    EXPECT_FALSE(alone.nameDirty()) << "the saved name is the current one";
    EXPECT_FALSE(alone.savingName());
}

TEST_F(SettingsScreenTest, AFailedSaveEndsSavingKeepsTheNewNameAndSaysWhy) {
    SettingsScreen& screen = openPushed();
    screen.setNameText(QStringLiteral("Lab"));
    bob.store->setFailingWrites(true);
    QList<bool> saving;
    QObject::connect(&screen, &SettingsScreen::nameStateChanged, [&] { saving.append(screen.savingName()); });
    runTask(screen.saveNameNow());
    EXPECT_EQ(saving, (QList<bool>{true, false}));
    EXPECT_TRUE(screen.nameDirty());
    EXPECT_EQ(screen.nameText(), QStringLiteral("Lab"));
    EXPECT_EQ(storedName(), QStringLiteral("Bob"));
    EXPECT_EQ(navigator->currentController(), &screen) << "a failed save stays on the screen";
    EXPECT_EQ(snacks, (QList<Snack>{{QStringLiteral("Kovra"),
                                     QStringLiteral("Secure storage write failed: key=kovra_device_name")}}));

    // Once the store works again the same field saves.
    bob.store->setFailingWrites(false);
    runTask(screen.saveNameNow());
    EXPECT_EQ(storedName(), QStringLiteral("Lab"));
}

TEST_F(SettingsScreenTest, BlankOrUnchangedNamesAreNeverSaved) {
    SettingsScreen& screen = openFromMenu();
    const struct {
        const char* text;
        bool dirty;
    } rows[] = {{"Bob   ", false}, {"   ", true}, {"", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        screen.setNameText(QString::fromUtf8(row.text));
        EXPECT_EQ(screen.nameDirty(), row.dirty);
        // The field's Return saves only a new name; the button, shown only
        // for one, saves nothing blank.
        screen.submitName();
        if (screen.nameDirty()) {
            runTask(screen.saveNameNow());
        }
        QCoreApplication::processEvents();
        EXPECT_FALSE(screen.savingName());
    }
    EXPECT_TRUE(bob.store->writes().filter(QStringLiteral("kovra_device_name")).isEmpty());
    EXPECT_TRUE(snacks.isEmpty());
    EXPECT_EQ(storedName(), QStringLiteral("Bob"));
}

TEST_F(SettingsScreenTest, EachFavoriteLinkIsFreshlySignedAndAddsThisDevice) {
    SettingsScreen& screen = openFromMenu();
    runTask(screen.copyFavoriteLinkNow());
    runTask(screen.copyFavoriteLinkNow());
    ASSERT_EQ(clipboard.texts.size(), 2);
    EXPECT_NE(clipboard.texts[0], clipboard.texts[1]);
    const QString prefix = QString::fromLatin1(build::kWebOrigin) + QStringLiteral("/app/favorite/");
    for (const QString& link : clipboard.texts) {
        ASSERT_TRUE(link.startsWith(prefix)) << link.toStdString();
        const SignedDeviceEnvelope record = SignedDeviceEnvelope::fromActorHeader(link.mid(prefix.size()));
        EXPECT_TRUE(record.hasValidSignature());
        EXPECT_EQ(record.id, bob.id());
        EXPECT_EQ(record.name, QStringLiteral("Bob"));
        EXPECT_EQ(record.identity, bob.services().identity().identityPublicKey());
    }
    // Neither link's record is the one the cloud calls use.
    const QString actor = runTask(bob.services().buildSignedWanDeviceEnvelope()).actorHeader();
    EXPECT_NE(actor, clipboard.texts[0].mid(prefix.size()));
    EXPECT_NE(actor, clipboard.texts[1].mid(prefix.size()));
    EXPECT_EQ(snacks.size(), 2);
    EXPECT_EQ(snacks.last(), (Snack{QStringLiteral("Kovra"), QStringLiteral("Favorite link copied.")}));
    EXPECT_FALSE(screen.linkBusy());
    EXPECT_TRUE(screen.linkError().isEmpty());
    EXPECT_FALSE(env.log.logged(clipboard.texts[0].mid(prefix.size()))) << "the link is never logged";
    EXPECT_FALSE(env.log.logged(clipboard.texts[1].mid(prefix.size())));
}

// Whoever holds a link holds a signed record of this device; with the
// stand-in taking only registered records, it must act for nothing, before
// the program registers and after.
TEST_F(SettingsScreenTest, AFavoriteLinksRecordNeverActsForThisDevice) {
    host.emulator().setStrictActor(true);
    SettingsScreen& screen = openFromMenu();
    runTask(screen.copyFavoriteLinkNow());
    ASSERT_EQ(clipboard.texts.size(), 1);
    const QString prefix = QString::fromLatin1(build::kWebOrigin) + QStringLiteral("/app/favorite/");
    const SignedDeviceEnvelope link =
        SignedDeviceEnvelope::fromActorHeader(clipboard.texts[0].mid(prefix.size()));
    CloudApiService& api = bob.services().cloudApi();
    const auto status = [](auto task) {
        try {
            runTask(std::move(task));
            return 200;
        } catch (const CloudApiException& e) {
            return e.statusCode();
        }
    };
    const auto refused = [&](const std::optional<QString>& transferId) {
        EXPECT_EQ(status(api.getMailboxMessages(fixedActor(link))), 401);
        CloudEventsService events(api);
        EXPECT_ANY_THROW(runTask(events.connect(link)));
        EXPECT_EQ(host.emulator().openSockets(bob.id()), 0);
        if (transferId) {
            EXPECT_EQ(status(api.cancelTransfer(fixedActor(link), *transferId)), 401);
            EXPECT_EQ(host.emulator().transfer(*transferId)->state, "created");
        }
    };
    {
        SCOPED_TRACE("before the program registers");
        refused(std::nullopt);
    }
    runTask(api.registerDevice(bob.services().actorProvider()));
    test::CloudPeer alice(QStringLiteral("Alice"), host.endpoint());
    const SignedDeviceEnvelope aliceRecord = runTask(test::CloudPeer::makeRecord(&alice));
    runTask(alice.api->registerDevice(fixedActor(aliceRecord)));
    const QString transferId =
        runTask(
            alice.api->createTransfer(cloudFilePlan({OutgoingFile{{}, QStringLiteral("scan.pdf"), 3, "pdf"}}),
                                      bob.id(), fixedActor(aliceRecord)))
            .id;
    {
        SCOPED_TRACE("after the program registers");
        refused(transferId);
    }
    // The program's own record acts.
    EXPECT_EQ(status(api.getMailboxMessages(bob.services().actorProvider())), 200);
}

TEST_F(SettingsScreenTest, WhileTheQrCodeShowsTheOtherLinkActionsWait) {
    SettingsScreen& screen = openFromMenu();
    screen.showFavoriteQrCode();
    ASSERT_TRUE(waitUntil([&] { return qrs.size() == 1; }, kWaitMs));
    EXPECT_EQ(qrs[0].heading, QStringLiteral("Favorite QR Code"));
    EXPECT_EQ(qrs[0].label, QStringLiteral("Bob"));
    EXPECT_TRUE(
        qrs[0].data.startsWith(QString::fromLatin1(build::kWebOrigin) + QStringLiteral("/app/favorite/")));
    EXPECT_TRUE(screen.linkBusy());

    runTask(screen.copyFavoriteLinkNow());
    runTask(screen.shareByEmailNow());
    screen.showFavoriteQrCode();
    QCoreApplication::processEvents();
    EXPECT_TRUE(clipboard.texts.isEmpty());
    EXPECT_TRUE(launcher.opened.isEmpty());
    EXPECT_EQ(qrs.size(), 1);

    qrClosed.set(true);
    ASSERT_TRUE(waitUntil([&] { return !screen.linkBusy(); }));
    runTask(screen.copyFavoriteLinkNow());
    EXPECT_EQ(clipboard.texts.size(), 1);
}

TEST_F(SettingsScreenTest, TheMailCarriesTheNameAndLinkAndAMissingMailProgramIsSaid) {
    SettingsScreen& screen = openFromMenu();
    runTask(screen.shareByEmailNow());
    ASSERT_EQ(launcher.opened.size(), 1);
    const QUrlQuery mail(launcher.opened[0]);
    EXPECT_TRUE(launcher.opened[0].path().isEmpty());
    EXPECT_EQ(mail.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded),
              QStringLiteral("Add Bob as a Kovra Device Favorite"));
    const QString body = mail.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded);
    const QString prefix =
        QStringLiteral("Bob: ") + QString::fromLatin1(build::kWebOrigin) + "/app/favorite/";
    ASSERT_TRUE(body.startsWith(prefix)) << body.toStdString();
    EXPECT_TRUE(SignedDeviceEnvelope::fromActorHeader(body.mid(prefix.size())).hasValidSignature());
    EXPECT_TRUE(screen.linkError().isEmpty());

    launcher.answer = false;
    runTask(screen.shareByEmailNow());
    EXPECT_EQ(screen.linkError(), QStringLiteral("Could not open mail app"));
    EXPECT_FALSE(screen.linkBusy()) << "the buttons are enabled again";

    // A record that cannot be signed: its own text, until the next action.
    bob.recordFails = true;
    runTask(screen.copyFavoriteLinkNow());
    EXPECT_EQ(screen.linkError(), QStringLiteral("Identity keypair missing from secure storage"));
    EXPECT_TRUE(clipboard.texts.isEmpty());
    EXPECT_FALSE(screen.linkBusy());
    bob.recordFails = false;
    launcher.answer = true;
    runTask(screen.shareByEmailNow());
    EXPECT_TRUE(screen.linkError().isEmpty());
}

TEST_F(SettingsScreenTest, ChoosingALanguageStoresTheChoiceAndSystemDefaultRemovesIt) {
    SettingsScreen& screen = openFromMenu();
    AppSettings& settings = AppSettings::instance();
    EXPECT_EQ(screen.languageIndex(), 0);
    const struct {
        int index;
        std::optional<QString> stored;
        const char* active;
    } rows[] = {
        {3, QStringLiteral("ar"), "ar"},
        {9, QStringLiteral("pt_BR"), "pt_BR"},
        {0, std::nullopt, "en"},
        {7, QStringLiteral("he"), "he"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.index);
        screen.chooseLanguage(row.index);
        ASSERT_TRUE(waitUntil([&] { return screen.languageIndex() == row.index; }));
        EXPECT_EQ(settings.localeName(), QString::fromLatin1(row.active));
        EXPECT_EQ(env.settingsStore.getString(AppSettings::kLocaleKey), row.stored);
        // The menu's own label follows the language at once.
        EXPECT_EQ(screen.languageLabels().first(),
                  lookupAppLocalizations(settings.locale())->settingsLanguageSystem());
    }
}

TEST_F(SettingsScreenTest, EachSwitchSetsItsOwnSetting) {
    SettingsScreen& screen = openFromMenu();
    const struct {
        void (SettingsScreen::*set)(bool);
        bool (SettingsScreen::*get)() const;
        QString key;
    } rows[] = {
        {&SettingsScreen::setAutoAcceptAllTransfers, &SettingsScreen::autoAcceptAllTransfers,
         AppSettings::kAutoAcceptAllTransfersKey},
        {&SettingsScreen::setAlwaysUseCloud, &SettingsScreen::alwaysUseCloud,
         AppSettings::kAlwaysUseCloudKey},
        {&SettingsScreen::setMinimizeToTray, &SettingsScreen::minimizeToTray,
         AppSettings::kMinimizeToTrayKey},
        {&SettingsScreen::setReduceMotion, &SettingsScreen::reduceMotion, AppSettings::kReduceMotionKey},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key.toStdString());
        (screen.*row.set)(true);
        ASSERT_TRUE(waitUntil([&] { return (screen.*row.get)(); }));
        EXPECT_EQ(env.settingsStore.getBool(row.key), true);
        for (const auto& other : rows) {
            if (other.key != row.key) {
                EXPECT_FALSE((screen.*other.get)()) << other.key.toStdString();
            }
        }
        (screen.*row.set)(false);
        ASSERT_TRUE(waitUntil([&] { return !(screen.*row.get)(); }));
        EXPECT_EQ(env.settingsStore.getBool(row.key), false);
    }
}

TEST_F(SettingsScreenTest, BackLeavesToTheScreenBelowOrElseToHome) {
    SettingsScreen& pushed = openPushed();
    pushed.goBack();
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_EQ(navigator->currentRoute(), QString::fromLatin1(kHomeRoute));

    SettingsScreen& alone = openFromMenu();
    alone.goBack();
    EXPECT_EQ(navigator->depth(), 1);
    EXPECT_EQ(navigator->currentRoute(), QStringLiteral("/home"));
}
