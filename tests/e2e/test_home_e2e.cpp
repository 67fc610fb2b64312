// Home of the program as users start it, driven only through its test
// control: the program P in namespace a with the cloud stand-in on a's
// loopback, the headless node Beta in namespace b. Home shows Beta within
// seconds; a file dropped on Beta's tile, and one a second launch hands
// over sent with a press on the tile, arrive whole. Links come as second
// launches do: Beta's code link opens the receive dialog filled in and
// only Receive fetches the file; Beta's favourite link asks
// and Add stars Beta; a tampered copy and hostile links only say so.
// Arabic chosen in Settings mirrors Home at once, and after a restart
// (with Beta's web link, which asks again) Settings shows what was set and
// Beta sees the new name.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRect>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "build_constants.h"
#include "e2e_files.h"
#include "l10n/app_localizations.h"
#include "node_process.h"
#include "programs_fixture.h"
#include "run_task.h"
#include "utilities/base64url.h"
#include "widgets/favorite_link_dialog.h"

using kovra::Json;
using kovra::e2e::NodeProcess;
using kovra::e2e::Program;
using kovra::test::fileHash;
using kovra::test::makeFile;
using kovra::test::waitUntil;

namespace {

// expectSnack anchors and escapes this text, so the bar must show exactly this sentence, full stop
// included.
const QString kNoAction = QStringLiteral("This link can't be opened.");
// Used both as the entry to choose in the language list and as the text the list must then
// display, before and after the restart.
const QString kArabic = QStringLiteral("العربية");
const QString kNewName = QStringLiteral("Studio PC 7");

// The steps are plain methods rather than tests of their own, because they share one running
// program and one Beta and build on what earlier steps left behind. A failed ASSERT inside a step
// only returns from that step, so the test body wraps each call in ASSERT_NO_FATAL_FAILURE to stop
// the run there.
class HomeE2e : public kovra::e2e::ProgramsE2e {
protected:
    void SetUp() override {
        // Beta sends by code from namespace b.
        _emulatorAddress = QStringLiteral("0.0.0.0");
        ProgramsE2e::SetUp();
        _netns = kovra::e2e::netnsFromEnvironment();
    }

    // Needs _beta to exist: the tile's name is built from the id that the node reported.
    QString tile() const { return QStringLiteral("deviceTile:") + _beta->deviceId(); }

    // A link handed over by a second launch, as the desktop opens one, once
    // Home has taken it.
    bool openLink(const QString& link) {
        // Taken before the second launch, so that the wait below reads only newer output. The same
        // line is written for earlier links too and would otherwise satisfy it at once.
        const qsizetype from = _p->output.size();
        // The second launch gets the same environment and files folder as the running program. It
        // is expected to hand its link over and end by itself with code 0, so a launch that stays
        // open for 15 seconds counts as a failure.
        Program second({link}, _p.env, _p.files());
        if (!second.process.waitForFinished(15000) || second.process.exitCode() != 0) {
            ADD_FAILURE() << second.output.toStdString();
            return false;
        }
        // This matches any link, so true means only that the running program took one. What it did
        // with the link is for the caller to check.
        return _p->waitLine(QStringLiteral("HomeScreen: _handleDeepLink: uri="), from).has_value();
    }

    // The app snack bar once it reads `line` (bars show one after another),
    // and until it has gone, so that the next one is told apart.
    void expectSnack(const QString& line) {
        EXPECT_EQ(
            _p->waitText(QStringLiteral("snackBarLine"),
                         QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(line) + "$"),
                         20000),
            line)
            << _p.dump();
        // The hostile links all give the same sentence. Without this wait, the bar left by one of
        // them could pass for the answer to the next.
        EXPECT_TRUE(_p->waitGone(QStringLiteral("snackBarLine")));
    }

    QStringList requests() {
        QStringList routes;
        for (const Json& r : _emulator->controlOk("GET", "/_emu/requests")) {
            routes.append(QString::fromStdString(r.value("route", std::string())));
        }
        return routes;
    }

    void sendsArriveWhole();
    void aCodeLinkFetchesOnlyAfterReceive();
    void aFavouriteLinkAsksAndATamperedOneIsRefused(QString* webLink);
    void hostileLinksOnlySaySo();
    void arabicMirrorsHomeAtOnceAndSettingsAreKept(const QString& webLink);

    std::optional<kovra::e2e::NetnsPair> _netns;
    kovra::e2e::ProgramSide _p;
    // Created in the test body once the program runs. Being declared after _p, it is destroyed
    // before it.
    std::unique_ptr<NodeProcess> _beta;
};

// Sends two files by two routes, a drop and a hand-over followed by a press, and compares hashes
// at both ends, so a cut or altered file fails even if its name arrives.
void HomeE2e::sendsArriveWhole() {
    const QDir files(_p.files());
    const QString dropped = makeFile(files, QStringLiteral("holiday photo 01.jpg"), 300'000);
    ASSERT_TRUE(act(_p, {QStringLiteral("drop"), tile(), dropped}, QStringLiteral("dropped ") + tile()))
        << _p.dump();
    const QString atBeta = _beta->waitReceived(_p.id, QStringLiteral("holiday photo 01.jpg"));
    ASSERT_FALSE(atBeta.isEmpty()) << _beta->dump().toStdString() << _p.dump();
    EXPECT_EQ(fileHash(atBeta), fileHash(dropped));

    const QString shared = makeFile(files, QStringLiteral("quarter report.pdf"), 120'000);
    ASSERT_NO_FATAL_FAILURE(handOver(_p, shared));
    // The banner must name the file that is waiting. It is still waiting here, because the device
    // is only picked by the press on the tile below.
    EXPECT_TRUE(
        _p->waitText(QStringLiteral("homeBannerText"), QRegularExpression(QStringLiteral("^Tap a device")))
            .contains(QStringLiteral("quarter report.pdf")))
        << _p.dump();
    _p->settledShot(QStringLiteral("home_pending_en.png"));
    ASSERT_TRUE(_p->press(tile())) << _p.dump();
    const QString atBetaToo = _beta->waitReceived(_p.id, QStringLiteral("quarter report.pdf"));
    ASSERT_FALSE(atBetaToo.isEmpty()) << _beta->dump().toStdString() << _p.dump();
    EXPECT_EQ(fileHash(atBetaToo), fileHash(shared));
    // The pending file is used up by the send, so Home must stop asking for a device.
    EXPECT_TRUE(_p->waitGone(QStringLiteral("homeBannerText")));
}

void HomeE2e::aCodeLinkFetchesOnlyAfterReceive() {
    // The test body asked for the registration right after Beta started and did not wait for it.
    // Sending by code goes through the cloud, so it is awaited here.
    ASSERT_TRUE(_beta->waitFor(QStringLiteral("^cloud-registered "), 15000)) << _beta->dump().toStdString();
    const QString sent =
        makeFile(QDir(_dir.filePath(QStringLiteral("beta"))), QStringLiteral("minutes.txt"), 90'000);
    _beta->command(kovra::test::tabbed({QStringLiteral("cloud-code-send"), sent}));
    const auto created =
        _beta->waitFor(QStringLiteral("^cloud-code-created send=\\d+ transfer=\\S+ code=(\\S+)$"), 15000);
    ASSERT_TRUE(created) << _beta->dump().toStdString();
    const QString code = created->captured(1);
    // Empties the request log, so that a claim found in it later can only come from the link.
    ASSERT_FALSE(_emulator->controlOk("DELETE", "/_emu/requests").is_null());

    const qsizetype from = _p->output.size();
    ASSERT_TRUE(openLink(QStringLiteral("kovra://app/") + code)) << _p.dump();
    EXPECT_EQ(_p->dialogText(QStringLiteral("codeField")), code);
    _p->settledShot(QStringLiteral("home_code_link_en.png"));
    // Checked while the filled-in dialog is open and settled, and before the press: opening the
    // link alone must not claim the code.
    EXPECT_FALSE(requests().contains(QStringLiteral("POST /v1/stranger-transfers/{code}/claim")))
        << "claimed before Receive";
    // Receive in the dialog the link opened is the one answer asked for.
    ASSERT_TRUE(_p->press(QStringLiteral("receiveButton"))) << _p.dump();
    const QString stored = programStored(_p, QStringLiteral("minutes.txt"), from, 30000);
    ASSERT_FALSE(stored.isEmpty()) << _p.dump() << _beta->dump().toStdString();
    EXPECT_EQ(fileHash(stored), fileHash(sent));
    // The press on Receive was already the consent, so no second question about the sender may
    // appear.
    EXPECT_FALSE(_p->shownText(QStringLiteral("acceptSender"))) << _p.dump();
}

// Leaves Beta's web link in `webLink` for the restart step. The part after the prefix is the
// record itself, which is put behind the program's own scheme here and later decoded to be
// altered.
void HomeE2e::aFavouriteLinkAsksAndATamperedOneIsRefused(QString* webLink) {
    _beta->command(QStringLiteral("favourite-link"));
    const auto made = _beta->waitFor(QStringLiteral("^favourite-link link=(\\S+)$"), 10000);
    ASSERT_TRUE(made) << _beta->dump().toStdString();
    *webLink = made->captured(1);
    const QString prefix = QLatin1String(kovra::build::kWebOrigin) + QStringLiteral("/app/favorite/");
    ASSERT_TRUE(webLink->startsWith(prefix)) << webLink->toStdString();
    const QString record = webLink->mid(prefix.size());
    _beta->command(QStringLiteral("cloud-identity"));
    const auto identity = _beta->waitFor(QStringLiteral("^cloud-identity id=\\S+ identity=(\\S+)$"), 5000);
    ASSERT_TRUE(identity);
    // The list starts empty, so the single entry expected after Add can only come from this link.
    EXPECT_TRUE(favourites(_p).isEmpty());

    // A second launch forwards only the program's own scheme.
    ASSERT_TRUE(openLink(QStringLiteral("kovra://app/favorite/") + record)) << _p.dump();
    EXPECT_EQ(_p->dialogText(QStringLiteral("favoriteLinkName")), QStringLiteral("Beta"));
    // The expected fingerprint is computed from the identity Beta printed itself, not from the
    // link, so the dialog is checked against a separate source.
    EXPECT_EQ(_p->dialogText(QStringLiteral("favoriteLinkFingerprint")),
              kovra::identityKeyFingerprint(identity->captured(1)));
    _p->settledShot(QStringLiteral("home_favourite_link_en.png"));
    ASSERT_TRUE(_p->press(QStringLiteral("addButton"))) << _p.dump();
    expectSnack(QStringLiteral("Added Beta to cloud favorites."));
    const QStringList added = favourites(_p);
    EXPECT_EQ(added, QStringList{QStringLiteral("favourite id=%1 identity=%2 name=Beta")
                                     .arg(_beta->deviceId(), identity->captured(1))});
    EXPECT_TRUE(showsStar(_p, _beta->deviceId())) << _p.dump();

    // The same record under another name: its signature no longer holds.
    Json altered = Json::parse(kovra::base64UrlNoPaddingDecode(record).toStdString());
    // Only the name in the body changes; the rest of the record, signature included, is kept and
    // encoded the same way again. The link therefore still reads as a favourite link and is
    // refused as invalid, not as one that can't be opened.
    altered["body"]["device"]["name"] = "Mallory";
    const QString tampered = kovra::base64UrlNoPadding(QByteArray::fromStdString(altered.dump()));
    ASSERT_TRUE(openLink(QStringLiteral("kovra://app/favorite/") + tampered)) << _p.dump();
    expectSnack(QStringLiteral("Favorite link is invalid."));
    EXPECT_FALSE(_p->shownText(QStringLiteral("favoriteLinkName")));
    EXPECT_EQ(favourites(_p), added);
}

void HomeE2e::hostileLinksOnlySaySo() {
    const QStringList before = favourites(_p);
    ASSERT_FALSE(_emulator->controlOk("DELETE", "/_emu/requests").is_null());
    const struct {
        const char* what;
        QString link;
    } links[] = {
        {"a code of seven", QStringLiteral("kovra://app/ABCD-123")},
        {"an unknown host", QStringLiteral("kovra://elsewhere/ABCD1234")},
        {"oversized", QStringLiteral("kovra://app/ABCD1234/") + QString(5000, QLatin1Char('x'))},
        {"a control character", QStringLiteral("kovra://app/ABCD\u00071234")},
    };
    for (const auto& row : links) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(openLink(row.link)) << _p.dump();
        expectSnack(kNoAction);
    }
    // The log was emptied before the first link, so this rules out a cloud request of any kind,
    // not just a claim.
    EXPECT_EQ(requests(), QStringList{});
    EXPECT_EQ(favourites(_p), before);
}

// Runs last because it leaves the program in Arabic, while the earlier steps wait for English
// texts.
void HomeE2e::arabicMirrorsHomeAtOnceAndSettingsAreKept(const QString& webLink) {
    const kovra::e2e::Gaps english = gaps(_p, QStringLiteral("homeFabs"));
    EXPECT_LT(english.right, english.left) << "the buttons keep to the right";
    ASSERT_TRUE(
        act(_p, {QStringLiteral("route"), QStringLiteral("/settings")}, QStringLiteral("route /settings")));
    ASSERT_TRUE(act(_p, {QStringLiteral("choose"), QStringLiteral("settingsLanguage"), kArabic},
                    QStringLiteral("chose settingsLanguage ") + kArabic))
        << _p.dump();
    EXPECT_TRUE(waitUntil([&] {
        return property(_p, QStringLiteral("settingsLanguage"), QStringLiteral("displayText")) == kArabic;
    }));
    EXPECT_TRUE(toggleSwitch(_p, QStringLiteral("settingsReduceMotion"))) << _p.dump();
    EXPECT_EQ(property(_p, QStringLiteral("settingsReduceMotion"), QStringLiteral("checked")),
              QStringLiteral("true"));
    ASSERT_TRUE(act(_p, {QStringLiteral("focus"), QStringLiteral("settingsNameField")},
                    QStringLiteral("focused settingsNameField")));
    // Selects the old name, so that the typed text replaces it instead of being added to it.
    ASSERT_TRUE(act(_p, {QStringLiteral("key"), QStringLiteral("Ctrl+A")}, QStringLiteral("key Ctrl+A")));
    ASSERT_TRUE(act(_p, {QStringLiteral("type"), QStringLiteral("settingsNameField"), kNewName},
                    QStringLiteral("typed settingsNameField")));
    _p->settledShot(QStringLiteral("settings_ar.png"));
    // Saved, it goes back to Home.
    ASSERT_TRUE(_p->press(QStringLiteral("settingsSaveName"))) << _p.dump();
    const auto arabic = kovra::lookupAppLocalizations(kovra::Locale(QStringLiteral("ar")));
    // Waiting for the translated label shows that Home is back and already in Arabic before its
    // layout is measured.
    EXPECT_EQ(_p->waitText(QStringLiteral("fab:files"),
                           QRegularExpression(QRegularExpression::escape(arabic->labelFiles()))),
              arabic->labelFiles());
    const kovra::e2e::Gaps mirrored = gaps(_p, QStringLiteral("homeFabs"));
    EXPECT_LT(mirrored.left, mirrored.right) << "the buttons keep to the left";
    // The layout must be an exact mirror: if the buttons stood 16 from the right edge in English,
    // they must now stand 16 from the left.
    EXPECT_EQ(mirrored.left, english.right);
    _p->settledShot(QStringLiteral("home_ar.png"));

    // The name is stored before Settings goes back.
    ASSERT_TRUE(waitUntil(
        [&] {
            const Json prefs = _p.preferences();
            // value() throws on JSON that is not an object, so is_object() comes first and a round
            // without usable preferences simply counts as not yet.
            return prefs.is_object() && prefs.value("locale", std::string()) == "ar" &&
                   prefs.value("reduce_motion", false);
        },
        10000))
        << _p.preferences().dump();

    // Started again with Beta's web link, which only a first start takes.
    const QStringList before = favourites(_p);
    ASSERT_NO_FATAL_FAILURE(restart(_p, {webLink}));
    EXPECT_EQ(_p->dialogText(QStringLiteral("favoriteLinkName")), QStringLiteral("Beta")) << _p.dump();
    // Beta is already a favourite, yet the link asks again; cancelling must leave the list as it
    // was.
    ASSERT_TRUE(_p->press(QStringLiteral("cancelButton"))) << _p.dump();
    EXPECT_TRUE(_p->waitGone(QStringLiteral("favoriteLinkName")));
    EXPECT_EQ(favourites(_p), before);
    const kovra::e2e::Gaps again = gaps(_p, QStringLiteral("homeFabs"));
    EXPECT_EQ(again.left, mirrored.left);
    ASSERT_TRUE(
        act(_p, {QStringLiteral("route"), QStringLiteral("/settings")}, QStringLiteral("route /settings")));
    EXPECT_EQ(_p->dialogText(QStringLiteral("settingsNameField")), kNewName);
    EXPECT_EQ(property(_p, QStringLiteral("settingsLanguage"), QStringLiteral("displayText")), kArabic);
    EXPECT_EQ(property(_p, QStringLiteral("settingsReduceMotion"), QStringLiteral("checked")),
              QStringLiteral("true"));
    // This run never touches the switch, so it shows that saving the other settings did not change
    // it.
    EXPECT_EQ(property(_p, QStringLiteral("settingsAutoAccept"), QStringLiteral("checked")),
              QStringLiteral("false"));
    _p->settledShot(QStringLiteral("settings_ar_restarted.png"));

    // Both values are escaped, since they go into a pattern, and the two-argument arg() fills them
    // in together, so a percent sign in one is not taken for a placeholder.
    const QRegularExpression seen(
        QStringLiteral("^device id=%1 address=\\S+ port=\\d+ name=\"%2\"$")
            .arg(QRegularExpression::escape(_p.id), QRegularExpression::escape(kNewName)));
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each round asks Beta anew and reads only the lines printed since, so the devices-end
            // of an earlier round cannot end this one early.
            const int from = _beta->lineCount();
            _beta->command(QStringLiteral("devices"));
            return _beta->waitFor(QStringLiteral("^devices-end$"), 5000, nullptr, from) &&
                   !_beta->lines().mid(from).filter(seen).isEmpty();
        },
        20000))
        << _beta->dump().toStdString();
}

TEST_F(HomeE2e, HomeSendsFollowsLinksAndKeepsItsSettings) {
    QElapsedTimer took;
    took.start();
    ASSERT_NO_FATAL_FAILURE(start(_p, QStringLiteral("P"), QStringLiteral("en"), QString()));
    _beta = std::make_unique<NodeProcess>(
        _netns->b, _dir.filePath(QStringLiteral("beta")), QStringLiteral("Beta"),
        QStringList{QStringLiteral("--cloud-endpoint"),
                    QStringLiteral("http://%1:%2").arg(_netns->addrA).arg(_emulator->port())});
    ASSERT_FALSE(_beta->deviceId().isEmpty()) << _beta->dump().toStdString();
    _beta->command(QStringLiteral("cloud-register"));
    // Started only once Beta has reported its id, so the printed time covers discovery and not the
    // node's own start.
    QElapsedTimer found;
    found.start();
    ASSERT_TRUE(_p->waitShown(tile(), 10000)) << _p.dump();
    std::printf("Beta shown on Home %lld ms after the node was ready\n", found.elapsed());
    EXPECT_EQ(_p->dialogText(QStringLiteral("deviceName:") + _beta->deviceId()), QStringLiteral("Beta"));
    _p->settledShot(QStringLiteral("home_en.png"));

    ASSERT_NO_FATAL_FAILURE(sendsArriveWhole());
    ASSERT_NO_FATAL_FAILURE(clearTray(_p));
    ASSERT_NO_FATAL_FAILURE(aCodeLinkFetchesOnlyAfterReceive());
    ASSERT_NO_FATAL_FAILURE(clearTray(_p));
    QString webLink;
    ASSERT_NO_FATAL_FAILURE(aFavouriteLinkAsksAndATamperedOneIsRefused(&webLink));
    ASSERT_NO_FATAL_FAILURE(hostileLinksOnlySaySo());
    ASSERT_NO_FATAL_FAILURE(arabicMirrorsHomeAtOnceAndSettingsAreKept(webLink));
    std::printf("the whole run took %lld ms\n", took.elapsed());
}

}  // namespace
