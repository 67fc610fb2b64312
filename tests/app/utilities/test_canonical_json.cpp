#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utilities/canonical_json.h"
#include "utilities/json_parse.h"

using namespace kovra;

TEST(CanonicalJson, EscapesMinimally) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("plain"), QStringLiteral("\"plain\"")},
        {QStringLiteral("a\"b\\c"), QStringLiteral("\"a\\\"b\\\\c\"")},
        {QStringLiteral("\b\t\n\f\r"), QStringLiteral("\"\\b\\t\\n\\f\\r\"")},
        {QString(QChar(0x00)) + QChar(0x01) + QChar(0x1f), QStringLiteral("\"\\u0000\\u0001\\u001f\"")},
        {QStringLiteral("/\u007f\u2028é"), QStringLiteral("\"/\u007f\u2028é\"")},
        {QString::fromUtf8("\xF0\x9F\x98\x80"), QString::fromUtf8("\"\xF0\x9F\x98\x80\"")},  // paired surrogates as is
        {QString(QChar(0xD800)) + QLatin1Char('x'), QStringLiteral("\"\\ud800x\"")},
        {QString(QChar(0xDC00)), QStringLiteral("\"\\udc00\"")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicalJsonString(c.in), c.out) << c.in.toStdString();
    }
}

TEST(CanonicalJson, AgreesWithTheJsonWriterForEveryControlCharacter) {
    // The signed text and our JSON writer must describe the same string.
    for (int c = 0; c < 0x80; ++c) {
        const QString s = QStringLiteral("a") + QChar(c) + QStringLiteral("b");
        EXPECT_EQ(canonicalJsonString(s), QString::fromStdString(Json(utf8(s)).dump())) << c;
    }
}

TEST(CanonicalJson, WriterJoinsMembersInOrderWithoutWhiteSpace) {
    CanonicalPayloadWriter w;
    w.addString("id", QStringLiteral("pk_1")).addInt("createdAt", 1700000000000).addString("name", QStringLiteral("a b"));
    EXPECT_EQ(w.toString(), QStringLiteral(R"({"id":"pk_1","createdAt":1700000000000,"name":"a b"})"));
    EXPECT_EQ(CanonicalPayloadWriter().toString(), QStringLiteral("{}"));
}
