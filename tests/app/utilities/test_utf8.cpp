#include <gtest/gtest.h>

#include "utilities/errors.h"
#include "utilities/utf8.h"

using namespace kovra;

TEST(StrictUtf8, DecodesWellFormedTextAndRefusesEveryMalformedSequence) {
    EXPECT_EQ(strictUtf8("", QStringLiteral("bad")), QString());
    EXPECT_EQ(strictUtf8("plain", QStringLiteral("bad")), QStringLiteral("plain"));
    EXPECT_EQ(strictUtf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", QStringLiteral("bad")),
              QStringLiteral("\u00e9\u20ac") + QString::fromUcs4(U"\U0001F600", 1));
    const struct {
        const char* what;
        QByteArray bytes;
    } malformed[] = {
        {"lone continuation byte", "a\x80"},
        {"0xff", "\xff"},
        {"broken two-byte sequence", "d\xC3\x28"},
        {"truncated at the end", "\xE2\x82"},
        {"overlong slash", "\xC0\xAF"},
        {"overlong three-byte NUL", "\xE0\x80\x80"},
        {"surrogate", "\xED\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
    };
    for (const auto& c : malformed) {
        try {
            strictUtf8(c.bytes, QStringLiteral("Not UTF-8 here"));
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const FormatException& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Not UTF-8 here")) << c.what;
        }
    }
}
