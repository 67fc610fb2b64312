#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <memory>

#include "fake_preferences_store.h"
#include "l10n/localization_scope.h"
#include "run_task.h"
#include "services/device/app_settings.h"

using namespace kovra;
using kovra::test::FakePreferencesStore;
using kovra::test::runTask;

namespace {

const char* kView = R"(
import QtQuick
import Kovra.L10n

Item {
    width: 400; height: 100
    LayoutMirroring.enabled: L10n.rightToLeft
    LayoutMirroring.childrenInherit: true
    Text { objectName: "title"; width: 100; anchors.left: parent.left; text: L10n.strings.actionCancel }
    Text { objectName: "count"; text: L10n.strings.fileCount(3) }
}
)";

QString textOf(QObject* root, const char* name) {
    return root->findChild<QObject*>(QString::fromLatin1(name))->property("text").toString();
}

TEST(LocalizationScope, QmlViewFollowsTheSettingsLocaleAndMirrorsForArabic) {
    FakePreferencesStore store;
    AppSettings::resetForTest({&store, [] { return QStringList{QStringLiteral("en-US")}; }});
    AppSettings& settings = AppSettings::instance();
    runTask(settings.load());

    LocalizationScope scope(settings);
    LocalizationScope::registerQmlSingleton(&scope);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(kView, QUrl(QStringLiteral("qrc:/l10n_test/View.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    auto* title = qobject_cast<QQuickItem*>(root->findChild<QObject*>(QStringLiteral("title")));

    EXPECT_EQ(textOf(root.get(), "title"), QStringLiteral("Cancel"));
    EXPECT_EQ(textOf(root.get(), "count"), QStringLiteral("3 files"));
    EXPECT_EQ(title->x(), 0);
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);

    runTask(settings.setLocale(Locale(QStringLiteral("de"))));
    EXPECT_EQ(textOf(root.get(), "title"), QStringLiteral("Abbrechen"));
    EXPECT_EQ(textOf(root.get(), "count"), QStringLiteral("3 Dateien"));
    // Qt's own control texts follow too, where Debian ships a translation.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));

    // Another preference changing keeps the loaded catalogue.
    AppLocalizationsObject* german = scope.strings();
    runTask(settings.setReduceMotion(true));
    EXPECT_EQ(scope.strings(), german);

    runTask(settings.setLocale(Locale(QStringLiteral("ar"))));
    EXPECT_EQ(textOf(root.get(), "title"), QStringLiteral("إلغاء"));
    EXPECT_EQ(textOf(root.get(), "count"), QStringLiteral("3 ملفات"));
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(title->x(), 300);  // anchored left, mirrored to the right edge

    for (const char* language : {"fa", "iw"}) {
        runTask(settings.setLocale(Locale(QString::fromLatin1(language))));
        EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft) << language;
        EXPECT_EQ(title->x(), 300) << language;
    }
    EXPECT_EQ(scope.localeName(), QStringLiteral("he"));

    runTask(settings.setLocale(Locale(QStringLiteral("pt"), {}, QStringLiteral("BR"))));
    EXPECT_EQ(scope.localeName(), QStringLiteral("pt_BR"));
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(title->x(), 0);

    root.reset();
    AppSettings::resetForTest();
}

}  // namespace
