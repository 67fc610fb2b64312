#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QQuickItem>
#include <QQuickWidget>
#include <QWidget>
#include <memory>
#include <optional>

#include "l10n/app_localizations_object.h"
#include "root_view_fixture.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "screens/navigator.h"
#include "services/device/app_settings.h"
#include "view_capture.h"
#include "widgets/dialog_host.h"
#include "window/window_control.h"

using namespace kovra;
using kovra::test::runTask;
using kovra::test::waitUntil;

namespace {

struct RootViewFixture : test::RootViewTest {
    void open(const QString& locale = QStringLiteral("en"), std::optional<double> textScale = std::nullopt) {
        openRootView(locale, KovraAppOptions{.systemTextScale = textScale});
    }

    QQuickItem* stack() const {
        return app->rootItem()->findChild<QQuickItem*>(QStringLiteral("navigatorStack"));
    }
    QString currentPage() const {
        auto* item = stack()->property("currentItem").value<QQuickItem*>();
        return item ? item->objectName() : QString();
    }
    int depth() const { return stack()->property("depth").toInt(); }
    QQuickItem* frameTitle() const {
        auto* item = stack()->property("currentItem").value<QQuickItem*>();
        return item ? item->findChild<QQuickItem*>(QStringLiteral("frameTitle")) : nullptr;
    }

    // For looking at the result: written when the run asks for artifacts.
    void saveScreenshot(const QString& name) {
        ASSERT_TRUE(waitUntil([&] { return frameTitle() != nullptr; }));
        test::saveViewScreenshot(*window, *app->widget(), name);
    }
};

}  // namespace

// A screen reader finds one window of the program, a frame named Kovra
// holding the views, and no offscreen window the views are drawn in.
TEST_F(RootViewFixture, AScreenReaderFindsTheProgramsOneFrameNamedKovra) {
    open();
    QAccessibleInterface* program = QAccessible::queryAccessibleInterface(QApplication::instance());
    ASSERT_NE(program, nullptr);
    QStringList windows;
    for (int i = 0; i < program->childCount(); ++i) {
        QAccessibleInterface* child = program->child(i);
        windows << QStringLiteral("%1 %2 %3")
                       .arg(child ? child->text(QAccessible::Name) : QStringLiteral("?"))
                       .arg(child ? int(child->role()) : -1)
                       .arg(child && child->object() == window.get() ? QStringLiteral("ours")
                                                                     : QStringLiteral("other"));
    }
    EXPECT_EQ(windows, QStringList{QStringLiteral("Kovra %1 ours").arg(int(QAccessible::Window))});
    QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(window.get());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->parent() ? frame->parent()->object() : nullptr, QApplication::instance());
    EXPECT_EQ(program->indexOfChild(frame), 0);
    // The views are inside it.
    EXPECT_GT(QAccessible::queryAccessibleInterface(app->widget())->childCount(), 0);
}

TEST_F(RootViewFixture, LoadsWithTheWindowSizesAndTheHomePage) {
    open();
    EXPECT_EQ(window->size(), QSize(450, 500));
    EXPECT_EQ(window->minimumSize(), QSize(400, 450));
    // Logical pixels: the ratio of the screen is Qt's business.
    EXPECT_EQ(app->widget()->size(), QSize(450, 500));
    EXPECT_EQ(app->rootItem()->size(), QSizeF(450, 500));

    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(currentPage(), QStringLiteral("page:/"));
    ASSERT_NE(frameTitle(), nullptr);
    EXPECT_EQ(frameTitle()->property("text").toString(), QStringLiteral("Home"));
    // The program's icon, drawn for every size a desktop asks for.
    EXPECT_TRUE(window->windowIcon().availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(window->windowIcon().availableSizes().contains(QSize(256, 256)));
    EXPECT_FALSE(QGuiApplication::windowIcon().isNull());
    EXPECT_EQ(app->rootItem()->property("font").value<QFont>().family(), QStringLiteral("Inter"));
    EXPECT_TRUE(app->qmlWarnings().isEmpty());
    EXPECT_EQ(UiHost::instance().navigator(), &app->navigator());
    EXPECT_TRUE(UiHost::instance().hasOverlay());
    saveScreenshot(QStringLiteral("root_view_en.png"));
}

TEST_F(RootViewFixture, ARouteChangeShowsItsPageAndUnknownNamesLeaveNothingBehind) {
    open();
    app->navigator().pushNamed(QStringLiteral("/settings"));
    ASSERT_TRUE(waitUntil([&] { return currentPage() == QStringLiteral("page:/settings"); }));
    EXPECT_EQ(depth(), 2);

    for (const char* name : {"/app/cloudlog", "/no/such/route"}) {
        SCOPED_TRACE(name);
        app->navigator().pushNamed(QString::fromUtf8(name));
        EXPECT_EQ(app->navigator().depth(), 3);
        ASSERT_TRUE(waitUntil([&] { return app->navigator().depth() == 2 && depth() == 2; }));
        ASSERT_TRUE(waitUntil([&] { return currentPage() == QStringLiteral("page:/settings"); }));
    }

    EXPECT_TRUE(app->navigator().pop());
    ASSERT_TRUE(waitUntil([&] { return depth() == 1 && currentPage() == QStringLiteral("page:/"); }));
}

TEST_F(RootViewFixture, TheTextScaleIsCappedAt1Point2) {
    const struct {
        std::optional<double> system;
        double used;
    } rows[] = {{std::nullopt, 1.0}, {0.0, 1.0}, {0.9, 0.9}, {1.2, 1.2}, {2.0, 1.2}};
    for (const auto& row : rows) {
        EXPECT_DOUBLE_EQ(cappedTextScale(row.system), row.used);
    }

    open(QStringLiteral("en"), 2.0);
    EXPECT_DOUBLE_EQ(UiHost::instance().textScale(), 1.2);
    EXPECT_EQ(app->rootItem()->property("font").value<QFont>().pixelSize(), 17);
}

TEST_F(RootViewFixture, ArabicMirrorsTheFrame) {
    open(QStringLiteral("ar"));
    EXPECT_TRUE(UiHost::instance().rightToLeft());
    ASSERT_NE(frameTitle(), nullptr);
    EXPECT_EQ(frameTitle()->property("text").toString(), UiHost::instance().strings()->navHome());
    // The menu button at the start of the bar, the logo at its end.
    auto* page = stack()->property("currentItem").value<QQuickItem*>();
    auto* menu = page->findChild<QQuickItem*>(QStringLiteral("menuButton"));
    auto* logo = page->findChild<QQuickItem*>(QStringLiteral("appBarLogo"));
    ASSERT_TRUE(menu && logo);
    EXPECT_LT(menu->mapToScene({0, 0}).x(), 100);
    EXPECT_GT(logo->mapToScene({0, 0}).x(), 350);
    saveScreenshot(QStringLiteral("root_view_ar.png"));

    // A question naming a peer whose name is Latin still reads right to left.
    bool answered = false;
    [](DialogHost* host, bool& done) -> QCoro::Task<void> {
        QVariantMap properties;
        properties.insert(QStringLiteral("message"), QStringLiteral("Kovra-Laptop يريد إرسال ٣ ملفات"));
        co_await host->open(QStringLiteral("ConfirmDialog"), properties);
        done = true;
    }(app->dialogs(), answered);
    ASSERT_EQ(app->dialogs()->openDialogs().size(), 1);
    QObject* dialog = app->dialogs()->openDialogs().first();
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    saveScreenshot(QStringLiteral("dialog_ar.png"));
    test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("confirm dialog"));
    app->dialogs()->withdrawAll();
    ASSERT_TRUE(waitUntil([&] { return answered; }));
}

TEST_F(RootViewFixture, DialogsAnswerTheirWaiterAndAnswerNoneWhenWithdrawn) {
    open();
    DialogHost* dialogs = app->dialogs();
    ASSERT_NE(dialogs, nullptr);
    auto ask = [&] {
        auto answer = std::make_shared<std::optional<QVariant>>();
        [](DialogHost* host, std::shared_ptr<std::optional<QVariant>> out) -> QCoro::Task<void> {
            QVariantMap properties;
            properties.insert(QStringLiteral("message"), QStringLiteral("Send 3 files?"));
            *out = co_await host->open(QStringLiteral("ConfirmDialog"), properties);
        }(dialogs, answer);
        return answer;
    };
    const struct {
        const char* name;
        std::function<void(QObject*)> act;
        QVariant expected;
    } rows[] = {
        {"confirmed", [](QObject* d) { QMetaObject::invokeMethod(d, "accept"); }, QVariant(true)},
        {"cancelled", [](QObject* d) { QMetaObject::invokeMethod(d, "reject"); }, QVariant(false)},
        {"closed without an answer", [](QObject* d) { QMetaObject::invokeMethod(d, "close"); }, QVariant()},
        {"withdrawn", [&](QObject*) { dialogs->withdrawAll(); }, QVariant()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = ask();
        ASSERT_EQ(dialogs->openDialogs().size(), 1);
        QObject* dialog = dialogs->openDialogs().first();
        ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
        EXPECT_FALSE(answer->has_value());
        if (row.expected == QVariant(true)) {
            saveScreenshot(QStringLiteral("dialog_en.png"));
            test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("confirm dialog"));
        }
        row.act(dialog);
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(answer->value(), row.expected);
        EXPECT_TRUE(dialogs->openDialogs().isEmpty());
    }

    // With the root view gone there is nothing to show a dialog on.
    auto late = ask();
    app.reset();
    ASSERT_TRUE(waitUntil([&] { return late->has_value(); }));
    EXPECT_FALSE(late->value().isValid());
    EXPECT_FALSE(UiHost::instance().hasOverlay());
}

TEST_F(RootViewFixture, TheImportingOverlayStaysUntilItsCancelAnswers) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        DialogHost* dialogs = app->dialogs();
        auto answer = std::make_shared<std::optional<QVariant>>();
        [](DialogHost* host, std::shared_ptr<std::optional<QVariant>> out) -> QCoro::Task<void> {
            *out = co_await host->open(QStringLiteral("ImportingOverlay"));
        }(dialogs, answer);
        ASSERT_EQ(dialogs->openDialogs().size(), 1);
        QObject* overlay = dialogs->openDialogs().first();
        ASSERT_TRUE(waitUntil([&] { return overlay->property("opened").toBool(); }));
        // Neither a press outside nor Escape closes it.
        EXPECT_EQ(overlay->property("closePolicy").toInt(), 0);
        EXPECT_TRUE(overlay->property("modal").toBool());
        auto* cancel = overlay->findChild<QObject*>(QStringLiteral("cancelButton"));
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(cancel->property("text").toString(), UiHost::instance().strings()->actionCancel());
        saveScreenshot(QStringLiteral("importing_overlay_%1.png").arg(QString::fromLatin1(locale)));
        test::expectKeyboardAccessible(*app->widget(), overlay, QStringLiteral("importing overlay"));
        QMetaObject::invokeMethod(cancel, "clicked");
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(answer->value(), QVariant(QStringLiteral("cancel")));
        EXPECT_TRUE(app->qmlWarnings().isEmpty()) << app->qmlWarnings().join("\n").toStdString();
    }
}
