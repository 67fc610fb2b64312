// The JSON writer against the library's dump(indent), byte for byte: stored
// files and everything signed or sent go through it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "utilities/json_parse.h"
#include "utilities/json_text.h"

using namespace kovra;

namespace {

// Every byte below 0x80 in one string, then the code points at each UTF-8
// length boundary.
std::string asciiAndBoundaries() {
    std::string s;
    for (int c = 0; c < 0x80; ++c) {
        s += char(c);
    }
    return s +
           "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 "
           "\xF4\x8F\xBF\xBF";
}

std::vector<Json> hardValues() {
    std::vector<Json> values{
        Json(""),
        Json("plain"),
        Json(asciiAndBoundaries()),
        Json("q\" b\\ / \b\f\n\r\t \x7f"),
        Json("Gr\xC3\xBC\xC3\x9F"
             "e \xF0\x9F\x98\x80 \xE2\x80\xA8 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"),
        Json(R"([{"id":"g","name":"a \"b\" \\ c","checkpoint":{"x":"\u0001"}}])"),
        Json(0),
        Json(-1),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::int64_t>::max()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(0.1),
        Json(-0.0),
        Json(1.0),
        Json(-2.5e-300),
        Json(1e300),
        Json(5e-324),
        Json(123456789.125),
        Json(std::numeric_limits<double>::quiet_NaN()),
        Json(std::numeric_limits<double>::infinity()),
        Json(true),
        Json(false),
        Json(nullptr),
        Json::object(),
        Json::array(),
        Json::binary({1, 2, 3}),
        Json::binary({}, 7),
    };
    // Nested containers, empty ones among them, and keys that need escaping.
    values.push_back(
        parseJson(R"({"count": 3, "real": 2.5, "none": null, "nested": {"a": [1, {"b": []}],)"
                  R"( "c": {}}, "e": [], "": {"": ""}, "k\"\\\n\u00e9\ud83d\ude00": [[[]], [{}]],)"
                  R"( "neg": [-1, -9223372036854775808, 18446744073709551615, -0.5, 1e-7]})"));
    Json deep = Json::array();
    for (int i = 0; i < 6; ++i) {
        deep = Json{{"level", i}, {"inner", deep}, {"list", Json::array({deep, "x"})}};
    }
    values.push_back(deep);
    Json withBinary = Json::object();
    withBinary["b"] = Json::array({1, Json::binary({9})});
    values.push_back(withBinary);
    return values;
}

}  // namespace

TEST(JsonText, WritesWhatTheLibraryDumpsForEveryIndent) {
    for (const Json& value : hardValues()) {
        for (const int indent : {-1, 0, 1, 2, 4}) {
            EXPECT_EQ(jsonTextOf(value, indent), value.dump(indent)) << value.dump() << " indent " << indent;
        }
        EXPECT_EQ(toJsonBytes(value), QByteArray::fromStdString(value.dump())) << value.dump();
        std::string appended = "[1,";
        appendJsonText(appended, value, 2);
        EXPECT_EQ(appended, "[1," + value.dump(2));
    }
}

TEST(JsonText, InvalidUtf8RaisesTheLibrarysErrorInValuesAndKeys) {
    const std::string invalid[] = {
        "\x80",                     // a continuation byte alone
        "a\xC0\x80",                // overlong NUL
        "\xC1\xBF",                 // overlong
        "\xE0\x80\x80",             // overlong three-byte
        "\xE0\x9F\xBF",             // overlong three-byte, top
        "\xED\xA0\x80",             // a surrogate
        "\xED\xBF\xBF",             // a surrogate, top
        "\xF0\x8F\xBF\xBF",         // overlong four-byte
        "\xF4\x90\x80\x80",         // beyond U+10FFFF
        "\xF5\x80\x80\x80",         // no such lead byte
        "\xFF",                     //
        "ok \xE2\x82",              // cut off at the end
        "\xE2\x82x",                // cut off in the middle
        "\xF0\x9F\x98",             // a four-byte form cut off
        "fine \xC3\xA9 then \xC3",  // valid text first
    };
    const auto libraryError = [](const Json& value, int indent) {
        try {
            (void)value.dump(indent);
        } catch (const nlohmann::json::type_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    for (const std::string& bytes : invalid) {
        const Json asValue = Json{{"ok", "x"}, {"text", bytes}};
        Json asKey = Json::object();
        asKey["ok"] = 1;
        asKey[bytes] = 2;
        for (const Json& value : {asValue, asKey, Json::array({"x", bytes})}) {
            for (const int indent : {-1, 2}) {
                const std::string expected = libraryError(value, indent);
                ASSERT_NE(expected, "no error");
                try {
                    (void)jsonTextOf(value, indent);
                    ADD_FAILURE() << "no error for " << expected;
                } catch (const nlohmann::json::type_error& e) {
                    EXPECT_EQ(std::string(e.what()), expected);
                    EXPECT_EQ(e.id, 316);
                }
            }
        }
    }
}

TEST(JsonText, QtTextIsWrittenAsItsUtf8Would) {
    std::vector<QString> texts{QString(), QStringLiteral("plain ascii"),
                               QStringLiteral("Grüße \U0001F600 \u2028"),
                               QString(QChar(0xD800)) + QStringLiteral("lone"), QString(QChar(0xDC00))};
    for (int c = 0; c < 0x80; ++c) {
        texts.push_back(QStringLiteral("a") + QChar(c) + QStringLiteral("b"));
    }
    for (const QString& text : texts) {
        std::string out = "x";
        appendJsonString(out, text);
        EXPECT_EQ(out, "x" + Json(utf8(text)).dump()) << text.toStdString();
    }
}

TEST(JsonText, CompactWriterPlacesCommasAsTheLibraryDoes) {
    CompactJsonWriter w;
    w.beginArray();
    w.beginObject()
        .key("a")
        .integer(-5)
        .key("b")
        .string(QStringLiteral("x\"y"))
        .key("c")
        .beginArray()
        .endArray();
    w.key("d").beginObject().endObject().key("e").raw(R"({"k":[1,2]})").endObject();
    w.string(std::string_view("\xC3\xA9")).beginArray().integer(1).integer(2).endArray();
    w.endArray();
    const Json same = parseJson(R"([{"a":-5,"b":"x\"y","c":[],"d":{},"e":{"k":[1,2]}},"é",[1,2]])");
    EXPECT_EQ(w.text(), same.dump());
    EXPECT_EQ(CompactJsonWriter().beginObject().endObject().text(), "{}");
}
