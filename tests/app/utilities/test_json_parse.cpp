#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "utilities/errors.h"
#include "utilities/json_parse.h"
#include "run_task.h"

using namespace kovra;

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
}  // namespace

TEST(JsonReaders, StringReadersGiveTheirFixedTexts) {
    const Json o = Json::parse(R"({"a":"x","e":"","n":null,"num":3,"receiverId":""})");
    EXPECT_EQ(_string(o, "a"), QStringLiteral("x"));
    EXPECT_EQ(formatError([&] { _string(o, "e"); }), QStringLiteral("Missing string: e"));
    EXPECT_EQ(formatError([&] { _string(o, "absent"); }), QStringLiteral("Missing string: absent"));
    EXPECT_EQ(formatError([&] { _string(o, "num"); }), QStringLiteral("Missing string: num"));
    EXPECT_EQ(_optionalNonEmptyString(o, "n"), std::nullopt);
    EXPECT_EQ(_optionalNonEmptyString(o, "absent"), std::nullopt);
    EXPECT_EQ(formatError([&] { _optionalNonEmptyString(o, "e"); }), QStringLiteral("Missing string: e"));
    EXPECT_EQ(_optionalString(o), QString());
    EXPECT_EQ(_optionalString(Json::parse(R"({"receiverId":"r1"})")), QStringLiteral("r1"));
    EXPECT_EQ(_optionalString(Json::parse(R"({})")), QString());
    EXPECT_EQ(formatError([] { _optionalString(Json::parse(R"({"receiverId":5})")); }),
              QStringLiteral("Missing string: receiverId"));
}

TEST(JsonReaders, IntReaderRefusesFloatsTextsAndOutOfRangeValues) {
    const Json ok = Json::parse(R"({"a":3,"neg":-7,"zero":-0,"max":9223372036854775807})");
    EXPECT_EQ(_int(ok, "a"), 3);
    EXPECT_EQ(_int(ok, "neg"), -7);
    EXPECT_EQ(_int(ok, "zero"), 0);
    EXPECT_EQ(_int(ok, "max"), std::numeric_limits<qint64>::max());
    for (const char* doc : {R"({"k":3.0})", R"({"k":"3"})", R"({"k":1e2})", R"({"k":18446744073709551615})",
                            R"({"k":null})", R"({})", R"({"k":true})"}) {
        EXPECT_EQ(formatError([&] { _int(Json::parse(doc), "k"); }), QStringLiteral("Missing int: k")) << doc;
    }
}

TEST(JsonReaders, ParseJsonObjectNeedsAnObject) {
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

TEST(JsonReaders, BackgroundDecodeKeepsTheErrorText) {
    const Json o = test::runTask(decodeJsonObjectInBackground(QStringLiteral(R"({"a":1})")));
    EXPECT_EQ(o["a"].get<int>(), 1);
    try {
        test::runTask(decodeJsonObjectInBackground(QStringLiteral("[1]")));
        FAIL() << "no error";
    } catch (const FormatException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("JSON response was not an object"));
    }
}

TEST(JsonReaders, ObjectMemberReaderAndTypedCasts) {
    const Json o = Json::parse(R"({"obj":{"a":1},"arr":[1],"s":"","n":null,"i":3,"f":3.0,"t":"3"})");
    EXPECT_EQ(requiredObject(o, "obj")["a"].get<int>(), 1);
    for (const char* key : {"arr", "s", "n", "absent"}) {
        EXPECT_EQ(formatError([&] { requiredObject(o, key); }),
                  QStringLiteral("Missing object: ") + QLatin1String(key));
    }
    EXPECT_EQ(findMember(o, "i"), &o["i"]);
    EXPECT_EQ(findMember(o, "absent"), nullptr);
    EXPECT_EQ(findMember(Json::array(), "i"), nullptr);

    EXPECT_EQ(castString(o, "s"), QString());  // empty text is a text
    EXPECT_EQ(castNullableString(o, "n"), std::nullopt);
    EXPECT_EQ(castNullableString(o, "absent"), std::nullopt);
    EXPECT_EQ(castNullableString(o, "s"), QString());
    EXPECT_EQ(castInt(o, "i"), 3);
    EXPECT_EQ(castArray(o, "arr").size(), 1u);
    EXPECT_EQ(&castObject(o["obj"], "obj"), &o["obj"]);
    const std::pair<const char*, std::function<void()>> typeErrors[] = {
        {"string absent", [&] { castString(o, "absent"); }},
        {"string null", [&] { castString(o, "n"); }},
        {"string a number", [&] { castString(o, "i"); }},
        {"nullable string a number", [&] { castNullableString(o, "i"); }},
        {"int 3.0", [&] { castInt(o, "f"); }},
        {"int \"3\"", [&] { castInt(o, "t"); }},
        {"int absent", [&] { castInt(o, "absent"); }},
        {"array an object", [&] { castArray(o, "obj"); }},
        {"object an array", [&] { castObject(o["arr"], "arr"); }},
        {"cast on a non-object", [] { castString(Json::array(), "s"); }},
    };
    for (const auto& [what, read] : typeErrors) {
        EXPECT_THROW(read(), TypeError) << what;
    }
}
