#include <gtest/gtest.h>

#include "app_entry.h"
#include "build_constants.h"

using namespace kovra;

TEST(InitialLink, TheFirstAppLinkAmongTheArgumentsIsTaken) {
    const QString web = QString::fromLatin1(build::kWebOrigin);
    const struct {
        const char* name;
        QStringList arguments;
        std::optional<QString> link;
    } rows[] = {
        {"none", {}, std::nullopt},
        {"a file only", {"/home/u/a.txt"}, std::nullopt},
        {"link after a file", {"/home/u/a.txt", "kovra://app/abcd-efgh"}, QString("kovra://app/abcd-efgh")},
        {"two links", {"kovra://app/first", "kovra://app/second"}, QString("kovra://app/first")},
        {"web link", {web + "/app/sharelog"}, web + "/app/sharelog"},
        {"scheme in capitals", {"KOVRA://APP/cloudlog"}, QString("KOVRA://APP/cloudlog")},
        {"no app segment", {"kovra://settings", web + "/download"}, std::nullopt},
        {"another host", {"https://elsewhere.invalid/app/x"}, std::nullopt},
        {"web origin as a prefix of a longer host", {web + ".evil.invalid/app/x"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(initialLinkFrom(row.arguments), row.link);
    }
}
