#pragma once

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWidget>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "fake_preferences_store.h"
#include "no_keep_awake.h"
#include "qml_warning_guard.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "services/desktop/wakelock.h"
#include "services/device/app_settings.h"
#include "widgets/view_search.h"
#include "window/window_control.h"

namespace kovra::test {

// The root view in a window made as the host makes its own: a top-level
// widget holding the engine's view, sized through the window control. The
// controllers are the real ones, the settings store and the keep-awake
// backend are fakes, and a QML warning fails the test.
struct RootViewTest : ::testing::Test {
    FakePreferencesStore store;
    NoKeepAwake keepAwake;
    std::unique_ptr<QmlWarningGuard> guard;
    std::unique_ptr<QWidget> window;
    QWidget* view = nullptr;
    platform::WindowControl control;
    std::unique_ptr<KovraApp> app;

    void SetUp() override {
        // Offscreen, Qt Quick draws as the program does without a GPU.
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qgetenv("QT_QPA_PLATFORM") == "offscreen") {
            qputenv("QT_QUICK_BACKEND", "software");
        }
        guard = std::make_unique<QmlWarningGuard>();
        AppSettings::resetForTest({&store, [] { return QStringList{QStringLiteral("en-US")}; }});
        Wakelock::setBackendForTest(&keepAwake);
    }
    void TearDown() override {
        app.reset();
        window.reset();
        const QStringList warnings = guard->warnings();
        guard.reset();
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
        AppSettings::resetForTest();
        Wakelock::setBackendForTest(nullptr);
    }

    // The settings in `locale`, then the root view shown in a new window.
    void openRootView(const QString& locale, KovraAppOptions options = {}) {
        app.reset();
        window.reset();
        // The same settings object read again: the controllers and flows a
        // test built before hold a reference to it.
        store.values[AppSettings::kLocaleKey] = locale;
        runTask(AppSettings::instance().reloadForTest());
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Kovra"));
        window->setLayout(new QVBoxLayout);
        window->layout()->setContentsMargins(0, 0, 0, 0);
        view = new QWidget(window.get());
        view->setLayout(new QVBoxLayout);
        view->layout()->setContentsMargins(0, 0, 0, 0);
        window->layout()->addWidget(view);
        app = std::make_unique<KovraApp>(*view, AppSettings::instance(), std::move(options));
        ASSERT_TRUE(app->isLoaded()) << app->qmlWarnings().join("\n").toStdString();
        control.attach(view);
        control.setSizes(kWindowSize, kMinimumWindowSize);
        control.show();
        ASSERT_TRUE(waitUntil([&] { return window->isVisible() && app->widget()->isVisible(); }));
    }

    // The shown page's body, under the frame's bar.
    QQuickItem* pageBody() const {
        auto* stack = app->rootItem()->findChild<QQuickItem*>(QStringLiteral("navigatorStack"));
        auto* page = stack ? stack->property("currentItem").value<QQuickItem*>() : nullptr;
        return page ? page->property("contentItem").value<QQuickItem*>() : nullptr;
    }
    // A shown item of the view by its object name.
    QQuickItem* find(const QString& name) const {
        return qobject_cast<QQuickItem*>(findShownView(app->widget()->rootObject(), name));
    }
};

}  // namespace kovra::test
