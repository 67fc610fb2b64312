#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "models/cloud_records.h"
#include "qt_printers.h"
#include "run_task.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

using namespace kovra;
using kovra::test::runTask;

namespace {

using Edit = std::function<void(Json&)>;

// The error a reader raises: its class and its text.
template <typename F>
std::string outcome(F&& read) {
    try {
        read();
    } catch (const FormatException& e) {
        return e.message().toStdString();
    } catch (const TypeError&) {
        return "<TypeError>";
    }
    return "<parsed>";
}

constexpr char kRecipient[] =
    R"({"deviceId":"kovra-r1","identityKey":"IK1","prekeyId":"pk_1","encryptedContentKey":"ECK1"})";

const Json kState = Json::parse(R"({
  "id":"t_1","senderId":"kovra-s","receiverId":"kovra-r",
  "files":[{"id":"file-0-a","name":"a.pdf","size":5,"chunkSize":1048576,"chunkCount":1},
           {"id":"file-1-b","name":"b.bin","size":2097153,"chunkSize":1048576,"chunkCount":3}],
  "createdAt":1700000000000,"expiresAt":1700086400000,"completed":false,
  "chunks":{"file-1-b":[2,0,2],"file-0-a":[0]},
  "encryption":{"mode":"kovra-envelope-v1","senderEphemeral":"SE","receiverEphemeral":"RE",
                "senderIdentityKey":"SIK","manifestSignature":"MS",
                "recipients":[{"deviceId":"kovra-r1","identityKey":"IK1","prekeyId":"pk_1","encryptedContentKey":"ECK1"},
                              {"deviceId":"kovra-r2","identityKey":"IK2","prekeyId":"pk_2","encryptedContentKey":"ECK2"}]},
  "unknown":{"ignored":true}})");

TEST(CloudTransferStateReader, ChecksRunInOrderWithExactTexts) {
    struct Case {
        const char* what;
        Edit edit;
        const char* error;
    } cases[] = {
        // "files" comes first, whatever else is wrong.
        {"no files, no id",
         [](Json& j) {
             j.erase("files");
             j.erase("id");
         },
         "Cloud transfer files are missing"},
        {"files an object", [](Json& j) { j["files"] = Json::object(); }, "Cloud transfer files are missing"},
        {"files null", [](Json& j) { j["files"] = nullptr; }, "Cloud transfer files are missing"},
        {"id empty, senderId gone",
         [](Json& j) {
             j["id"] = "";
             j.erase("senderId");
         },
         "Missing string: id"},
        {"senderId a number, receiverId bad",
         [](Json& j) {
             j["senderId"] = 7;
             j["receiverId"] = 5;
         },
         "Missing string: senderId"},
        {"receiverId a number, first file bad",
         [](Json& j) {
             j["receiverId"] = 5;
             j["files"][0].erase("name");
         },
         "Missing string: receiverId"},
        {"receiverId false", [](Json& j) { j["receiverId"] = false; }, "Missing string: receiverId"},
        {"file id empty", [](Json& j) { j["files"][1]["id"] = ""; }, "Missing string: id"},
        {"file name gone, createdAt gone",
         [](Json& j) {
             j["files"][0].erase("name");
             j.erase("createdAt");
         },
         "Missing string: name"},
        {"file size a fraction", [](Json& j) { j["files"][0]["size"] = 1.5; }, "Missing int: size"},
        {"file size beyond 64 bits", [](Json& j) { j["files"][0]["size"] = std::uint64_t(1) << 63; },
         "Missing int: size"},
        {"file chunkSize a text", [](Json& j) { j["files"][0]["chunkSize"] = "1048576"; },
         "Missing int: chunkSize"},
        {"file chunkCount gone", [](Json& j) { j["files"][1].erase("chunkCount"); },
         "Missing int: chunkCount"},
        {"createdAt gone, expiresAt gone",
         [](Json& j) {
             j.erase("createdAt");
             j.erase("expiresAt");
         },
         "Missing int: createdAt"},
        {"createdAt 3.0", [](Json& j) { j["createdAt"] = 3.0; }, "Missing int: createdAt"},
        {"expiresAt a text, chunks bad",
         [](Json& j) {
             j["expiresAt"] = "1";
             j["chunks"] = Json::array();
         },
         "Missing int: expiresAt"},
        {"chunks an array, encryption bad",
         [](Json& j) {
             j["chunks"] = Json::array();
             j["encryption"] = "x";
         },
         "Cloud transfer chunks are invalid"},
        {"chunks a text", [](Json& j) { j["chunks"] = "0,1"; }, "Cloud transfer chunks are invalid"},
        {"chunk indexes a number", [](Json& j) { j["chunks"]["file-0-a"] = 3; },
         "Cloud transfer chunk indexes are invalid"},
        {"chunk indexes null", [](Json& j) { j["chunks"]["file-0-a"] = nullptr; },
         "Cloud transfer chunk indexes are invalid"},
        {"chunk index a text", [](Json& j) { j["chunks"]["file-1-b"].push_back("3"); },
         "Cloud transfer chunk index is invalid"},
        {"chunk index 1.0", [](Json& j) { j["chunks"]["file-1-b"].push_back(1.0); },
         "Cloud transfer chunk index is invalid"},
        {"encryption a text", [](Json& j) { j["encryption"] = "x25519"; },
         "Cloud transfer encryption is invalid"},
        {"encryption an array", [](Json& j) { j["encryption"] = Json::array(); },
         "Cloud transfer encryption is invalid"},
        {"mode gone, senderEphemeral gone",
         [](Json& j) {
             j["encryption"].erase("mode");
             j["encryption"].erase("senderEphemeral");
         },
         "Missing string: mode"},
        {"senderEphemeral empty", [](Json& j) { j["encryption"]["senderEphemeral"] = ""; },
         "Missing string: senderEphemeral"},
        {"receiverEphemeral empty", [](Json& j) { j["encryption"]["receiverEphemeral"] = ""; },
         "Missing string: receiverEphemeral"},
        {"senderIdentityKey a number", [](Json& j) { j["encryption"]["senderIdentityKey"] = 3; },
         "Missing string: senderIdentityKey"},
        {"manifestSignature empty, recipients bad",
         [](Json& j) {
             j["encryption"]["manifestSignature"] = "";
             j["encryption"]["recipients"] = "x";
         },
         "Missing string: manifestSignature"},
        {"recipients an object", [](Json& j) { j["encryption"]["recipients"] = Json::object(); },
         "Cloud transfer recipients are invalid"},
        {"recipient deviceId gone", [](Json& j) { j["encryption"]["recipients"][1].erase("deviceId"); },
         "Missing string: deviceId"},
        {"recipient identityKey empty", [](Json& j) { j["encryption"]["recipients"][0]["identityKey"] = ""; },
         "Missing string: identityKey"},
        {"recipient prekeyId empty", [](Json& j) { j["encryption"]["recipients"][0]["prekeyId"] = ""; },
         "Missing string: prekeyId"},
        {"recipient encryptedContentKey null",
         [](Json& j) { j["encryption"]["recipients"][0]["encryptedContentKey"] = nullptr; },
         "Missing string: encryptedContentKey"},
        // The records a service may add are either whole or an error.
        {"sender record a text", [](Json& j) { j["sender"] = "kovra-s"; },
         "Cloud transfer sender record is invalid"},
        {"receiver record without a body",
         [](Json& j) {
             j["receiver"] = Json{{"hdr", Json{{"nonce", "n"}, {"sig", "s"}}}};
         },
         "Cloud transfer receiver record is invalid"},
        // Elements that must be objects are casts: a type error, not a text.
        {"file a text", [](Json& j) { j["files"][0] = "a.pdf"; }, "<TypeError>"},
        {"recipient a number", [](Json& j) { j["encryption"]["recipients"][0] = 1; }, "<TypeError>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json j = kState;
        c.edit(j);
        EXPECT_EQ(outcome([&] { CloudTransferState::fromJson(j); }), c.error);
    }
}

TEST(CloudTransferStateReader, ReadsValuesAndLenientMembers) {
    const CloudTransferState s = CloudTransferState::fromJson(kState);
    EXPECT_EQ(s.id, QStringLiteral("t_1"));
    EXPECT_EQ(s.senderId, QStringLiteral("kovra-s"));
    EXPECT_EQ(s.receiverId, QStringLiteral("kovra-r"));
    ASSERT_EQ(s.files.size(), 2);
    EXPECT_EQ(s.files[1],
              (CloudTransferFile{QStringLiteral("file-1-b"), QStringLiteral("b.bin"), 2097153, 1048576, 3}));
    EXPECT_EQ(s.expiresAt, 1700086400000);
    // Member order of the chunk map is kept; duplicates collapse.
    ASSERT_EQ(s.chunks.size(), 2);
    EXPECT_EQ(s.chunks[0], (FileChunks{QStringLiteral("file-1-b"), {0, 2}}));
    EXPECT_EQ(s.chunks[1].fileId, QStringLiteral("file-0-a"));
    EXPECT_TRUE(s.hasChunk(QStringLiteral("file-1-b"), 2));
    EXPECT_TRUE(s.hasChunk(QStringLiteral("file-1-b"), 0));
    EXPECT_FALSE(s.hasChunk(QStringLiteral("file-1-b"), 1));
    EXPECT_FALSE(s.hasChunk(QStringLiteral("file-9"), 0));
    ASSERT_TRUE(s.encryption);
    EXPECT_EQ(s.encryption->mode, QLatin1String(kEncryptionModeEnvelope));
    EXPECT_EQ(s.encryption->receiverEphemeral, QStringLiteral("RE"));
    EXPECT_EQ(s.encryption->recipients.size(), 2);
    EXPECT_EQ(s.encryption->recipientFor(QStringLiteral("kovra-r2"))->prekeyId, QStringLiteral("pk_2"));
    EXPECT_EQ(s.encryption->recipientFor(QStringLiteral("kovra-r3")), std::nullopt);
    EXPECT_EQ(s.sender, std::nullopt);

    struct Case {
        const char* what;
        Edit edit;
        std::function<void(const CloudTransferState&)> check;
    } cases[] = {
        {"receiverId empty", [](Json& j) { j["receiverId"] = ""; },
         [](const CloudTransferState& s) { EXPECT_EQ(s.receiverId, QString()); }},
        {"receiverId absent", [](Json& j) { j.erase("receiverId"); },
         [](const CloudTransferState& s) { EXPECT_EQ(s.receiverId, QString()); }},
        {"receiverId null", [](Json& j) { j["receiverId"] = nullptr; },
         [](const CloudTransferState& s) { EXPECT_EQ(s.receiverId, QString()); }},
        {"receiverId pending", [](Json& j) { j["receiverId"] = "pending:ABCD"; },
         [](const CloudTransferState& s) { EXPECT_EQ(s.receiverId, QStringLiteral("pending:ABCD")); }},
        {"no files", [](Json& j) { j["files"] = Json::array(); },
         [](const CloudTransferState& s) { EXPECT_TRUE(s.files.isEmpty()); }},
        {"chunks null", [](Json& j) { j["chunks"] = nullptr; },
         [](const CloudTransferState& s) { EXPECT_TRUE(s.chunks.isEmpty()); }},
        {"chunks absent", [](Json& j) { j.erase("chunks"); },
         [](const CloudTransferState& s) { EXPECT_FALSE(s.hasChunk(QStringLiteral("file-0-a"), 0)); }},
        {"empty chunk list", [](Json& j) { j["chunks"]["file-0-a"] = Json::array(); },
         [](const CloudTransferState& s) { EXPECT_FALSE(s.hasChunk(QStringLiteral("file-0-a"), 0)); }},
        {"encryption null", [](Json& j) { j["encryption"] = nullptr; },
         [](const CloudTransferState& s) { EXPECT_EQ(s.encryption, std::nullopt); }},
        {"encryption absent", [](Json& j) { j.erase("encryption"); },
         [](const CloudTransferState& s) { EXPECT_EQ(s.encryption, std::nullopt); }},
        {"optional keys null, recipients null",
         [](Json& j) {
             auto& e = j["encryption"];
             e["receiverEphemeral"] = nullptr;
             e.erase("senderIdentityKey");
             e["manifestSignature"] = nullptr;
             e["recipients"] = nullptr;
         },
         [](const CloudTransferState& s) {
             EXPECT_EQ(s.encryption,
                       (CloudTransferEncryption{
                           QStringLiteral("kovra-envelope-v1"), QStringLiteral("SE"), {}, {}, {}, {}}));
         }},
        {"completed a text", [](Json& j) { j["completed"] = "yes"; },
         [](const CloudTransferState& s) { EXPECT_EQ(s.id, QStringLiteral("t_1")); }},
        {"a sender record, a null receiver record",
         [](Json& j) {
             j["sender"] =
                 Json::parse(R"({"hdr":{"nonce":"N","sig":"S"},"body":{"device":{"id":"kovra-s",)"
                             R"("name":"PC","platform":"linux","identity":"ID"},"wan":{"ephemeral":"SE"}}})");
             j["receiver"] = nullptr;
         },
         [](const CloudTransferState& s) {
             ASSERT_TRUE(s.sender);
             EXPECT_EQ(s.sender->id, QStringLiteral("kovra-s"));
             EXPECT_EQ(s.sender->ephemeral, QStringLiteral("SE"));
             EXPECT_EQ(s.receiver, std::nullopt);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json j = kState;
        c.edit(j);
        c.check(CloudTransferState::fromJson(j));
    }
}

TEST(CloudTransferStateReader, AStateKeepsOnlyTheChunksItsPlanCanAskFor) {
    Json j = kState;
    // Far more than the plan holds, as a server may list: 200,000 indexes
    // for a file of three chunks, and a file the plan does not have.
    Json many = Json::array();
    for (int i = 199'999; i >= -5; --i) {
        many.push_back(i);
    }
    j["chunks"] = Json::object();
    j["chunks"]["file-1-b"] = many;
    j["chunks"]["file-0-a"] = Json::parse("[1, 0, -1]");
    j["chunks"]["file-9-z"] = Json::parse("[0, 1]");
    const CloudTransferState s = CloudTransferState::fromJson(j);
    EXPECT_EQ(s.chunks, (CloudTransferChunks{FileChunks{QStringLiteral("file-1-b"), {0, 1, 2}},
                                             FileChunks{QStringLiteral("file-0-a"), {0}}}));
    EXPECT_FALSE(s.hasChunk(QStringLiteral("file-9-z"), 0));
    // What is dropped is still checked.
    j["chunks"]["file-9-z"] = Json::parse(R"([0, "1"])");
    EXPECT_EQ(outcome([&] { CloudTransferState::fromJson(j); }), "Cloud transfer chunk index is invalid");
}

TEST(CloudTransferStateReader, ChunksReaderStandsAlone) {
    EXPECT_TRUE(chunks(Json()).isEmpty());
    const CloudTransferChunks read = chunks(Json::parse(R"({"z":[1],"a":[3,3,-1]})"));
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0], (FileChunks{QStringLiteral("z"), {1}}));
    EXPECT_EQ(read[1], (FileChunks{QStringLiteral("a"), {-1, 3}}));
    EXPECT_EQ(outcome([] { chunks(Json::parse(R"({"a":[18446744073709551615]})")); }),
              "Cloud transfer chunk index is invalid");
}

TEST(CloudStrangerTransferSessionReader, TransferFirstThenCodeThenState) {
    const Json valid = Json{{"code", "ABCD-EF12"}, {"transfer", kState}};
    struct Case {
        const char* what;
        Edit edit;
        const char* error;
    } cases[] = {
        {"no transfer, code present", [](Json& j) { j.erase("transfer"); },
         "Cloud stranger transfer is missing"},
        {"transfer a text, code gone",
         [](Json& j) {
             j["transfer"] = "t_1";
             j.erase("code");
         },
         "Cloud stranger transfer is missing"},
        {"code gone, state bad",
         [](Json& j) {
             j.erase("code");
             j["transfer"].erase("files");
         },
         "Missing string: code"},
        {"code empty", [](Json& j) { j["code"] = ""; }, "Missing string: code"},
        {"state without files", [](Json& j) { j["transfer"].erase("files"); },
         "Cloud transfer files are missing"},
        {"state with bad chunks", [](Json& j) { j["transfer"]["chunks"] = 1; },
         "Cloud transfer chunks are invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json j = valid;
        c.edit(j);
        EXPECT_EQ(outcome([&] { CloudStrangerTransferSession::fromJson(j); }), c.error);
    }
    const CloudStrangerTransferSession s = CloudStrangerTransferSession::fromJson(valid);
    EXPECT_EQ(s.code, QStringLiteral("ABCD-EF12"));
    EXPECT_EQ(s.transfer, CloudTransferState::fromJson(kState));
}

const Json kDeviceRecord = Json::parse(R"({
  "device":{"id":"kovra-d","name":"PC","platform":"linux","identity":"ID"},
  "wan":{"ephemeral":"EPH","relay":"r1"},
  "nonce":"N","registeredAt":1700000000000,"expiresAt":1700003600000})");

TEST(CloudDeviceRecordReader, ChecksRunInOrderWithExactTexts) {
    struct Case {
        const char* what;
        Edit edit;
        const char* error;
    } cases[] = {
        {"no device, no wan",
         [](Json& j) {
             j.erase("device");
             j.erase("wan");
         },
         "Missing object: device"},
        {"device a text", [](Json& j) { j["device"] = "kovra-d"; }, "Missing object: device"},
        {"device id gone, wan gone",
         [](Json& j) {
             j["device"].erase("id");
             j.erase("wan");
         },
         "Missing string: id"},
        {"device name empty", [](Json& j) { j["device"]["name"] = ""; }, "Missing string: name"},
        {"device platform a number", [](Json& j) { j["device"]["platform"] = 1; },
         "Missing string: platform"},
        {"device identity null", [](Json& j) { j["device"]["identity"] = nullptr; },
         "Missing string: identity"},
        {"wan gone, nonce gone",
         [](Json& j) {
             j.erase("wan");
             j.erase("nonce");
         },
         "Missing object: wan"},
        {"wan an array", [](Json& j) { j["wan"] = Json::array(); }, "Missing object: wan"},
        {"ephemeral empty", [](Json& j) { j["wan"]["ephemeral"] = ""; }, "Missing string: ephemeral"},
        {"nonce gone, registeredAt bad",
         [](Json& j) {
             j.erase("nonce");
             j["registeredAt"] = "x";
         },
         "Missing string: nonce"},
        {"registeredAt a text", [](Json& j) { j["registeredAt"] = "1700000000000"; },
         "Missing int: registeredAt"},
        {"expiresAt a fraction", [](Json& j) { j["expiresAt"] = 1.5; }, "Missing int: expiresAt"},
        {"relay empty", [](Json& j) { j["wan"]["relay"] = ""; }, "<parsed>"},
        {"relay a number", [](Json& j) { j["wan"]["relay"] = 5; }, "<parsed>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json j = kDeviceRecord;
        c.edit(j);
        EXPECT_EQ(outcome([&] { CloudDeviceRecord::fromJson(j); }), c.error);
    }
    const CloudDeviceRecord r = CloudDeviceRecord::fromJson(kDeviceRecord);
    EXPECT_EQ(r.device, (CloudDevice{QStringLiteral("kovra-d"), QStringLiteral("PC"), QStringLiteral("linux"),
                                     QStringLiteral("ID")}));
    EXPECT_EQ(r.expiresAt, 1700003600000);
}

TEST(WanEndpointReader, RelayIsKeptOnlyAsNonEmptyText) {
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {R"({"ephemeral":"E","relay":"r"})", QStringLiteral("r")},
        {R"({"ephemeral":"E","relay":""})", {}},
        {R"({"ephemeral":"E","relay":5})", {}},
        {R"({"ephemeral":"E","relay":null})", {}},
        {R"({"ephemeral":"E"})", {}},
    };
    for (const auto& [doc, relay] : cases) {
        EXPECT_EQ(WanEndpoint::fromJson(Json::parse(doc)).relay, relay) << doc;
    }
    EXPECT_EQ(outcome([] { WanEndpoint::fromJson(Json::parse(R"({"relay":"r"})")); }),
              "Missing string: ephemeral");
}

const Json kMailbox =
    Json::parse(R"({"id":"m1","toDeviceId":"kovra-t","fromDeviceId":"kovra-f","type":"group.invite",)"
                R"("ciphertext":"CT","createdAt":1700000000000,"expiresAt":1700600000000})");

TEST(MailboxMessageReader, EveryKeyIsATypedCastAndEmptyTextIsAccepted) {
    for (const char* key :
         {"id", "toDeviceId", "fromDeviceId", "type", "ciphertext", "createdAt", "expiresAt"}) {
        SCOPED_TRACE(key);
        const bool isTime = std::string_view(key).ends_with("At");
        Json absent = kMailbox;
        absent.erase(key);
        EXPECT_EQ(outcome([&] { MailboxMessage::fromJson(absent); }), "<TypeError>");
        Json wrong = kMailbox;
        wrong[key] = isTime ? Json("1700000000000") : Json(1);
        EXPECT_EQ(outcome([&] { MailboxMessage::fromJson(wrong); }), "<TypeError>");
        Json null = kMailbox;
        null[key] = nullptr;
        EXPECT_EQ(outcome([&] { MailboxMessage::fromJson(null); }), "<TypeError>");
        if (!isTime) {
            Json empty = kMailbox;
            empty[key] = "";
            EXPECT_EQ(outcome([&] { MailboxMessage::fromJson(empty); }), "<parsed>");
        }
    }
    Json fraction = kMailbox;
    fraction["expiresAt"] = 1.5;
    EXPECT_EQ(outcome([&] { MailboxMessage::fromJson(fraction); }), "<TypeError>");
    EXPECT_EQ(outcome([] { MailboxMessage::fromJson(Json::array()); }), "<TypeError>");
}

TEST(CloudRecordWriters, WriteTheirKeysInOrderAndReadBackEqual) {
    const MailboxMessage m = MailboxMessage::fromJson(kMailbox);
    EXPECT_EQ(toJsonBytes(m.toJson()), toJsonBytes(kMailbox));
    EXPECT_EQ(MailboxMessage::fromJson(m.toJson()), m);

    const CloudTransferFile f{QStringLiteral("file-0-Tok"), QStringLiteral("R\u00e9sum\u00e9 \"v2\".pdf"), 0,
                              1048576, 1};
    EXPECT_EQ(toJsonBytes(f.toJson()),
              QByteArray(R"({"id":"file-0-Tok","name":"Résumé \"v2\".pdf","size":0,"chunkSize":1048576,)"
                         R"("chunkCount":1})"));
    EXPECT_EQ(CloudTransferFile::fromJson(f.toJson()), f);

    const CloudTransferEncryption full = CloudTransferState::fromJson(kState).encryption.value();
    EXPECT_EQ(toJsonBytes(full.toJson()), toJsonBytes(kState["encryption"]));
    EXPECT_EQ(CloudTransferEncryption::fromJson(full.toJson()), full);
    const CloudTransferEncryption bare{
        QLatin1String(kEncryptionModeX25519), QStringLiteral("SE"), {}, {}, {}, {}};
    EXPECT_EQ(toJsonBytes(bare.toJson()), QByteArray(R"({"mode":"x25519-aesgcm","senderEphemeral":"SE"})"));
    EXPECT_EQ(CloudTransferEncryption::fromJson(bare.toJson()), bare);
    CloudTransferEncryption receiverOnly = bare;
    receiverOnly.receiverEphemeral = QStringLiteral("RE");
    EXPECT_EQ(toJsonBytes(receiverOnly.toJson()),
              QByteArray(R"({"mode":"x25519-aesgcm","senderEphemeral":"SE","receiverEphemeral":"RE"})"));

    const RecipientEnvelope r = RecipientEnvelope::fromJson(Json::parse(kRecipient));
    EXPECT_EQ(toJsonBytes(r.toJson()), QByteArray(kRecipient));

    const CloudDevice d = CloudDeviceRecord::fromJson(kDeviceRecord).device;
    EXPECT_EQ(toJsonBytes(d.toJson()), toJsonBytes(kDeviceRecord["device"]));
    EXPECT_EQ(CloudDevice::fromJson(d.toJson()), d);

    const WanEndpoint w = WanEndpoint::fromJson(kDeviceRecord["wan"]);
    EXPECT_EQ(toJsonBytes(w.toJson()), QByteArray(R"({"ephemeral":"EPH","relay":"r1"})"));
    EXPECT_EQ(toJsonBytes(WanEndpoint{QStringLiteral("EPH"), {}}.toJson()),
              QByteArray(R"({"ephemeral":"EPH"})"));
    EXPECT_EQ(WanEndpoint::fromJson(w.toJson()), w);
}

TEST(CloudRecordParsers, DecodeTextInTheForegroundAndInTheBackgroundAlike) {
    const QString state = QString::fromUtf8(toJsonBytes(kState));
    const QString device = QString::fromUtf8(toJsonBytes(kDeviceRecord));
    const QString session = QString::fromUtf8(toJsonBytes(Json{{"transfer", kState}, {"code", "ABCD-EF12"}}));
    EXPECT_EQ(parseCloudTransferState(state), CloudTransferState::fromJson(kState));
    EXPECT_EQ(runTask(decodeCloudTransferStateInBackground(state)), CloudTransferState::fromJson(kState));
    EXPECT_EQ(runTask(decodeCloudDeviceRecordInBackground(device)), parseCloudDeviceRecord(device));
    EXPECT_EQ(runTask(decodeCloudStrangerTransferSessionInBackground(session)).code,
              QStringLiteral("ABCD-EF12"));

    // The worker's error reaches the caller with its exact text.
    struct Case {
        const char* what;
        std::function<void()> read;
        const char* error;
    } cases[] = {
        {"state not an object", [] { runTask(decodeCloudTransferStateInBackground(QStringLiteral("[]"))); },
         "JSON response was not an object"},
        {"state without files", [] { runTask(decodeCloudTransferStateInBackground(QStringLiteral("{}"))); },
         "Cloud transfer files are missing"},
        {"device record null", [] { runTask(decodeCloudDeviceRecordInBackground(QStringLiteral("null"))); },
         "JSON response was not an object"},
        {"device record without device",
         [] { runTask(decodeCloudDeviceRecordInBackground(QStringLiteral("{}"))); },
         "Missing object: device"},
        {"session without transfer",
         [] { runTask(decodeCloudStrangerTransferSessionInBackground(QStringLiteral(R"({"code":"A"})"))); },
         "Cloud stranger transfer is missing"},
        {"session not an object", [] { parseCloudStrangerTransferSession(QStringLiteral("3")); },
         "JSON response was not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(c.read), c.error);
    }
    EXPECT_THROW(runTask(decodeCloudTransferStateInBackground(QStringLiteral("{\"files\":"))),
                 FormatException);
}

}  // namespace
