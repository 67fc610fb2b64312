// The Devices screen of the program as users start it, driven only through
// its test control: two programs, P (English) and Q (Arabic), in namespace
// a with the cloud stand-in on a's loopback, and two headless nodes in
// namespace b. Files dropped on a tile or sent with Enter from a focused
// tile arrive whole; a local send the receiver declines goes through the
// cloud when asked; a send by code arrives and offers the receiver as a
// favourite, whose next send is then taken without asking; and a short
// registration lifetime is renewed without losing the events socket.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e_files.h"
#include "l10n/app_localizations.h"
#include "node_process.h"
#include "programs_fixture.h"
#include "run_task.h"

using kovra::Json;
using kovra::e2e::NodeProcess;
using kovra::e2e::Program;
using kovra::test::fileHash;
using kovra::test::makeFile;
using kovra::test::waitUntil;

namespace {

const QString kArabicName = QStringLiteral("حاسوب");

std::string utf8(const QString& text) {
    return text.toStdString();
}

using Side = kovra::e2e::ProgramSide;

class DevicesE2e : public kovra::e2e::ProgramsE2e {
protected:
    void SetUp() override {
        ProgramsE2e::SetUp();
        _netns = kovra::e2e::netnsFromEnvironment();
    }

    // No registration goes through: the screen stays in local mode.
    void refuseRegistration() {
        ASSERT_FALSE(_emulator
                         ->controlOk("POST", "/_emu/faults",
                                     Json{{"method", "POST"},
                                          {"path", "/v1/devices/register"},
                                          {"action", "respond"},
                                          {"status", 503},
                                          {"body", R"({"error":"unavailable"})"}})
                         .is_null());
    }

    void startNodes() {
        _beta = std::make_unique<NodeProcess>(_netns->b, _dir.filePath(QStringLiteral("beta")),
                                              QStringLiteral("Beta"));
        ASSERT_FALSE(_beta->deviceId().isEmpty()) << _beta->dump().toStdString();
        _arabic =
            std::make_unique<NodeProcess>(_netns->b, _dir.filePath(QStringLiteral("arabic")), kArabicName);
        ASSERT_FALSE(_arabic->deviceId().isEmpty()) << _arabic->dump().toStdString();
    }

    // The name a program goes by on the network, as a node found it.
    QString nameOf(const Side& side) {
        const auto seen = _beta->waitFor(
            QStringLiteral("^discovered id=%1 address=%2 port=\\d+ name=\"(.*)\"$")
                .arg(QRegularExpression::escape(side.id), QRegularExpression::escape(_netns->addrA)),
            10000);
        return seen ? seen->captured(1) : QString();
    }

    // Once the screen is in cloud mode: registered, its receive-code button shown.
    bool inCloudMode(Side& side) {
        return side->waitShown(QStringLiteral("fab:receiveCode"), 20000) &&
               waitUntil([&] { return device(side.id).value("registered", false); }, 10000);
    }

    // P in English and Q in Arabic, both in cloud mode, and Q's prekey up.
    void startPairInCloudMode(Side& p, Side& q) {
        start(p, QStringLiteral("P"), QStringLiteral("en"));
        start(q, QStringLiteral("Q"), QStringLiteral("ar"));
        startNodes();
        ASSERT_TRUE(inCloudMode(p)) << p.dump();
        ASSERT_TRUE(inCloudMode(q)) << q.dump();
        ASSERT_TRUE(waitUntil([&] { return !device(q.id)["prekey"].is_null(); }, 10000));
    }

    static QString tile(const QString& id) { return QStringLiteral("deviceTile:") + id; }

    std::optional<kovra::e2e::NetnsPair> _netns;
    std::unique_ptr<NodeProcess> _beta;
    std::unique_ptr<NodeProcess> _arabic;
};

// Local mode (the stand-in refuses every registration), three devices on
// each list. A file with a blank in its name dropped on a node's tile, and
// a file handed over by a second launch sent with Enter from the Arabic
// node's focused tile, arrive byte for byte.
TEST_F(DevicesE2e, ADropAndEnterOnAFocusedTileArriveWholeAtTheNode) {
    refuseRegistration();
    Side p, q;
    start(p, QStringLiteral("P"), QStringLiteral("en"));
    start(q, QStringLiteral("Q"), QStringLiteral("ar"));
    startNodes();
    for (Side* side : {&p, &q}) {
        for (const QString& id : {_beta->deviceId(), _arabic->deviceId()}) {
            ASSERT_TRUE(side->program->waitShown(tile(id), 20000))
                << side->tag.toStdString() << " shows no " << tile(id).toStdString() << "\n"
                << side->dump();
        }
    }
    ASSERT_TRUE(p->waitShown(tile(q.id), 20000)) << p.dump();
    ASSERT_TRUE(q->waitShown(tile(p.id), 20000)) << q.dump();
    EXPECT_EQ(p->dialogText(QStringLiteral("deviceName:") + _arabic->deviceId()), kArabicName);
    EXPECT_EQ(p->shownText(QStringLiteral("fab:receiveCode")), std::nullopt)
        << "cloud mode without a registration";
    p->settledShot(QStringLiteral("devices_local_en.png"));
    q->settledShot(QStringLiteral("devices_local_ar.png"));

    // Dropped from outside onto Beta's tile.
    const QDir files(p.files());
    const QString dropped = makeFile(files, QStringLiteral("holiday photo 01.jpg"), 300'000);
    ASSERT_TRUE(act(p, {QStringLiteral("drop"), tile(_beta->deviceId()), dropped},
                    QStringLiteral("dropped ") + tile(_beta->deviceId())))
        << p.dump();
    const QString atBeta = _beta->waitReceived(p.id, QStringLiteral("holiday photo 01.jpg"));
    ASSERT_FALSE(atBeta.isEmpty()) << _beta->dump().toStdString() << p.dump();
    EXPECT_EQ(fileHash(atBeta), fileHash(dropped));

    // Handed over, then Enter on the focused tile.
    const QString shared = makeFile(files, QStringLiteral("تقرير الربع.pdf"), 120'000);
    handOver(p, shared);
    ASSERT_TRUE(p->waitShown(QStringLiteral("fab:filesSelected"))) << p.dump();
    const QString arabicTile = tile(_arabic->deviceId());
    ASSERT_TRUE(act(p, {QStringLiteral("focus"), arabicTile}, QStringLiteral("focused ") + arabicTile))
        << p.dump();
    ASSERT_TRUE(act(p, {QStringLiteral("key"), QStringLiteral("Return")}, QStringLiteral("key Return")));
    const QString atArabic = _arabic->waitReceived(p.id, QStringLiteral("تقرير الربع.pdf"));
    ASSERT_FALSE(atArabic.isEmpty()) << _arabic->dump().toStdString() << p.dump();
    EXPECT_EQ(fileHash(atArabic), fileHash(shared));
    // The sent files are no longer pending.
    EXPECT_TRUE(p->waitGone(QStringLiteral("fab:filesSelected")));
    EXPECT_TRUE(p->waitShown(QStringLiteral("fab:sendFiles")));
}

// Cloud mode on both: P drops a file on Q's tile, Q declines it locally, P
// offers "Local transfer failed" and its Cloud button sends it through the
// cloud, where Q accepts it.
TEST_F(DevicesE2e, DeclinedLocallyItGoesThroughTheCloudOnRequest) {
    Side p, q;
    ASSERT_NO_FATAL_FAILURE(startPairInCloudMode(p, q));
    const QString qTile = tile(q.id);
    ASSERT_TRUE(p->waitShown(qTile, 20000)) << p.dump();
    for (const QString& id : {_beta->deviceId(), _arabic->deviceId()}) {
        ASSERT_TRUE(p->waitShown(tile(id), 20000)) << p.dump();
        ASSERT_TRUE(q->waitShown(tile(id), 20000)) << q.dump();
    }
    const QString pName = nameOf(p);
    const QString qName = nameOf(q);
    p->settledShot(QStringLiteral("devices_cloud_en.png"));
    q->settledShot(QStringLiteral("devices_cloud_ar.png"));

    const QString path = makeFile(QDir(p.files()), QStringLiteral("plan v2.odt"), 200'000);
    const qsizetype qFrom = q->output.size();
    ASSERT_TRUE(act(p, {QStringLiteral("drop"), qTile, path}, QStringLiteral("dropped ") + qTile))
        << p.dump();
    ASSERT_TRUE(q->waitLine(QStringLiteral("LanReceiveController: LAN accept request from "), qFrom))
        << q.dump();
    EXPECT_EQ(q->dialogText(QStringLiteral("acceptSender")), pName);
    ASSERT_TRUE(q->press(QStringLiteral("declineButton"))) << q.dump();

    const QString body = p->dialogText(QStringLiteral("lanFailureBody"));
    EXPECT_EQ(body, kovra::lookupAppLocalizations(kovra::Locale(QStringLiteral("en")))
                        ->dialogLocalTransferFailedBody(qName))
        << p.dump();
    p->settledShot(QStringLiteral("devices_local_failed_en.png"),
                   [](const QImage& shot) { return qGray(shot.pixel(4, shot.height() - 4)) < 200; });
    ASSERT_TRUE(p->press(QStringLiteral("cloudButton"))) << p.dump();

    // Asked again on Q, now for the cloud transfer.
    ASSERT_TRUE(
        q->waitLine(QStringLiteral("KovraScreenMixin: incoming cloud transfer \\S+ from "), qFrom, 20000))
        << q.dump();
    EXPECT_EQ(q->dialogText(QStringLiteral("acceptSender")), pName);
    q->settledShot(QStringLiteral("devices_cloud_accept_ar.png"),
                   [](const QImage& shot) { return qGray(shot.pixel(4, shot.height() - 4)) < 200; });
    ASSERT_TRUE(q->press(QStringLiteral("acceptButton"))) << q.dump();
    const QString stored = programStored(q, QStringLiteral("plan v2.odt"), qFrom);
    ASSERT_FALSE(stored.isEmpty()) << q.dump();
    EXPECT_EQ(fileHash(stored), fileHash(path));
    EXPECT_TRUE(q->output.mid(qFrom).contains(QStringLiteral("KovraScreenMixin: received plan v2.odt at ")))
        << "not through the cloud";
    // The stand-in carried it from P to Q.
    bool carried = false;
    for (const Json& t : _emulator->controlOk("GET", "/_emu/transfers")) {
        carried = carried || (t["senderId"] == utf8(p.id) && t["receiverId"] == utf8(q.id));
    }
    EXPECT_TRUE(carried) << _emulator->controlOk("GET", "/_emu/transfers").dump();
}

// P sends its pending file by code; Q types the code into its receive
// dialog and gets the file; P offers Q as a cloud favourite, and once added
// (with the identity key the stand-in holds for Q) Q's next local send to P
// is taken without an accept dialog.
TEST_F(DevicesE2e, SentByCodeTheReceiverBecomesAFavouriteThatIsNotAsked) {
    Side p, q;
    ASSERT_NO_FATAL_FAILURE(startPairInCloudMode(p, q));
    const QString qName = nameOf(q);

    const QString path = makeFile(QDir(p.files()), QStringLiteral("slides final.pdf"), 250'000);
    handOver(p, path);
    ASSERT_TRUE(p->press(QStringLiteral("fab:sendByCode"))) << p.dump();
    const QString code = p->waitText(QStringLiteral("codeText"),
                                     QRegularExpression(QStringLiteral("^[A-Z0-9]{4}-[A-Z0-9]{4}$")), 15000);
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^[A-Z0-9]{4}-[A-Z0-9]{4}$")).match(code).hasMatch())
        << code.toStdString() << "\n"
        << p.dump();
    p->settledShot(QStringLiteral("devices_code_dialog_en.png"));
    ASSERT_TRUE(p->press(QStringLiteral("closeButton")));

    const qsizetype qFrom = q->output.size();
    ASSERT_TRUE(q->press(QStringLiteral("fab:receiveCode"))) << q.dump();
    ASSERT_TRUE(q->waitShown(QStringLiteral("codeField"))) << q.dump();
    ASSERT_TRUE(act(q, {QStringLiteral("type"), QStringLiteral("codeField"), code},
                    QStringLiteral("typed codeField")))
        << q.dump();
    // A complete code closes the dialog by itself; Receive does the same.
    if (q->shownText(QStringLiteral("receiveButton"))) {
        q->command({QStringLiteral("press"), QStringLiteral("receiveButton")});
    }
    const QString stored = programStored(q, QStringLiteral("slides final.pdf"), qFrom, 30000);
    ASSERT_FALSE(stored.isEmpty()) << q.dump() << p.dump();
    EXPECT_EQ(fileHash(stored), fileHash(path));

    // The offer, and Add.
    EXPECT_EQ(p->waitText(QStringLiteral("snackBarTitle"),
                          QRegularExpression(QStringLiteral("^Add .* to cloud favorites\\?$")), 30000),
              QStringLiteral("Add %1 to cloud favorites?").arg(qName))
        << p.dump();
    p->settledShot(QStringLiteral("devices_favourite_offer_en.png"));
    ASSERT_TRUE(p->press(QStringLiteral("snackBarAction"))) << p.dump();
    const std::string identity = device(q.id).value("identity", std::string());
    ASSERT_FALSE(identity.empty());
    std::optional<QRegularExpressionMatch> favourite;
    ASSERT_TRUE(waitUntil(
        [&] {
            favourite = p->ask(
                {QStringLiteral("favourites")},
                QStringLiteral("favourite id=%1 identity=(\\S+) ").arg(QRegularExpression::escape(q.id)));
            return favourite.has_value();
        },
        10000))
        << p.dump();
    EXPECT_EQ(utf8(favourite->captured(1)), identity);

    // Q's next send to P: no dialog on P, and nobody answers one.
    const QString pTile = tile(p.id);
    ASSERT_TRUE(q->waitShown(pTile, 20000)) << q.dump();
    const QString back = makeFile(QDir(q.files()), QStringLiteral("reply notes.txt"), 40'000);
    const qsizetype pFrom = p->output.size();
    ASSERT_TRUE(act(q, {QStringLiteral("drop"), pTile, back}, QStringLiteral("dropped ") + pTile))
        << q.dump();
    const QString atP = programStored(p, QStringLiteral("reply notes.txt"), pFrom);
    ASSERT_FALSE(atP.isEmpty()) << p.dump() << q.dump();
    EXPECT_EQ(fileHash(atP), fileHash(back));
    EXPECT_EQ(p->shownText(QStringLiteral("acceptSender")), std::nullopt);
}

// With registrations that last 20 s, the screen renews P's before it
// lapses, for a whole minute, over the one events socket it opened.
TEST_F(DevicesE2e, AShortRegistrationIsRenewedWithOneEventsSocketForAMinute) {
    ASSERT_FALSE(_emulator->controlOk("PUT", "/_emu/lifetimes", Json{{"registrationMs", 20'000}}).is_null());
    Side p;
    start(p, QStringLiteral("P"), QStringLiteral("en"));
    ASSERT_TRUE(inCloudMode(p)) << p.dump();
    ASSERT_TRUE(waitUntil(
        [&] {
            const Json d = device(p.id);
            return d.value("registered", false) && !d["prekey"].is_null() && d.value("openSockets", 0) == 1;
        },
        15000))
        << device(p.id).dump() << "\n"
        << p.dump();
    ASSERT_FALSE(_emulator->controlOk("DELETE", "/_emu/requests").is_null());

    QStringList lapses;
    QElapsedTimer window;
    window.start();
    while (window.elapsed() < 60'000) {
        const Json d = device(p.id);
        if (!d.value("registered", false) || d.value("openSockets", -1) != 1) {
            lapses.append(
                QStringLiteral("%1 ms: %2").arg(window.elapsed()).arg(QString::fromStdString(d.dump())));
        }
        kovra::test::settle(250);
    }
    EXPECT_TRUE(lapses.isEmpty()) << lapses.size() << " samples without it, the first:\n"
                                  << lapses.mid(0, 3).join(QLatin1Char('\n')).toStdString();

    int registrations = 0;
    int eventsOpened = 0;
    for (const Json& r : _emulator->controlOk("GET", "/_emu/requests")) {
        const std::string route = r.value("route", std::string());
        registrations += route == "POST /v1/devices/register" && r.value("status", 0) == 200 ? 1 : 0;
        eventsOpened += route.find("/events") != std::string::npos ? 1 : 0;
    }
    std::printf("registrations in the minute: %d\n", registrations);
    // Renewed at least every 10 s (half of what is left when that is under 5 minutes).
    EXPECT_GE(registrations, 5) << p.dump();
    EXPECT_EQ(eventsOpened, 0) << p.dump();
    EXPECT_TRUE(p->shownText(QStringLiteral("fab:receiveCode")).has_value());
}

}  // namespace
