// The link forms, their actions and how a link is written to the log.
#include <gtest/gtest.h>

#include "build_constants.h"
#include "models/cloud_favorite_device.h"
#include "qt_printers.h"
#include "screens/app_link.h"
#include "screens/link_router.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "widgets/favorite_link_dialog.h"
#include "widgets/receive_code_dialog.h"

using namespace kovra;

namespace {

QString web(const QString& path) {
    return QStringLiteral("https://") + QLatin1String(build::kWebDomain) + path;
}

const AppLink kNone{};
const AppLink kCloud{AppLinkAction::cloud, {}};
const AppLink kShareLog{AppLinkAction::shareLog, {}};
const AppLink kCloudLog{AppLinkAction::cloudLog, {}};
AppLink code(const char* dashed) {
    return {AppLinkAction::code, QString::fromLatin1(dashed)};
}
AppLink favorite(const char* payload) {
    return {AppLinkAction::favorite, QString::fromLatin1(payload)};
}

}  // namespace

TEST(AppLink, FormsActionsAndCodes) {
    const QString domain = QLatin1String(build::kWebDomain);
    const struct {
        QString link;
        AppLink expected;
    } rows[] = {
        // Forms.
        {"kovra://app/cloudlog", kCloudLog},
        {"KOVRA://APP/CLOUDLOG", kCloudLog},
        {"kovra://app/Cloud", kCloud},
        {web("/app/sharelog"), kShareLog},
        {web("/app/cloud?x=1#y"), kCloud},
        {"http://" + domain + "/app/cloud", kNone},
        {"https://www." + domain + "/app/cloud", kNone},
        {"https://" + domain + ".evil.example/app/cloud", kNone},
        {"https://other.example/app/cloud", kNone},
        {web("/cloud"), kNone},
        {web("/App/cloud"), kNone},
        {web("/app"), kNone},
        {"kovra://app", kNone},
        {"kovra://app/", kNone},
        {"kovra://other/cloud", kNone},
        {"other://app/cloud", kNone},
        {"kovra://app//ABCD1234", kNone},
        {"not a link", kNone},
        {"", kNone},
        // Payloads: percent-decoded, later segments ignored, none or empty
        // for a favourite does nothing.
        {"kovra://app/favorite/eyJh%2DYg", favorite("eyJh-Yg")},
        {web("/app/favorite/abc/def"), favorite("abc")},
        {"kovra://app/favorite", kNone},
        {"kovra://app/favorite/", kNone},
        {"kovra://app/cloud/anything/else", kCloud},
        // Codes: letter case, a dash and other separators give one code;
        // only exactly eight letters and digits are one.
        {"kovra://app/ABCD1234", code("ABCD-1234")},
        {"kovra://app/abcd-1234", code("ABCD-1234")},
        {"kovra://app/AB%20CD%2012%2034", code("ABCD-1234")},
        {web("/app/ab.cd_12.34"), code("ABCD-1234")},
        {"kovra://app/ABCD123", kNone},
        {"kovra://app/ABCD12345", kNone},
        {"kovra://app/ABCD1234/extra", code("ABCD-1234")},
        // The eight-letter words are their actions, never codes.
        {"kovra://app/ShareLog", kShareLog},
        {"kovra://app/FAVORITE", kNone},
        // Refused before parsing.
        {"kovra://app/ABCD1234?" + QString(kMaxAppLinkLength, QLatin1Char('a')), kNone},
        {"kovra://app/ABCD\n1234", kNone},
        {"kovra://app/ABCD%0A1234", kNone},
        {"kovra://app/ABCD%7F1234", kNone},
        {"kovra://app/ABCD%C2%851234", kNone},
        {QStringLiteral("kovra://app/ABCD\u00851234"), kNone},
    };
    for (const auto& row : rows) {
        const AppLink got = parseAppLink(row.link);
        EXPECT_EQ(int(got.action), int(row.expected.action)) << row.link.toStdString();
        EXPECT_EQ(got.payload, row.expected.payload) << row.link.toStdString();
    }
    // The longest link that is still read.
    const QString padded = QStringLiteral("kovra://app/cloud?");
    EXPECT_EQ(parseAppLink(padded + QString(kMaxAppLinkLength - padded.size(), QLatin1Char('a'))), kCloud);
}

TEST(AppLink, TheLogShowsNoCodeNoRecordAndNoControlCharacter) {
    const QString record(600, QLatin1Char('e'));
    const struct {
        QString link;
        QString logged;
    } rows[] = {
        {"kovra://app/cloudlog", "kovra://app/cloudlog"},
        {"kovra://app/ABCD1234", "kovra://app/ABCD*(8)"},
        {web("/app/abcd-1234?code=ABCD1234#ABCD1234"),
         "https://" + QLatin1String(build::kWebDomain) + "/app/abcd*(9)"},
        {"kovra://app/favorite/" + record, "kovra://app/favorite/*(600)"},
        {"kovra://app/AB", "kovra://app/*(2)"},
        {"kovra://app/ABCD%0A1234", "kovra://app/ABCD*(9)"},
        {"kovra://app/ab\u0007cdef", "kovra://app/ab\\u0007c*(7)"},
        {"no scheme", "<9 characters>"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(appLinkForLog(row.link), row.logged) << row.link.toStdString();
    }
    const QString longHost =
        QStringLiteral("kovra://") + QString(5000, QLatin1Char('h')) + QStringLiteral("/x");
    EXPECT_LE(appLinkForLog(longHost).size(), 201);
}

TEST(AppLink, TransferCodeFromTextTakesExactlyEight) {
    const struct {
        const char* text;
        const char* code;
    } rows[] = {
        {"abcd1234", "ABCD-1234"},
        {"AB CD-12 34", "ABCD-1234"},
        {"abcd123", ""},
        {"abcd12345", ""},
        {"", ""},
        {"é-abcd1234-ü", "ABCD-1234"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(transferCodeFromText(QString::fromUtf8(row.text)), QString::fromLatin1(row.code))
            << row.text;
    }
}

TEST(AppLink, FingerprintIsTheStartOfTheKeysHash) {
    const QByteArray key = crypto::ed25519Generate().publicKey;
    const QString fingerprint = identityKeyFingerprint(base64UrlNoPadding(key));
    EXPECT_EQ(fingerprint, base64UrlNoPadding(crypto::sha256(key)).left(8));
    EXPECT_EQ(fingerprint.size(), 8);
    EXPECT_NE(fingerprint, identityKeyFingerprint(base64UrlNoPadding(crypto::ed25519Generate().publicKey)));
    EXPECT_THROW(identityKeyFingerprint(QStringLiteral("not base64url!")), FormatException);
}

TEST(AppLink, AFavoriteIsReplacedWhenOnlyItsIdOrOnlyItsKeyMatches) {
    const QList<CloudFavoriteDevice> favorites{
        {"id-a", "Alpha", "linux", "key-a", 1},
        {"id-b", "Beta", "windows", "key-b", 2},
    };
    const struct {
        const char* id;
        const char* key;
        const char* replaced;
    } rows[] = {
        {"id-a", "key-a", ""},       // the same device again
        {"id-a", "key-x", "Alpha"},  // its id under another key
        {"id-x", "key-b", "Beta"},   // its key under another id
        {"id-x", "key-x", ""},       // a new device
    };
    for (const auto& row : rows) {
        const auto replaced = replacedFavorite(favorites, row.id, row.key);
        EXPECT_EQ(replaced ? replaced->name : QString(), QString::fromLatin1(row.replaced))
            << row.id << row.key;
    }
}
