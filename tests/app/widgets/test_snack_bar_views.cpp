// The snack bars in the real root view, timed by a virtual clock: one at a
// time in the order they came, each gone after its time unless it stays,
// the action run once from the keyboard, and the bar kept while the routes
// change. The program's bar and the favourite offer are photographed in
// English and Arabic.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTest>

#include "fake_clock.h"
#include "l10n/app_localizations_object.h"
#include "root_view_fixture.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "test_control/test_control.h"
#include "view_capture.h"
#include "widgets/snack_bar_host.h"
#include "widgets/theme.h"

using namespace kovra;
using kovra::test::waitUntil;

namespace {

struct SnackBarView : test::RootViewTest {
    test::FakeClock clock;

    void TearDown() override {
        test::RootViewTest::TearDown();
        // The timers of bars that went with the view end now, finding nothing.
        clock.advance(kFavoriteOfferSnackBarMs);
    }

    void open(const QString& locale = QStringLiteral("en")) {
        openRootView(locale, KovraAppOptions{.snackBarSleeper = &clock});
        window->activateWindow();
        app->widget()->setFocus();
        ASSERT_TRUE(waitUntil([&] { return focused() != nullptr; }));
    }

    SnackBarHost& bars() const { return app->snackBars(); }
    const AppLocalizations& strings() const { return UiHost::instance().strings()->catalogue(); }

    static QQuickItem* shown(const char* name) {
        return qobject_cast<QQuickItem*>(findShownItem(QString::fromLatin1(name)));
    }
    // What a shown text says, without its direction marks; "<none>" when hidden.
    static QString textOf(const char* name) {
        QObject* item = findShownItem(QString::fromLatin1(name));
        if (item == nullptr) {
            return QStringLiteral("<none>");
        }
        const QVariant content = item->property("content");
        QString text = content.isValid() ? content.toString() : item->property("text").toString();
        text.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
        return text;
    }
    QQuickItem* focused() const { return app->widget()->quickWindow()->activeFocusItem(); }
    bool tabTo(const char* name) {
        for (int i = 0; i < 40 && (focused() == nullptr || focused()->objectName() != QLatin1String(name));
             ++i) {
            QTest::keyClick(app->widget(), Qt::Key_Tab);
        }
        return focused() && focused()->objectName() == QLatin1String(name);
    }
    void shoot(const QString& name) { test::saveViewScreenshot(*window, *app->widget(), name); }
};

}  // namespace

TEST_F(SnackBarView, BarsShowOneAtATimeInTheOrderTheyCameEachForItsTime) {
    open();
    int added = 0;
    bars().showAppBar(QStringLiteral("Could not send"), QStringLiteral("<b>Ali</b> refused the connection"));
    bars().showPlain(QStringLiteral("Share log cleared"));
    bars().offerFavorite(QStringLiteral("Sara"), false, [&] { ++added; });
    EXPECT_EQ(bars().waiting(), 2);

    // The program's own bar: the mark, the title, the line as written.
    EXPECT_EQ(textOf("snackBarTitle"), QStringLiteral("Could not send"));
    EXPECT_EQ(textOf("snackBarLine"), QStringLiteral("<b>Ali</b> refused the connection"));
    EXPECT_EQ(shown("snackBarLine")->property("textFormat").toInt(), int(Qt::PlainText));
    ASSERT_NE(shown("snackBarLogo"), nullptr);
    EXPECT_TRUE(waitUntil([] { return shown("snackBarLogo")->width() == 64; }));
    EXPECT_EQ(shown("snackBar")->property("color").value<QColor>(), QColor::fromRgba(kBrandBlue));
    EXPECT_EQ(shown("snackBarAction"), nullptr);
    clock.advance(kAppSnackBarMs - 1);
    EXPECT_EQ(textOf("snackBarTitle"), QStringLiteral("Could not send"));

    clock.advance(1);
    EXPECT_EQ(textOf("snackBarTitle"), QStringLiteral("Share log cleared"));
    EXPECT_EQ(shown("snackBarLine"), nullptr);
    EXPECT_EQ(shown("snackBarLogo"), nullptr);

    clock.advance(kPlainSnackBarMs);
    EXPECT_EQ(textOf("snackBarTitle"), strings().snackAddFavoritePrompt(QStringLiteral("Sara")));
    EXPECT_EQ(textOf("snackBarAction"), strings().actionAdd());
    EXPECT_EQ(shown("snackBar")->property("color").value<QColor>(), QColor::fromRgba(kTransferAccent));
    EXPECT_EQ(shown("snackBarClose"), nullptr);

    // Not acted on, a passing offer goes after its time without adding.
    clock.advance(kFavoriteOfferSnackBarMs);
    EXPECT_EQ(shown("snackBar"), nullptr);
    EXPECT_EQ(bars().current(), nullptr);
    EXPECT_EQ(added, 0);
}

TEST_F(SnackBarView, AStayingOfferWaitsForItsAnswerAndItsActionRunsOnce) {
    open();
    int added = 0;
    QPointer<SnackBar> offer = bars().offerFavorite(QStringLiteral("<i>Sara</i>"), true, [&] { ++added; });
    bars().showAppBar(QStringLiteral("Kovra"), QStringLiteral("Added Sara to cloud favorites."));
    clock.advance(10 * kFavoriteOfferSnackBarMs);
    EXPECT_EQ(textOf("snackBarTitle"), strings().snackAddFavoritePrompt(QStringLiteral("<i>Sara</i>")));
    ASSERT_NE(shown("snackBarClose"), nullptr);
    // Tab reaches both buttons from the page, in reading order, each named
    // for a screen reader and showing its focus.
    ASSERT_TRUE(tabTo("snackBarAction"));
    EXPECT_TRUE(focused()->property("visualFocus").toBool());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(focused())->text(QAccessible::Name),
              strings().actionAdd());
    QTest::keyClick(app->widget(), Qt::Key_Tab);
    ASSERT_EQ(focused()->objectName(), QStringLiteral("snackBarClose"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(focused())->text(QAccessible::Name),
              strings().actionClose());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(shown("snackBar"))->role(), QAccessible::AlertMessage);

    // Return on the action adds, once.
    ASSERT_TRUE(tabTo("snackBarAction"));
    QTest::keyClick(app->widget(), Qt::Key_Return);
    // Answered, the bar does nothing more.
    if (offer) {
        offer->act();
    }
    EXPECT_EQ(added, 1);
    EXPECT_EQ(textOf("snackBarTitle"), QStringLiteral("Kovra"));
    // The keyboard is back on the page, not lost with the bar's button.
    QQuickItem* host = shown("snackBarHost");
    ASSERT_NE(focused(), nullptr);
    EXPECT_FALSE(focused() == host || host->isAncestorOf(focused())) << focused()->objectName().toStdString();
    clock.advance(kAppSnackBarMs);
    EXPECT_EQ(shown("snackBar"), nullptr);

    // Closed instead, it adds nothing.
    bars().offerFavorite(QStringLiteral("Omid"), true, [&] { ++added; });
    ASSERT_TRUE(tabTo("snackBarClose"));
    QTest::keyClick(app->widget(), Qt::Key_Space);
    EXPECT_EQ(shown("snackBar"), nullptr);
    EXPECT_EQ(added, 1);
}

TEST_F(SnackBarView, ABarStaysWhileTheRoutesChangeUnderIt) {
    open();
    bars().showAppBar(QStringLiteral("Kovra"), QStringLiteral("Device name updated."));
    app->navigator().pushNamed(QStringLiteral("/family"));
    ASSERT_TRUE(waitUntil([] { return findShownItem(QStringLiteral("page:/family")) != nullptr; }));
    EXPECT_EQ(textOf("snackBarLine"), QStringLiteral("Device name updated."));
    app->navigator().replaceNamed(QStringLiteral("/history"));
    ASSERT_TRUE(waitUntil([] { return findShownItem(QStringLiteral("page:/history")) != nullptr; }));
    EXPECT_EQ(textOf("snackBarLine"), QStringLiteral("Device name updated."));
    // Over the page, at the window's bottom edge.
    QQuickItem* bar = shown("snackBar");
    EXPECT_EQ(bar->mapToScene(QPointF(0, bar->height())).y(), app->rootItem()->height());
    clock.advance(kAppSnackBarMs);
    EXPECT_EQ(shown("snackBar"), nullptr);
}

TEST_F(SnackBarView, TheProgramsBarAndTheOfferInBothDirections) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        const QString suffix = QString::fromLatin1(locale) + QStringLiteral(".png");
        bars().showAppBar(strings().appTitle(), strings().snackFavoriteLinkForThisDevice());
        shoot(QStringLiteral("snack_bar_app_") + suffix);
        clock.advance(kAppSnackBarMs);
        bars().offerFavorite(QStringLiteral("Ali's laptop"), true, [] {});
        shoot(QStringLiteral("snack_bar_offer_") + suffix);
        // The action sits at the reading direction's end.
        const QQuickItem* action = shown("snackBarAction");
        const QQuickItem* title = shown("snackBarTitle");
        ASSERT_TRUE(action && title);
        const bool actionRight = action->mapToScene(QPointF()).x() > title->mapToScene(QPointF()).x();
        EXPECT_EQ(actionRight, QByteArray(locale) == "en");
        bars().clear();
    }
}
