// The catalogue generator fails the build on catalogues that break the rules:
// each case is a small good catalogue with one fault.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

// A small template in the real catalogues' format.
Json englishFixture() {
    return Json::parse(R"json({
  "@locale": "en",
  "title": "Kovra",
  "@title": {"sameInEveryCatalogue": true},
  "help": "   One sentence.  Another one.",
  "fab": "Add\ndevice",
  "removeBody": "Remove {memberName} from this group?",
  "@removeBody": {"placeholders": [{"name": "memberName"}]},
  "tapToSend": "Tap a device to send {what} ({size})",
  "@tapToSend": {"placeholders": [{"name": "what"}, {"name": "size"}]},
  "made": "Made with love by {@webDomain}",
  "share": "Kovra: {link}",
  "@share": {"placeholders": [{"name": "link"}], "sameInEveryCatalogueExcept": ["fr"]},
  "tooMany": "Kovra can send up to 20 files at a time.",
  "@tooMany": {"placeholders": [{"name": "maxFiles", "type": "int", "unused": true}]},
  "fileCount": "{count, plural, one{1 file} other{{count} files}}",
  "@fileCount": {"placeholders": [{"name": "count", "type": "int"}]},
  "selected": "{count, plural, one{1 file\nselected} other{{count} files\nselected}}",
  "@selected": {"placeholders": [{"name": "count", "type": "int"}], "lineBreaksMayDifferIn": ["ru"]}
})json");
}

// A correct German catalogue: parameters moved within the text, the one form
// with a numeral instead of the count.
Json germanFixture() {
    return Json::parse(R"json({
  "@locale": "de",
  "title": "Kovra",
  "help": "   Ein Satz. Noch einer.",
  "fab": "Gerät\nhinzufügen",
  "removeBody": "{memberName} aus dieser Gruppe entfernen?",
  "tapToSend": "{what} ({size}): auf ein Gerät tippen",
  "made": "{@webDomain} mit Liebe",
  "share": "Kovra: {link}",
  "tooMany": "Kovra kann bis zu 20 Dateien senden.",
  "fileCount": "{count, plural, one{1 Datei} other{{count} Dateien}}",
  "selected": "{count, plural, one{1 Datei\nausgewählt} other{{count} Dateien\nausgewählt}}"
})json");
}

// Russian: the count in the one form, few and many forms, and one line where
// the template allows it.
Json russianFixture() {
    return Json::parse(R"json({
  "@locale": "ru",
  "title": "Kovra",
  "help": "   Одно. Другое.",
  "fab": "Добавить\nустройство",
  "removeBody": "Удалить {memberName}?",
  "tapToSend": "Отправить {what} ({size})",
  "made": "Сделано — {@webDomain}",
  "share": "Kovra: {link}",
  "tooMany": "Kovra может отправлять до 20 файлов.",
  "fileCount": "{count, plural, one{{count} файл} few{{count} файла} many{{count} файлов} other{{count} файла}}",
  "selected": "{count, plural, one{Выбран {count} файл} few{Выбрано {count} файла} many{Выбрано {count} файлов} other{Выбрано {count} файла}}"
})json");
}

struct GenRun {
    int exitCode;
    QString errors;
};

class GeneratorFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;

    QString write(const Json& catalogue, const QString& name) {
        QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(catalogue.dump(2)));
        return path;
    }

    GenRun run(const QStringList& files, const QStringList& extra = {"--check"}) {
        QProcess p;
        p.start(QStringLiteral(KOVRA_L10N_GEN),
                extra +
                    QStringList{"--define", "webDomain=example.test", "--define",
                                "webOrigin=https://example.test"} +
                    files);
        EXPECT_TRUE(p.waitForFinished(10000));
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
    }
};

TEST_F(GeneratorFixture, AcceptsGoodCataloguesAndWritesTheAccessors) {
    QStringList files{
        write(englishFixture(), "messages_en.json"), write(germanFixture(), "messages_de.json"),
        write(russianFixture(), "messages_ru.json"),
        write(Json::parse(R"json({"@locale": "de_AT", "title": "Kovra"})json"), "messages_de_AT.json")};
    GenRun check = run(files);
    EXPECT_EQ(check.exitCode, 0) << check.errors.toStdString();

    GenRun gen = run(files, {"--out", dir.filePath("out")});
    ASSERT_EQ(gen.exitCode, 0) << gen.errors.toStdString();
    QFile header(dir.filePath("out/l10n/app_localizations_base.h"));
    ASSERT_TRUE(header.open(QIODevice::ReadOnly));
    const QString base = QString::fromUtf8(header.readAll());
    EXPECT_TRUE(
        base.contains("virtual QString tapToSend(const QString& what, const QString& size) const = 0;"));
    EXPECT_TRUE(base.contains("virtual QString fileCount(qint64 count) const = 0;"));
    EXPECT_TRUE(base.contains("virtual QString title() const = 0;"));
    QFile overlay(dir.filePath("out/l10n/app_localizations_de_at.h"));
    ASSERT_TRUE(overlay.open(QIODevice::ReadOnly));
    const QString at = QString::fromUtf8(overlay.readAll());
    EXPECT_TRUE(at.contains("class AppLocalizationsDeAt : public AppLocalizationsDe"));
    EXPECT_EQ(at.count("override;"), 1);
    QFile german(dir.filePath("out/l10n/app_localizations_de.cpp"));
    ASSERT_TRUE(german.open(QIODevice::ReadOnly));
    EXPECT_TRUE(german.readAll().contains("example.test mit Liebe"));  // the token filled in
}

TEST_F(GeneratorFixture, RejectsEachBrokenRuleWithItsMessage) {
    struct Case {
        const char* locale;  // de or ru
        const char* key;
        const char* text;  // nullptr: the key is removed
        const char* message;
    };
    const Case cases[] = {
        {"de", "removeBody", nullptr, "messages_de.json: missing key \"removeBody\""},
        {"de", "farewell", "Tschüss",
         "messages_de.json: unknown key \"farewell\" (not in the English catalogue)"},
        {"de", "removeBody", "{name} entfernen?", "removeBody: {name} is not a parameter of this message"},
        {"de", "removeBody", "Gruppe entfernen?", "removeBody: parameter {memberName} is missing"},
        {"de", "removeBody", "{memberName} und {memberName}",
         "removeBody: parameter {memberName} occurs 2 times"},
        {"de", "tapToSend", "{size} ({what}) senden",
         "tapToSend: parameters out of order: they must keep the order {what}, {size}"},
        {"de", "tooMany", "Bis zu {maxFiles} Dateien.",
         "tooMany: {maxFiles} is not a parameter of this message"},
        {"de", "fileCount", "{count, plural, one{1 Datei} few{{count} Dateien} other{{count} Dateien}}",
         "fileCount: plural keyword \"few\" is not a category of de (one, other)"},
        {"de", "fileCount", "{count, plural, one{1 Datei} other{viele Dateien}}",
         "fileCount (other): parameter {count} is missing"},
        {"de", "fileCount", "{count} Dateien", "fileCount: must be a plural like the English text"},
        {"de", "fab", "Gerät hinzufügen",
         "fab: breaks lines differently from English (no line break instead of a line break)"},
        {"de", "fab", "Gerät\n\nhinzufügen",
         "fab: breaks lines differently from English (2 line breaks instead of a line break)"},
        {"de", "selected", "{count, plural, one{1 Datei ausgewählt} other{{count} Dateien\nausgewählt}}",
         "selected (one): breaks lines differently from English"},
        {"de", "help", "Ein Satz. Noch einer.", "help: must begin with 3 spaces like the English text"},
        {"de", "title", "Kovra!", "title: must be the same text as in English"},
        {"de", "share", "Kovra : {link}", "share: must be the same text as in English"},
        {"de", "made", "Mit Liebe gemacht", "made: must use the same build-time tokens as the English text"},
        {"de", "removeBody", "{memberName entfernen", "removeBody: malformed argument {memberName"},
        {"ru", "fileCount",
         "{count, plural, one{{count} файл} many{{count} файлов} other{{count} файла} =1{x}}",
         "fileCount: unsupported plural keyword \"=1\""},
        {"ru", "fab", "Добавить устройство", "messages_ru.json: fab: breaks lines differently from English"},
        {"de", "tooMany", "", "messages_de.json: tooMany: the text is empty, so de would show a blank"},
        {"de", "tooMany", " \u00a0\u200f\t", "messages_de.json: tooMany: the text is empty"},
        {"de", "fileCount", "{count, plural, one{} other{{count} Dateien}}",
         "messages_de.json: fileCount (one): the text is empty"},
    };
    for (const Case& c : cases) {
        Json cat = std::string(c.locale) == "de" ? germanFixture() : russianFixture();
        if (c.text == nullptr) {
            cat.erase(c.key);
        } else {
            cat[c.key] = c.text;
        }
        QStringList files{write(englishFixture(), "messages_en.json"),
                          write(cat, QStringLiteral("messages_%1.json").arg(QString::fromLatin1(c.locale)))};
        GenRun r = run(files);
        EXPECT_EQ(r.exitCode, 1) << c.message;
        EXPECT_TRUE(r.errors.contains(QString::fromUtf8(c.message)))
            << "expected: " << c.message << "\n got: " << r.errors.toStdString();
    }
}

// One plural message in English and one other language: a form for every
// category the language puts a count from 0 to 1000 in, and the count written
// wherever the form stands for more than its own number.
TEST_F(GeneratorFixture, PluralsNeedEveryCategoryAndTheCountWhereTheCategoryIsShared) {
    struct Case {
        const char* locale;   // "en": the text replaces the template's
        const char* text;     // of fileCount
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {"de", "{count, plural, one{1 Datei} other{{count} Dateien}}", nullptr},
        {"de",
         "{count, plural, zero{Keine Dateien} one{eine Datei} two{beide Dateien} other{{count} Dateien}}",
         nullptr},
        {"ja", "{count, plural, one{1個のファイル} other{{count}個のファイル}}", nullptr},
        {"fr", "{count, plural, one{{count} fichier} other{{count} fichiers}}", nullptr},
        {"he", "{count, plural, one{קובץ אחד} two{שני קבצים} other{{count} קבצים}}", nullptr},
        {"ru",
         "{count, plural, one{{count} файл} few{{count} файла} many{{count} файлов} other{{count} файла}}",
         nullptr},
        {"ar",
         "{count, plural, zero{لا ملفات} one{ملف واحد} two{ملفان} few{{count} ملفات} many{{count} ملفًا} "
         "other{{count} ملف}}",
         nullptr},

        {"en", "{count, plural, other{{count} files}}",
         "messages_en.json: fileCount: no \"one\" form, which en needs for 1"},
        {"de", "{count, plural, other{{count} Dateien}}",
         "messages_de.json: fileCount: no \"one\" form, which de needs for 1"},
        {"ru", "{count, plural, one{{count} файл} many{{count} файлов} other{{count} файла}}",
         "messages_ru.json: fileCount: no \"few\" form, which ru needs for 2, 3, 4, 22, 23, …"},
        {"ru", "{count, plural, one{{count} файл} few{{count} файла} other{{count} файлов}}",
         "messages_ru.json: fileCount: no \"many\" form, which ru needs for 0, 5, 6, 7, 8, …"},
        {"he", "{count, plural, one{קובץ אחד} other{{count} קבצים}}",
         "messages_he.json: fileCount: no \"two\" form, which he needs for 2"},
        {"ar",
         "{count, plural, one{ملف واحد} two{ملفان} few{{count} ملفات} many{{count} ملفًا} other{{count} ملف}}",
         "messages_ar.json: fileCount: no \"zero\" form, which ar needs for 0"},
        {"ar",
         "{count, plural, zero{لا ملفات} one{ملف واحد} two{ملفان} few{{count} ملفات} other{{count} ملف}}",
         "messages_ar.json: fileCount: no \"many\" form, which ar needs for 11, 12, 13, 14, 15, …"},

        {"ru", "{count, plural, one{1 файл} few{{count} файла} many{{count} файлов} other{{count} файла}}",
         "messages_ru.json: fileCount (one): parameter {count} is missing: in ru this form stands for 1, 21, "
         "31, "
         "41, 51, …"},
        {"fr", "{count, plural, one{1 fichier} other{{count} fichiers}}",
         "messages_fr.json: fileCount (one): parameter {count} is missing: in fr this form stands for 0, 1"},
        {"ar",
         "{count, plural, zero{لا ملفات} one{ملف واحد} two{ملفان} few{ثلاثة ملفات} many{{count} ملفًا} "
         "other{{count} ملف}}",
         "messages_ar.json: fileCount (few): parameter {count} is missing: in ar this form stands for 3, 4, "
         "5, 6, "
         "7, …"},
        {"ar",
         "{count, plural, zero{} one{ملف واحد} two{ملفان} few{{count} ملفات} many{{count} ملفًا} "
         "other{{count} ملف}}",
         "messages_ar.json: fileCount (zero): the text is empty, so ar would show a blank"},
    };
    for (const Case& c : cases) {
        Json english = Json::parse(R"json({
  "@locale": "en",
  "fileCount": "{count, plural, one{1 file} other{{count} files}}",
  "@fileCount": {"placeholders": [{"name": "count", "type": "int"}]}
})json");
        QStringList files;
        if (std::string(c.locale) == "en") {
            english["fileCount"] = c.text;
        } else {
            Json cat{{"@locale", c.locale}, {"fileCount", c.text}};
            files << write(cat, QStringLiteral("messages_%1.json").arg(QString::fromLatin1(c.locale)));
        }
        files.prepend(write(english, "messages_en.json"));
        GenRun r = run(files);
        if (c.message == nullptr) {
            EXPECT_EQ(r.exitCode, 0) << c.locale << " " << c.text << "\n" << r.errors.toStdString();
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << c.message;
        EXPECT_TRUE(r.errors.contains(QString::fromUtf8(c.message)))
            << "expected: " << c.message << "\n got: " << r.errors.toStdString();
    }
}

TEST_F(GeneratorFixture, RejectsBrokenTemplatesOverlaysAndDuplicateKeys) {
    Json english = englishFixture();
    english["tapToSend"] = "Tap to send {what}";
    GenRun r = run({write(english, "messages_en.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.errors.contains("messages_en.json: tapToSend: parameter {size} is missing"))
        << r.errors.toStdString();

    english = englishFixture();
    english["fab"] = "";
    r = run({write(english, "messages_en.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.errors.contains("messages_en.json: fab: the text is empty, so en would show a blank"))
        << r.errors.toStdString();

    r = run({write(englishFixture(), "messages_en.json"),
             write(Json::parse(R"json({"@locale": "pt_BR", "title": "Kovra"})json"), "messages_pt_BR.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.errors.contains("messages_pt_BR.json: overrides pt, which has no catalogue"))
        << r.errors.toStdString();

    r = run({write(englishFixture(), "messages_en.json"), write(germanFixture(), "messages_fr.json")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.errors.contains("messages_fr.json: holds \"@locale\": \"de\"")) << r.errors.toStdString();

    QFile dup(dir.filePath("messages_de.json"));
    ASSERT_TRUE(dup.open(QIODevice::WriteOnly));
    dup.write(R"json({"@locale": "de", "title": "Kovra", "title": "Kovra"})json");
    dup.close();
    r = run({write(englishFixture(), "messages_en.json"), dup.fileName()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.errors.contains("messages_de.json: key \"title\" given twice")) << r.errors.toStdString();
}

}  // namespace
