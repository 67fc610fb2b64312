#include <gtest/gtest.h>

#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"

using namespace kovra;

TEST(Base64Url, LengthsOfKeysSignaturesNoncesAndTokensCarryNoPadding) {
    for (auto [bytes, chars] : {std::pair{32, 43}, {64, 86}, {16, 22}, {12, 16}, {1, 2}, {2, 3}, {0, 0}}) {
        const QString text = base64UrlNoPadding(crypto::randomBytes(bytes));
        EXPECT_EQ(text.size(), chars) << bytes;
        EXPECT_FALSE(text.contains(QLatin1Char('=')));
    }
    EXPECT_EQ(randomToken().size(), 16);
    EXPECT_EQ(newNonce().size(), 22);
}

TEST(Base64Url, UsesTheUrlAlphabetAndRoundTrips) {
    const QByteArray bytes = QByteArray::fromHex("fbff fe00 3e3f");
    EXPECT_EQ(base64UrlNoPadding(bytes), QStringLiteral("-__-AD4_"));
    for (int n = 0; n < 70; ++n) {
        const QByteArray b = crypto::randomBytes(n);
        EXPECT_EQ(base64UrlNoPaddingDecode(base64UrlNoPadding(b)), b);
    }
}

TEST(Base64Url, DecoderAcceptsMissingAndPresentPaddingButRejectsMalformedText) {
    EXPECT_EQ(base64UrlNoPaddingDecode(QStringLiteral("QQ")), QByteArray("A"));    // remainder 2
    EXPECT_EQ(base64UrlNoPaddingDecode(QStringLiteral("QUI")), QByteArray("AB"));  // remainder 3
    EXPECT_EQ(base64UrlNoPaddingDecode(QStringLiteral("QQ==")), QByteArray("A"));  // already padded
    EXPECT_EQ(base64UrlNoPaddingDecode(QStringLiteral("QUJD")), QByteArray("ABC"));
    for (const char* bad :
         {"Q", "QUJDR", "QR", "QU+D", "QU/D", "QU D", "Q=QQ", "QUJ=QUJD", "====", "QQ=D", "QQ=Q", "é"}) {
        EXPECT_THROW(base64UrlNoPaddingDecode(QString::fromUtf8(bad)), FormatException) << bad;
    }
    // The decoder reads stored seeds too; its error text must not carry them.
    const QString damagedSeed = base64UrlNoPadding(crypto::randomBytes(32)) + QStringLiteral("*");
    try {
        base64UrlNoPaddingDecode(damagedSeed);
        ADD_FAILURE() << "decoded";
    } catch (const FormatException& e) {
        EXPECT_FALSE(e.message().contains(damagedSeed.left(8))) << e.what();
    }
}

TEST(Base64Url, PaddedDecoderOfTheFileNameHeaderNeedsItsPadding) {
    EXPECT_EQ(base64UrlDecodePadded(base64UrlPadded("a.txt")), QByteArray("a.txt"));
    EXPECT_EQ(base64UrlPadded("ab"), QStringLiteral("YWI="));
    EXPECT_THROW(base64UrlDecodePadded(QStringLiteral("YWI")), FormatException);
}
