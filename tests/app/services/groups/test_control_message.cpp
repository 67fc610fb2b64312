// The control message's JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qt_printers.h"
#include "services/groups/control_message.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

using namespace kovra;

namespace {

struct ReadFailure {
    QString kind;
    QString text;
};

ReadFailure readFailure(const Json& map) {
    try {
        EncryptedControlMessage::fromJson(map);
    } catch (const TypeError& e) {
        return {QStringLiteral("TypeError"), e.message()};
    } catch (const FormatException& e) {
        return {QStringLiteral("FormatException"), e.message()};
    }
    return {QStringLiteral("read"), {}};
}

const Json kEncryption = parseJsonObject(QByteArray(
    R"({"mode":"kovra-envelope-v1","senderEphemeral":"c2VuZGVy","senderIdentityKey":"aWQ",)"
    R"("recipients":[{"deviceId":"kovra-b","identityKey":"aWQ","prekeyId":"pk_1","encryptedContentKey":"a2V5"}]})"));

}  // namespace

TEST(EncryptedControlMessage, WritesEncryptionThenBodyAndReadsItBack) {
    const EncryptedControlMessage message{CloudTransferEncryption::fromJson(kEncryption),
                                          QStringLiteral("Ym9keQ")};
    const Json json = message.toJson();
    EXPECT_EQ(toJsonBytes(json),
              QByteArray(R"({"encryption":)") + toJsonBytes(kEncryption) + R"(,"body":"Ym9keQ"})");
    EXPECT_EQ(EncryptedControlMessage::fromJson(json), message);
}

TEST(EncryptedControlMessage, AMissingOrWronglyTypedMemberIsATypeError) {
    struct Case {
        const char* name;
        Json map;
        QString kind;
        QString text;
    };
    const QString typeError = QStringLiteral("TypeError");
    const Case cases[] = {
        {"not an object", Json::array(), typeError,
         QStringLiteral("EncryptedControlMessage: expected an object")},
        {"encryption missing", Json{{"body", "Ym9keQ"}}, typeError,
         QStringLiteral("Expected an object: encryption")},
        {"encryption a text", Json{{"encryption", "x"}, {"body", "Ym9keQ"}}, typeError,
         QStringLiteral("Expected an object: encryption")},
        {"encryption null", Json{{"encryption", nullptr}, {"body", "Ym9keQ"}}, typeError,
         QStringLiteral("Expected an object: encryption")},
        {"body missing", Json{{"encryption", kEncryption}}, typeError,
         QStringLiteral("Expected a text: body")},
        {"body a number", Json{{"encryption", kEncryption}, {"body", 7}}, typeError,
         QStringLiteral("Expected a text: body")},
        {"encryption without a mode",
         Json{{"encryption", Json{{"senderEphemeral", "c2VuZGVy"}}}, {"body", ""}},
         QStringLiteral("FormatException"), QStringLiteral("Missing string: mode")},
        {"empty body is a text", Json{{"encryption", kEncryption}, {"body", ""}}, QStringLiteral("read"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadFailure failure = readFailure(c.map);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.text, c.text);
    }
}
