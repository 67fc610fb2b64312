// The failure texts of cloud sends and receives, in the catalogue's language;
// the English texts the services give without a catalogue must read the same.
#include <gtest/gtest.h>

#include <functional>

#include "flows/cloud_failure_messages.h"
#include "l10n/app_localizations.h"
#include "qt_printers.h"
#include "services/cloud/cloud_transfer_runs.h"
#include "services/cloud/cloud_transfer_service.h"

using namespace kovra;

namespace {

std::shared_ptr<const AppLocalizations> catalogue(const char* language) {
    return lookupAppLocalizations(Locale(QString::fromLatin1(language)));
}

QString messageOf(const std::function<void()>& raise,
                  const std::function<QString(const std::exception&)>& f) {
    try {
        raise();
    } catch (const std::exception& e) {
        return f(e);
    }
    ADD_FAILURE() << "nothing raised";
    return {};
}

struct Case {
    std::function<void()> raise;
    const char* en;
    const char* de;
};

}  // namespace

TEST(CloudFailureMessages, SendFailuresReadAsTheCloudAnswered) {
    const Case cases[] = {
        {[] { throw CloudApiException(404, QStringLiteral(R"({"error":"Receiver NOT registered"})")); },
         "Bob is not available in Cloud Mode right now.", "Bob ist im Cloud-Modus derzeit nicht verfügbar."},
        {[] { throw CloudApiException(404, QStringLiteral(R"({"error":"chunk not found"})")); },
         "Cloud transfer failed (404).", "Cloud-Übertragung fehlgeschlagen (404)."},
        {[] { throw CloudApiException(401, {}); }, "Cloud transfer authorization failed.",
         "Autorisierung der Cloud-Übertragung fehlgeschlagen."},
        {[] { throw CloudApiException(403, {}); }, "Cloud transfer authorization failed.",
         "Autorisierung der Cloud-Übertragung fehlgeschlagen."},
        {[] { throw CloudApiException(410, {}); }, "Cloud transfer failed (410).",
         "Cloud-Übertragung fehlgeschlagen (410)."},
        {[] { throw SocketException(QStringLiteral("reset")); }, "Cloud transfer failed.",
         "Cloud-Übertragung fehlgeschlagen."},
    };
    const auto en = catalogue("en");
    const auto de = catalogue("de");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.en);
        const auto message = [&](const AppLocalizations& l10n) {
            return messageOf(c.raise, [&](const std::exception& e) {
                return cloudTransferFailureMessage(e, QStringLiteral("Bob"), l10n);
            });
        };
        EXPECT_EQ(message(*en), QString::fromUtf8(c.en));
        EXPECT_EQ(message(*de), QString::fromUtf8(c.de));
    }
    // Without a catalogue a cloud answer reads as in English; other errors
    // keep their own text for the log.
    for (const Case& c : cases) {
        const QString plain = messageOf(
            c.raise, [](const std::exception& e) { return cloudSendFailureText(e, QStringLiteral("Bob")); });
        EXPECT_TRUE(plain == QString::fromUtf8(c.en) || plain == "reset") << plain.toStdString();
    }
}

TEST(CloudFailureMessages, ReceiveFailuresReadAsTheCloudAnswered) {
    const Case cases[] = {
        {[] { throw CloudTransferKeyExpired(QStringLiteral("tr_1")); },
         "The decryption key for this transfer is no longer available. The transfer has been removed.",
         nullptr},
        {[] { throw CloudApiException(401, {}); }, "Cloud transfer authorization failed.", nullptr},
        {[] { throw CloudApiException(403, {}); }, "Cloud transfer authorization failed.", nullptr},
        {[] { throw CloudApiException(404, QStringLiteral(R"({"error":"code not found"})")); },
         "This cloud transfer is not available.", "Diese Cloud-Übertragung ist nicht verfügbar."},
        {[] { throw CloudApiException(410, {}); }, "This cloud transfer has expired.", nullptr},
        {[] { throw CloudApiException(409, {}); }, "Cloud receive failed (409).",
         "Cloud-Empfang fehlgeschlagen (409)."},
        {[] { throw SocketException(QStringLiteral("reset")); }, "Cloud receive failed.", nullptr},
    };
    const auto en = catalogue("en");
    const auto de = catalogue("de");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.en);
        EXPECT_EQ(
            messageOf(c.raise, [&](const std::exception& e) { return cloudReceiveFailureMessage(e, *en); }),
            QString::fromUtf8(c.en));
        EXPECT_EQ(messageOf(c.raise, [](const std::exception& e) { return cloudReceiveFailureText(e); }),
                  QString::fromUtf8(c.en));
        if (c.de) {
            EXPECT_EQ(messageOf(c.raise,
                                [&](const std::exception& e) { return cloudReceiveFailureMessage(e, *de); }),
                      QString::fromUtf8(c.de));
        }
    }
}
