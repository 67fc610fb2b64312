#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "deep_json.h"
#include "preferences/json_preferences_store.h"
#include "utilities/json_parse.h"

using namespace kovra;

namespace {

struct StoreFixture : ::testing::Test {
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("kovra/preferences.json")); }

    void writeFile(const QByteArray& bytes) {
        QDir().mkpath(dir.filePath(QStringLiteral("kovra")));
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

}  // namespace

TEST_F(StoreFixture, ValuesSurviveAReopenWithTheirTypes) {
    {
        auto store = platform::JsonPreferencesStore::open(path());
        EXPECT_EQ(store->getBool("missing"), std::nullopt);
        store->setBool("flag", true);
        store->setString("text", QStringLiteral("true"));
        store->setString("unicode", QStringLiteral("Grüße \u05e9\u05dc\u05d5\u05dd"));
        store->setStringList("list", {QStringLiteral("a"), QString(), QStringLiteral("c")});
        store->setStringList("empty", {});
        store->setString("gone", QStringLiteral("x"));
        store->remove("gone");
    }
    EXPECT_FALSE(QFile::permissions(path()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther));
    auto store = platform::JsonPreferencesStore::open(path());
    EXPECT_EQ(store->getBool("flag"), true);
    EXPECT_EQ(store->getString("text"), QStringLiteral("true"));
    EXPECT_EQ(store->getString("unicode"), QStringLiteral("Grüße \u05e9\u05dc\u05d5\u05dd"));
    EXPECT_EQ(store->getStringList("list"), (QStringList{"a", "", "c"}));
    EXPECT_EQ(store->getStringList("empty"), QStringList());
    EXPECT_EQ(store->getString("gone"), std::nullopt);
    // Asking for another type reads as absent, not as a converted value.
    EXPECT_EQ(store->getBool("text"), std::nullopt);
    EXPECT_EQ(store->getString("flag"), std::nullopt);
    EXPECT_EQ(store->getStringList("text"), std::nullopt);
}

TEST_F(StoreFixture, ForeignValuesAreKeptWhenRewriting) {
    writeFile(R"({"count": 3, "mixed": ["a", 1], "flag": false})");
    auto store = platform::JsonPreferencesStore::open(path());
    EXPECT_EQ(store->getStringList("mixed"), std::nullopt);
    store->setBool("flag", true);
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains("\"count\": 3")) << text.constData();
    EXPECT_TRUE(text.contains("\"flag\": true")) << text.constData();
}

TEST_F(StoreFixture, TheFileIsTheJsonLibrarysIndentedText) {
    // The store writes the file with its own writer; the bytes must still be the
    // library's, nested foreign values included.
    const auto fileBytes = [this] {
        QFile f(path());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    };
    const auto libraryText = [](const QByteArray& bytes) {
        return QByteArray::fromStdString(parseJson(bytes).dump(2));
    };
    writeFile(
        R"({"count": 3, "real": 2.5, "none": null, "nested": {"a": [1, {"b": []}], "c": {}}, "e": []})");
    auto store = platform::JsonPreferencesStore::open(path());
    store->setString("text", QStringLiteral("q\" b\\ t\t n\n ") + QChar(0) + QChar(0x1f) +
                                 QStringLiteral(" \u00e9 \U0001F600 \u2028 / \u007f"));
    store->setString("list text", QStringLiteral(R"([{"id":"g","name":"a \"b\""}])"));
    store->setStringList("list", {QStringLiteral("a"), QStringLiteral("b\"c"), QString()});
    store->setStringList("no items", {});
    store->setBool("flag", false);
    const QByteArray written = fileBytes();
    EXPECT_EQ(written, libraryText(written));

    for (const char* key :
         {"count", "real", "none", "nested", "e", "text", "list text", "list", "no items"}) {
        store->remove(key);
    }
    EXPECT_EQ(fileBytes(), QByteArray("{\n  \"flag\": false\n}"));
    store->remove("flag");
    EXPECT_EQ(fileBytes(), QByteArray("{}"));
}

TEST_F(StoreFixture, AnUnreadableFileIsMovedAsideNotOverwritten) {
    // A file nested beyond the JSON depth limit is as unreadable as a broken one.
    const QByteArray tooDeep = "{\"secret\": \"s3cr3t\", \"deep\": " + test::nestedArrays(32) + "}";
    for (const QByteArray& bad :
         {QByteArray("{\"secret\": \"s3cr3t\""), QByteArray("[1, 2]"), QByteArray(), tooDeep}) {
        SCOPED_TRACE(bad.constData());
        writeFile(bad);
        QStringList notes;
        auto store = platform::JsonPreferencesStore::open(path(), [&](const QString& n) { notes << n; });
        EXPECT_EQ(store->getString("secret"), std::nullopt);
        ASSERT_EQ(notes.size(), 1);
        EXPECT_TRUE(notes[0].startsWith("PreferencesStore: open: moved aside: ")) << notes[0].toStdString();
        EXPECT_FALSE(notes[0].contains("s3cr3t"));

        const QString aside = notes[0].section(QStringLiteral("path="), 1);
        QFile kept(aside);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << aside.toStdString();
        EXPECT_EQ(kept.readAll(), bad);

        store->setBool("flag", true);
        EXPECT_EQ(platform::JsonPreferencesStore::open(path())->getBool("flag"), true);
        QFile::remove(aside);
    }
}

TEST_F(StoreFixture, AFailedWriteThrowsAndKeepsTheValueInMemory) {
    // The store's folder is a plain file, so nothing can be written under it.
    QFile blocker(dir.filePath(QStringLiteral("kovra")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto store = platform::JsonPreferencesStore::open(path());
    try {
        store->setString("locale", QStringLiteral("pt_BR"));
        FAIL() << "expected a write error";
    } catch (const platform::PreferencesWriteError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("PreferencesStore: write failed: path="))
            << e.what();
    }
    EXPECT_EQ(store->getString("locale"), QStringLiteral("pt_BR"));
    EXPECT_THROW(store->remove("locale"), platform::PreferencesWriteError);
    EXPECT_EQ(store->getString("locale"), std::nullopt);
}

TEST(PreferencesPath, FollowsTheProfileOverrideElseXdgConfig) {
    const QByteArray old = qgetenv("KOVRA_PROFILE_DIR");
    qputenv("KOVRA_PROFILE_DIR", "/tmp/kovra-profile-b/");
    EXPECT_EQ(platform::JsonPreferencesStore::defaultPath(), "/tmp/kovra-profile-b/preferences.json");
    qunsetenv("KOVRA_PROFILE_DIR");
    EXPECT_EQ(platform::JsonPreferencesStore::defaultPath(),
              qEnvironmentVariable("XDG_CONFIG_HOME") + "/kovra/preferences.json");
    if (!old.isEmpty()) {
        qputenv("KOVRA_PROFILE_DIR", old);
    }
}
