#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSignalSpy>

#include "fake_preferences_store.h"
#include "run_task.h"
#include "services/device/app_settings.h"
#include "utilities/logging.h"

using namespace kovra;
using kovra::test::FakePreferencesStore;
using kovra::test::runTask;

namespace {

struct SettingsFixture : ::testing::Test {
    FakePreferencesStore store;
    QStringList system{QStringLiteral("en-US")};

    AppSettings& fresh() {
        AppSettings::resetForTest({&store, [this] { return system; }});
        return AppSettings::instance();
    }
    AppSettings& loaded() {
        AppSettings& s = fresh();
        runTask(s.load());
        store.writes = 0;
        return s;
    }
    void TearDown() override { AppSettings::resetForTest(); }
};

QString tagOf(const std::optional<Locale>& l) {
    return l ? AppSettings::_localeToTag(*l) : QStringLiteral("<none>");
}

}  // namespace

TEST_F(SettingsFixture, LoadResolvesTheLocaleFromStoredChoiceAndSystemList) {
    struct Case {
        std::optional<QString> stored;
        QStringList system;
        QString expectedLocale;
        QString expectedSelected;
    };
    const Case cases[] = {
        {std::nullopt, {"zh-CN", "fr-CA", "de-DE"}, "fr", "<none>"},
        {std::nullopt, {"pt-BR", "en"}, "pt_BR", "<none>"},
        {std::nullopt, {"pt-PT"}, "pt", "<none>"},
        {std::nullopt, {"iw-IL"}, "he", "<none>"},
        {std::nullopt, {"zh-Hans-CN"}, "en", "<none>"},
        {std::nullopt, {}, "en", "<none>"},
        {QString(""), {"de"}, "de", "<none>"},
        {QString("_BR"), {"de"}, "de", "<none>"},
        {QString("pt_BR"), {"de"}, "pt_BR", "pt_BR"},
        {QString("pt"), {"de"}, "pt", "pt"},
        {QString("pt_PT"), {"de"}, "pt", "pt_PT"},
        {QString("zh"), {"de"}, "en", "zh"},
        {QString("zh_Hant_TW"), {"de"}, "en", "zh_Hant_TW"},
        {QString("sr-Latn"), {"de"}, "en", "sr_Latn"},
        {QString("en_US_POSIX"), {"de"}, "en", "en_US"},
        {QString("iw_IL"), {"de"}, "he", "he_IL"},
        {QString("in"), {"de"}, "id", "id"},
        {QString("mo_BU"), {"de"}, "en", "ro_MM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.stored.value_or("<absent>") + " / " + c.system.join(',')).toStdString());
        store.values.clear();
        if (c.stored) {
            store.values.insert(AppSettings::kLocaleKey, *c.stored);
        }
        system = c.system;
        AppSettings& s = fresh();
        runTask(s.load());
        EXPECT_EQ(s.localeName(), c.expectedLocale);
        EXPECT_EQ(tagOf(s.selectedLocale()), c.expectedSelected);
    }
}

TEST_F(SettingsFixture, LoadReadsFlagsOnceAndLogsTheOpeningTime) {
    store.values.insert(AppSettings::kReduceMotionKey, true);
    store.values.insert(AppSettings::kMinimizeToTrayKey, true);
    // Only a real boolean counts; a text "true" is not one.
    store.values.insert(AppSettings::kAlwaysUseCloudKey, QStringLiteral("true"));
    AppSettings& s = fresh();
    QSignalSpy spy(&s, &AppSettings::changed);
    EXPECT_FALSE(s.isLoaded());
    EXPECT_EQ(s.localeName(), "en");

    runTask(s.load());
    EXPECT_TRUE(s.isLoaded());
    EXPECT_TRUE(s.reduceMotion());
    EXPECT_FALSE(s.autoAcceptAllTransfers());
    EXPECT_FALSE(s.alwaysUseCloud());
    EXPECT_TRUE(s.minimizeToTray());
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(dumpLogs().last().contains(QRegularExpression("AppSettings: load: storeOpenMs=\\d+$")));

    store.values.insert(AppSettings::kReduceMotionKey, false);
    runTask(s.load());
    EXPECT_TRUE(s.reduceMotion());
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(store.writes, 0);
}

TEST_F(SettingsFixture, FlagSettersNotifyThenPersistAndSkipEqualValues) {
    using Getter = bool (AppSettings::*)() const;
    using Setter = QCoro::Task<void> (AppSettings::*)(bool);
    const struct {
        Getter get;
        Setter set;
        QString key;
    } flags[] = {
        {&AppSettings::reduceMotion, &AppSettings::setReduceMotion, AppSettings::kReduceMotionKey},
        {&AppSettings::autoAcceptAllTransfers, &AppSettings::setAutoAcceptAllTransfers,
         AppSettings::kAutoAcceptAllTransfersKey},
        {&AppSettings::alwaysUseCloud, &AppSettings::setAlwaysUseCloud, AppSettings::kAlwaysUseCloudKey},
        {&AppSettings::minimizeToTray, &AppSettings::setMinimizeToTray, AppSettings::kMinimizeToTrayKey},
    };
    for (const auto& f : flags) {
        SCOPED_TRACE(f.key.toStdString());
        store.values.clear();
        AppSettings& s = loaded();
        QSignalSpy spy(&s, &AppSettings::changed);
        std::optional<bool> storedWhenNotified;
        QObject::connect(&s, &AppSettings::changed, [&] { storedWhenNotified = store.getBool(f.key); });

        runTask((s.*f.set)(false));
        EXPECT_EQ(spy.count(), 0);
        EXPECT_EQ(store.writes, 0);

        runTask((s.*f.set)(true));
        EXPECT_TRUE((s.*f.get)());
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(storedWhenNotified, std::nullopt);
        EXPECT_EQ(store.getBool(f.key), true);

        runTask((s.*f.set)(true));
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(store.writes, 1);
    }
}

TEST_F(SettingsFixture, AFailedWriteThrowsButKeepsTheNewValue) {
    AppSettings& s = loaded();
    store.failWrites = true;
    EXPECT_THROW(runTask(s.setAutoAcceptAllTransfers(true)), platform::PreferencesWriteError);
    EXPECT_TRUE(s.autoAcceptAllTransfers());
    EXPECT_THROW(runTask(s.setLocale(Locale("ja"))), platform::PreferencesWriteError);
    EXPECT_EQ(s.localeName(), "ja");
}

TEST_F(SettingsFixture, SetLocaleStoresTheChoiceAsGivenAndNoneRemovesIt) {
    system = {QStringLiteral("de-AT")};
    AppSettings& s = loaded();
    QSignalSpy spy(&s, &AppSettings::changed);

    runTask(s.setLocale(Locale("pt", "", "BR")));
    EXPECT_EQ(s.localeTag(), "pt-BR");
    EXPECT_EQ(s.localeName(), "pt_BR");
    EXPECT_EQ(store.getString(AppSettings::kLocaleKey), "pt_BR");
    EXPECT_EQ(spy.count(), 1);

    runTask(s.setLocale(Locale("pt", "", "BR")));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(store.writes, 1);

    // The active locale stays "pt" for both, but the choice itself changed.
    runTask(s.setLocale(Locale("pt")));
    runTask(s.setLocale(Locale("pt", "", "PT")));
    EXPECT_EQ(s.localeTag(), "pt");
    EXPECT_EQ(store.getString(AppSettings::kLocaleKey), "pt_PT");
    EXPECT_EQ(spy.count(), 3);

    // Canonical codes are written, not the deprecated spelling.
    runTask(s.setLocale(Locale("iw", "", "IL")));
    EXPECT_EQ(store.getString(AppSettings::kLocaleKey), "he_IL");
    EXPECT_EQ(s.localeTag(), "he");

    runTask(s.setLocale(std::nullopt));
    EXPECT_FALSE(store.values.contains(AppSettings::kLocaleKey));
    EXPECT_EQ(s.selectedLocale(), std::nullopt);
    EXPECT_EQ(s.localeTag(), "de");
    EXPECT_EQ(spy.count(), 5);
}

TEST(LocaleCodes, DeprecatedCodesAreReplacedInBothTagForms) {
    const struct {
        Locale locale;
        const char* tag;
        const char* languageTag;
    } cases[] = {
        {Locale("iw"), "he", "he"},
        {Locale("ji", "", "YD"), "yi_YE", "yi-YE"},
        {Locale("jw", "", "TP"), "jv_TL", "jv-TL"},
        {Locale("fr", "", "FX"), "fr_FR", "fr-FR"},
        {Locale("de", "", "DD"), "de_DE", "de-DE"},
        {Locale("sw", "", "ZR"), "sw_CD", "sw-CD"},
        {Locale("zh", "Hant", "TW"), "zh_Hant_TW", "zh-Hant-TW"},
        {Locale("sh"), "sh", "sh"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppSettings::_localeToTag(c.locale), c.tag);
        EXPECT_EQ(AppSettings::_localeToLanguageTag(c.locale), c.languageTag);
    }
    EXPECT_EQ(Locale("iw", "", "IL"), Locale("he", "", "IL"));
}
