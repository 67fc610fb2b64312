#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <memory>

#include "fake_preferences_store.h"
#include "l10n/localization_scope.h"
#include "qml_warning_guard.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "services/device/app_settings.h"

using namespace kovra;
using kovra::test::FakePreferencesStore;
using kovra::test::QmlWarningGuard;
using kovra::test::runTask;

namespace {

const char* kView = R"(
import QtQuick
import Kovra

Rectangle {
    width: 420
    height: 48
    color: "white"
    PlainText {
        objectName: "text"
        anchors.fill: parent
        color: "black"
        font.pixelSize: 22
        verticalAlignment: Text.AlignVCenter
    }
}
)";

// The columns with ink, first and last; {-1, -1} for a blank image.
std::pair<int, int> inkColumns(const QImage& image) {
    int first = -1;
    int last = -1;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (qGray(image.pixel(x, y)) < 200) {
                if (first < 0) {
                    first = x;
                }
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

bool sameColumns(const QImage& a, const QImage& b, int from, int to) {
    for (int x = from; x <= to; ++x) {
        for (int y = 0; y < a.height(); ++y) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                return false;
            }
        }
    }
    return true;
}

// The plain-text component in a window of its own, in a UI language.
struct PlainTextFixture : ::testing::Test {
    FakePreferencesStore store;
    std::unique_ptr<QmlWarningGuard> guard;
    std::unique_ptr<LocalizationScope> scope;
    std::unique_ptr<QQuickView> view;

    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qgetenv("QT_QPA_PLATFORM") == "offscreen") {
            qputenv("QT_QUICK_BACKEND", "software");
        }
        guard = std::make_unique<QmlWarningGuard>();
        KovraApp::prepareProcess();
    }
    void TearDown() override {
        view.reset();
        UiHost::instance().attach(nullptr, nullptr, nullptr, nullptr);
        scope.reset();
        AppSettings::resetForTest();
        const QStringList warnings = guard->warnings();
        guard.reset();
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
    }

    void open(const QString& locale) {
        view.reset();
        UiHost::instance().attach(nullptr, nullptr, nullptr, nullptr);
        scope.reset();
        store.values[AppSettings::kLocaleKey] = locale;
        AppSettings::resetForTest({&store, [] { return QStringList{QStringLiteral("en-US")}; }});
        runTask(AppSettings::instance().load());
        scope = std::make_unique<LocalizationScope>(AppSettings::instance());
        UiHost::instance().attach(scope.get(), nullptr, nullptr, nullptr);
        view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(view->engine());
        component.setData(kView, QUrl(QStringLiteral("qrc:/plain_text_test/View.qml")));
        auto* root = qobject_cast<QQuickItem*>(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        view->setContent(QUrl(), nullptr, root);
        view->show();
    }

    QImage render(const QString& content) {
        view->rootObject()->findChild<QQuickItem*>(QStringLiteral("text"))->setProperty("content", content);
        return view->grabWindow().convertToFormat(QImage::Format_RGB32);
    }
};

}  // namespace

TEST_F(PlainTextFixture, TheUiLanguageNotTheFirstLetterSetsTheDirection) {
    const struct {
        const char* locale;
        const char* text;
        // The part that must sit at the paragraph's start: the right end
        // for a right-to-left language, the left end otherwise.
        const char* start;
        bool rightToLeft;
    } rows[] = {
        {"fa", "Kovra سلام دنیا", "Kovra", true},
        {"ar", "Kovra-Laptop يرسل ملفًا", "Kovra-Laptop", true},
        {"en", "سلام Kovra", "سلام", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        open(QString::fromUtf8(row.locale));
        const QImage whole = render(QString::fromUtf8(row.text));
        const QImage start = render(QString::fromUtf8(row.start));
        const auto [wholeFirst, wholeLast] = inkColumns(whole);
        const auto [startFirst, startLast] = inkColumns(start);
        ASSERT_GE(wholeFirst, 0);
        ASSERT_GE(startFirst, 0);
        if (row.rightToLeft) {
            // Aligned to the right, with the first words rightmost and the
            // rest to their left.
            EXPECT_GT(wholeLast, whole.width() - 40);
            EXPECT_LT(wholeFirst, startFirst - 10);
            EXPECT_TRUE(sameColumns(whole, start, startFirst, whole.width() - 1));
        } else {
            EXPECT_LT(wholeFirst, 40);
            EXPECT_GT(wholeLast, startLast + 10);
            EXPECT_TRUE(sameColumns(whole, start, 0, startLast));
        }
        const QString folder = qEnvironmentVariable("KOVRA_ARTIFACT_DIR");
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            whole.save(QDir(folder).filePath(QStringLiteral("plain_text_%1.png").arg(row.locale)));
        }
    }
}

TEST_F(PlainTextFixture, MarkupIsShownAsWritten) {
    open(QStringLiteral("en"));
    auto* text = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("text"));
    text->setProperty("content", QStringLiteral("<b>Ali</b>"));
    const double tagged = text->property("contentWidth").toDouble();
    text->setProperty("content", QStringLiteral("Ali"));
    const double plain = text->property("contentWidth").toDouble();
    // The tags take room of their own instead of turning the name bold.
    EXPECT_GT(tagged, plain * 2);
}
