#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <limits>

#include "deep_json.h"
#include "qt_printers.h"
#include "run_task.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

using namespace kovra;
using kovra::test::nestedArrays;
using kovra::test::onSmallStack;

namespace {

template <typename F>
QString formatError(F&& f) {
    try {
        f();
    } catch (const FormatException& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// What a reader gave, as one comparable text: a value, "none", or the
// message of the exception it raised.
QString show(const QString& s) {
    return QLatin1Char('"') + s + QLatin1Char('"');
}
QString show(qint64 v) {
    return QString::number(v);
}
QString show(bool v) {
    return v ? QStringLiteral("true") : QStringLiteral("false");
}
QString show(const Json* v) {
    return v ? QString::fromUtf8(toJsonBytes(*v)) : QStringLiteral("none");
}
QString show(const Json& v) {
    return show(&v);
}
template <typename T>
QString show(const std::vector<T>& items) {
    QStringList parts;
    for (const T& item : items) {
        parts << show(item);
    }
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}
template <typename T>
QString show(const std::optional<T>& v) {
    return v ? show(*v) : QStringLiteral("none");
}

using Reader = std::function<QString(const Json&)>;

template <typename F>
Reader reader(F read) {
    return [read](const Json& object) {
        try {
            return show(read(object));
        } catch (const FormatException& e) {
            return QStringLiteral("format: ") + e.message();
        }
    };
}

const char* const kDocs[] = {
    R"({})",                          // missing
    R"({"k":null})",                  // null
    R"({"k":""})",                    // empty string
    R"({"k":"80"})",                  // a number written as text
    R"({"k":80})",                    // an integer
    R"({"k":80.0})",                  // the same number with a fraction
    R"({"k":-9223372036854775808})",  // the smallest 64-bit integer
    R"({"k":18446744073709551615})",  // unsigned, beyond 64 signed bits
    R"({"k":false})",                 // a boolean
    R"({"k":{"a":1}})",               // an object
    R"({"k":["a",""]})",              // an array of texts
    R"([{"k":80}])",                  // the parent is not an object
};
constexpr size_t kColumns = std::size(kDocs);

}  // namespace

// One row per reader, one column per document of kDocs; every reader reads "k".
TEST(JsonReaders, EveryReaderOnEveryKindOfMember) {
    const QString s = QStringLiteral("format: Missing string: k");
    const QString i = QStringLiteral("format: Missing int: k");
    const QString b = QStringLiteral("format: Missing bool: k");
    const QString o = QStringLiteral("format: Missing object: k");
    const QString a = QStringLiteral("format: Missing array: k");
    const QString none = QStringLiteral("none");
    const QString kMin = QStringLiteral("-9223372036854775808");
    const struct {
        const char* name;
        Reader read;
        std::array<QString, kColumns> expected;
    } rows[] = {
        {"requireString",
         reader([](const Json& j) { return requireString(j, "k"); }),
         {s, s, "\"\"", "\"80\"", s, s, s, s, s, s, s, s}},
        {"requireNonEmptyString",
         reader([](const Json& j) { return requireNonEmptyString(j, "k"); }),
         {s, s, s, "\"80\"", s, s, s, s, s, s, s, s}},
        {"requireInt",
         reader([](const Json& j) { return requireInt(j, "k"); }),
         {i, i, i, i, "80", i, kMin, i, i, i, i, i}},
        {"requireBool",
         reader([](const Json& j) { return requireBool(j, "k"); }),
         {b, b, b, b, b, b, b, b, "false", b, b, b}},
        {"requireObject",
         reader([](const Json& j) { return requireObject(j, "k"); }),
         {o, o, o, o, o, o, o, o, o, R"({"a":1})", o, o}},
        {"requireArray",
         reader([](const Json& j) { return requireArray(j, "k"); }),
         {a, a, a, a, a, a, a, a, a, a, R"(["a",""])", a}},
        {"requireArrayOf string",
         reader([](const Json& j) { return requireArrayOf(j, "k", jsonString); }),
         {a, a, a, a, a, a, a, a, a, a, R"(["a",""])", a}},
        {"requireArrayOf non-empty string",
         reader([](const Json& j) { return requireArrayOf(j, "k", jsonNonEmptyString); }),
         {a, a, a, a, a, a, a, a, a, a, a, a}},
        {"optionalString",
         reader([](const Json& j) { return optionalString(j, "k"); }),
         {none, none, "\"\"", "\"80\"", s, s, s, s, s, s, s, none}},
        {"optionalNonEmptyString",
         reader([](const Json& j) { return optionalNonEmptyString(j, "k"); }),
         {none, none, s, "\"80\"", s, s, s, s, s, s, s, none}},
        {"optionalInt",
         reader([](const Json& j) { return optionalInt(j, "k"); }),
         {none, none, i, i, "80", i, kMin, i, i, i, i, none}},
        {"optionalBool",
         reader([](const Json& j) { return optionalBool(j, "k"); }),
         {none, none, b, b, b, b, b, b, "false", b, b, none}},
        {"optionalObject",
         reader([](const Json& j) { return optionalObject(j, "k"); }),
         {none, none, o, o, o, o, o, o, o, R"({"a":1})", o, none}},
        {"optionalArray",
         reader([](const Json& j) { return optionalArray(j, "k"); }),
         {none, none, a, a, a, a, a, a, a, a, R"(["a",""])", none}},
        {"optionalInt, null refused",
         reader([](const Json& j) { return optionalInt(j, "k", {}, JsonNull::Refused); }),
         {none, i, i, i, "80", i, kMin, i, i, i, i, none}},
        {"optionalString, null refused",
         reader([](const Json& j) { return optionalString(j, "k", {}, JsonNull::Refused); }),
         {none, s, "\"\"", "\"80\"", s, s, s, s, s, s, s, none}},
    };
    for (const auto& row : rows) {
        for (size_t c = 0; c < kColumns; ++c) {
            EXPECT_EQ(row.read(parseJson(kDocs[c])), row.expected[c]) << row.name << " on " << kDocs[c];
        }
    }
}

TEST(JsonReaders, IntegersAtTheEdgesOf64Bits) {
    const Json ok = parseJson(R"({"max":9223372036854775807,"zero":-0,"neg":-7})");
    EXPECT_EQ(requireInt(ok, "max"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(requireInt(ok, "zero"), 0);
    EXPECT_EQ(requireInt(ok, "neg"), -7);
    for (const char* doc : {R"({"k":9223372036854775808})", R"({"k":-9223372036854775809})", R"({"k":1e2})",
                            R"({"k":-0.0})", R"({"k":true})"}) {
        EXPECT_EQ(formatError([&] { requireInt(parseJson(doc), "k"); }), QStringLiteral("Missing int: k"))
            << doc;
    }
}

TEST(JsonReaders, ARecordsOwnTextAndKindReplaceTheGenericOne) {
    const Json o = parseJson(R"({"port":"80","name":"","none":null})");
    EXPECT_EQ(formatError([&] { requireInt(o, "port", "Signed discovery LAN port is invalid"); }),
              QStringLiteral("Signed discovery LAN port is invalid"));
    EXPECT_EQ(formatError([&] { requireInt(o, "absent", QStringLiteral("Port of %1").arg(7)); }),
              QStringLiteral("Port of 7"));
    EXPECT_EQ(formatError([&] { optionalNonEmptyString(o, "name", "Locale is invalid"); }),
              QStringLiteral("Locale is invalid"));
    EXPECT_EQ(formatError([&] { optionalObject(o, "none", "Header is invalid", JsonNull::Refused); }),
              QStringLiteral("Header is invalid"));
    try {
        requireString(o, "absent", JsonFailure::typeError(QStringLiteral("R: absent is not a text")));
        ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("R: absent is not a text"));
    }
    // A type error that names what was expected, for records without texts of their own.
    const Json typed = parseJson(R"({"n":"1","s":2,"a":{},"items":[1]})");
    const struct {
        std::function<void()> read;
        const char* text;
    } typedCases[] = {
        {[&] { requireString(typed, "s", JsonFailure::typed()); }, "Expected a text: s"},
        {[&] { optionalString(typed, "s", JsonFailure::typed()); }, "Expected a text: s"},
        {[&] { requireInt(typed, "n", JsonFailure::typed()); }, "Expected an integer: n"},
        {[&] { requireArray(typed, "a", JsonFailure::typed()); }, "Expected an array: a"},
        {[&] { requireObjectItem(typed["items"][0], "items[]", JsonFailure::typed()); },
         "Expected an object: items[]"},
    };
    for (const auto& c : typedCases) {
        try {
            c.read();
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const TypeError& e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(c.text));
        }
    }
    EXPECT_EQ(formatError([&] { requireObjectItem(typed["items"][0], "items[]"); }),
              QStringLiteral("Missing object: items[]"));
    // The reader for a cloud transfer's "receiverId": absent or null is the empty text.
    for (const char* doc : {R"({})", R"({"receiverId":null})", R"({"receiverId":""})"}) {
        EXPECT_EQ(optionalString(parseJson(doc), "receiverId").value_or(QString()), QString()) << doc;
    }
}

TEST(JsonReaders, ArraysOfTopLevelValues) {
    EXPECT_EQ(show(jsonArrayOf(parseJson(R"(["a",""])"), jsonString)), QStringLiteral(R"(["a",""])"));
    EXPECT_EQ(show(jsonArrayOf(parseJson(R"([])"), jsonString)), QStringLiteral("[]"));
    EXPECT_EQ(show(jsonArrayOf(parseJson(R"([3,-1])"), jsonInteger)), QStringLiteral("[3,-1]"));
    // One refused item refuses the whole array.
    for (const char* doc : {R"(["a",1])", R"([3,1.5])", R"([[]])", R"({"a":"b"})", R"("a")", R"(null)"}) {
        const Json value = parseJson(doc);
        EXPECT_EQ(jsonArrayOf(value, jsonString), std::nullopt) << doc;
        EXPECT_EQ(jsonArrayOf(value, jsonInteger), std::nullopt) << doc;
    }
}

TEST(JsonParse, ParseJsonObjectNeedsAnObject) {
    for (const char* doc : {"[]", "null", "3", "\"x\""}) {
        EXPECT_EQ(formatError([&] { parseJsonObject(QByteArray(doc)); }),
                  QStringLiteral("JSON response was not an object"))
            << doc;
    }
    EXPECT_THROW(parseJsonObject(QByteArray("{")), FormatException);
    // Member order survives a round trip: signed and hashed records depend on it.
    const QByteArray text = R"({"zeta":1,"alpha":2.0,"mid":{"b":1,"a":2}})";
    EXPECT_EQ(toJsonBytes(parseJsonObject(text)), text);
}

TEST(JsonParse, BackgroundDecodeKeepsTheErrorText) {
    const Json o = test::runTask(decodeJsonObjectInBackground(QStringLiteral(R"({"a":1})")));
    EXPECT_EQ(o["a"].get<int>(), 1);
    try {
        test::runTask(decodeJsonObjectInBackground(QStringLiteral("[1]")));
        FAIL() << "no error";
    } catch (const FormatException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("JSON response was not an object"));
    }
}

// nlohmann's own parser is the reference here: the values and the error
// texts must be exactly the ones it gives.
TEST(JsonParse, BuildsWhatTheLibraryParserBuildsAndFailsWithItsText) {
    for (
        const char* doc :
        {R"({"b":1,"a":{"y":[1,-2,3.5,1e300,18446744073709551615,-0,-0.0],"x":{}},"c":[[],[{}],"\u00e9\n"]})",
         R"({"dup":1,"other":true,"dup":[2]})", R"([null,false,true,"",{"":""}])", R"("top")", "7", "-7",
         "0.5", "null", " \t{\"a\" : [ 1 , 2 ]}\r\n", "\xEF\xBB\xBF{\"bom\":1}"}) {
        const Json reference = Json::parse(doc);
        const Json built = parseJson(doc);
        EXPECT_EQ(built, reference) << doc;
        EXPECT_EQ(built.dump(), reference.dump()) << doc;
        EXPECT_EQ(built.type(), reference.type()) << doc;
    }
    EXPECT_TRUE(parseJson("18446744073709551615").is_number_unsigned());
    EXPECT_TRUE(parseJson("-1").is_number_integer());
    EXPECT_TRUE(parseJson("1.0").is_number_float());

    for (const char* doc : {"", "{", "[1,]", "{\"a\" 1}", "\"\xff\"", "1 2", "[1]x", "{\"a\":tru}", "[[[[",
                            "\"\\u12\"", "1e400"}) {
        std::string reference;
        try {
            const Json unused = Json::parse(doc);
        } catch (const nlohmann::json::exception& e) {
            reference = e.what();
        }
        ASSERT_FALSE(reference.empty()) << doc;
        EXPECT_EQ(formatError([&] { parseJson(doc); }), QString::fromStdString(reference)) << doc;
    }
}

// Run on a small stack: a parse that built, copied or destroyed the value
// one level per call would crash here long before 10,000 levels.
TEST(JsonParse, NestingBeyondTheLimitIsRefusedWhileReading) {
    ASSERT_EQ(kMaxJsonDepth, 32u);
    const QString tooDeep = QStringLiteral("JSON is nested deeper than 32 levels");
    const auto parseOnSmallStack = [](const QByteArray& text) {
        return onSmallStack<QString>([&] { return formatError([&] { parseJson(text); }); });
    };
    QByteArray objects32;
    for (int i = 0; i < 32; ++i) {
        objects32 = "{\"a\":" + objects32 + (objects32.isEmpty() ? "1}" : "}");
    }
    const struct {
        const char* what;
        QByteArray text;
        QString error;
    } cases[] = {
        {"32 arrays", nestedArrays(32), QStringLiteral("<no error>")},
        {"32 objects", objects32, QStringLiteral("<no error>")},
        {"33 arrays", nestedArrays(33), tooDeep},
        {"33 levels, objects inside arrays", "[" + objects32 + "]", tooDeep},
        {"32 levels, then a sibling with 33", "[" + nestedArrays(31) + "," + nestedArrays(32) + "]", tooDeep},
        {"10,000 arrays", nestedArrays(10'000), tooDeep},
        {"64 KiB of opening brackets, never closed", QByteArray(64 * 1024, '['), tooDeep},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseOnSmallStack(c.text), c.error) << c.what;
    }
    // Siblings do not add up: only the depth counts.
    QByteArray wide = "[";
    for (int i = 0; i < 1000; ++i) {
        wide += (i ? "," : "") + nestedArrays(31);
    }
    EXPECT_EQ(parseOnSmallStack(wide + "]"), QStringLiteral("<no error>"));
}
