// The keyboard and screen-reader guard of the view tests, on small scenes
// built to break one rule each: it must name the item that breaks it, find
// nothing on items built right, and leave what it presses unanswered.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWidget>
#include <QTest>
#include <memory>

#include "root_view_fixture.h"
#include "screens/kovra_app.h"
#include "view_capture.h"

using namespace kovra;

namespace {

struct KeyboardGuardFixture : test::RootViewTest {
    // `body` as an item over the root view's page.
    std::unique_ptr<QQuickItem> place(const QByteArray& body) {
        QQmlComponent component(app->engine());
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Kovra\n" + body,
                          QUrl(QStringLiteral("qrc:/guard_fixture.qml")));
        std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
        EXPECT_NE(item, nullptr) << component.errorString().toStdString();
        if (item) {
            QQmlEngine::setObjectOwnership(item.get(), QQmlEngine::CppOwnership);
            item->setParentItem(app->rootItem());
            item->setPosition(QPointF(24, 80));
        }
        return item;
    }
};

// Two buttons as the views make them; a click marks the scene.
constexpr const char* kWellMade = R"(
Row {
    property bool answered: false
    spacing: 8
    KovraButton { objectName: "cancel"; text: Ui.strings.actionCancel; onClicked: parent.answered = true }
    FilledButton { objectName: "accept"; text: Ui.strings.actionAccept; onClicked: parent.answered = true }
})";

}  // namespace

TEST_F(KeyboardGuardFixture, FindsNothingOnWellMadeButtonsAndAnswersNothing) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        openRootView(QString::fromLatin1(locale));
        auto scene = place(kWellMade);
        ASSERT_NE(scene, nullptr);
        EXPECT_EQ(test::keyboardAccessFaults(*app->widget(), scene.get()), QStringList());
        EXPECT_FALSE(scene->property("answered").toBool());
    }
}

TEST_F(KeyboardGuardFixture, NamesTheItemThatBreaksEachRule) {
    const struct {
        const char* locale;
        const char* body;
        QStringList faults;
    } rows[] = {
        {"en",
         R"(Rectangle { objectName: "tile"; width: 120; height: 48; TapHandler {} })",
         {"tile: answers the pointer only (no role, not reached by Tab)"}},
        // The style's own button: no ring, no Return, a press action that does nothing.
        {"en",
         R"(Button { objectName: "plain"; text: "Go" })",
         {"plain: shows no visible focus", "plain: Return clicks it 0 times",
          "plain: Enter clicks it 0 times", "plain: the press action clicks it 0 times"}},
        {"en",
         R"(KovraButton { objectName: "iconOnly"; icon.name: "menu" })",
         {"iconOnly: has no accessible name"}},
        {"ar",
         R"(KovraButton { objectName: "english"; text: "Accept" })",
         {"english: accessible name \"Accept\" is English in ar"}},
        {"en",
         R"(KovraButton { objectName: "mouseOnly"; text: "Go"; focusPolicy: Qt.NoFocus })",
         {"mouseOnly: is not reached by Tab"}},
        // Declared, so reached by Tab, in an order other than the one they read in.
        {"en",
         R"(Item {
            width: 200; height: 200
            KovraButton { objectName: "top"; text: "1" }
            KovraButton { objectName: "bottom"; y: 120; text: "3" }
            KovraButton { objectName: "middle"; y: 60; text: "2" }
        })",
         {"middle: Tab reaches it after bottom, which it reads before"}},
        // Laid out left to right in a right-to-left language.
        {"ar",
         R"(Row {
            LayoutMirroring.enabled: false
            KovraButton { objectName: "left"; text: "1" }
            KovraButton { objectName: "centre"; text: "2" }
            KovraButton { objectName: "right"; text: "3" }
        })",
         {"centre: Tab reaches it after left, which it reads before"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        openRootView(QString::fromLatin1(row.locale));
        auto scene = place(row.body);
        ASSERT_NE(scene, nullptr);
        const QStringList faults = test::keyboardAccessFaults(*app->widget(), scene.get());
        for (const QString& fault : row.faults) {
            EXPECT_TRUE(faults.contains(fault)) << fault.toStdString() << "\nfound:\n"
                                                << faults.join(u'\n').toStdString();
        }
    }
}

TEST_F(KeyboardGuardFixture, AHeldReturnClicksOnceAndACheckableButtonTogglesAsItClicks) {
    openRootView(QStringLiteral("en"));
    auto scene = place(R"(KovraButton { property int clicks: 0; text: "Go"; onClicked: clicks++ })");
    ASSERT_NE(scene, nullptr);
    scene->forceActiveFocus(Qt::TabFocusReason);
    const auto send = [&](QEvent::Type type, bool repeated) {
        QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QString(), repeated);
        QCoreApplication::sendEvent(app->widget()->quickWindow(), &key);
    };
    send(QEvent::KeyPress, false);
    send(QEvent::KeyPress, true);
    send(QEvent::KeyPress, true);
    send(QEvent::KeyRelease, false);
    EXPECT_EQ(scene->property("clicks").toInt(), 1);
    send(QEvent::KeyPress, false);
    send(QEvent::KeyRelease, false);
    EXPECT_EQ(scene->property("clicks").toInt(), 2);

    auto toggle =
        place(R"(KovraButton { property int clicks: 0; checkable: true; text: "On"; onClicked: clicks++ })");
    ASSERT_NE(toggle, nullptr);
    toggle->forceActiveFocus(Qt::TabFocusReason);
    for (const bool checked : {true, false}) {
        QTest::keyClick(window->windowHandle(), Qt::Key_Return);
        EXPECT_EQ(toggle->property("checked").toBool(), checked);
    }
    EXPECT_EQ(toggle->property("clicks").toInt(), 2);
}
