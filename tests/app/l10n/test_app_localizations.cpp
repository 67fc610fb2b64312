/*
 * Checks the localisation catalogues through their public entry points. A locale goes through the
 * delegate and the lookup, and the catalogue that comes back is asked for its name, plural
 * messages and texts with arguments. Most plural tests are tables of counts and expected strings,
 * run through pointers to member functions so that one loop covers several messages. One test
 * feeds hand-built forms straight to the plural formatter, and the last compares the two
 * Portuguese catalogues property by property. The tests share no mutable state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <functional>
#include <vector>

#include "build_constants.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "l10n/app_localizations_pt.h"
#include "l10n/app_localizations_pt_br.h"
#include "l10n/message_format.h"
#include "utilities/errors.h"

using namespace kovra;

namespace {

// The parameters run language, country, script, while Locale takes the script second, so loc("zh",
// "TW", "Hant") builds Locale("zh", "Hant", "TW"). The script comes last here because few cases
// need one.
Locale loc(const char* language, const char* country = "", const char* script = "") {
    return Locale(QString::fromLatin1(language), QString::fromLatin1(script), QString::fromLatin1(country));
}

// An unsupported locale makes the lookup throw StateError, so pass only supported ones here.
std::shared_ptr<const AppLocalizations> cat(const char* language, const char* country = "") {
    return lookupAppLocalizations(loc(language, country));
}

TEST(AppLocalizationsLookup, PicksTheCatalogueByCanonicalLanguageAndBrazilByCountry) {
    struct Case {
        Locale locale;
        const char* localeName;
    };
    // Besides plain matches, the rows cover the older codes iw and in, which must resolve to he
    // and id, and countries without a catalogue of their own, such as EG, which fall back to the
    // language.
    const Case cases[] = {
        {loc("pt", "BR"), "pt_BR"}, {loc("pt", "PT"), "pt"},       {loc("pt"), "pt"},
        {loc("iw"), "he"},          {loc("iw", "IL"), "he"},       {loc("in"), "id"},
        {loc("en", "US"), "en"},    {loc("sr", "RS", "Cyrl"), ""}, {loc("de", "DD"), "de"},
        {loc("ar", "EG"), "ar"},    {loc("ja", "JP"), "ja"},       {loc("ru"), "ru"},
    };
    for (const Case& c : cases) {
        const QString id = c.locale.languageCode() + "_" + c.locale.countryCode();
        // An empty name marks a row whose locale must be rejected. The continue is needed because
        // the lookup below would throw for it.
        if (QString::fromLatin1(c.localeName).isEmpty()) {
            EXPECT_FALSE(kAppLocalizationsDelegate.isSupported(c.locale)) << id.toStdString();
            continue;
        }
        EXPECT_TRUE(kAppLocalizationsDelegate.isSupported(c.locale)) << id.toStdString();
        auto l10n = lookupAppLocalizations(c.locale);
        EXPECT_EQ(l10n->localeName(), QString::fromLatin1(c.localeName)) << id.toStdString();
        // The two routes are compared by name, since separate lookups never return the same
        // object.
        EXPECT_EQ(kAppLocalizationsDelegate.load(c.locale)->localeName(), l10n->localeName());
    }
    // Brazilian Portuguese is Portuguese with two overrides; plain pt is not Brazilian.
    EXPECT_NE(dynamic_cast<const AppLocalizationsPtBr*>(cat("pt", "BR").get()), nullptr);
    EXPECT_NE(dynamic_cast<const AppLocalizationsPt*>(cat("pt", "BR").get()), nullptr);
    // Each temporary catalogue lives until the end of its full expression, so the raw pointer is
    // still valid when compared. In the identity check that follows, both catalogues are therefore
    // alive at once and cannot share an address by reuse.
    EXPECT_EQ(dynamic_cast<const AppLocalizationsPtBr*>(cat("pt", "PT").get()), nullptr);
    // Every lookup builds a new instance.
    EXPECT_NE(cat("de").get(), cat("de").get());
    // This number has to change together with the list whenever a locale is added or removed.
    EXPECT_EQ(appLocalizationsSupportedLocales().size(), 13);
    for (const Locale& l : appLocalizationsSupportedLocales()) {
        EXPECT_NO_THROW(lookupAppLocalizations(l));
    }
}

TEST(AppLocalizationsLookup, UnsupportedLocaleFailsWithTheGeneratorMessage) {
    // The id replaces %1 and joins only the parts that are present, in the order language, script,
    // country: zh alone, but zh_Hant_TW for the full locale.
    const QString prefix = QStringLiteral(
        "AppLocalizations.delegate failed to load unsupported locale \"%1\". This is likely an issue with "
        "the "
        "localizations generation tool. ");
    struct Case {
        Locale locale;
        const char* id;
    };
    const Case cases[] = {{loc("zh"), "zh"}, {loc("zh", "TW", "Hant"), "zh_Hant_TW"}, {loc("yi"), "yi"}};
    for (const Case& c : cases) {
        EXPECT_FALSE(kAppLocalizationsDelegate.isSupported(c.locale));
        // A try block is used instead of EXPECT_THROW because the message itself is inspected.
        // Only its start, one phrase and the final full stop are fixed, so the wording between
        // them may change.
        try {
            lookupAppLocalizations(c.locale);
            ADD_FAILURE() << "no failure for " << c.id;
        } catch (const StateError& e) {
            EXPECT_TRUE(e.message().startsWith(prefix.arg(QString::fromLatin1(c.id)))) << e.what();
            EXPECT_TRUE(e.message().contains(QStringLiteral("reproduces it"))) << e.what();
            EXPECT_TRUE(e.message().endsWith(u'.')) << e.what();
        }
    }
    EXPECT_FALSE(kAppLocalizationsDelegate.shouldReload(kAppLocalizationsDelegate));
}

// One row per count: the catalogue, the message, the count, the text.
TEST(AppLocalizationsPlurals, ChooseExplicitOneThenTheCldrCategory) {
    using Plural = QString (AppLocalizations::*)(qint64) const;
    struct Case {
        const char* language;
        const char* country;
        Plural message;
        qint64 count;
        const char* text;
    };
    const Plural device = &AppLocalizations::deviceCount;
    const Plural file = &AppLocalizations::fileCount;
    const Plural fab = &AppLocalizations::filesSelectedFab;
    const Plural recipient = &AppLocalizations::recipientCount;
    // The Russian counts probe the last two digits: 21 ends in 1 and takes the singular, 22 takes
    // the few form, but 11 and 112 (112 % 100 = 12) are exceptions and take the many form.
    // Japanese has one form for all counts. The large numbers show that digits are written without
    // grouping.
    const Case cases[] = {
        {"en", "", device, 1, "1 device"},
        {"en", "", device, 0, "0 devices"},
        {"en", "", fab, 2, "2 files\nselected"},
        {"en", "", recipient, 1234567, "1234567 recipients"},
        {"ru", "", file, 1, "1 файл"},
        {"ru", "", file, 3, "3 файла"},
        {"ru", "", file, 5, "5 файлов"},
        {"ru", "", file, 11, "11 файлов"},
        {"ru", "", file, 21, "21 файл"},
        {"ru", "", file, 22, "22 файла"},
        {"ru", "", file, 112, "112 файлов"},
        {"ru", "", fab, 2, "Выбрано 2 файла"},
        {"ja", "", file, 1, "1個のファイル"},
        {"ja", "", file, 2, "2個のファイル"},
        {"id", "", device, 1, "1 perangkat"},
        {"id", "", fab, 1, "1 berkas\ndipilih"},
        {"he", "", device, 1, "מכשיר אחד"},
        {"he", "", device, 2, "2 מכשירים"},
        {"fr", "", device, 1, "1 appareil"},
        {"fr", "", device, 2, "2 appareils"},
        {"fr", "", device, 1000000, "1000000 appareils"},
        // A count of 0 falls into the category one here: its forms carry the
        // count, so 0 never reads "1 ...". Portuguese gives 0 the plural.
        {"fr", "", file, 0, "0 fichier"},
        {"fr", "", file, 1, "1 fichier"},
        {"pt", "", file, 0, "0 arquivos"},
        {"pt", "", file, 1, "1 arquivo"},
        {"pt", "BR", recipient, 0, "0 destinatários"},
        {"bn", "", file, 0, "0টি ফাইল"},
        {"bn", "", file, 1, "1টি ফাইল"},
        {"fa", "", device, 0, "0 دستگاه"},
        {"fa", "", device, 1, "1 دستگاه"},
        {"fa", "", device, 1234, "1234 دستگاه"},
    };
    for (const Case& c : cases) {
        auto l10n = cat(c.language, c.country);
        // toStdString yields UTF-8, so the narrow literals in the table must be compiled as UTF-8
        // as well.
        EXPECT_EQ(((*l10n).*(c.message))(c.count).toStdString(), std::string(c.text))
            << c.language << " " << c.count;
    }
}

// Every plural message of a catalogue across the counts that reach each of
// its language's forms.
TEST(AppLocalizationsPlurals, ArabicAndRussianTakeAFormPerCategory) {
    using Plural = QString (AppLocalizations::*)(qint64) const;
    struct Case {
        Plural message;
        std::vector<const char*> texts;  // one per count
    };
    // Pairs texts[i] with counts[i] for each message, so the order of the counts fixes the order
    // of the strings in every row.
    auto check = [](const char* language, const std::vector<qint64>& counts, const std::vector<Case>& cases) {
        auto l10n = cat(language);
        for (const Case& c : cases) {
            // Guards the indexing below against a row of the wrong length. A failure returns from
            // this lambda only, so a later check call still runs.
            ASSERT_EQ(c.texts.size(), counts.size());
            for (size_t i = 0; i < counts.size(); ++i) {
                EXPECT_EQ(((*l10n).*(c.message))(counts[i]).toStdString(), std::string(c.texts[i]))
                    << language << " " << counts[i];
            }
        }
    };
    // zero, one, two, few (3-10), many (11-99), other (100-102).
    check("ar", {0, 1, 2, 3, 11, 100},
          {
              {&AppLocalizations::deviceCount,
               {"لا أجهزة", "جهاز واحد", "جهازان", "3 أجهزة", "11 جهازًا", "100 أجهزة"}},
              {&AppLocalizations::fileCount,
               {"لا ملفات", "ملف واحد", "ملفان", "3 ملفات", "11 ملفًا", "100 ملفات"}},
              {&AppLocalizations::filesSelectedFab,
               {"لم يُحدَّد\nأي ملف", "ملف واحد\nمحدد", "ملفان\nمحددان", "3 ملفات\nمحددة", "11 ملفًا\nمحددًا",
                "100 ملفات\nمحددة"}},
              {&AppLocalizations::recipientCount,
               {"لا مستلمين", "مستلم واحد", "مستلمان", "3 مستلمين", "11 مستلمًا", "100 مستلمين"}},
          });
    // one, few, many, and one again for 21.
    check("ru", {1, 2, 5, 21},
          {
              {&AppLocalizations::deviceCount,
               {"1 устройство", "2 устройства", "5 устройств", "21 устройство"}},
              {&AppLocalizations::fileCount, {"1 файл", "2 файла", "5 файлов", "21 файл"}},
              {&AppLocalizations::filesSelectedFab,
               {"Выбран 1 файл", "Выбрано 2 файла", "Выбрано 5 файлов", "Выбран 21 файл"}},
              {&AppLocalizations::recipientCount,
               {"1 получатель", "2 получателя", "5 получателей", "21 получатель"}},
          });
}

// A form that writes a fixed numeral is kept to the count it names, even
// where the language's category for it holds more counts.
TEST(AppLocalizationsPlurals, FixedNumeralFormOnlyForItsOwnCount) {
    // A segment is either literal text with index -1 or empty text with the index of the argument
    // to insert. The arrays are static so that the forms can refer to them, and the number beside
    // each array below must match its segment count.
    static constexpr l10n::Segment kOne[] = {{u"1 fichier", -1}};
    static constexpr l10n::Segment kOther[] = {{{}, 0}, {u" fichiers", -1}};
    l10n::PluralForms forms{};
    forms[static_cast<int>(l10n::PluralCategory::one)] = {{kOne, 1}, true, false};
    forms[static_cast<int>(l10n::PluralCategory::other)] = {{kOther, 2}, true, true};
    // French puts both 0 and 1 in the category one. With 0, using that form would print "1
    // fichier", so the formatter must move on to other, which joins the digits "0" and "
    // fichiers".
    for (qint64 count : {0, 1}) {
        const QString digits = QString::number(count);
        EXPECT_EQ(l10n::formatPlural(QStringLiteral("fr"), forms, count, {digits}),
                  count == 1 ? QStringLiteral("1 fichier") : QStringLiteral("0 fichiers"));
    }
}

TEST(AppLocalizationsMethods, InsertArgumentsUnchangedAndNumbersInAsciiDigits) {
    // Chained QString::arg calls would rescan text already inserted, and the %2 inside the first
    // argument would then be replaced by the second.
    auto en = cat("en");
    // An argument that looks like a placeholder is shown as it is.
    EXPECT_EQ(en->bannerTapDeviceToSend(QStringLiteral("%2 {size}"), QStringLiteral("%1")),
              QStringLiteral("Tap a device to send %2 {size} (%1)"));
    // Whitespace is kept too: the argument's trailing space and the sentence's own give two spaces
    // before "does".
    EXPECT_EQ(en->snackNoRecipientsBody(QStringLiteral("  %1%2 <b>x</b> ")),
              QStringLiteral("  %1%2 <b>x</b>  does not have another device ready to receive."));
    EXPECT_EQ(cat("de")->dialogRemoveDeviceBody(QStringLiteral("%1")),
              QStringLiteral("%1 aus dieser Gruppe entfernen?"));
    EXPECT_EQ(cat("ar")->groupCheckpointEpoch(12345), QStringLiteral("حقبة 12345"));
    EXPECT_EQ(cat("fa")->groupCheckpointEpoch(7), QStringLiteral("دوره 7"));
    for (const Locale& l : appLocalizationsSupportedLocales()) {
        auto l10n = lookupAppLocalizations(l);
        // The argument does not affect this text: 7 and 20 give the same string, and it names 20
        // in every catalogue.
        EXPECT_EQ(l10n->snackTooManyFilesBody(7), l10n->snackTooManyFilesBody(20));
        EXPECT_TRUE(l10n->snackTooManyFilesBody(7).contains(QStringLiteral("20")))
            << l10n->localeName().toStdString();
        EXPECT_TRUE(l10n->aboutMadeWithLove().contains(QString::fromUtf8(kovra::build::kWebDomain)));
    }
    // The expected link is built from the build constant, so the test holds for whichever origin
    // is configured.
    EXPECT_EQ(en->trayCodeShareText(QStringLiteral("ABCD1234")),
              QStringLiteral("Kovra: ") + QString::fromUtf8(kovra::build::kWebOrigin) +
                  QStringLiteral("/app/ABCD1234"));
    EXPECT_EQ(cat("fr")->shareLinkText(QStringLiteral("x")), QStringLiteral("Kovra : x"));
    // The three leading spaces and the double space between sentences are part of the text and
    // must survive edits.
    EXPECT_EQ(en->helpBodyParagraph2(),
              QStringLiteral(
                  "   Tap on your device to manage it.  Turn on push notifications to receive incoming cloud "
                  "transfer notifications, group notifications, and much more."));
    EXPECT_EQ(en->snackImportingFiles(), QStringLiteral("Importing files\u2026"));
    EXPECT_EQ(
        en->dialogDeviceNotReadyBody(QStringLiteral("Ann")),
        QStringLiteral("Ann does not have Kovra in the foreground.\n\nWould you like to send this transfer "
                       "using the cloud instead?"));
}

TEST(AppLocalizationsPortuguese, BrazilDiffersInExactlyTheTwoCloudTexts) {
    AppLocalizationsObject pt(cat("pt"));
    AppLocalizationsObject br(cat("pt", "BR"));
    QStringList differing;
    const QMetaObject* meta = pt.metaObject();
    // Starting at propertyOffset skips inherited properties such as objectName. Differences are
    // collected in declaration order, so reordering the properties would also change the expected
    // list.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const char* name = meta->property(i).name();
        if (pt.property(name) != br.property(name)) {
            differing << QString::fromLatin1(name);
        }
    }
    EXPECT_EQ(differing,
              (QStringList{"localeName", "settingsAlwaysUseCloud", "settingsAlwaysUseCloudSubtitle"}));
    // The loop shows only that the texts differ. These two lines pin which wording belongs to
    // which catalogue, so a swap would be caught.
    EXPECT_EQ(br.settingsAlwaysUseCloud(), QStringLiteral("Sempre usar a nuvem"));
    EXPECT_EQ(pt.settingsAlwaysUseCloud(), QStringLiteral("Utilizar sempre a nuvem"));
}

}  // namespace
