// The dialogs a link opens, in the real root view: the favourite question
// (its details, which button the keyboard starts on, English and Arabic
// shots) and the receive-by-code dialog prefilled by the link router, which
// claims nothing until Receive.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTest>

#include "fake_preferences_store.h"
#include "l10n/app_localizations.h"
#include "program/app_state.h"
#include "qt_printers.h"
#include "root_view_fixture.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "screens/link_router.h"
#include "utilities/async.h"
#include "view_capture.h"
#include "widgets/device_tiles.h"
#include "widgets/dialog_host.h"
#include "widgets/favorite_link_dialog.h"
#include "widgets/snack_bar_host.h"

using namespace kovra;
using kovra::test::waitUntil;

namespace {

struct LinkDialogViews : test::RootViewTest {
    // Asks through the real helper and waits until the dialog shows.
    std::shared_ptr<std::optional<bool>> ask(FavoriteLinkPrompt prompt, QObject** dialog) {
        auto answer = std::make_shared<std::optional<bool>>();
        spawn(
            [](DialogHost* host, FavoriteLinkPrompt p,
               std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
                QCoro::Task<bool> asking = askFavoriteLink(*host, std::move(p));
                *out = co_await std::move(asking);
            }(app->dialogs(), std::move(prompt), answer),
            QStringLiteral("test favorite dialog"));
        *dialog = shown();
        return answer;
    }
    QObject* shown() {
        QObject* dialog = nullptr;
        [&] {
            ASSERT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().size() == 1; }));
            dialog = app->dialogs()->openDialogs().value(0);
            ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
        }();
        return dialog;
    }
    static QQuickItem* item(QObject* dialog, const char* name) {
        auto* found = dialog->findChild<QQuickItem*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString focusedName() const {
        QQuickItem* focused = app->widget()->quickWindow()->activeFocusItem();
        return focused ? focused->objectName() : QString();
    }
    void key(Qt::Key k) { QTest::keyClick(window->windowHandle(), k); }
    void letGo() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

const FavoriteLinkPrompt kBeta{
    QStringLiteral("Beta <b>laptop</b>"), QStringLiteral("windows"), QStringLiteral("q3Xv-9Ab"), {}};

struct QuietServices final : LinkRouterServices {
    bool loaded() const override { return true; }
    QString ownDeviceId() const override { return QStringLiteral("kovra-self"); }
    QList<CloudFavoriteDevice> favorites() const override { return {}; }
    QCoro::Task<void> addFavorite(CloudFavoriteDevice) override { co_return; }
    QCoro::Task<void> registerDevice() override { co_return; }
    QCoro::Task<QString> getShareLog() override { co_return QStringLiteral("a.pdf -> Ali"); }
    QCoro::Task<void> clearShareLog() override {
        ++shareLogClears;
        co_return;
    }
    void startCodeReceive(QString code) override { codes << code; }
    QStringList codes;
    int shareLogClears = 0;
};

}  // namespace

TEST_F(LinkDialogViews, TheFavoriteQuestionNamesTheDeviceAndAddsOnlyOnAdd) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        openRootView(QString::fromLatin1(locale));
        QObject* dialog = nullptr;
        auto answer = ask(kBeta, &dialog);
        ASSERT_NE(dialog, nullptr);
        const auto strings = lookupAppLocalizations(Locale(QString::fromLatin1(locale)));
        EXPECT_TRUE(item(dialog, "favoriteLinkPrompt")
                        ->property("text")
                        .toString()
                        .endsWith(strings->snackAddFavoritePrompt(isolatedText(kBeta.name))));
        // Markup in a name is shown as written.
        EXPECT_EQ(item(dialog, "favoriteLinkName")->property("textFormat").toInt(), int(Qt::PlainText));
        EXPECT_EQ(item(dialog, "favoriteLinkFingerprint")->property("text").toString(), kBeta.fingerprint);
        EXPECT_EQ(item(dialog, "favoriteLinkPlatform")->property("name").toString(),
                  devicePlatformIcon(kBeta.platform));
        EXPECT_FALSE(item(dialog, "favoriteLinkReplaces")->isVisible());
        // Anything may open a link: Cancel has the focus, Add takes a move.
        EXPECT_EQ(focusedName(), QStringLiteral("cancelButton"));
        test::saveViewScreenshot(
            *window, *app->widget(),
            QStringLiteral("favorite_link_dialog_%1.png").arg(QString::fromLatin1(locale)));
        test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("favorite link dialog"));
        key(Qt::Key_Tab);
        EXPECT_EQ(focusedName(), QStringLiteral("addButton"));
        key(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(*answer, std::optional<bool>(true));
        letGo();
    }
}

TEST_F(LinkDialogViews, TheKeyboardLeavesTheFavoriteQuestionWithoutAdding) {
    openRootView(QStringLiteral("en"));
    const struct {
        const char* what;
        std::vector<Qt::Key> keys;
    } rows[] = {
        {"Escape", {Qt::Key_Escape}},
        // A Return meant for something else lands on Cancel.
        {"Return", {Qt::Key_Return}},
        // Tab from Add wraps round to Cancel (the dialog's only other stop).
        {"Tab to Add, Tab back to Cancel, Return", {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Return}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QObject* dialog = nullptr;
        auto answer = ask(kBeta, &dialog);
        ASSERT_NE(dialog, nullptr);
        for (Qt::Key k : row.keys) {
            key(k);
        }
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(*answer, std::optional<bool>(false));
        letGo();
    }
}

TEST_F(LinkDialogViews, AReplacementIsSaidAndCancelHasTheFocus) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        openRootView(QString::fromLatin1(locale));
        FavoriteLinkPrompt prompt = kBeta;
        prompt.replacedName = QStringLiteral("Old Beta");
        QObject* dialog = nullptr;
        auto answer = ask(prompt, &dialog);
        ASSERT_NE(dialog, nullptr);
        const auto strings = lookupAppLocalizations(Locale(QString::fromLatin1(locale)));
        QQuickItem* warning = item(dialog, "favoriteLinkReplaces");
        EXPECT_TRUE(warning->isVisible());
        EXPECT_TRUE(warning->property("text").toString().endsWith(
            strings->favoriteLinkReplaces(isolatedText(QStringLiteral("Old Beta")))));
        EXPECT_EQ(focusedName(), QStringLiteral("cancelButton"));
        test::saveViewScreenshot(
            *window, *app->widget(),
            QStringLiteral("favorite_link_replaces_%1.png").arg(QString::fromLatin1(locale)));
        test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("favorite replacement dialog"));
        key(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(*answer, std::optional<bool>(false));
        letGo();
    }
}

TEST_F(LinkDialogViews, ACodeLinkPrefillsTheDialogAndWaitsForReceive) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        openRootView(QString::fromLatin1(locale));
        test::FakePreferencesStore prefs;
        AppState state{AppStateSeams{{}, &prefs}};
        QuietServices services;
        int fronted = 0;
        RootViewLinkUi ui(
            &UiHost::instance(), [] { return true; }, [&] { ++fronted; });
        LinkRouter router(state, services, ui,
                          [] { return lookupAppLocalizations(Locale(QStringLiteral("en"))); });

        // A Return meant for something else cancels; only Receive claims.
        for (const char* closeWith : {"Return", "receiveButton"}) {
            SCOPED_TRACE(closeWith);
            router.handleLink(QStringLiteral("kovra://app/abcd-1234"));
            QObject* dialog = shown();
            ASSERT_NE(dialog, nullptr);
            QQuickItem* field = item(dialog, "codeField");
            EXPECT_EQ(field->property("text").toString(), QStringLiteral("ABCD-1234"));
            ASSERT_TRUE(waitUntil([&] { return item(dialog, "cancelButton")->hasActiveFocus(); }));
            QCoreApplication::processEvents();
            EXPECT_TRUE(services.codes.isEmpty());
            EXPECT_TRUE(app->dialogs()->isOpen(dialog));
            if (QByteArray(closeWith) == "Return") {
                test::saveViewScreenshot(
                    *window, *app->widget(),
                    QStringLiteral("receive_code_link_%1.png").arg(QString::fromLatin1(locale)));
                key(Qt::Key_Return);
            } else {
                QMetaObject::invokeMethod(item(dialog, closeWith), "clicked");
            }
            ASSERT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().isEmpty(); }));
            letGo();
        }
        ASSERT_TRUE(waitUntil([&] { return !services.codes.isEmpty(); }));
        EXPECT_EQ(services.codes, QStringList{QStringLiteral("ABCD-1234")});
        EXPECT_EQ(fronted, 2);
    }
}

TEST_F(LinkDialogViews, ClearInTheShareLogOfALinkClosesThatDialogAndSaysSo) {
    openRootView(QStringLiteral("en"));
    test::FakePreferencesStore prefs;
    AppState state{AppStateSeams{{}, &prefs}};
    QuietServices services;
    RootViewLinkUi ui(
        &UiHost::instance(), [] { return true; }, [] {});
    LinkRouter router(state, services, ui,
                      [] { return lookupAppLocalizations(Locale(QStringLiteral("en"))); });

    router.handleLink(QStringLiteral("kovra://app/sharelog"));
    QObject* dialog = shown();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(item(dialog, "shareLogText")->property("text").toString(), QStringLiteral("a.pdf -> Ali"));
    QMetaObject::invokeMethod(item(dialog, "clearButton"), "clicked");
    ASSERT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().isEmpty(); }));
    EXPECT_EQ(services.shareLogClears, 1);
    SnackBarHost* bars = UiHost::instance().snackBars();
    ASSERT_NE(bars, nullptr);
    ASSERT_TRUE(waitUntil([&] { return bars->current() != nullptr; }));
    EXPECT_EQ(bars->current()->title(), QStringLiteral("Share log cleared"));
    letGo();
}
