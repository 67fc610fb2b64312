// The group dialogs' forms without a window: what each answers, the message
// limit, the add-devices candidates and their prekey checks, and the group
// chooser's recipients.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "fake_clock.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "run_task.h"
#include "utilities/async.h"
#include "utilities/locale.h"
#include "widgets/group_dialog_models.h"

using namespace kovra;
using kovra::test::FakeClock;
using kovra::test::waitUntil;

namespace {

const QString kOwn = QStringLiteral("dev-own");

CloudFavoriteDevice favourite(const QString& id, const QString& name, const QString& key) {
    return {id, name, QStringLiteral("android"), key, 1};
}

DiscoveredDevice lan(const QString& id, const QString& name, const QString& key) {
    DiscoveredDevice device;
    device.discovery.id = id;
    device.discovery.name = name;
    device.discovery.platform = QStringLiteral("linux");
    device.discovery.identity = key;
    device.address = QStringLiteral("127.0.0.1");
    return device;
}

GroupOwnerIdentity self() {
    return groupOwnerIdentity(kOwn, QStringLiteral("Desk"), QStringLiteral("own-key"));
}

QStringList describe(const QList<DeviceMemberCandidate>& candidates) {
    QStringList out;
    for (const DeviceMemberCandidate& c : candidates) {
        out << c.deviceId + QLatin1Char('/') + c.identityKey + QLatin1Char('/') + c.sourceLabel;
    }
    return out;
}

GroupMember member(const QString& deviceId, std::optional<QString> key = QStringLiteral("k")) {
    GroupMember m;
    m.id = QStringLiteral("m-") + deviceId;
    m.name = deviceId;
    m.deviceId = deviceId.isEmpty() ? std::nullopt : std::optional<QString>(deviceId);
    m.identity = std::move(key);
    return m;
}

}  // namespace

TEST(GroupMessageLimit, EditsAreCutToTheLimitWithoutHalfACharacter) {
    const QString full(10, QLatin1Char('a'));
    const QString nine(9, QLatin1Char('a'));
    const QString smile = QStringLiteral("\U0001F600");
    const struct {
        const char* what;
        QString previous;
        QString edited;
        int cursor;
        FittedText fitted;
    } cases[] = {
        {"within the limit", nine, nine + QStringLiteral("b"), 10, {nine + QStringLiteral("b"), 10}},
        {"one past at the end is refused", full, full + QStringLiteral("b"), 11, {full, 10}},
        {"one past in the middle is refused", full, QStringLiteral("aaaaabaaaaa"), 6, {full, 5}},
        {"a paste is cut",
         QStringLiteral("ab"),
         QStringLiteral("a0123456789b"),
         11,
         {QStringLiteral("a01234567b"), 9}},
        {"a pair that does not fit is refused whole", nine, nine + smile, 11, {nine, 9}},
        {"a paste is cut before a pair",
         QStringLiteral("aaaaaaaa"),
         QStringLiteral("aaaa") + smile + smile + QStringLiteral("aaaa"),
         8,
         {QStringLiteral("aaaa") + smile + QStringLiteral("aaaa"), 6}},
        {"replacing a selection with too much",
         QStringLiteral("aaaaXXaaaa"),
         QStringLiteral("aaaa") + QStringLiteral("123") + QStringLiteral("aaaa"),
         7,
         {QStringLiteral("aaaa12aaaa"), 6}},
        {"a pair changed in its second half",
         QString(8, QLatin1Char('a')) + QStringLiteral("\U0001F600"),
         QString(8, QLatin1Char('a')) + QStringLiteral("\U0001F601\U0001F600"),
         10,
         {QString(8, QLatin1Char('a')) + QStringLiteral("\U0001F600"), 8}},
        {"text set too long is cut at its end",
         QString(),
         QString(9, QLatin1Char('a')) + smile,
         0,
         {QString(9, QLatin1Char('a')), 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FittedText fitted = fitTextToLimit(c.previous, c.edited, c.cursor, 10);
        EXPECT_EQ(fitted.text, c.fitted.text);
        EXPECT_EQ(fitted.cursor, c.fitted.cursor);
        EXPECT_LE(fitted.text.size(), 10);
        EXPECT_FALSE(!fitted.text.isEmpty() && fitted.text.back().isHighSurrogate());
    }
}

TEST(GroupDialogForms, TheMessageFormCountsAndAnswersUntrimmed) {
    MessageForm form(QStringLiteral("Team"));
    EXPECT_FALSE(form.canSend());
    EXPECT_EQ(form.remaining(), 1000);
    const QString blanks = QStringLiteral("   ");
    form.edit(blanks, 3);
    EXPECT_TRUE(form.canSend());  // the flow drops a blank message, not the dialog

    const QString typed = QString(950, QLatin1Char('x'));
    form.edit(typed, 950);
    EXPECT_EQ(form.remaining(), 50);
    EXPECT_FALSE(form.nearLimit());
    form.edit(typed + QStringLiteral("y"), 951);
    EXPECT_EQ(form.remaining(), 49);
    EXPECT_TRUE(form.nearLimit());

    const QString thousand(1000, QLatin1Char('z'));
    EXPECT_EQ(form.edit(thousand + QStringLiteral("!"), 1001), thousand);
    EXPECT_EQ(form.remaining(), 0);
    EXPECT_TRUE(form.canSend());

    QSignalSpy finished(&form, &MessageForm::finished);
    form.send();
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(form.answer(), thousand);
}

TEST(GroupDialogForms, NamesAreTrimmedAndABlankOneDoesNothing) {
    NewGroupForm created;
    QSignalSpy createdDone(&created, &NewGroupForm::finished);
    created.setName(QStringLiteral("   "));
    created.submit();
    EXPECT_EQ(createdDone.size(), 0);
    EXPECT_FALSE(created.answer());
    created.setName(QStringLiteral("  Soccer Photos "));
    created.setEveryoneCanSend(false);
    created.submit();
    ASSERT_EQ(createdDone.size(), 1);
    ASSERT_TRUE(created.answer());
    EXPECT_EQ(created.answer()->name, QStringLiteral("Soccer Photos"));
    EXPECT_EQ(created.answer()->sendPolicy, GroupSendPolicy::broadcast);

    GroupMember owner;
    owner.id = QStringLiteral("o");
    owner.name = QStringLiteral("Owner");
    owner.role = GroupMemberRole::owner;
    owner.deviceId = kOwn;
    GroupDestination group =
        GroupDestination::equalGroup(42, QStringLiteral("group-1"), QStringLiteral("Old"),
                                     GroupSendPolicy::broadcast, QList<GroupMember>{owner});
    group = group.copyWith(Json{{"epoch", 2}});

    EditGroupForm edit(group, true);
    EXPECT_EQ(edit.name(), QStringLiteral("Old"));
    EXPECT_FALSE(edit.everyoneCanSend());
    edit.setName(QStringLiteral(" "));
    edit.save();
    EXPECT_FALSE(edit.answer());
    edit.setName(QStringLiteral(" New "));
    edit.setEveryoneCanSend(true);
    edit.save();
    ASSERT_TRUE(edit.answer());
    GroupDestination expected =
        group.copyWith(std::nullopt, std::nullopt, QStringLiteral("New"), GroupSendPolicy::open);
    EXPECT_EQ(*edit.answer(), expected);

    EditGroupForm readOnly(group, false);
    readOnly.setName(QStringLiteral("Changed"));
    readOnly.setEveryoneCanSend(true);
    readOnly.save();
    EXPECT_EQ(readOnly.name(), QStringLiteral("Old"));
    EXPECT_FALSE(readOnly.answer());
}

TEST(GroupDialogForms, DeleteOnlyOnceTheExactNameIsTyped) {
    const struct {
        QString typed;
        bool enabled;
    } cases[] = {
        {QString(), false},
        {QStringLiteral("Team"), true},
        {QStringLiteral("  Team "), true},
        {QStringLiteral("team"), false},
        {QStringLiteral("Tea"), false},
        {QStringLiteral("Te am"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deleteConfirmed(c.typed, QStringLiteral("Team")), c.enabled) << c.typed.toStdString();
    }
    DeleteConfirmForm form(QStringLiteral("Team"));
    form.confirm();
    EXPECT_FALSE(form.answer());
    form.setTyped(QStringLiteral("Team "));
    form.confirm();
    EXPECT_EQ(form.answer(), true);

    DeleteConfirmForm cancelled(QStringLiteral("Team"));
    cancelled.cancel();
    EXPECT_EQ(cancelled.answer(), false);
}

TEST(AddMembersCandidates, MergedInOrderWithoutSwappingAFavouritesKey) {
    const struct {
        const char* what;
        QList<CloudFavoriteDevice> favorites;
        QList<DiscoveredDevice> lanDevices;
        QSet<QString> excluded;
        QStringList expected;
    } cases[] = {
        {"this device alone", {}, {}, {}, {"dev-own/own-key/Current device"}},
        {"a favourite also nearby with its key is listed once, from the LAN",
         {favourite("f1", "Bea", "key-f1")},
         {lan("f1", "Bea", "key-f1")},
         {kOwn},
         {"f1/key-f1/LAN device"}},
        {"an announcement with a favourite's id and another key leaves the favourite",
         {favourite("f1", "Bea", "key-f1")},
         {lan("f1", "Impostor", "key-evil")},
         {kOwn},
         {"f1/key-f1/Cloud favorite"}},
        {"an announcement never replaces this device",
         {},
         {lan(kOwn, "Impostor", "key-evil")},
         {},
         {"dev-own/own-key/Current device"}},
        {"the first favourite of an id wins; members of the group are left out",
         {favourite("f1", "Bea", "key-1"), favourite("f1", "Bea two", "key-2"),
          favourite("f2", "Cy", "key-f2")},
         {lan("l1", "al", "key-l1"), lan("f2", "Cy", "key-f2")},
         {kOwn, "f2"},
         {"l1/key-l1/LAN device", "f1/key-1/Cloud favorite"}},
        {"a later announcement of an id replaces an earlier one",
         {},
         {lan("l1", "Al", "key-a"), lan("l1", "Al", "key-b")},
         {kOwn},
         {"l1/key-b/LAN device"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describe(mergeCandidates(self(), c.favorites, c.lanDevices, c.excluded)), c.expected);
    }
    // Sorted by lower-cased name, code unit by code unit.
    QStringList names;
    for (const auto& c : mergeCandidates(
             self(),
             {favourite("a", "zed", "k"), favourite("b", "Bob", "k"), favourite("c", "\u00C9mile", "k")},
             {lan("d", "alice", "k")}, {kOwn})) {
        names << c.name;
    }
    EXPECT_EQ(names, (QStringList{"alice", "Bob", "zed", "\u00C9mile"}));
}

TEST(AddMembersCandidates, SubtitlesNameTheSourceInTheUiLanguage) {
    const auto english = lookupAppLocalizations(Locale(QStringLiteral("en")));
    const DeviceMemberCandidate lanOne{"l", "Al", "linux", "k", kCandidateSourceLanDevice};
    EXPECT_EQ(candidateSubtitle(lanOne, true, *english), QStringLiteral("LAN device \u00B7 linux"));
    EXPECT_EQ(candidateSubtitle(lanOne, false, *english),
              QStringLiteral("LAN device \u00B7 linux \u00B7 waiting for prekey"));
    const auto arabic = lookupAppLocalizations(Locale(QStringLiteral("ar")));
    EXPECT_EQ(localizedCandidateSource(kCandidateSourceCloudFavorite, *arabic),
              arabic->candidateCloudFavorite());
    EXPECT_EQ(localizedCandidateSource(kCandidateSourceCurrentDevice, *arabic),
              arabic->candidateCurrentDevice());
    EXPECT_EQ(localizedCandidateSource(QStringLiteral("Other"), *arabic), QStringLiteral("Other"));
}

namespace {

// The program's side of the add-devices dialog, scripted.
struct FakeCandidateSources : QObject {
    Q_OBJECT

public:
    QList<CloudFavoriteDevice> favorites;
    QList<DiscoveredDevice> lanDevices;
    QHash<QString, bool> availability;
    QList<QList<PrekeyMember>> checks;
    std::optional<Later<bool>> pendingCheck;
    int resumes = 0;
    int advertisements = 0;
    FakeClock clock;

    AddMembersSources sources() {
        AddMembersSources s;
        s.self = self();
        s.favorites = [this] { return favorites; };
        s.lanDevices = [this] { return lanDevices; };
        s.prekeyAvailability = [this] { return availability; };
        s.refreshPrekeyAvailability = [this](QString, QList<PrekeyMember> members) -> QCoro::Task<void> {
            checks.append(members);
            pendingCheck.emplace();
            const Later<bool>::Waiting answer = pendingCheck->wait();
            co_await answer;
        };
        s.resumeAdvertisingIfExpired = [this] { ++resumes; };
        s.sendAdvertisementNow = [this] { ++advertisements; };
        s.sleeper = &clock;
        s.notifiers = {this};
        return s;
    }
    // The check's answer; the model goes on from the event loop.
    void finishCheck() {
        std::optional<Later<bool>> done = std::move(pendingCheck);
        pendingCheck.reset();
        done->set(true);
    }

Q_SIGNALS:
    void changed();
};

}  // namespace

TEST(AddMembersModelTest, OnlyDevicesWithAPrekeyAreChosenAndALaterMissIsUnselected) {
    FakeCandidateSources program;
    program.favorites = {favourite("f1", "Bea", "key-f1"), favourite("f2", "Cy", "key-f2")};
    program.availability = {{"f1", true}};
    AddMembersModel model(program.sources(), {kOwn});
    model.start();
    // Opening searches the network and checks the prekeys of what it lists.
    EXPECT_EQ(program.resumes, 1);
    EXPECT_EQ(program.advertisements, 1);
    ASSERT_EQ(program.checks.size(), 1);
    EXPECT_EQ(program.checks[0].size(), 2);
    EXPECT_TRUE(model.checking());

    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(1), AddMembersModel::HasPrekeyRole).toBool(), false);
    model.toggle(1);  // Cy has no prekey: refused
    EXPECT_FALSE(model.hasSelection());
    model.toggle(0);
    EXPECT_TRUE(model.hasSelection());

    // A device found nearby during the search's settling time is listed and
    // checked once the first check is over; a second check does not start
    // while one runs.
    program.lanDevices = {lan("l1", "Al", "key-l1")};
    program.clock.advance(kLanSearchSettleMs);
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(program.checks.size(), 1);

    // The check finds Bea's prekey gone: she is unselected.
    program.availability = {{"l1", true}};
    program.finishCheck();
    ASSERT_TRUE(waitUntil([&] { return !model.checking(); }));
    EXPECT_FALSE(model.hasSelection());

    model.searchLan();
    program.clock.advance(kLanSearchSettleMs);
    ASSERT_EQ(program.checks.size(), 2);
    EXPECT_EQ(program.checks[1].size(), 3);
    program.finishCheck();
    ASSERT_TRUE(waitUntil([&] { return !model.checking(); }));

    model.toggle(0);  // Al, now first by name
    QSignalSpy finished(&model, &AddMembersModel::finished);
    model.add();
    ASSERT_EQ(finished.size(), 1);
    ASSERT_TRUE(model.answer());
    EXPECT_EQ(describe(*model.answer()), (QStringList{"l1/key-l1/LAN device"}));
}

TEST(AddMembersModelTest, ACheckEndingAfterTheDialogWentChangesNothing) {
    FakeCandidateSources program;
    program.favorites = {favourite("f1", "Bea", "key-f1")};
    program.availability = {{"f1", true}};
    auto model = std::make_unique<AddMembersModel>(program.sources(), QSet<QString>{kOwn});
    model->start();
    model->toggle(0);
    model->cancel();
    program.availability.clear();
    program.finishCheck();
    ASSERT_TRUE(waitUntil([&] { return !model->checking(); }));
    EXPECT_TRUE(model->hasSelection());
    EXPECT_FALSE(model->answer());

    model->searchLan();
    model.reset();
    program.clock.advance(kLanSearchSettleMs);  // its search wakes with the model gone
    EXPECT_EQ(program.checks.size(), 1);
}

TEST(AddMembersModelTest, ANotificationRebuildsTheRowsAndTheSubtitles) {
    FakeCandidateSources program;
    AddMembersModel model(program.sources(), {});
    EXPECT_EQ(model.rowCount(), 1);  // this device
    AppLocalizationsObject english(lookupAppLocalizations(Locale(QStringLiteral("en"))));
    model.setStrings(&english);
    EXPECT_EQ(model.data(model.index(0), AddMembersModel::SubtitleRole).toString(),
              QStringLiteral("Current device \u00B7 ") + self().platform);
    program.favorites = {favourite("f1", "Bea", "key-f1")};
    Q_EMIT program.changed();
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(0), AddMembersModel::SubtitleRole).toString(),
              QStringLiteral("Cloud favorite \u00B7 android \u00B7 waiting for prekey"));
}

TEST(ChooseGroup, RecipientsAreOtherDevicesWithAKeyAndAPrekey) {
    const QHash<QString, bool> availability{{"a", true}, {"b", true}, {"c", false}, {kOwn, true}};
    const struct {
        const char* what;
        QList<GroupMember> members;
        int count;
    } cases[] = {
        {"two ready others", {member(kOwn), member("a"), member("b")}, 2},
        {"this device does not count", {member(kOwn)}, 0},
        {"one device listed twice counts once", {member("a"), member("a")}, 1},
        {"without a prekey", {member("c"), member("d")}, 0},
        {"without an identity key", {member("a", std::nullopt), member("b", QString())}, 0},
        {"without a device id", {member(QString())}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GroupDestination group = GroupDestination::equalGroup(1, QStringLiteral("g"), QStringLiteral("G"),
                                                              GroupSendPolicy::open, c.members);
        EXPECT_EQ(recipientCount(group, kOwn, availability), c.count);
    }

    const GroupDestination ready =
        GroupDestination::equalGroup(1, QStringLiteral("g1"), QStringLiteral("Ready"), GroupSendPolicy::open,
                                     QList<GroupMember>{member("a")});
    const GroupDestination waiting =
        GroupDestination::equalGroup(1, QStringLiteral("g2"), QStringLiteral("Waiting"),
                                     GroupSendPolicy::open, QList<GroupMember>{member(kOwn), member("c")});
    ChooseGroupModel model({waiting, ready}, kOwn, availability);
    EXPECT_FALSE(model.data(model.index(0), ChooseGroupModel::EnabledRole).toBool());
    model.choose(0);
    EXPECT_FALSE(model.answer());
    model.choose(1);
    ASSERT_TRUE(model.answer());
    EXPECT_EQ(model.answer()->id, QStringLiteral("g1"));
}

#include "test_group_dialog_models.moc"
