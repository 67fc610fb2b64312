// Three fresh installations A, B and C as users start them, in one namespace
// with the cloud stand-in on its loopback and the test as the desktop's tray
// host, driven only through their test controls, from A's first Home to its
// restart:
//  1. A's Home shows B and C nearby within 5 s of its start;
//  2. a batch of an empty, a 64 KiB and a 200 MiB file picked for B's
//     tile, accepted in B's dialog, followed on both tray cards to the end;
//  3. a file sent by code reaches C through the stand-in, A keeps C as a
//     favourite from the offer, and C's next send is taken without asking;
//  4. a group with B and C: B accepts, C declines, B stores what A sends it;
//  5. Arabic mirrors A's Home at once, and B sees the name A gives itself;
//  6. quit from the tray and started again, A keeps all of that, and no
//     part of a file is left in anybody's home.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e_files.h"
#include "l10n/app_localizations.h"
#include "node_process.h"
#include "programs_fixture.h"
#include "qt_printers.h"
#include "run_task.h"

using kovra::Json;
using kovra::e2e::memberFor;
using kovra::test::fileHash;
using kovra::test::makeFile;
using kovra::test::waitUntil;

namespace {

using Side = kovra::e2e::ProgramSide;

// Both the entry that step 5 picks in the language list and the text the list must then show, so
// it has to match that entry letter for letter.
const QString kArabic = QStringLiteral("العربية");
// Step 5 puts this name unescaped into a regular expression, so a new value must hold no
// characters with a meaning there, such as a dot or a bracket.
const QString kNewName = QStringLiteral("Atelier A");
const QString kGroupName = QStringLiteral("Weekend trip");
// Two groups of four capitals or digits with a hyphen between, and nothing around them:
// "7KQ2-M9XA" matches, "7kq2-M9XA" and "7KQ2M9XA" do not.
const QRegularExpression kCode(QStringLiteral("^[A-Z0-9]{4}-[A-Z0-9]{4}$"));

// gtest's messages and printf take no QString; the result is UTF-8, so Arabic text and device
// names come out readable in a failure.
std::string utf8(const QString& text) {
    return text.toStdString();
}

// The name under which a device's tile is found on another side's Home. It is built from the id,
// not the shown name, so it still fits after A renames itself.
QString tile(const Side& side) {
    return QStringLiteral("deviceTile:") + side.id;
}

// A dialog has faded in once the page behind it is dimmed around it.
bool dimmed(const QImage& shot) {
    // Two samples on the grey scale from 0 to 255: one 4 pixels in from the bottom left corner,
    // where the page lies, and one in the middle, where the dialog lies. A bright page without a
    // dialog fails on the first, a page dimmed before its dialog is bright fails on the second.
    return qGray(shot.pixel(4, shot.height() - 4)) < 200 && qGray(shot.pixel(shot.rect().center())) > 200;
}

// The story is one test cut into steps, and the steps talk through the fields below: names and
// button gaps read in step 1, the group id from step 4, and the list of received files that grows
// until step 6 compares it with the disk. A step can't be run alone or moved without looking at
// which fields it reads.
class StoryE2e : public kovra::e2e::ProgramsE2e {
protected:
    void SetUp() override {
        // Set ahead of the base SetUp, so that the wish for a tray host is already there when the
        // base prepares its surroundings.
        _hostTray = true;
        ProgramsE2e::SetUp();
        _netns = kovra::e2e::netnsFromEnvironment();
    }
    // Matters when a fatal assertion leaves step 2 between slowing the loopback and freeing it:
    // the slow link would otherwise stay in the namespace after the test. In the usual course
    // _shaped is false by now and nothing is run.
    void TearDown() override { unshapeLoopback(); }

    // Everything on the namespace's loopback, where the programs reach each
    // other, through a link of that rate: on an idle machine a big batch
    // would otherwise end before its cards' first progress.
    void shapeLoopback(const QString& rate) {
        // A fatal failure returns from here before _shaped is set, so a rule that was not added is
        // not deleted later. The caller needs ASSERT_NO_FATAL_FAILURE, since the assertion ends
        // this method and not the step.
        ASSERT_TRUE(kovra::e2e::runIn(
            _netns->a, {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("add"),
                        QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("root"),
                        QStringLiteral("tbf"), QStringLiteral("rate"), rate, QStringLiteral("burst"),
                        QStringLiteral("256kb"), QStringLiteral("latency"), QStringLiteral("50ms")}));
        _shaped = true;
    }
    void unshapeLoopback() {
        if (_shaped) {
            // EXPECT and not ASSERT, so the flag is cleared even when the command fails and
            // TearDown does not try the same removal a second time.
            EXPECT_TRUE(kovra::e2e::runIn(
                _netns->a, {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("del"),
                            QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("root")}));
            _shaped = false;
        }
    }

    void aSeesBAndCNearbyOnHome();
    void aSendsABatchToBByItsTile();
    void aSendsByCodeToCWhoBecomesAFavourite();
    void aMakesAGroupBJoinsAndStoresItsFiles();
    void aTurnsArabicAndRenamesItself();
    void aQuitsFromTheTrayAndStartsAsItWas();

    // The one job in the tray, once there is one (the trays are cleared
    // between the steps).
    static QString onlyJob(Side& side) {
        // Filled anew at each poll, so after the wait it holds the last listing. If none came
        // within 20 s the count check fails without ending the step and the id returned is empty;
        // with several jobs the check fails too, and the first one is returned.
        QList<std::pair<QString, QString>> listed;
        waitUntil(
            [&] {
                listed = jobs(side);
                return !listed.isEmpty();
            },
            20000);
        EXPECT_EQ(listed.size(), 1) << side.dump();
        return listed.isEmpty() ? QString() : listed.first().first;
    }

    // Stored byte for byte in the side's receive folder, by its log.
    static void expectReceived(Side& side, const QString& original, qsizetype from) {
        // `from` is the length of the side's output noted by the caller before the send began.
        // Noted later, it could lie behind the very line that reports the file.
        const QString name = QFileInfo(original).fileName();
        const QString stored = programStored(side, name, from, 60000);
        ASSERT_FALSE(stored.isEmpty()) << utf8(name) << " not stored by " << utf8(side.tag) << "\n"
                                       << side.dump();
        // The folder must be the receive folder itself; a file stored in a folder below it fails
        // here although its bytes are right.
        EXPECT_EQ(QFileInfo(stored).absolutePath(), QDir(side.downloads()).absolutePath());
        EXPECT_EQ(fileHash(stored), fileHash(original)) << utf8(stored);
    }

    static void clearTrays(std::initializer_list<Side*> sides) {
        // onlyJob expects a single job, so a step that leaves cards behind has to end with this
        // for the sides it used. The first side that can't be cleared ends the loop, and its tag
        // is in the message.
        for (Side* side : sides) {
            ASSERT_NO_FATAL_FAILURE(clearTray(*side)) << utf8(side->tag);
        }
    }

    QString shotName(int step, const QString& what) const {
        // Step and subject make the file name: 2 and "b_accept_en" give story_2_b_accept_en.png,
        // so the pictures sort in the order of the story.
        return QStringLiteral("story_%1_%2.png").arg(step).arg(what);
    }

    // Empty until SetUp fills it. unshapeLoopback looks into it only when _shaped is set, which
    // can't happen before that.
    std::optional<kovra::e2e::NetnsPair> _netns;
    bool _shaped = false;
    Side _a, _b, _c;
    // Names as another device shows them: A's is read from B's tile and C's from A's. The accept
    // dialogs and the favourite offer are compared with these.
    QString _aName, _cName;
    // The gaps beside A's Home buttons in English, measured once in step 1; steps 5 and 6 compare
    // the Arabic layout with them.
    kovra::e2e::Gaps _englishFabs;
    QString _groupId;
    // What each side received, by side.
    QMap<QString, QStringList> _received;
};

void StoryE2e::aSeesBAndCNearbyOnHome() {
    // B and C are up before A, so the time measured on A's clock holds its own start and its
    // finding of the others, not theirs.
    ASSERT_NO_FATAL_FAILURE(start(_b, QStringLiteral("B"), QStringLiteral("en"), QString()));
    ASSERT_NO_FATAL_FAILURE(start(_c, QStringLiteral("C"), QStringLiteral("en"), QString()));
    ASSERT_NO_FATAL_FAILURE(start(_a, QStringLiteral("A"), QStringLiteral("en"), QString()));
    EXPECT_EQ(_a->dialogText(QStringLiteral("frameTitle")), QStringLiteral("Home"));
    ASSERT_TRUE(_a->waitShown(tile(_b), 30000)) << _a.dump();
    ASSERT_TRUE(_a->waitShown(tile(_c), 30000)) << _a.dump();
    // Read before B and C are asked for A's tile, so their waits don't count. The waits above
    // allow 30 s although the limit is 5 s: a slow run then still prints its time and fails the
    // limit alone, and the story goes on.
    const qint64 shownAfter = _a->timer.elapsed();
    std::printf("B and C on A's Home %lld ms after A was started\n", static_cast<long long>(shownAfter));
    EXPECT_LE(shownAfter, 5000);
    ASSERT_TRUE(_b->waitShown(tile(_a), 30000)) << _b.dump();
    ASSERT_TRUE(_c->waitShown(tile(_a), 30000)) << _c.dump();
    _aName = _b->dialogText(QStringLiteral("deviceName:") + _a.id);
    _cName = _a->dialogText(QStringLiteral("deviceName:") + _c.id);
    // Fatal, because an empty name would let later comparisons pass or fail for the wrong reason.
    ASSERT_FALSE(_aName.isEmpty());
    ASSERT_FALSE(_cName.isEmpty());
    _englishFabs = gaps(_a, QStringLiteral("homeFabs"));
    EXPECT_LT(_englishFabs.right, _englishFabs.left) << "the buttons keep to the right";
    _a->settledShot(shotName(1, QStringLiteral("a_home_en")));
}

void StoryE2e::aSendsABatchToBByItsTile() {
    const QDir files(_a.files());
    const QStringList batch{makeFile(files, QStringLiteral("empty notes.txt"), 0),
                            makeFile(files, QStringLiteral("cover 64k.png"), 64 * 1024),
                            makeFile(files, QStringLiteral("film 200m.mkv"), 200 * 1024 * 1024)};
    // Taken before the tile is pressed, so that both the accept request and the stored files are
    // looked for in what B writes from here on.
    const qsizetype bFrom = _b->output.size();
    // A press on the tile with nothing picked yet asks for the files first.
    ASSERT_TRUE(_a->press(tile(_b))) << _a.dump();
    ASSERT_TRUE(act(_a, QStringList{QStringLiteral("pick")} + batch, QStringLiteral("picked 3")))
        << _a.dump();
    ASSERT_TRUE(_b->waitLine(QStringLiteral("LanReceiveController: LAN accept request from "), bFrom, 20000))
        << _b.dump();
    EXPECT_EQ(_b->dialogText(QStringLiteral("acceptSender")), _aName);
    // 200 MiB, 64 KiB and nothing make 209,780,736 bytes. Divided by 1,048,576 that is 200.06,
    // shown as 200.1, so the "MB" here counts in 1024s. Changing a size in the batch changes this
    // text and the one on the finished cards.
    EXPECT_EQ(_b->dialogText(QStringLiteral("acceptSummary")), QStringLiteral("3 files (200.1 MB)"));
    _b->settledShot(shotName(2, QStringLiteral("b_accept_en")), dimmed);
    // Slowed only once B's dialog is up, so finding and asking run at full speed. At 500 Mbit/s
    // the batch of about 1,678 million bits needs some 3.4 s, which leaves time for many readings
    // of the cards.
    ASSERT_NO_FATAL_FAILURE(shapeLoopback(QStringLiteral("500mbit")));
    ASSERT_TRUE(_b->press(QStringLiteral("acceptButton"))) << _b.dump();

    // Both cards read in turns until both jobs are done: each seen part of
    // the way, then done with the whole batch.
    struct Card {
        Side* side;
        QString id;
        QString partWay;
        bool done = false;
    };
    // Asked for after B has accepted. A side without a job gets an empty id; its card is passed
    // over below and never becomes done, so the wait then runs to its limit and fails.
    QList<Card> cards{{&_a, onlyJob(_a)}, {&_b, onlyJob(_b)}};
    // Takes 1 to 99 per cent only: "1/3 files  37%  " matches, while 0% fails on the first digit
    // and 100% on its third. A card that jumps from nothing to the end therefore leaves partWay
    // empty.
    const QRegularExpression partWay(QStringLiteral("^\\d/3 files  [1-9]\\d?%  "));
    ASSERT_TRUE(waitUntil(
        [&] {
            for (Card& card : cards) {
                if (card.done || card.id.isEmpty()) {
                    continue;
                }
                // A card that isn't shown yet gives an empty text, which doesn't match, so it is
                // simply read again in the next round.
                const QString text = (*card.side)
                                         ->shownText(QStringLiteral("trayProgressText:") + card.id)
                                         .value_or(QString());
                if (partWay.match(text).hasMatch()) {
                    card.partWay = text;
                }
                // The phase is read after the text, so the round in which a job ends can still
                // record its progress. Once true, done stays true, and the card is left out of
                // later rounds.
                for (const auto& [job, phase] : jobs(*card.side)) {
                    card.done = card.done || (job == card.id && phase == QLatin1String("done"));
                }
            }
            return std::all_of(cards.cbegin(), cards.cend(), [](const Card& card) { return card.done; });
        },
        120000))
        << _a.dump() << _b.dump();
    // Removed at once, as the later steps use the same loopback.
    unshapeLoopback();
    for (const Card& card : cards) {
        SCOPED_TRACE(utf8(card.side->tag));
        EXPECT_FALSE(card.partWay.isEmpty()) << "no progress seen on the card";
        EXPECT_EQ((*card.side)->dialogText(QStringLiteral("traySummary:") + card.id),
                  QStringLiteral("Complete"));
        EXPECT_EQ((*card.side)->dialogText(QStringLiteral("trayProgressText:") + card.id),
                  QStringLiteral("3/3 files  200.1 MB"));
    }
    std::printf("part way on A's card: %s; on B's: %s\n", utf8(cards[0].partWay).c_str(),
                utf8(cards[1].partWay).c_str());
    _a->settledShot(shotName(2, QStringLiteral("a_card_done_en")));
    _b->settledShot(shotName(2, QStringLiteral("b_card_done_en")));
    for (const QString& path : batch) {
        ASSERT_NO_FATAL_FAILURE(expectReceived(_b, path, bFrom));
    }
    // The senders' paths are kept and not the stored ones: step 6 takes the expected names from
    // them and hashes the originals again.
    _received[_b.tag] += batch;
    ASSERT_NO_FATAL_FAILURE(clearTrays({&_a, &_b}));
}

void StoryE2e::aSendsByCodeToCWhoBecomesAFavourite() {
    ASSERT_FALSE(_emulator->controlOk("DELETE", "/_emu/requests").is_null());
    const QString slides = makeFile(QDir(_a.files()), QStringLiteral("slides final.pdf"), 250'000);
    ASSERT_TRUE(_a->press(QStringLiteral("fab:files"))) << _a.dump();
    ASSERT_TRUE(act(_a, {QStringLiteral("pick"), slides}, QStringLiteral("picked 1"))) << _a.dump();
    ASSERT_TRUE(_a->press(QStringLiteral("fab:sendByCode"))) << _a.dump();
    const QString code = _a->waitText(QStringLiteral("codeText"), kCode, 15000);
    // The text that the wait returned is tested again, so a wait that ran out stops the step here
    // and shows what stood in the field, before it is typed on C.
    ASSERT_TRUE(kCode.match(code).hasMatch()) << utf8(code) << "\n" << _a.dump();
    _a->settledShot(shotName(3, QStringLiteral("a_code_en")), dimmed);
    ASSERT_TRUE(_a->press(QStringLiteral("closeButton"))) << _a.dump();

    const qsizetype cFrom = _c->output.size();
    ASSERT_TRUE(_c->press(QStringLiteral("fab:receiveCode"))) << _c.dump();
    ASSERT_TRUE(act(_c, {QStringLiteral("type"), QStringLiteral("codeField"), code},
                    QStringLiteral("typed codeField")))
        << _c.dump();
    // A complete code closes the dialog by itself; Receive does the same.
    if (_c->shownText(QStringLiteral("receiveButton"))) {
        // Sent with command and not with an asserted press: the dialog may close by itself between
        // the look and the press, and a button that has gone is no failure then.
        _c->command({QStringLiteral("press"), QStringLiteral("receiveButton")});
    }
    ASSERT_NO_FATAL_FAILURE(expectReceived(_c, slides, cFrom));
    _received[_c.tag] += slides;
    QStringList routes;
    for (const Json& r : _emulator->controlOk("GET", "/_emu/requests")) {
        routes.append(QString::fromStdString(r.value("route", std::string())));
    }
    EXPECT_TRUE(routes.contains(QStringLiteral("POST /v1/stranger-transfers/{code}/claim")))
        << "not claimed through the stand-in: " << utf8(routes.join(QLatin1Char(' ')));

    // The offer, and Add.
    EXPECT_EQ(_a->waitText(QStringLiteral("snackBarTitle"),
                           QRegularExpression(QStringLiteral("^Add .* to cloud favorites\\?$")), 30000),
              QStringLiteral("Add %1 to cloud favorites?").arg(_cName))
        << _a.dump();
    _a->settledShot(shotName(3, QStringLiteral("a_favourite_offer_en")));
    ASSERT_TRUE(_a->press(QStringLiteral("snackBarAction"))) << _a.dump();
    // The expected line is put together from C's device entry, not from what A lists, so a
    // favourite stored with a different identity shows up as a difference.
    const std::string identity = device(_c.id).value("identity", std::string());
    ASSERT_FALSE(identity.empty());
    const QString favourite = QStringLiteral("favourite id=%1 identity=%2 name=%3")
                                  .arg(_c.id, QString::fromStdString(identity), _cName);
    // The whole list is compared, so a second favourite beside C fails as well as a missing one.
    EXPECT_TRUE(waitUntil([&] { return favourites(_a) == QStringList{favourite}; }, 10000))
        << utf8(favourites(_a).join(QLatin1Char('\n')));
    EXPECT_TRUE(showsStar(_a, _c.id)) << _a.dump();

    // C's next send to A by its tile: nobody answers a dialog on A, so it
    // can only arrive if none was asked.
    const QString reply = makeFile(QDir(_c.files()), QStringLiteral("reply notes.txt"), 40'000);
    const qsizetype aFrom = _a->output.size();
    ASSERT_TRUE(act(_c, {QStringLiteral("drop"), tile(_a), reply}, QStringLiteral("dropped ") + tile(_a)))
        << _c.dump();
    ASSERT_NO_FATAL_FAILURE(expectReceived(_a, reply, aFrom));
    _received[_a.tag] += reply;
    // Looked at after the file is stored: no accept dialog stands open on A for a transfer that
    // has already gone through.
    EXPECT_EQ(_a->shownText(QStringLiteral("acceptSender")), std::nullopt);
    ASSERT_NO_FATAL_FAILURE(clearTrays({&_a, &_c}));
    _a->settledShot(shotName(3, QStringLiteral("a_home_favourite_en")));
}

void StoryE2e::aMakesAGroupBJoinsAndStoresItsFiles() {
    // All three have to be on the groups page first: A makes the group there, and B and C answer
    // their invitations there.
    for (Side* side : {&_a, &_b, &_c}) {
        ASSERT_NO_FATAL_FAILURE(onGroupsScreen(*side));
    }
    ASSERT_TRUE(pressUntilShown(_a, QStringLiteral("fab:newGroup"), QStringLiteral("groupNameField")))
        << _a.dump();
    ASSERT_TRUE(act(_a, {QStringLiteral("type"), QStringLiteral("groupNameField"), kGroupName},
                    QStringLiteral("typed groupNameField")));
    ASSERT_TRUE(_a->press(QStringLiteral("createButton"))) << _a.dump();
    // A's installation is fresh, so one stored group can only be the one just made, and its id is
    // read from the store. The remaining steps find the group by this id.
    ASSERT_TRUE(waitUntil([&] { return _a.storedGroups().size() == 1; }, 10000)) << _a.dump();
    _groupId = _a.storedGroups().first().id;
    // Either way is accepted after Create: the new group is open already, or its tile has to be
    // pressed.
    if (!_a->shownText(QStringLiteral("detailName"))) {
        ASSERT_TRUE(_a->press(QStringLiteral("groupTile:") + _groupId)) << _a.dump();
    }
    EXPECT_EQ(_a->dialogText(QStringLiteral("detailName")), kGroupName);

    ASSERT_TRUE(pressUntilShown(_a, QStringLiteral("fab:addDevice"), QStringLiteral("addMembersDialog")))
        << _a.dump();
    for (const Side* side : {&_b, &_c}) {
        const QString row = QStringLiteral("candidate:") + side->id;
        ASSERT_TRUE(_a->waitShown(row, 20000)) << utf8(side->tag) << " not offered\n" << _a.dump();
        ASSERT_TRUE(_a->press(row)) << _a.dump();
    }
    ASSERT_TRUE(_a->press(QStringLiteral("addButton"))) << _a.dump();
    // The tiles and dialogs aren't enough here: the group in A's store must have a checkpoint and
    // both members before anybody answers. The look-up of C's member entry further down relies on
    // this.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto group = _a.storedGroup(_groupId);
            return group && group->checkpoint && memberFor(group, _b.id) && memberFor(group, _c.id);
        },
        15000))
        << _a.dump();

    // B accepts, C declines, and A hears of it.
    ASSERT_TRUE(refreshUntil(_b, [&] {
        return _b->shownText(QStringLiteral("acceptInviteButton")).has_value();
    })) << _b.dump();
    ASSERT_TRUE(_b->press(QStringLiteral("acceptInviteButton"))) << _b.dump();
    ASSERT_TRUE(refreshUntil(_c, [&] {
        return _c->shownText(QStringLiteral("declineInviteButton")).has_value();
    })) << _c.dump();
    ASSERT_TRUE(_c->press(QStringLiteral("declineInviteButton"))) << _c.dump();
    ASSERT_TRUE(waitUntil([&] { return _b.storedGroup(_groupId).has_value(); }, 15000)) << _b.dump();
    EXPECT_TRUE(_c->waitGone(QStringLiteral("declineInviteButton"))) << _c.dump();
    // Having declined, C must keep no group at all, whereas B's copy was waited for just above.
    EXPECT_TRUE(_c.storedGroups().isEmpty());
    const QString cSubtitle =
        QStringLiteral("memberSubtitle:") + memberFor(_a.storedGroup(_groupId), _c.id)->id;
    const QRegularExpression declined(QStringLiteral("\u00B7 declined invite( \u00B7|$)"));
    ASSERT_TRUE(refreshUntil(_a, [&] {
        return declined.match(_a->shownText(cSubtitle).value_or(QString())).hasMatch();
    })) << _a.dump();
    _a->settledShot(shotName(4, QStringLiteral("a_group_en")));

    // Two files picked for the group: B takes them; C, still a member
    // though it declined, is asked and turns them down.
    const QDir files(_a.files());
    const QStringList sent{makeFile(files, QStringLiteral("itinerary.pdf"), 180'000),
                           makeFile(files, QStringLiteral("tickets.png"), 90'000)};
    // Both lengths are taken before A sends, since the two sides are asked by the same send and
    // either may log it first.
    const qsizetype bFrom = _b->output.size();
    const qsizetype cFrom = _c->output.size();
    ASSERT_TRUE(_a->press(QStringLiteral("fab:files"))) << _a.dump();
    ASSERT_TRUE(act(_a, QStringList{QStringLiteral("pick")} + sent, QStringLiteral("picked 2"))) << _a.dump();
    ASSERT_TRUE(_a->press(QStringLiteral("group:") + _groupId)) << _a.dump();
    ASSERT_TRUE(_b->waitLine(QStringLiteral("KovraScreenMixin: incoming cloud transfer "), bFrom, 30000))
        << _b.dump();
    ASSERT_TRUE(_c->waitLine(QStringLiteral("KovraScreenMixin: incoming cloud transfer "), cFrom, 30000))
        << _c.dump();
    EXPECT_EQ(_b->dialogText(QStringLiteral("acceptSender")), _aName);
    EXPECT_EQ(_c->dialogText(QStringLiteral("acceptSender")), _aName);
    _b->settledShot(shotName(4, QStringLiteral("b_group_accept_en")), dimmed);
    ASSERT_TRUE(_b->press(QStringLiteral("acceptButton"))) << _b.dump();
    ASSERT_TRUE(_c->press(QStringLiteral("declineButton"))) << _c.dump();
    for (const QString& path : sent) {
        EXPECT_TRUE(receivedWhole(_b, path)) << utf8(QFileInfo(path).fileName()) << " not stored\n"
                                             << _b.dump();
        EXPECT_EQ(fileHash(QDir(_b.downloads()).filePath(QFileInfo(path).fileName())), fileHash(path))
            << "not in B's receive folder";
    }
    // What C turned down is deliberately left out of its list, so step 6 fails if one of these
    // files is found in C's folder.
    _received[_b.tag] += sent;
    ASSERT_NO_FATAL_FAILURE(clearTrays({&_a, &_b, &_c}));
    _b->settledShot(shotName(4, QStringLiteral("b_groups_en")));
    // Leaves both on Home, where the group must now appear by name. Step 5 goes on from there: it
    // reads A's new name on B's tile. C has no group to look for and is only brought back.
    for (Side* side : {&_a, &_b}) {
        ASSERT_TRUE(openThroughMenu(*side, QStringLiteral("/home"))) << side->dump();
        EXPECT_EQ((*side)->dialogText(QStringLiteral("homeGroupName:") + _groupId), kGroupName)
            << side->dump();
    }
    ASSERT_TRUE(openThroughMenu(_c, QStringLiteral("/home"))) << _c.dump();
}

void StoryE2e::aTurnsArabicAndRenamesItself() {
    // Expected labels come from the program's own translations, so a reworded Arabic text needs no
    // change here.
    const auto arabic = kovra::lookupAppLocalizations(kovra::Locale(QStringLiteral("ar")));
    ASSERT_TRUE(openThroughMenu(_a, QStringLiteral("/settings"))) << _a.dump();
    ASSERT_TRUE(act(_a, {QStringLiteral("choose"), QStringLiteral("settingsLanguage"), kArabic},
                    QStringLiteral("chose settingsLanguage ") + kArabic))
        << _a.dump();
    EXPECT_TRUE(waitUntil([&] {
        return property(_a, QStringLiteral("settingsLanguage"), QStringLiteral("displayText")) == kArabic;
    }));
    _a->settledShot(shotName(5, QStringLiteral("a_settings_ar")));

    // Home, mirrored without a restart.
    ASSERT_TRUE(openThroughMenu(_a, QStringLiteral("/home"))) << _a.dump();
    // Escaped, because the label is plain text and not a pattern. The pattern may match inside a
    // longer text; the comparison around it then asks for the label alone.
    EXPECT_EQ(_a->waitText(QStringLiteral("fab:files"),
                           QRegularExpression(QRegularExpression::escape(arabic->labelFiles()))),
              arabic->labelFiles());
    EXPECT_EQ(_a->dialogText(QStringLiteral("frameTitle")), arabic->navHome());
    EXPECT_EQ(_a->dialogText(QStringLiteral("homeGroupName:") + _groupId), kGroupName);
    const kovra::e2e::Gaps mirrored = gaps(_a, QStringLiteral("homeFabs"));
    EXPECT_LT(mirrored.left, mirrored.right) << "the buttons keep to the left";
    // Mirroring must be exact: if the English buttons stand 24 pixels from the right edge, the
    // Arabic ones stand 24 from the left. The check before it only tells the side.
    EXPECT_EQ(mirrored.left, _englishFabs.right);
    _a->settledShot(shotName(5, QStringLiteral("a_home_ar")));

    // Renamed in Settings; saved, it goes back to Home.
    ASSERT_TRUE(openThroughMenu(_a, QStringLiteral("/settings"))) << _a.dump();
    ASSERT_TRUE(act(_a, {QStringLiteral("focus"), QStringLiteral("settingsNameField")},
                    QStringLiteral("focused settingsNameField")));
    // Selects the old name, so that the typed text replaces it and isn't added to it.
    ASSERT_TRUE(act(_a, {QStringLiteral("key"), QStringLiteral("Ctrl+A")}, QStringLiteral("key Ctrl+A")));
    ASSERT_TRUE(act(_a, {QStringLiteral("type"), QStringLiteral("settingsNameField"), kNewName},
                    QStringLiteral("typed settingsNameField")));
    _a->settledShot(shotName(5, QStringLiteral("a_rename_ar")));
    // Settings opened from the menu is the only page: saved, it says so and stays.
    ASSERT_TRUE(_a->press(QStringLiteral("settingsSaveName"))) << _a.dump();
    EXPECT_EQ(
        _a->waitText(QStringLiteral("snackBarLine"),
                     QRegularExpression(QRegularExpression::escape(arabic->settingsDeviceNameUpdated()))),
        arabic->settingsDeviceNameUpdated())
        << _a.dump();
    ASSERT_TRUE(openThroughMenu(_a, QStringLiteral("/home"))) << _a.dump();
    EXPECT_EQ(_a->dialogText(QStringLiteral("frameTitle")), arabic->navHome());

    // The tile already shows A's old name, so the pattern is tied to both ends and the wait goes
    // on until the whole text is the new one. It allows 60 s for the change to reach B.
    const QString seen =
        _b->waitText(QStringLiteral("deviceName:") + _a.id,
                     QRegularExpression(QStringLiteral("^") + kNewName + QStringLiteral("$")), 60000);
    EXPECT_EQ(seen, kNewName) << _b.dump();
    _b->settledShot(shotName(5, QStringLiteral("b_home_sees_new_name_en")));
}

void StoryE2e::aQuitsFromTheTrayAndStartsAsItWas() {
    // Noted while A still runs, as the state that the restarted program has to reach.
    const QStringList favouritesBefore = favourites(_a);
    // The menu keeps the language the tray was made in.
    const auto english = kovra::lookupAppLocalizations(kovra::Locale(QStringLiteral("en")));
    ASSERT_NO_FATAL_FAILURE(quitFromTray(_a, english->trayQuit()));
    ASSERT_NO_FATAL_FAILURE(restart(_a));

    const auto arabic = kovra::lookupAppLocalizations(kovra::Locale(QStringLiteral("ar")));
    EXPECT_EQ(_a->waitText(QStringLiteral("fab:files"),
                           QRegularExpression(QRegularExpression::escape(arabic->labelFiles()))),
              arabic->labelFiles())
        << _a.dump();
    // The gap measured in English in step 1 serves again, which shows that the mirrored layout
    // comes from the saved language and not from the switch made in the earlier run.
    EXPECT_EQ(gaps(_a, QStringLiteral("homeFabs")).left, _englishFabs.right) << "not mirrored";
    EXPECT_TRUE(waitUntil([&] { return favourites(_a) == favouritesBefore; }, 20000))
        << utf8(favourites(_a).join(QLatin1Char('\n')));
    EXPECT_TRUE(_a->waitShown(tile(_c), 30000)) << _a.dump();
    EXPECT_TRUE(showsStar(_a, _c.id)) << _a.dump();
    const auto group = _a.storedGroup(_groupId);
    // Fatal, since the members are looked up in this group next.
    ASSERT_TRUE(group) << utf8(_a.storedGroupsText());
    EXPECT_TRUE(memberFor(group, _b.id) && memberFor(group, _c.id));
    EXPECT_EQ(_a->dialogText(QStringLiteral("homeGroupName:") + _groupId), kGroupName) << _a.dump();
    _a->settledShot(shotName(6, QStringLiteral("a_home_ar_restarted")));

    ASSERT_TRUE(openThroughMenu(_a, QStringLiteral("/settings"))) << _a.dump();
    EXPECT_EQ(_a->dialogText(QStringLiteral("settingsNameField")), kNewName);
    EXPECT_EQ(property(_a, QStringLiteral("settingsLanguage"), QStringLiteral("displayText")), kArabic);
    _a->settledShot(shotName(6, QStringLiteral("a_settings_ar_restarted")));

    // Each receive folder holds what was sent there, whole, and nothing
    // else; no home holds a part of a file, hidden or not.
    for (Side* side : {&_a, &_b, &_c}) {
        SCOPED_TRACE(utf8(side->tag));
        QStringList wanted;
        for (const QString& path : _received.value(side->tag)) {
            wanted.append(QFileInfo(path).fileName());
        }
        wanted.sort();
        QStringList held;
        // Folders and hidden entries are listed too, and by their path below the receive folder,
        // so an empty folder or a file one level down breaks the comparison as much as an extra
        // file.
        for (QDirIterator it(side->downloads(),
                             QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                             QDirIterator::Subdirectories);
             it.hasNext();) {
            held.append(QDir(side->downloads()).relativeFilePath(it.next()));
        }
        held.sort();
        // Both lists are sorted and compared whole. C, for instance, must hold "slides final.pdf"
        // and nothing else, and a second copy under a changed name fails.
        EXPECT_EQ(held, wanted);
        for (const QString& path : _received.value(side->tag)) {
            EXPECT_EQ(fileHash(QDir(side->downloads()).filePath(QFileInfo(path).fileName())), fileHash(path));
        }
        QStringList parts;
        // Searches the side's whole directory, not only its receive folder, since a leftover could
        // lie elsewhere.
        for (QDirIterator it(side->dir.path(), QDir::Files | QDir::Hidden | QDir::System,
                             QDirIterator::Subdirectories);
             it.hasNext();) {
            it.next();
            // Either sign is enough: a name ending in .part or one beginning with .kovra-. next()
            // has to come first, because fileName() speaks of the entry it last moved to.
            if (it.fileName().endsWith(QLatin1String(".part")) ||
                it.fileName().startsWith(QLatin1String(".kovra-"))) {
                parts.append(it.filePath());
            }
        }
        EXPECT_TRUE(parts.isEmpty()) << utf8(parts.join(QLatin1Char(' ')));
    }
}

TEST_F(StoryE2e, ThreeInstallationsFromAFirstHomeToARestart) {
    QElapsedTimer took;
    took.start();
    // A fatal assertion only leaves the step it stands in. The wrapper ends the test as well, so a
    // later step doesn't run on a group or a favourite that was never made.
    ASSERT_NO_FATAL_FAILURE(aSeesBAndCNearbyOnHome());
    ASSERT_NO_FATAL_FAILURE(aSendsABatchToBByItsTile());
    ASSERT_NO_FATAL_FAILURE(aSendsByCodeToCWhoBecomesAFavourite());
    ASSERT_NO_FATAL_FAILURE(aMakesAGroupBJoinsAndStoresItsFiles());
    ASSERT_NO_FATAL_FAILURE(aTurnsArabicAndRenamesItself());
    ASSERT_NO_FATAL_FAILURE(aQuitsFromTheTrayAndStartsAsItWas());
    std::printf("the story took %lld ms\n", static_cast<long long>(took.elapsed()));
}

}  // namespace
