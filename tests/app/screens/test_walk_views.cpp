// Every route and every dialog of the program, one after another in the real
// root view over the program's controllers (a container on the cloud
// stand-in): each is read through the accessible nodes a screen reader
// reads, and driven by the keyboard, in English and Arabic, and each is
// photographed in Arabic, Persian and Hebrew.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWidget>
#include <functional>
#include <memory>
#include <vector>

#include "../flows/flow_fixture.h"
#include "fake_clipboard.h"
#include "flows/accept_dialogs.h"
#include "l10n/app_localizations_object.h"
#include "root_view_fixture.h"
#include "screens/list_screen.h"
#include "screens/route_controllers.h"
#include "services/device/cloud_favorites_service.h"
#include "services/groups/group_destination_store.h"
#include "services/lan/lan_server.h"
#include "share/share_service.h"
#include "utilities/async.h"
#include "view_capture.h"
#include "view_ports/dialog_host.h"
#include "widgets/device_tiles.h"
#include "widgets/favorite_link_dialog.h"
#include "widgets/group_dialog_host.h"
#include "widgets/group_dialog_models.h"
#include "widgets/lan_failure_dialog.h"
#include "widgets/receive_code_dialog.h"
#include "widgets/share_log_dialog.h"
#include "widgets/stranger_code_dialog.h"

using namespace kovra;
using test::runTask;
using test::waitUntil;

namespace {

constexpr int kWaitMs = 30'000;

struct WalkView : test::RootViewTest {
    emu::CloudEmulatorThread host;
    TransferTrayController tray;
    test::Installation bob{QStringLiteral("Bob")};
    std::unique_ptr<RouteControllers> controllers;
    std::unique_ptr<GroupDialogHost> groupDialogs;
    test::FakeClipboard clipboard;
    platform::ClipboardShareService share{clipboard};
    GroupDestination family;
    QString locale;
    // What the dialog shown now reads and answers through; gone with it.
    std::vector<std::shared_ptr<void>> held;

    void SetUp() override {
        test::RootViewTest::SetUp();
        bob.start(host.endpoint(), tray);
        // A favourite and a group member with Latin names and numbers, which
        // a right-to-left line has to keep whole.
        runTask(bob.services().favorites().add(
            CloudFavoriteDevice{QStringLiteral("zoe-device-id"), QStringLiteral("Zoe's tablet 2"),
                                QStringLiteral("android"), QStringLiteral("key-z"), 1}));
        GroupDestinationStore store;
        family =
            store.newEqualGroup(QStringLiteral("Family 2026"),
                                store.newOwnerDevice(bob.id(), bob.services().identity().identityPublicKey(),
                                                     QStringLiteral("Bob")),
                                GroupSendPolicy::open);
        GroupMember zoe = store.newDeviceMember(QStringLiteral("zoe-device-id"), QStringLiteral("key-z"),
                                                QStringLiteral("Zoe's tablet 2"), QStringLiteral("android"));
        zoe.inviteStatus = QStringLiteral("invited");
        family.members.append(zoe);
        store.save({family});
    }
    void TearDown() override {
        groupDialogs.reset();
        test::RootViewTest::TearDown();
        held.clear();
        controllers.reset();
        GroupDestinationStore().save({});
    }

    void open(const QString& language) {
        locale = language;
        groupDialogs.reset();
        app.reset();
        window.reset();
        controllers = std::make_unique<RouteControllers>(RouteContext{
            .flows = *bob.flows,
            .tray = tray,
            .appState = *bob.state,
            .settings = AppSettings::instance(),
            .ui = &UiHost::instance(),
        });
        addScreenControllers(*controllers);
        openRootView(language, KovraAppOptions{.controllers = controllers.get()});
        window->activateWindow();
        groupDialogs = std::make_unique<GroupDialogHost>(
            [this] { return app ? app->dialogs() : nullptr; },
            [this] {
                return std::optional<AddMembersSources>(addMembersSources(bob.services(), *bob.state));
            });
    }

    QQuickItem* stack() const {
        return app->rootItem()->findChild<QQuickItem*>(QStringLiteral("navigatorStack"));
    }
    QQuickItem* page() const { return stack()->property("currentItem").value<QQuickItem*>(); }
    bool settled(const QString& pageName) const {
        return page() && page()->objectName() == pageName && !stack()->property("busy").toBool();
    }
    QObject* controller() const { return app->navigator().currentController(); }

    bool checksKeyboard() const { return locale == u"en" || locale == u"ar"; }
    // What shows now: photographed in the right-to-left languages, read by
    // the keyboard guard in English and Arabic.
    void check(QObject* root, const QString& name) {
        if (locale != u"en") {
            // An answered dialog goes by deferred deletion, which a nested wait does not deliver.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            test::saveViewScreenshot(*window, *app->widget(),
                                     QStringLiteral("walk_%1_%2.png").arg(name, locale));
        }
        if (checksKeyboard()) {
            test::expectKeyboardAccessible(*app->widget(), root, name + u' ' + locale);
        }
    }

    // The one dialog open, once it has come in whole.
    QObject* shownDialog() const {
        QObject* dialog = nullptr;
        const bool shown = waitUntil(
            [&] {
                const QList<QObject*> open = app->dialogs()->openDialogs();
                dialog = open.size() == 1 ? open.first() : nullptr;
                return dialog && dialog->property("opened").toBool();
            },
            kWaitMs);
        return shown ? dialog : nullptr;
    }
    void closeDialogs() {
        app->dialogs()->withdrawAll();
        EXPECT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().isEmpty(); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        held.clear();
    }
    template <typename T>
    void ask(QCoro::Task<T> question) {
        spawn([](QCoro::Task<T> q) -> QCoro::Task<void> { co_await std::move(q); }(std::move(question)),
              QStringLiteral("walk dialog"));
    }
    template <typename T>
    T* hold(std::shared_ptr<T> part) {
        held.push_back(part);
        return part.get();
    }
    void show(const QString& component, const QVariantMap& properties = {}) {
        app->dialogs()->show(component, properties);
    }
    QVariantMap withModel(QObject* model) { return {{QStringLiteral("model"), QVariant::fromValue(model)}}; }

    void walkRoutes();
    void walkDialogs();
};

struct RouteStop {
    const char* name;
    const char* route;
    // Its page has everything in.
    std::function<bool(WalkView&)> ready;
};

void WalkView::walkRoutes() {
    const auto shown = [](const char* name) {
        return [name](WalkView& walk) { return walk.find(QString::fromLatin1(name)) != nullptr; };
    };
    const RouteStop stops[] = {
        {"home", "/", shown("thisDeviceTile")},
        {"devices", "/devices",
         [](WalkView& walk) {
             auto* screen = qobject_cast<ListScreen*>(walk.controller());
             return screen && screen->body() == int(DevicesBody::ready) && screen->cloudModeEnabled();
         }},
        {"groups", "/groups",
         [](WalkView& walk) { return walk.find(QStringLiteral("groupTile:") + walk.family.id) != nullptr; }},
        {"group_detail", "/groups/detail",
         [](WalkView& walk) {
             return walk.find(QStringLiteral("memberRow:") + walk.family.members[1].id) != nullptr &&
                    walk.find(QStringLiteral("detailChip:settings")) != nullptr;
         }},
        {"settings", "/settings", shown("settingsSectionApp")},
        {"family", "/family", shown("placeholderComingSoon")},
        {"history", "/history", shown("placeholderComingSoon")},
        {"influencer", "/influencer", shown("placeholderComingSoon")},
    };
    for (const RouteStop& stop : stops) {
        SCOPED_TRACE(stop.name);
        const QString route = QString::fromLatin1(stop.route);
        app->navigator().replaceNamed(route, route == u"/groups/detail" ? QVariant(family.id) : QVariant());
        ASSERT_TRUE(waitUntil([&] { return settled(QStringLiteral("page:") + route) && stop.ready(*this); },
                              kWaitMs));
        check(pageBody(), QString::fromLatin1(stop.name));
    }

    // About from the bar, and the licences from About.
    app->navigator().replaceNamed(QStringLiteral("/"));
    ASSERT_TRUE(waitUntil([&] { return settled(QStringLiteral("page:/")); }, kWaitMs));
    QMetaObject::invokeMethod(find(QStringLiteral("aboutButton")), "clicked");
    QObject* about = shownDialog();
    ASSERT_NE(about, nullptr);
    check(about, QStringLiteral("about"));
    QMetaObject::invokeMethod(about->findChild<QQuickItem*>(QStringLiteral("licensesButton")), "clicked");
    // Until About has faded out: it would stand over the rows.
    const QPointer<QObject> leaving = about;
    ASSERT_TRUE(waitUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return settled(QStringLiteral("licencePage")) &&
                   (!leaving || !leaving->property("visible").toBool());
        },
        kWaitMs));
    check(pageBody(), QStringLiteral("licences"));
    app->navigator().pop();
    ASSERT_TRUE(waitUntil([&] { return settled(QStringLiteral("page:/")); }, kWaitMs));
}

struct DialogStop {
    const char* name;
    std::function<void(WalkView&)> open;
};

void WalkView::walkDialogs() {
    const QString ali = QStringLiteral("Ali's laptop 3");
    const DialogStop stops[] = {
        {"accept_local",
         [&](WalkView& walk) {
             auto request = std::make_shared<LanAcceptRequest>();
             request->id = QStringLiteral("dev-a");
             request->identity = QStringLiteral("key-a");
             request->name = ali;
             request->fileCount = 3;
             request->totalBytes = 5'452'595;
             walk.hold(request);
             walk.show(QStringLiteral("AcceptDialog"),
                       walk.withModel(walk.hold(
                           std::make_shared<LanAcceptDialog>(request, LanAcceptDialog::OnAccept{}))));
         }},
        {"accept_cloud",
         [&](WalkView& walk) {
             walk.show(QStringLiteral("AcceptDialog"),
                       walk.withModel(walk.hold(std::make_shared<CloudAcceptDialog>(ali, 1, 1023))));
         }},
        {"receive_code",
         [](WalkView& walk) {
             walk.show(QStringLiteral("ReceiveCodeDialog"),
                       walk.withModel(walk.hold(std::make_shared<ReceiveCodeDialog>())));
         }},
        {"qr",
         [](WalkView& walk) {
             walk.show(QStringLiteral("QrCodeDialog"),
                       {{QStringLiteral("label"), QStringLiteral("ABCD-EFGH")},
                        {QStringLiteral("data"), QStringLiteral("https://kovra.example/app/ABCD-EFGH")}});
         }},
        {"share_log",
         [&](WalkView& walk) {
             walk.show(
                 QStringLiteral("ShareLogDialog"),
                 walk.withModel(walk.hold(std::make_shared<ShareLogDialog>(
                     QStringLiteral("report 2.pdf -> ") + ali + QStringLiteral("\nphoto.jpg -> Family 2026"),
                     [] {}))));
         }},
        {"stranger_code",
         [](WalkView& walk) {
             walk.hold(showStrangerCodeDialog(*walk.app->dialogs(), QStringLiteral("ABCD-EFGH"),
                                              QStringLiteral("https://kovra.example/app/ABCD-EFGH"),
                                              {.clipboard = &walk.clipboard, .share = &walk.share}));
         }},
        {"local_not_ready",
         [&](WalkView& walk) {
             walk.ask(askLanFailure(*walk.app->dialogs(), LanFailureKind::deviceNotReady, ali));
         }},
        {"local_failed",
         [&](WalkView& walk) {
             walk.ask(askLanFailure(*walk.app->dialogs(), LanFailureKind::localTransferFailed, ali));
         }},
        {"confirm",
         [&](WalkView& walk) {
             walk.show(
                 QStringLiteral("ConfirmDialog"),
                 {{QStringLiteral("message"),
                   UiHost::instance().strings()->catalogue().snackAddFavoritePrompt(isolatedText(ali))}});
         }},
        {"favorite_link",
         [&](WalkView& walk) {
             walk.ask(askFavoriteLink(*walk.app->dialogs(),
                                      {ali, QStringLiteral("windows"), QStringLiteral("q3Xv-9Ab"),
                                       QStringLiteral("Zoe's tablet 2")}));
         }},
        {"group_new", [](WalkView& walk) { walk.ask(walk.groupDialogs->askNewGroup()); }},
        {"group_edit", [](WalkView& walk) { walk.ask(walk.groupDialogs->askEditGroup(walk.family, true)); }},
        {"group_view", [](WalkView& walk) { walk.ask(walk.groupDialogs->askEditGroup(walk.family, false)); }},
        {"group_add_members",
         [](WalkView& walk) { walk.ask(walk.groupDialogs->askAddMembers({walk.bob.id()})); }},
        {"group_choose",
         [](WalkView& walk) {
             walk.ask(walk.groupDialogs->askChooseGroup({walk.family}, walk.bob.id(), {}));
         }},
        {"group_remove_device",
         [](WalkView& walk) {
             walk.ask(walk.groupDialogs->askRemoveDevice(QStringLiteral("Zoe's tablet 2")));
         }},
        {"group_leave", [](WalkView& walk) { walk.ask(walk.groupDialogs->askLeaveGroup(walk.family.name)); }},
        {"group_delete",
         [](WalkView& walk) { walk.ask(walk.groupDialogs->askDeleteGroup(walk.family.name)); }},
        {"group_message",
         [](WalkView& walk) { walk.ask(walk.groupDialogs->askGroupMessage(walk.family.name)); }},
        {"update",
         [](WalkView& walk) {
             walk.show(QStringLiteral("UpdateDialog"),
                       {{QStringLiteral("version"), QStringLiteral("9.9.9")}});
         }},
        {"cloud_help", [](WalkView& walk) { walk.show(QStringLiteral("CloudHelpDialog")); }},
    };
    for (const DialogStop& stop : stops) {
        SCOPED_TRACE(stop.name);
        stop.open(*this);
        QObject* dialog = shownDialog();
        ASSERT_NE(dialog, nullptr);
        check(dialog, QString::fromLatin1(stop.name));
        closeDialogs();
    }
}

}  // namespace

TEST_F(WalkView, EveryRouteAndDialogReadsRightAndIsDrivenByTheKeyboardInEachDirection) {
    for (const char* tag : {"en", "ar", "fa", "he"}) {
        SCOPED_TRACE(tag);
        open(QString::fromLatin1(tag));
        ASSERT_TRUE(waitUntil(
            [&] { return settled(QStringLiteral("page:/")) && find(QStringLiteral("thisDeviceTile")); },
            kWaitMs));
        walkDialogs();
        if (HasFatalFailure()) {
            return;
        }
        walkRoutes();
        if (HasFatalFailure()) {
            return;
        }
    }
}
