// The Devices screen as a person meets it: the program's root view with the
// program's route controllers over a real container on the cloud stand-in,
// a peer on loopback, and the keyboard or a drop from outside.
#include <gtest/gtest.h>

#include <QFile>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWidget>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

#include "../flows/flow_fixture.h"
#include "fake_file_picker.h"
#include "file_hash.h"
#include "l10n/app_localizations.h"
#include "log_capture.h"
#include "models/discovery_message.h"
#include "root_view_fixture.h"
#include "screens/list_screen.h"
#include "screens/route_controllers.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "services/lan/lan_server.h"
#include "test_control/test_control.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/json_parse.h"
#include "view_capture.h"
#include "widgets/device_list_model.h"
#include "view_ports/dialog_host.h"
#include "widgets/snack_bar_host.h"
#include "widgets/view_search.h"

using namespace kovra;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

struct DevicesView : test::RootViewTest {
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    test::Installation carol{QStringLiteral("Carol")};
    test::FakeFilePicker picker;
    test::LogCapture log;
    QTemporaryDir sources{QDir::tempPath() + QStringLiteral("/kovra view XXXXXX")};
    std::unique_ptr<RouteControllers> controllers;

    void open(const QString& locale) {
        if (!bob.state) {
            bob.start(host.endpoint(), tray);
            carol.start(host.endpoint(), tray);
            carol.services().setAcceptRequestHandler([](std::shared_ptr<LanAcceptRequest> request) {
                request->accept();
                return []() -> QCoro::Task<void> { co_return; }();
            });
        }
        // The old view and its controllers go before the factory they came from.
        app.reset();
        window.reset();
        controllers = std::make_unique<RouteControllers>(RouteContext{
            .flows = *bob.flows,
            .tray = tray,
            .appState = *bob.state,
            .settings = AppSettings::instance(),
            .ui = &UiHost::instance(),
            .picker = &picker,
        });
        addScreenControllers(*controllers);
        openRootView(locale, KovraAppOptions{.controllers = controllers.get()});
        // The program opens on Home; the menu's Devices item replaces it.
        app->navigator().replaceNamed(QStringLiteral("/devices"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window->activateWindow();
        ASSERT_TRUE(
            waitUntil([&] { return screen() && screen()->body() == int(DevicesBody::ready); }, kWaitMs));
        // No transition still draws the page before.
        auto* stack = app->rootItem()->findChild<QQuickItem*>(QStringLiteral("navigatorStack"));
        ASSERT_TRUE(waitUntil([&] { return stack && !stack->property("busy").toBool(); }));
        // Registered, so the list keeps its cloud arrangement while a test looks at it.
        ASSERT_TRUE(waitUntil([&] { return screen()->cloudModeEnabled(); }, kWaitMs));
    }
    void TearDown() override {
        test::RootViewTest::TearDown();
        controllers.reset();
    }
    ListScreen* screen() const {
        return app ? qobject_cast<ListScreen*>(app->navigator().currentController()) : nullptr;
    }

    void announceCarol() { test::announceOnLan(carol, bob, QStringLiteral("Carol")); }
    QString file(const QString& name, qint64 size) {
        const QString path = sources.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::patternBytes(size, int(size % 83)));
        return path;
    }
    QString tileName() const { return QStringLiteral("deviceTile:") + carol.id(); }
    // Carol's tile on the page, once the list shows her.
    QQuickItem* carolsTile() {
        announceCarol();
        QQuickItem* tile = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (tile = find(tileName())) != nullptr; }, kWaitMs));
        bob.discovered = {};
        if (screen() && screen()->deviceList()) {
            for (const char* kind : {"lanDevice", "nearby"}) {
                if (const auto r = screen()->deviceList()->row(QString::fromLatin1(kind), carol.id())) {
                    bob.discovered = {*r->device};
                }
            }
        }
        return tile;
    }
};

}  // namespace

TEST_F(DevicesView, ShowsTheListAndReadsRightToLeftInArabicWithEveryControlReachable) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        ASSERT_NE(carolsTile(), nullptr);
        EXPECT_NE(find(QStringLiteral("fab:sendFiles")), nullptr);
        EXPECT_TRUE(test::shaderLayeredItems(app->widget()->rootObject()).isEmpty());
        test::saveViewScreenshot(*window, *app->widget(),
                                 QStringLiteral("devices_screen_%1.png").arg(QString::fromLatin1(locale)));
        // Under the bar, which the frame's own tests drive: the pull panel, the list, the
        // floating buttons.
        test::expectKeyboardAccessible(*app->widget(), pageBody(), QStringLiteral("Devices page"));
        QQuickItem* tile = find(tileName());
        const QPointF at = tile->mapToItem(nullptr, QPointF(0, 0));
        const bool mirrored = QString::fromLatin1(locale) == QLatin1String("ar");
        // The avatar leads: on the left in English, on the right in Arabic.
        QQuickItem* avatar = find(QStringLiteral("devicePlatform:") + carol.id());
        if (avatar) {
            const QPointF a = avatar->mapToItem(nullptr, QPointF(0, 0));
            EXPECT_EQ(a.x() > at.x() + tile->width() / 2, mirrored);
        }
    }
}

TEST_F(DevicesView, APathWithABlankDroppedOnTheTileReachesCarol) {
    open(QStringLiteral("en"));
    ASSERT_NE(carolsTile(), nullptr);
    const QString dropped = file(QStringLiteral("a dropped file.bin"), 50'000);
    runTestControlCommand({QStringLiteral("drop"), tileName(), dropped});
    ASSERT_TRUE(waitUntil(
        [&] {
            return test::fileHash(carol.inbox.filePath(QStringLiteral("a dropped file.bin"))) ==
                   test::fileHash(dropped);
        },
        kWaitMs));
}

TEST_F(DevicesView, F5AnnouncesThisDeviceAgain) {
    open(QStringLiteral("en"));
    log.clear();
    QTest::keyClick(window->windowHandle(), Qt::Key_F5);
    EXPECT_TRUE(waitUntil([&] { return log.loggedLine(QStringLiteral("_refreshDiscovery")); }));
}

TEST_F(DevicesView, EnterOnATileReachedByTabPicksFilesAndSendsThem) {
    open(QStringLiteral("en"));
    QQuickItem* tile = carolsTile();
    ASSERT_NE(tile, nullptr);
    const QString picked = file(QStringLiteral("picked by keyboard.bin"), 70'000);
    picker.answers = {QStringList{picked}};
    app->widget()->setFocus();
    QQuickItem* focused = nullptr;
    for (int i = 0; i < 40 && focused != tile; ++i) {
        QTest::keyClick(app->widget(), Qt::Key_Tab);
        focused = app->widget()->quickWindow()->activeFocusItem();
    }
    ASSERT_EQ(focused, tile) << (focused ? focused->objectName().toStdString() : std::string("nothing"));
    QTest::keyClick(app->widget(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil(
        [&] {
            return test::fileHash(carol.inbox.filePath(QStringLiteral("picked by keyboard.bin"))) ==
                   test::fileHash(picked);
        },
        kWaitMs));
    EXPECT_EQ(picker.calls, QList<bool>{false});
}

TEST_F(DevicesView, ASnackBarLiftsTheFloatingButtonsAboveIt) {
    open(QStringLiteral("en"));
    QQuickItem* fab = find(QStringLiteral("fab:sendFiles"));
    ASSERT_NE(fab, nullptr);
    const auto bottomOf = [](QQuickItem* item) { return item->mapToScene(QPointF(0, item->height())).y(); };
    const qreal restingBottom = bottomOf(fab);
    QPointer<SnackBar> bar =
        UiHost::instance().snackBars()->offerFavorite(QStringLiteral("Carol"), true, [] {});
    QQuickItem* shown = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (shown = find(QStringLiteral("snackBar"))) != nullptr; }));
    const qreal barTop = shown->mapToScene(QPointF(0, 0)).y();
    ASSERT_TRUE(waitUntil([&] { return bottomOf(fab) <= barTop; })) << bottomOf(fab) << " over " << barTop;
    test::saveViewScreenshot(*window, *app->widget(), QStringLiteral("devices_screen_offer_en.png"));
    UiHost::instance().snackBars()->clear();
    EXPECT_TRUE(waitUntil([&] { return bottomOf(fab) == restingBottom; }));
}

namespace {

// An announcement of `id` under a key of its own, as any host nearby can make.
QByteArray impostorAnnouncement(const QString& id, const QString& name, quint16 port) {
    const crypto::Ed25519KeyPair keys = crypto::ed25519Generate();
    const QString identity = base64UrlNoPadding(keys.publicKey);
    const QString ephemeral = base64UrlNoPadding(crypto::x25519Generate().publicKey);
    const QString nonce = newNonce();
    const QString payload =
        signedLanDiscoveryPayload(id, name, QStringLiteral("linux"), identity, ephemeral, nonce);
    const QString sig = base64UrlNoPadding(crypto::ed25519Sign(keys.seed, payload.toUtf8()));
    return toJsonBytes(DiscoveryMessage::signedLan(false, id, identity, ephemeral, port, name, nonce, sig,
                                                   Clock::system().nowSeconds())
                           .toJson());
}

}  // namespace

TEST_F(DevicesView, AStrangerUnderAFavouritesIdIsNotItsKeyAndItsStarAsksBeforeReplacingIt) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        const QString carolKey = carol.services().identity().identityPublicKey();
        runTask(bob.services().favorites().add(
            CloudFavoriteDevice{carol.id(), QStringLiteral("Carol"), QStringLiteral("linux"), carolKey, 1}));
        bob.network.deliver(impostorAnnouncement(carol.id(), QStringLiteral("Carol"), 28999),
                            QStringLiteral("127.0.0.1"));

        // Beside Carol's own tile, the stranger's says it is not her key.
        const auto strangerTile = [&]() -> QQuickItem* {
            for (QObject* o : findViewObjects(app->widget()->rootObject(), tileName())) {
                if (o->property("kind").toString() == QLatin1String("nearby") && isShownView(o)) {
                    return qobject_cast<QQuickItem*>(o);
                }
            }
            return nullptr;
        };
        QQuickItem* tile = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (tile = strangerTile()) != nullptr; }, kWaitMs));
        EXPECT_TRUE(tile->property("impostor").toBool());
        const auto strings = lookupAppLocalizations(Locale(QString::fromLatin1(locale)));
        EXPECT_EQ(tile->property("subtitle").toString(), strings->tileNotFavoriteKey());
        EXPECT_TRUE(tile->property("accessibleName").toString().contains(strings->tileNotFavoriteKey()));
        test::saveViewScreenshot(*window, *app->widget(),
                                 QStringLiteral("devices_impostor_%1.png").arg(QString::fromLatin1(locale)));

        // Its star, reached and pressed from the keyboard, asks as a favourite
        // link that replaces one does: Cancel has the focus, and Return keeps
        // Carol's key.
        QQuickItem* star = tile->property("star").value<QQuickItem*>();
        ASSERT_NE(star, nullptr);
        const auto askingDialog = [&]() -> QObject* {
            for (QObject* dialog : app->dialogs()->openDialogs()) {
                if (dialog->objectName() == QLatin1String("favoriteLinkDialog") &&
                    dialog->property("opened").toBool()) {
                    return dialog;
                }
            }
            return nullptr;
        };
        log.clear();
        app->widget()->setFocus();
        for (int i = 0; i < 40 && app->widget()->quickWindow()->activeFocusItem() != star; ++i) {
            QTest::keyClick(app->widget(), Qt::Key_Tab);
        }
        ASSERT_EQ(app->widget()->quickWindow()->activeFocusItem(), star);
        QTest::keyClick(app->widget(), Qt::Key_Space);
        QObject* dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (dialog = askingDialog()) != nullptr; }, kWaitMs));
        EXPECT_TRUE(dialog->property("replacing").toBool());
        QQuickItem* focused = app->widget()->quickWindow()->activeFocusItem();
        EXPECT_EQ(focused ? focused->objectName() : QString(), QStringLiteral("cancelButton"));
        QTest::keyClick(window->windowHandle(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil(
            [&] { return log.loggedLine(QStringLiteral("_toggleFavoriteDevice: favorite not replaced")); }));
        ASSERT_EQ(bob.services().favorites().devices().size(), 1);
        EXPECT_EQ(bob.services().favorites().devices()[0].identity, carolKey);
        ASSERT_TRUE(waitUntil([&] { return askingDialog() == nullptr; }));
    }

    // Only a deliberate Add replaces her.
    QQuickItem* star = nullptr;
    for (QObject* o : findViewObjects(app->widget()->rootObject(), tileName())) {
        if (o->property("kind").toString() == QLatin1String("nearby")) {
            star = o->property("star").value<QQuickItem*>();
        }
    }
    ASSERT_NE(star, nullptr);
    QTest::mouseClick(app->widget(), Qt::LeftButton, {},
                      star->mapToItem(nullptr, QPointF(star->width() / 2, star->height() / 2)).toPoint());
    ASSERT_TRUE(waitUntil([&] { return findShownItem(QStringLiteral("addButton")) != nullptr; }, kWaitMs));
    runTestControlCommand({QStringLiteral("press"), QStringLiteral("addButton")});
    ASSERT_TRUE(waitUntil([&] {
        const QList<CloudFavoriteDevice> favourites = bob.services().favorites().devices();
        return favourites.size() == 1 &&
               favourites[0].identity != carol.services().identity().identityPublicKey();
    }));
}
