#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "app_entry.h"
#include "engine/engine.h"
#include "log_capture.h"
#include "qml_warning_guard.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "screens/navigator.h"

using namespace kovra;
using kovra::test::LogCapture;
using kovra::test::QmlWarningGuard;
using kovra::test::waitUntil;

namespace {

int indexOfLine(const QStringList& lines, const QString& pattern) {
    const QRegularExpression expression(QStringLiteral(" : ") + pattern + QStringLiteral("$"));
    for (int i = 0; i < lines.size(); ++i) {
        if (expression.match(lines[i]).hasMatch()) {
            return i;
        }
    }
    return -1;
}

}  // namespace

// The program's start as the host runs it: the engine starts the
// application logic in a window of the host's kind, with the process-wide
// settings of a private profile and no tray or notification server.
TEST(ProgramStart, RunsTheStepsInOrderAndShowsTheRootViewWithTheFirstLink) {
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qgetenv("QT_QPA_PLATFORM") == "offscreen") {
        qputenv("QT_QUICK_BACKEND", "software");
    }
    QmlWarningGuard guard;
    LogCapture log;
    int ready = 0;
    std::optional<QString> link;
    setRootViewReadyHook([&](KovraApp& root) {
        ++ready;
        link = root.initialLink();
    });

    engine::EngineProject project;
    project.entryPointArguments = {QStringLiteral("kovra://app/abcd-efgh"),
                                   QStringLiteral("kovra://app/second")};
    engine::Engine engine(project, &runApplication);
    auto window = std::make_unique<QWidget>();
    window->setLayout(new QVBoxLayout);
    ASSERT_TRUE(engine.run(window.get()));
    window->layout()->addWidget(engine.view());

    ASSERT_TRUE(waitUntil([&] { return ready == 1; })) << log.lines().join("\n").toStdString();
    EXPECT_EQ(link, QStringLiteral("kovra://app/abcd-efgh"));
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    // Logical pixels, whatever the screen's ratio (the run sets it to 2).
    EXPECT_EQ(window->size(), QSize(450, 500));
    EXPECT_EQ(window->minimumSize(), QSize(400, 450));
    ASSERT_NE(UiHost::instance().navigator(), nullptr);
    EXPECT_EQ(UiHost::instance().navigator()->currentRoute(), QStringLiteral("/"));

    const QStringList lines = log.lines();
    const int preSettings = indexOfLine(lines, R"(Kovra - pre-settings \(main->here\): \d+ms since main)");
    const int settings = indexOfLine(lines, R"(Kovra - appsettings load: \d+ms \(at \d+ms since main\))");
    const int started = indexOfLine(lines, R"(Kovra started at .+)");
    const int runApp = indexOfLine(lines, R"(Kovra - runApp at \d+ms since main)");
    EXPECT_GE(preSettings, 0) << lines.join("\n").toStdString();
    EXPECT_LT(preSettings, settings);
    EXPECT_LT(settings, started);
    EXPECT_EQ(started + 1, runApp);
    // The offscreen desktop has no tray host and the test no notification
    // server: both stay off and the start goes on.
    EXPECT_TRUE(
        waitUntil([&] { return log.logged(QStringLiteral("DesktopNotificationService: setup failed: ")); }));

    window.reset();
    setRootViewReadyHook({});
    EXPECT_TRUE(guard.warnings().isEmpty()) << guard.warnings().join("\n").toStdString();
}
