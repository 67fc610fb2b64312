// The generated catalogues say what their sources say: every key of every
// catalogue, read through the QML-visible object, against a plain reading of
// the JSON files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "build_constants.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "l10n/message_format.h"
#include "utilities/json_parse.h"

using namespace kovra;

namespace {

Json readSource(const QString& code) {
    QFile f(qEnvironmentVariable("KOVRA_SOURCE_DIR") + "/app/l10n/messages_" + code + ".json");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
    return parseJson(f.readAll());
}

// The text a source gives for a count of 1 or 7 and the arguments "‹name›".
QString expected(const QString& source, const QString& localeName, qint64 count) {
    QString text = source;
    text.replace("{@webDomain}", QString::fromUtf8(kovra::build::kWebDomain));
    text.replace("{@webOrigin}", QString::fromUtf8(kovra::build::kWebOrigin));
    static const QRegularExpression plural(QStringLiteral("^\\{count, plural, (.*)\\}$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    auto m = plural.match(text);
    if (m.hasMatch()) {
        static const QRegularExpression form(QStringLiteral("(\\w+)\\{((?:[^{}]|\\{count\\})*)\\}"));
        QMap<QString, QString> forms;
        for (auto it = form.globalMatch(m.captured(1)); it.hasNext();) {
            auto f = it.next();
            forms[f.captured(1)] = f.captured(2);
        }
        // 1 takes the one form where there is one; 7 the form of its category
        // (few, many or other here) where there is one, else other.
        static const char* const kKeywords[] = {"zero", "one", "two", "few", "many", "other"};
        const QString keyword =
            QString::fromLatin1(kKeywords[static_cast<int>(l10n::pluralCategory(localeName, count))]);
        text = count == 1 && forms.contains("one") ? forms["one"] : forms.value(keyword, forms["other"]);
        text.replace("{count}", QString::number(count));
    }
    text.replace("{epoch}", QString::number(count));  // the one integer outside a plural
    static const QRegularExpression param(QStringLiteral("\\{(\\w+)\\}"));
    text.replace(param, QStringLiteral("‹\\1›"));
    return text;
}

QString viaObject(const AppLocalizationsObject& object, const QString& key, qint64 count) {
    const QMetaObject* meta = object.metaObject();
    int p = meta->indexOfProperty(key.toLatin1().constData());
    if (p >= 0) {
        return meta->property(p).read(&object).toString();
    }
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        QMetaMethod method = meta->method(i);
        if (QString::fromLatin1(method.name()) != key) {
            continue;
        }
        QList<QString> texts;
        for (const QByteArray& name : method.parameterNames()) {
            texts << QStringLiteral("‹%1›").arg(QString::fromLatin1(name));
        }
        QString result;
        bool ok = false;
        const bool isInt = method.parameterCount() == 1 && method.parameterType(0) == QMetaType::LongLong;
        if (isInt) {
            ok = method.invoke(const_cast<AppLocalizationsObject*>(&object), Qt::DirectConnection,
                               Q_RETURN_ARG(QString, result), Q_ARG(qint64, count));
        } else if (method.parameterCount() == 1) {
            ok = method.invoke(const_cast<AppLocalizationsObject*>(&object), Qt::DirectConnection,
                               Q_RETURN_ARG(QString, result), Q_ARG(QString, texts[0]));
        } else if (method.parameterCount() == 2) {
            ok = method.invoke(const_cast<AppLocalizationsObject*>(&object), Qt::DirectConnection,
                               Q_RETURN_ARG(QString, result), Q_ARG(QString, texts[0]),
                               Q_ARG(QString, texts[1]));
        }
        EXPECT_TRUE(ok) << key.toStdString();
        return result;
    }
    ADD_FAILURE() << "no accessor for " << key.toStdString();
    return {};
}

TEST(CatalogueSources, GeneratedTextsAgreeWithEveryKeyOfEveryCatalogue) {
    const Json english = readSource("en");
    int englishKeys = 0;
    for (const auto& [key, value] : english.items()) {
        englishKeys += key.front() == '@' ? 0 : 1;
    }
    int keys = 0;
    for (const Locale& locale : appLocalizationsSupportedLocales()) {
        AppLocalizationsObject object(lookupAppLocalizations(locale));
        const QString name = object.localeName();
        Json source = readSource(name == u"pt_BR" ? QStringLiteral("pt") : name);
        if (name == u"pt_BR") {
            const Json overrides = readSource(name);
            for (const auto& [key, value] : overrides.items()) {
                source[key] = value;
            }
        }
        EXPECT_EQ(QString::fromStdString(source["@locale"].get<std::string>()).left(2), name.left(2));
        for (const auto& [key, value] : english.items()) {
            if (key.front() == '@') {
                continue;
            }
            ASSERT_TRUE(source.contains(key)) << name.toStdString() << " " << key;
            const QString text = QString::fromStdString(source[key].get<std::string>());
            for (qint64 count : {1, 7}) {
                EXPECT_EQ(viaObject(object, QString::fromStdString(key), count), expected(text, name, count))
                    << name.toStdString() << " " << key << " " << count;
            }
            ++keys;
        }
    }
    // Every catalogue was read, each with every key.
    EXPECT_EQ(keys, 13 * englishKeys);
}

// Spanish speaks to the reader as "usted" in every text: no informal
// pronoun or possessive anywhere.
TEST(CatalogueSources, SpanishAddressesTheReaderFormallyThroughout) {
    static const QRegularExpression informal(
        QStringLiteral("\\b(tú|tu|tus|te|ti|contigo|tuyo|tuya|tuyos|tuyas)\\b"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    const Json spanish = readSource(QStringLiteral("es"));
    for (const auto& [key, value] : spanish.items()) {
        if (key.front() == '@' || !value.is_string()) {
            continue;
        }
        const QString text = QString::fromStdString(value.get<std::string>());
        EXPECT_FALSE(informal.match(text).hasMatch()) << key << ": " << text.toStdString();
    }
}

}  // namespace
