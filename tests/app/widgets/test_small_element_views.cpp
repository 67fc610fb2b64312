// The small shared elements and the log panel in the real root view: what
// they show in English and Arabic, the pull handle and the log panel's
// handle under the mouse and the keyboard, and the panel's buttons over the
// process's own log ring.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWidget>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "fake_clock.h"
#include "log_capture.h"
#include "root_view_fixture.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/navigator.h"
#include "utilities/logging.h"
#include "view_capture.h"
#include "view_ports/dialog_host.h"
#include "widgets/log_panel.h"
#include "widgets/refresh_pull_panel.h"
#include "widgets/this_device_tile.h"

using namespace kovra;
using kovra::test::FakeClock;
using kovra::test::waitUntil;

namespace {

struct ElementViewFixture : test::RootViewTest {
    // Each case starts with an empty ring that records.
    test::LogCapture log;

    void TearDown() override {
        resumeLogRecording();
        RootViewTest::TearDown();
    }

    void open(const QString& locale = QStringLiteral("en")) { openRootView(locale); }

    // A file of the module, or a scene written here, over the root view's page.
    QQuickItem* place(QQmlComponent& component, QVariantMap properties) {
        properties.insert(QStringLiteral("parent"), QVariant::fromValue(app->rootItem()));
        QObject* object = component.createWithInitialProperties(properties);
        EXPECT_NE(object, nullptr) << component.errorString().toStdString();
        if (object != nullptr) {
            object->setParent(app->rootItem());
        }
        return qobject_cast<QQuickItem*>(object);
    }
    QQuickItem* placeFile(const QString& name, QVariantMap properties = {}) {
        QQmlComponent component(app->engine(), QUrl(QStringLiteral("qrc:/qt/qml/Kovra/") + name + ".qml"));
        return place(component, std::move(properties));
    }

    template <typename T = QQuickItem>
    T* find(QObject* within, const char* name) const {
        auto* found = within->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QPointF centreOf(QQuickItem* item) const {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    }

    // A press, moves of `step` every `delayMs`, and a release at the end.
    void drag(QQuickItem* item, QPointF by, int steps, int delayMs) {
        const QPoint start = centreOf(item).toPoint();
        QTest::mousePress(app->widget(), Qt::LeftButton, {}, start);
        for (int i = 1; i <= steps; ++i) {
            QTest::mouseMove(app->widget(), start + (by * i / steps).toPoint(), delayMs);
        }
        QTest::mouseRelease(app->widget(), Qt::LeftButton, {}, start + by.toPoint(), delayMs);
    }
    void click(QQuickItem* item) {
        QTest::mouseClick(app->widget(), Qt::LeftButton, {}, centreOf(item).toPoint());
    }
    void key(Qt::Key k) { QTest::keyClick(app->widget(), k); }
    // Tab until `item` holds the keyboard focus. Under an X server with no
    // window manager nothing activates the window, so this does.
    bool tabTo(QQuickItem* item) {
        QApplication::setActiveWindow(window.get());
        app->widget()->setFocus(Qt::OtherFocusReason);
        if (!waitUntil([&] { return app->widget()->hasFocus(); })) {
            return false;
        }
        for (int i = 0; i < 30 && !item->hasActiveFocus(); ++i) {
            key(Qt::Key_Tab);
        }
        return item->hasActiveFocus();
    }

    void saveScreenshot(const QString& name) { test::saveViewScreenshot(*window, *app->widget(), name); }

    // The name a screen reader reads.
    static QString accessibleName(QQuickItem* item) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
        return face ? face->text(QAccessible::Name) : QString();
    }
    // A screen reader's "Press".
    static bool accessiblePress(QQuickItem* item) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
        QAccessibleActionInterface* actions = face ? face->actionInterface() : nullptr;
        if (actions == nullptr ||
            !actions->actionNames().contains(QAccessibleActionInterface::pressAction())) {
            return false;
        }
        actions->doAction(QAccessibleActionInterface::pressAction());
        return true;
    }
};

// What the elements show, side by side as the screens will place them.
const char kElementsScene[] = R"(
import QtQuick
import QtQuick.Layouts
import Kovra

Rectangle {
    required property ThisDeviceTileModel tile

    anchors.fill: parent
    anchors.topMargin: Theme.appBarHeight
    color: Theme.colors.surface

    ColumnLayout {
        objectName: "column"
        anchors.fill: parent
        spacing: Theme.spacingS

        ImportingBanner { Layout.fillWidth: true }
        ThisDeviceTile { objectName: "tile"; Layout.fillWidth: true; model: tile }
        InlineAd { placement: AdPlacement.Devices }
        RowLayout {
            Layout.leftMargin: Theme.spacingL
            Layout.rightMargin: Theme.spacingL
            spacing: Theme.spacingS
            GroupSendPolicyPill { objectName: "openPill"; policy: "open" }
            GroupSendPolicyPill { objectName: "broadcastPill"; policy: "broadcast" }
        }
        PlaceholderScreenBody {
            Layout.fillWidth: true
            Layout.fillHeight: true
            icon: "history"
            heading: Ui.strings ? Ui.strings.navHistory : ""
        }
    }
}
)";

// An ad slot between rows of a column and of a layout, each with spacing.
const char kAdSlotScene[] = R"(
import QtQuick
import QtQuick.Layouts
import Kovra

Item {
    Column {
        objectName: "column"
        spacing: 10
        Rectangle { width: 10; height: 30 }
        InlineAd { placement: AdPlacement.Home }
        Rectangle { width: 10; height: 30 }
    }
    ColumnLayout {
        objectName: "layout"
        spacing: 10
        Rectangle { implicitWidth: 10; implicitHeight: 30 }
        InlineAd { placement: AdPlacement.Settings }
        Rectangle { implicitWidth: 10; implicitHeight: 30 }
    }
}
)";

}  // namespace

TEST_F(ElementViewFixture, TheElementsShowTheirTextsAndMirrorInArabic) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        ThisDeviceTileModel tile(
            [] {
                return ThisDeviceInfo{QStringLiteral("<b>Studio</b> PC"), QStringLiteral("unknown")};
            },
            app->navigator(), [] {});
        QQmlComponent scene(app->engine());
        scene.setData(kElementsScene, QUrl(QStringLiteral("qrc:/test/elements.qml")));
        QQuickItem* root = place(scene, {{QStringLiteral("tile"), QVariant::fromValue<QObject*>(&tile)}});
        ASSERT_NE(root, nullptr);
        FakeClock clock;
        PullRefreshRunner runner({}, clock);
        placeFile(QStringLiteral("RefreshPullPanel"), {{"runner", QVariant::fromValue<QObject*>(&runner)}});
        const bool arabic = QByteArray(locale) == "ar";

        auto text = [&](const char* name) { return find(root, name)->property("text").toString(); };
        EXPECT_TRUE(text("thisDeviceName").endsWith(QStringLiteral("<b>Studio</b> PC")));
        EXPECT_TRUE(text("thisDeviceSubtitle").endsWith(arabic ? "هذا الجهاز" : "this device"));
        EXPECT_EQ(text("importingText"), arabic ? "جارٍ استيراد الملفات…" : "Importing files…");
        if (!arabic) {
            EXPECT_EQ(find(find(root, "openPill"), "pillText")->property("text"), "everyone can send");
            EXPECT_EQ(find(find(root, "broadcastPill"), "pillText")->property("text"), "owners can send");
            EXPECT_EQ(text("placeholderHeading"), "History");
            EXPECT_EQ(text("placeholderComingSoon"), "Coming soon");
        }
        EXPECT_EQ(find(find(root, "openPill"), "pillText")->property("color").value<QColor>(),
                  QColor(0x34c759));
        EXPECT_EQ(find(find(root, "broadcastPill"), "pillText")->property("color").value<QColor>(),
                  QColor(0x00a8ff));
        // The avatar leads: on the left in English, on the right in Arabic.
        const qreal avatar = centreOf(find(root, "thisDeviceAvatar")).x();
        const qreal name = centreOf(find(root, "thisDeviceName")).x();
        EXPECT_EQ(avatar > name, arabic);
        saveScreenshot(QStringLiteral("small_elements_%1.png").arg(QString::fromLatin1(locale)));
        delete root;
    }
}

TEST_F(ElementViewFixture, ALongNameIsCutSoTheStarStillShows) {
    open();
    ThisDeviceTileModel tile(
        [] {
            return ThisDeviceInfo{QString(80, QLatin1Char('W')), QStringLiteral("10.0.0.2")};
        },
        app->navigator(), [] {});
    QQuickItem* view =
        placeFile(QStringLiteral("ThisDeviceTile"), {{"model", QVariant::fromValue<QObject*>(&tile)}});
    ASSERT_NE(view, nullptr);
    view->setWidth(app->rootItem()->width());
    QQuickItem* name = find(view, "thisDeviceName");
    ASSERT_TRUE(waitUntil([&] { return name->width() > 0; }));
    EXPECT_TRUE(name->property("truncated").toBool());
    EXPECT_EQ(name->property("lineCount").toInt(), 1);
    QQuickItem* star = find(view, "thisDeviceStar");
    auto starLeft = [&] { return star->mapToScene(QPointF(0, 0)).x(); };
    // After the row has placed it: beside the cut name, inside the tile.
    EXPECT_TRUE(waitUntil([&] { return starLeft() >= name->mapToScene(QPointF(name->width(), 0)).x(); }));
    EXPECT_LE(starLeft() + star->width(), view->width());
    delete view;
}

TEST_F(ElementViewFixture, TheAdSlotAddsNoHeightToAList) {
    open();
    QQmlComponent scene(app->engine());
    scene.setData(kAdSlotScene, QUrl(QStringLiteral("qrc:/test/ad_slot.qml")));
    QQuickItem* root = place(scene, {});
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(waitUntil([&] { return find(root, "layout")->height() > 0; }));
    // Two rows of 30 and one gap of 10, as without the slot.
    EXPECT_EQ(find(root, "column")->height(), 70);
    EXPECT_EQ(find(root, "layout")->height(), 70);
}

TEST_F(ElementViewFixture, ThePullHandleSpringsBackFromASlowDragAndRefreshesOnAFlickOrATap) {
    open();
    FakeClock clock;
    int refreshes = 0;
    PullRefreshRunner runner(
        [&]() -> QCoro::Task<void> {
            ++refreshes;
            co_return;
        },
        clock);
    QQuickItem* panel =
        placeFile(QStringLiteral("RefreshPullPanel"), {{"runner", QVariant::fromValue<QObject*>(&runner)}});
    ASSERT_NE(panel, nullptr);
    QQuickItem* handle = find(panel, "refresh-pull-handle");
    // At rest only the handle shows, just below the top.
    EXPECT_EQ(handle->mapToScene({0, 0}).y(), 8);
    EXPECT_EQ(find(panel, "refreshPullIndicator")->opacity(), 0);

    // 60 pixels at 150 pixels a second.
    drag(handle, {0, 60}, 8, 50);
    EXPECT_FALSE(runner.refreshing());
    ASSERT_TRUE(waitUntil([&] { return runner.value() == 0; }));

    // 15 pixels in a flick: well short of the middle, but fast.
    drag(handle, {0, 15}, 3, 5);
    ASSERT_TRUE(runner.refreshing());
    clock.advance(PullRefreshRunner::kForwardMs + PullRefreshRunner::kMinimumSpinMs);
    EXPECT_EQ(refreshes, 1);
    ASSERT_TRUE(waitUntil([&] { return runner.value() == 0; }));

    click(handle);
    ASSERT_TRUE(runner.refreshing());
    ASSERT_TRUE(waitUntil([&] { return runner.value() == 1; }));
    EXPECT_EQ(handle->mapToScene({0, 0}).y(), 8 + 150);
    EXPECT_TRUE(find(panel, "refreshPullSpinner")->isVisible());
    saveScreenshot(QStringLiteral("refresh_pull_refreshing_en.png"));

    // While it runs, a drag back up changes nothing.
    drag(handle, {0, -120}, 6, 10);
    EXPECT_EQ(runner.value(), 1);
    clock.advance(PullRefreshRunner::kForwardMs + PullRefreshRunner::kMinimumSpinMs);
    EXPECT_EQ(refreshes, 2);
    EXPECT_FALSE(runner.refreshing());
    ASSERT_TRUE(waitUntil([&] { return runner.value() == 0; }));
}

TEST_F(ElementViewFixture, ThePullHandleIsAButtonReachedByTabAndPressedByEnterOrSpace) {
    open();
    FakeClock clock;
    PullRefreshRunner runner({}, clock);
    QQuickItem* panel =
        placeFile(QStringLiteral("RefreshPullPanel"), {{"runner", QVariant::fromValue<QObject*>(&runner)}});
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->property("objectName"), "refreshPullPanel");
    EXPECT_EQ(accessibleName(panel), QStringLiteral("Refresh"));
    ASSERT_TRUE(tabTo(panel));
    saveScreenshot(QStringLiteral("refresh_pull_focus_en.png"));
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Space}) {
        key(k);
        EXPECT_TRUE(runner.refreshing()) << k;
        clock.advance(PullRefreshRunner::kForwardMs + PullRefreshRunner::kMinimumSpinMs);
        ASSERT_FALSE(runner.refreshing());
    }
    ASSERT_TRUE(accessiblePress(panel));
    EXPECT_TRUE(runner.refreshing());
    clock.advance(PullRefreshRunner::kForwardMs + PullRefreshRunner::kMinimumSpinMs);
}

TEST_F(ElementViewFixture, TheTileOpensSettingsAndCallsBackOnceSettingsCloses) {
    open();
    int returns = 0;
    ThisDeviceTileModel tile(
        [] {
            return ThisDeviceInfo{QStringLiteral("Office"), QStringLiteral("192.168.1.4")};
        },
        app->navigator(), [&] { ++returns; });
    QQuickItem* view =
        placeFile(QStringLiteral("ThisDeviceTile"), {{"model", QVariant::fromValue<QObject*>(&tile)}});
    ASSERT_NE(view, nullptr);
    view->setWidth(app->rootItem()->width());
    view->setY(100);
    EXPECT_TRUE(find(view, "thisDeviceSubtitle")->property("text").toString().endsWith("192.168.1.4"));

    // From the keyboard, the mouse and a screen reader.
    EXPECT_EQ(accessibleName(view), QStringLiteral("Office"));
    ASSERT_TRUE(tabTo(view));
    saveScreenshot(QStringLiteral("this_device_tile_focus_en.png"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return app->navigator().currentRoute() == QLatin1String(kSettingsRoute); }));
    EXPECT_EQ(returns, 0);
    ASSERT_TRUE(app->navigator().pop());
    ASSERT_TRUE(waitUntil([&] { return returns == 1; }));

    click(view);
    ASSERT_TRUE(waitUntil([&] { return app->navigator().currentRoute() == QLatin1String(kSettingsRoute); }));
    ASSERT_TRUE(app->navigator().pop());
    ASSERT_TRUE(waitUntil([&] { return returns == 2; }));
    QSignalSpy clicks(view, SIGNAL(clicked()));
    ASSERT_TRUE(accessiblePress(view));
    EXPECT_EQ(clicks.count(), 1);
    ASSERT_TRUE(waitUntil([&] { return app->navigator().currentRoute() == QLatin1String(kSettingsRoute); }));
    ASSERT_TRUE(app->navigator().pop());
    ASSERT_TRUE(waitUntil([&] { return returns == 3; }));
    delete view;
}

namespace {

struct LogPanelViewFixture : ElementViewFixture {
    QObject* show() {
        showLogPanel();
        QObject* panel = openLogPanel();
        EXPECT_NE(panel, nullptr);
        if (panel != nullptr) {
            EXPECT_TRUE(waitUntil([&] { return panel->property("opened").toBool(); }));
        }
        return panel;
    }
    static double hidden(QObject* panel) {
        return panel->findChild<QObject*>(QStringLiteral("logPanelController"))
            ->property("hidden")
            .toDouble();
    }
    QString shownText(QObject* panel) const {
        return find(panel, "logPanelText")->property("text").toString();
    }
    void press(QObject* panel, const char* button) {
        QMetaObject::invokeMethod(find(panel, button), "clicked");
    }
    int panelsInOverlay() const {
        int count = 0;
        for (QObject* dialog : app->dialogs()->openDialogs()) {
            count += dialog->objectName() == QLatin1String("logPanel") ? 1 : 0;
        }
        return count;
    }
};

}  // namespace

TEST_F(LogPanelViewFixture, OpensOnceAtTheRightEdgeInEveryLanguageAndCloseRemovesIt) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        log.clear();
        xPrint(QStringLiteral("Kovra - first line"));
        xPrint(QStringLiteral("<b>not markup</b>"));
        QObject* panel = show();
        ASSERT_NE(panel, nullptr);
        showLogPanel();
        EXPECT_EQ(panelsInOverlay(), 1);
        EXPECT_EQ(openLogPanel(), panel);

        QQuickItem* surface = find(panel, "logPanelSurface");
        ASSERT_NE(surface, nullptr);
        const QRectF area = surface->mapRectToScene(QRectF(0, 0, surface->width(), surface->height()));
        EXPECT_DOUBLE_EQ(area.right(), 450);
        EXPECT_DOUBLE_EQ(area.width(), 450 * 0.85);
        EXPECT_DOUBLE_EQ(area.top(), 58);
        EXPECT_DOUBLE_EQ(area.bottom(), 500 - 110);
        const QString text = shownText(panel);
        EXPECT_TRUE(text.contains(QStringLiteral(" : Kovra - first line\n"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("<b>not markup</b>")));
        EXPECT_EQ(find(panel, "logPanelText")->property("textFormat").toInt(), int(Qt::PlainText));
        // The labels are the same English ones in every language.
        EXPECT_EQ(find(panel, "logPanelTitle")->property("text"), "Kovra Logs");
        saveScreenshot(QStringLiteral("log_panel_%1.png").arg(QString::fromLatin1(locale)));

        press(panel, "logPanelCrash");
        EXPECT_EQ(openLogPanel(), panel);
        press(panel, "logPanelClose");
        ASSERT_TRUE(waitUntil([&] { return openLogPanel() == nullptr && panelsInOverlay() == 0; }));
        QObject* again = show();
        EXPECT_NE(again, nullptr);
        EXPECT_EQ(panelsInOverlay(), 1);
    }
}

TEST_F(LogPanelViewFixture, AnEmptyRingReadsNoLogsYetAndPauseKeepsItEmptyUntilResume) {
    open();
    log.clear();
    QObject* panel = show();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(shownText(panel), QStringLiteral("No logs yet."));

    xPrint(QStringLiteral("shown after a refresh"));
    EXPECT_EQ(shownText(panel), QStringLiteral("No logs yet."));
    press(panel, "logPanelRefresh");
    EXPECT_TRUE(shownText(panel).contains(QStringLiteral("shown after a refresh")));

    QQuickItem* pause = find(panel, "logPanelPause");
    EXPECT_EQ(pause->property("label"), "Pause");
    press(panel, "logPanelPause");
    EXPECT_EQ(shownText(panel), QStringLiteral("No logs yet."));
    EXPECT_EQ(pause->property("label"), "Resume");
    xPrint(QStringLiteral("while paused"));
    press(panel, "logPanelRefresh");
    EXPECT_EQ(shownText(panel), QStringLiteral("No logs yet."));
    saveScreenshot(QStringLiteral("log_panel_paused_en.png"));

    press(panel, "logPanelPause");
    EXPECT_EQ(pause->property("label"), "Pause");
    xPrint(QStringLiteral("after resume"));
    press(panel, "logPanelRefresh");
    EXPECT_TRUE(shownText(panel).contains(QStringLiteral("after resume")));
    EXPECT_FALSE(shownText(panel).contains(QStringLiteral("while paused")));
}

TEST_F(LogPanelViewFixture, TheHandleSpringsBackFromASlowDragHidesOnAFlickAndATapTogglesIt) {
    open();
    QObject* panel = show();
    ASSERT_NE(panel, nullptr);
    QQuickItem* handle = find(panel, "logPanelHandle");
    const double width = 450 * 0.85;

    // 40 % of the panel at about 150 pixels a second.
    drag(handle, {0.4 * width, 0}, 20, 50);
    ASSERT_TRUE(waitUntil([&] { return hidden(panel) == 0; }));
    // 10 % in a flick to the right.
    drag(handle, {0.1 * width, 0}, 3, 5);
    ASSERT_TRUE(waitUntil([&] { return hidden(panel) == 1; }));
    click(handle);
    ASSERT_TRUE(waitUntil([&] { return hidden(panel) == 0; }));

    click(handle);
    ASSERT_TRUE(waitUntil([&] { return hidden(panel) == 1; }));
    // Hidden: only the handle shows, at the window's right edge.
    EXPECT_DOUBLE_EQ(handle->mapToScene(QPointF(handle->width(), 0)).x(), 450);
    EXPECT_EQ(openLogPanel(), panel);
    saveScreenshot(QStringLiteral("log_panel_hidden_en.png"));

    click(handle);
    ASSERT_TRUE(waitUntil([&] { return hidden(panel) == 0; }));
}

TEST_F(LogPanelViewFixture, TheKeyboardReachesEveryButtonAndTheHandle) {
    open();
    QObject* panel = show();
    ASSERT_NE(panel, nullptr);
    QQuickItem* handle = find(panel, "logPanelHandle");
    EXPECT_EQ(accessibleName(handle), QStringLiteral("Kovra Logs"));
    ASSERT_TRUE(tabTo(handle));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return hidden(panel) == 1; }));
    key(Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return hidden(panel) == 0; }));
    ASSERT_TRUE(accessiblePress(handle));
    ASSERT_TRUE(waitUntil([&] { return hidden(panel) == 1; }));
    ASSERT_TRUE(accessiblePress(handle));
    ASSERT_TRUE(waitUntil([&] { return hidden(panel) == 0; }));

    const struct {
        const char* button;
        const char* name;
    } buttons[] = {
        {"logPanelRefresh", "Refresh"}, {"logPanelPause", "Pause"}, {"logPanelCrash", "Cause Crash"}};
    for (const auto& row : buttons) {
        QQuickItem* button = find(panel, row.button);
        EXPECT_TRUE(tabTo(button)) << row.button;
        EXPECT_EQ(accessibleName(button), QString::fromLatin1(row.name));
    }
    // A screen reader's press is a click.
    log.clear();
    xPrint(QStringLiteral("pressed by a screen reader"));
    ASSERT_TRUE(accessiblePress(find(panel, "logPanelRefresh")));
    EXPECT_TRUE(shownText(panel).contains(QStringLiteral("pressed by a screen reader")));
    QQuickItem* close = find(panel, "logPanelClose");
    ASSERT_TRUE(tabTo(close));
    saveScreenshot(QStringLiteral("log_panel_focus_en.png"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return openLogPanel() == nullptr; }));
}
