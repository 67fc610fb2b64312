// The device rows: which devices show in each mode and in what order, when
// a discovered device is a favourite's twin (its key decides, not its id),
// the banner and the empty state; then the model over a changing source
// under Qt's own model checker, told only of what a tile shows.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>
#include <memory>

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "qt_printers.h"
#include "run_task.h"
#include "widgets/device_list_model.h"

using namespace kovra;
using kovra::test::waitUntil;

namespace {

DiscoveredDevice discovered(const char* id, const char* name, const char* identity, const char* address,
                            const char* platform = "linux", const char* ephemeral = "eph-1") {
    DiscoveredDevice device;
    device.discovery.id = QString::fromLatin1(id);
    device.discovery.name = QString::fromUtf8(name);
    device.discovery.platform = QString::fromLatin1(platform);
    device.discovery.identity = QString::fromLatin1(identity);
    device.discovery.ephemeral = QString::fromLatin1(ephemeral);
    device.discovery.port = 53317;
    device.address = QString::fromLatin1(address);
    return device;
}

CloudFavoriteDevice favourite(const char* id, const char* name, const char* identity,
                              const char* platform = "windows") {
    return {QString::fromLatin1(id), QString::fromUtf8(name), QString::fromLatin1(platform),
            QString::fromLatin1(identity), 1};
}

std::shared_ptr<const AppLocalizations> english() {
    return lookupAppLocalizations(Locale(QStringLiteral("en")));
}

// What a tile shows, in one line: kind:id name [pill] subtitle, then * for
// a filled star and o for an outlined one.
QString shown(const DeviceRow& row) {
    return QStringLiteral("%1:%2 %3 [%4] %5 %6")
        .arg(deviceRowKindName(row.kind), row.deviceId, row.name, row.pillText, row.subtitle,
             row.starred ? QStringLiteral("*") : QStringLiteral("o"));
}

QStringList shownRows(const QList<DeviceRow>& rows) {
    QStringList lines;
    for (const DeviceRow& row : rows) {
        lines.append(shown(row));
    }
    return lines;
}

// Text without the direction isolates that keep a name or a size apart.
QString bare(QString text) {
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
    return text;
}

// A: a favourite on the network under its own key. B: a device claiming
// favourite B's id under another key. C: a stranger. Z: a favourite not
// on the network.
const QList<DiscoveredDevice> kTable = {discovered("A", "Anna's laptop", "key-a", "10.0.0.2", "macos"),
                                        discovered("B", "Impostor", "key-evil", "10.0.0.3"),
                                        discovered("C", "Carl", "key-c", "10.0.0.4", "android")};
const QList<CloudFavoriteDevice> kFavourites = {favourite("A", "Anna (stored)", "key-a"),
                                                favourite("B", "Bert", "key-b"),
                                                favourite("Z", "Zoe", "key-z", "ios")};

struct RowsCase {
    const char* what;
    QList<DiscoveredDevice> table;
    QList<CloudFavoriteDevice> favourites;
    bool cloud;
    QStringList rows;
};

}  // namespace

TEST(DeviceRows, ShowTheDevicesOfEachModeInOrderAndTrustOnlyAMatchingKey) {
    const auto strings = english();
    const QList<RowsCase> cases = {
        {"local mode: every discovered device, a star only where the favourite's key matches, a "
         "warning where another key claims a favourite's id",
         kTable,
         kFavourites,
         false,
         {"lanDevice:A Anna's laptop [Local] 10.0.0.2 *", "lanDevice:B Impostor [Local] Not your favorite's key o",
          "lanDevice:C Carl [Local] 10.0.0.4 o"}},
        {"cloud mode: favourites joined with their twins, then every device that is no twin",
         kTable,
         kFavourites,
         true,
         {"favorite:A Anna's laptop [Local] 10.0.0.2 *", "favorite:B Bert [Cloud] Cloud favorite *",
          "favorite:Z Zoe [Cloud] Cloud favorite *", "nearby:B Impostor [Local] Not your favorite's key o",
          "nearby:C Carl [Local] Nearby device o"}},
        {"favourites as the service orders them, then the table's order",
         {kTable[2], kTable[0]},
         {kFavourites[2], kFavourites[0]},
         true,
         {"favorite:Z Zoe [Cloud] Cloud favorite *", "favorite:A Anna's laptop [Local] 10.0.0.2 *",
          "nearby:C Carl [Local] Nearby device o"}},
        {"a device with a favourite's key under another id is no twin",
         {discovered("Y", "Copy of Anna", "key-a", "10.0.0.9")},
         {kFavourites[0]},
         true,
         {"favorite:A Anna (stored) [Cloud] Cloud favorite *",
          "nearby:Y Copy of Anna [Local] Nearby device o"}},
        {"local mode with favourites only", {}, kFavourites, false, {}},
        {"cloud mode with nothing", {}, {}, true, {}},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shownRows(buildDeviceRows(c.table, c.favourites, c.cloud, strings.get())), c.rows);
    }
}

TEST(DeviceRows, HomeListsFavouritesThenNearbyDevicesAndHidesAnIdClaimedUnderAnotherKey) {
    const auto strings = english();
    const struct {
        const char* what;
        QList<DiscoveredDevice> table;
        QList<CloudFavoriteDevice> favourites;
        QStringList rows;
    } cases[] = {
        {"the twin joins its favourite; the impostor under B's id is not shown at all",
         kTable,
         kFavourites,
         {"favorite:A Anna's laptop [Local] 10.0.0.2 *", "favorite:B Bert [Cloud] Cloud favorite *",
          "favorite:Z Zoe [Cloud] Cloud favorite *", "lanDevice:C Carl [Local] 10.0.0.4 o"}},
        {"devices without favourites, in the table's order",
         {kTable[2], kTable[0]},
         {},
         {"lanDevice:C Carl [Local] 10.0.0.4 o", "lanDevice:A Anna's laptop [Local] 10.0.0.2 o"}},
        {"favourites without devices", {}, {kFavourites[1]}, {"favorite:B Bert [Cloud] Cloud favorite *"}},
        {"a favourite's key under another id is a device of its own",
         {discovered("Y", "Copy of Anna", "key-a", "10.0.0.9")},
         {kFavourites[0]},
         {"favorite:A Anna (stored) [Cloud] Cloud favorite *",
          "lanDevice:Y Copy of Anna [Local] 10.0.0.9 o"}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shownRows(buildHomeDeviceRows(c.table, c.favourites, strings.get())), c.rows);
    }
    // The home rows are the model's when it is set to them.
    struct Fixed : DeviceListSource {
        QList<DiscoveredDevice> devices() const override { return kTable; }
        QList<CloudFavoriteDevice> favorites() const override { return kFavourites; }
        bool advertising() const override { return true; }
    } source;
    DeviceListModel model(source);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setHomeLayout(true);
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_FALSE(model.row(DeviceRowKind::lanDevice, QStringLiteral("B")).has_value());
    EXPECT_FALSE(model.row(DeviceRowKind::nearby, QStringLiteral("B")).has_value());
    ASSERT_TRUE(model.row(DeviceRowKind::favorite, QStringLiteral("B")).has_value());
    EXPECT_FALSE(model.row(DeviceRowKind::favorite, QStringLiteral("B"))->device.has_value());
}

TEST(DeviceRows, CarryTheDeviceTheirTileActsOnAndNameItForAScreenReader) {
    const auto strings = english();
    const QList<DeviceRow> cloud = buildDeviceRows(kTable, kFavourites, true, strings.get());
    ASSERT_EQ(cloud.size(), 5);
    // The twin's announcement and the stored favourite, both.
    EXPECT_EQ(cloud[0].favorite, kFavourites[0]);
    ASSERT_TRUE(cloud[0].device.has_value());
    EXPECT_EQ(cloud[0].device->discovery, kTable[0].discovery);
    EXPECT_EQ(cloud[0].platformIcon, QStringLiteral("brand_apple"));
    EXPECT_EQ(cloud[0].accessibleName, QStringLiteral("Anna's laptop, Local, 10.0.0.2"));
    EXPECT_EQ(cloud[0].starTooltip, QStringLiteral("Remove from cloud favorites"));
    // A favourite away from the network: the stored one only.
    EXPECT_FALSE(cloud[1].device.has_value());
    EXPECT_EQ(cloud[1].platformIcon, QStringLiteral("brand_windows"));
    // The impostor is a stranger to add, never the favourite to remove.
    EXPECT_FALSE(cloud[3].favorite.has_value());
    EXPECT_EQ(cloud[3].device->discovery.identity, QStringLiteral("key-evil"));
    EXPECT_EQ(cloud[3].starTooltip, QStringLiteral("Add to cloud"));
    EXPECT_TRUE(cloud[3].impostor);
    EXPECT_FALSE(cloud[4].impostor);
    EXPECT_EQ(cloud[3].accessibleName, QStringLiteral("Impostor, Local, Not your favorite's key"));

    const QList<DeviceRow> local = buildDeviceRows(kTable, kFavourites, false, strings.get());
    EXPECT_FALSE(local[1].starred);
    EXPECT_EQ(local[1].starTooltip, QStringLiteral("Add to cloud"));
    EXPECT_EQ(local[2].platformIcon, QStringLiteral("brand_android"));
    EXPECT_FALSE(local[0].favorite.has_value());

    // Without a catalogue the rows are there, their texts empty.
    const QList<DeviceRow> bare = buildDeviceRows(kTable, kFavourites, true, nullptr);
    ASSERT_EQ(bare.size(), 5);
    EXPECT_TRUE(bare[1].subtitle.isEmpty());
    EXPECT_EQ(bare[0].accessibleName, QStringLiteral("Anna's laptop, 10.0.0.2"));
}

TEST(DeviceRows, TheBannerNamesOneFileAndCountsMore) {
    const auto strings = english();
    const OutgoingFile photo{QStringLiteral("/tmp/a b.jpg"), QStringLiteral("a b.jpg"), 1536 * 1024, {}};
    EXPECT_EQ(bare(deviceListBannerText({photo}, *strings)),
              QStringLiteral("Tap a device to send a b.jpg (1.5 MB)"));
    const OutgoingFile big{QStringLiteral("/tmp/big"), QStringLiteral("big"), 3LL * 1024 * 1024 * 1024, {}};
    EXPECT_EQ(bare(deviceListBannerText({photo, big, photo}, *strings)),
              QStringLiteral("Tap a device to send 3 files (3.00 GB)"));

    const auto arabic = lookupAppLocalizations(Locale(QStringLiteral("ar")));
    EXPECT_EQ(bare(deviceListBannerText({photo}, *arabic)),
              bare(arabic->bannerTapDeviceToSend(QStringLiteral("a b.jpg"), QStringLiteral("1.5 MB"))));
}

TEST(DeviceRows, TheEmptyStateFollowsTheModeAndTheAdvertisingCycle) {
    const auto strings = english();
    struct Case {
        bool cloud;
        bool advertising;
        DeviceListEmptyState state;
    };
    const QString hint = strings->emptyHintRefreshButton();
    for (const Case& c : QList<Case>{
             {true, true, {"cloud", "No cloud devices available", strings->emptyCloudSubtitle()}},
             {true, false, {"cloud", "No cloud devices available", strings->emptyCloudSubtitle()}},
             {false, true, {"wifi_find", "Looking for nearby devices…", hint}},
             {false, false, {"wifi_find", "Waiting for nearby devices…", hint}},
         }) {
        SCOPED_TRACE(testing::Message() << "cloud " << c.cloud << " advertising " << c.advertising);
        EXPECT_EQ(deviceListEmptyState(c.cloud, c.advertising, *strings), c.state);
    }
}

namespace {

class FakeSource : public DeviceListSource {
public:
    QList<DiscoveredDevice> table;
    QList<CloudFavoriteDevice> favs;
    bool advertisingNow = true;

    QList<DiscoveredDevice> devices() const override { return table; }
    QList<CloudFavoriteDevice> favorites() const override { return favs; }
    bool advertising() const override { return advertisingNow; }
    void push() { Q_EMIT changed(); }
};

// A model over the fake source, each of its signals counted.
struct ModelFixture : ::testing::Test {
    FakeSource source;
    AppLocalizationsObject strings{english()};
    std::unique_ptr<DeviceListModel> model;
    std::unique_ptr<QAbstractItemModelTester> tester;
    std::unique_ptr<QSignalSpy> changed, inserted, removed, moved, reset;

    void make() {
        model = std::make_unique<DeviceListModel>(source);
        model->setStrings(&strings);
        tester = std::make_unique<QAbstractItemModelTester>(
            model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        changed = std::make_unique<QSignalSpy>(model.get(), &QAbstractItemModel::dataChanged);
        inserted = std::make_unique<QSignalSpy>(model.get(), &QAbstractItemModel::rowsInserted);
        removed = std::make_unique<QSignalSpy>(model.get(), &QAbstractItemModel::rowsRemoved);
        moved = std::make_unique<QSignalSpy>(model.get(), &QAbstractItemModel::rowsMoved);
        reset = std::make_unique<QSignalSpy>(model.get(), &QAbstractItemModel::modelReset);
    }
    void clearSpies() {
        for (QSignalSpy* spy : {changed.get(), inserted.get(), removed.get(), moved.get(), reset.get()}) {
            spy->clear();
        }
    }
    // The source announces a change; the model follows on the event loop,
    // within its shortest time between passes.
    void pushAndSettle() {
        source.push();
        ASSERT_TRUE(waitUntil([&] { return !model->refreshPending(); }, 1000));
    }
    QStringList rows() const {
        QStringList lines;
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex at = model->index(r);
            lines.append(model->data(at, DeviceListModel::KindRole).toString() + u':' +
                         model->data(at, DeviceListModel::DeviceIdRole).toString() + u' ' +
                         model->data(at, DeviceListModel::NameRole).toString());
        }
        return lines;
    }
    QList<int> changedRolesAt(qsizetype signal) const {
        return changed->at(signal).at(2).value<QList<int>>();
    }
};

}  // namespace

TEST_F(ModelFixture, FollowsTheSourceRowByRowAndIsToldNothingOfAFreshEphemeralKey) {
    source.table = {kTable[0], kTable[2]};
    source.favs = {kFavourites[0]};
    make();
    ASSERT_EQ(rows(), (QStringList{"lanDevice:A Anna's laptop", "lanDevice:C Carl"}));
    EXPECT_EQ(model->data(model->index(0), DeviceListModel::StarredRole), true);

    // Every device announces itself again with a new key for the session.
    clearSpies();
    source.table[0].discovery.ephemeral = QStringLiteral("eph-2");
    source.table[1].discovery.ephemeral = QStringLiteral("eph-2");
    source.table[1].discovery.nonce = QStringLiteral("n2");
    pushAndSettle();
    EXPECT_EQ(changed->size() + inserted->size() + removed->size() + moved->size(), 0);
    // What the tile acts on is the latest announcement.
    EXPECT_EQ(model->row(DeviceRowKind::lanDevice, QStringLiteral("A"))->device->discovery.ephemeral,
              "eph-2");

    // A rename: that row, its name and what a screen reader reads.
    source.table[1].discovery.name = QStringLiteral("Carl's phone");
    pushAndSettle();
    ASSERT_EQ(changed->size(), 1);
    EXPECT_EQ(changed->at(0).at(0).value<QModelIndex>().row(), 1);
    EXPECT_EQ(changed->at(0).at(1).value<QModelIndex>().row(), 1);
    EXPECT_TRUE(changedRolesAt(0).contains(DeviceListModel::NameRole));
    EXPECT_TRUE(changedRolesAt(0).contains(DeviceListModel::AccessibleNameRole));
    EXPECT_FALSE(changedRolesAt(0).contains(DeviceListModel::SubtitleRole));

    // One device arrives while another is pruned: one insert, one remove.
    clearSpies();
    source.table = {source.table[1], kTable[1]};
    pushAndSettle();
    EXPECT_EQ(inserted->size(), 1);
    EXPECT_EQ(removed->size(), 1);
    EXPECT_EQ(changed->size(), 0);
    EXPECT_EQ(rows(), (QStringList{"lanDevice:C Carl's phone", "lanDevice:B Impostor"}));

    // Favouriting a device stars its row alone.
    clearSpies();
    source.favs.append(favourite("C", "Carl", "key-c"));
    pushAndSettle();
    ASSERT_EQ(changed->size(), 1);
    EXPECT_EQ(changed->at(0).at(0).value<QModelIndex>().row(), 0);
    EXPECT_TRUE(changedRolesAt(0).contains(DeviceListModel::StarredRole));
    EXPECT_EQ(reset->size(), 0);
}

TEST_F(ModelFixture, SwitchesModesAndReordersWithoutAReset) {
    source.table = kTable;
    source.favs = kFavourites;
    make();
    QSignalSpy countShown(model.get(), &DeviceListModel::rowCountShownChanged);
    model->setCloudMode(true);
    EXPECT_EQ(rows(), (QStringList{"favorite:A Anna's laptop", "favorite:B Bert", "favorite:Z Zoe",
                                   "nearby:B Impostor", "nearby:C Carl"}));
    EXPECT_EQ(model->rowCountShown(), 5);
    EXPECT_EQ(countShown.size(), 1);

    // A rename that sorts a favourite elsewhere moves its row.
    clearSpies();
    source.favs = {kFavourites[1], kFavourites[2], kFavourites[0]};
    pushAndSettle();
    EXPECT_EQ(rows(), (QStringList{"favorite:B Bert", "favorite:Z Zoe", "favorite:A Anna's laptop",
                                   "nearby:B Impostor", "nearby:C Carl"}));
    EXPECT_GE(moved->size(), 1);
    EXPECT_EQ(inserted->size() + removed->size(), 0);

    // The twin leaves the network: its favourite stays, now a cloud one.
    clearSpies();
    source.table.removeFirst();
    pushAndSettle();
    ASSERT_EQ(changed->size(), 1);
    EXPECT_EQ(model->data(model->index(2), DeviceListModel::SubtitleRole), "Cloud favorite");
    EXPECT_EQ(model->data(model->index(2), DeviceListModel::LocalRole), false);
    EXPECT_EQ(model->data(model->index(2), DeviceListModel::NameRole), "Anna (stored)");

    model->setCloudMode(false);
    EXPECT_EQ(rows(), (QStringList{"lanDevice:B Impostor", "lanDevice:C Carl"}));
    EXPECT_EQ(reset->size(), 0);
}

TEST_F(ModelFixture, ResolvesATileToTheDeviceAsTheSourceHasItNow) {
    source.table = kTable;
    source.favs = kFavourites;
    make();
    model->setCloudMode(true);
    const std::optional<DeviceRow> twin = model->row(QStringLiteral("favorite"), QStringLiteral("A"));
    ASSERT_TRUE(twin.has_value());
    EXPECT_EQ(twin->favorite->identity, QStringLiteral("key-a"));
    EXPECT_EQ(twin->device->address, QStringLiteral("10.0.0.2"));
    EXPECT_EQ(model->row(QStringLiteral("nearby"), QStringLiteral("B"))->device->discovery.identity,
              "key-evil");
    EXPECT_FALSE(model->row(QStringLiteral("nearby"), QStringLiteral("A")).has_value());
    EXPECT_FALSE(model->row(QStringLiteral("lanDevice"), QStringLiteral("A")).has_value());
    EXPECT_FALSE(model->row(QStringLiteral("bogus"), QStringLiteral("A")).has_value());
    // Gone from the source but not yet from the rows: no longer acted on.
    source.table.removeLast();
    EXPECT_FALSE(model->row(DeviceRowKind::nearby, QStringLiteral("C")).has_value());
}

TEST_F(ModelFixture, TheBannerAndTheEmptyStateFollowTheFilesTheModeAndTheCatalogue) {
    make();
    QSignalSpy pending(model.get(), &DeviceListModel::pendingFilesChanged);
    QSignalSpy empty(model.get(), &DeviceListModel::emptyStateChanged);
    EXPECT_FALSE(model->selectionActive());
    EXPECT_TRUE(model->bannerText().isEmpty());
    EXPECT_EQ(model->emptyTitle(), QStringLiteral("Looking for nearby devices…"));

    model->setPendingFiles(
        QList<OutgoingFile>{{QStringLiteral("/x/n.txt"), QStringLiteral("n.txt"), 10, {}}});
    EXPECT_TRUE(model->selectionActive());
    EXPECT_EQ(bare(model->bannerText()), QStringLiteral("Tap a device to send n.txt (10 B)"));
    EXPECT_EQ(pending.size(), 1);
    // An empty list is still a selection; none ends it.
    model->setPendingFiles(QList<OutgoingFile>{});
    EXPECT_TRUE(model->selectionActive());
    model->setPendingFiles(std::nullopt);
    EXPECT_FALSE(model->selectionActive());

    // The cycle ends: discovery says so with its change.
    source.advertisingNow = false;
    pushAndSettle();
    EXPECT_EQ(model->emptyTitle(), QStringLiteral("Waiting for nearby devices…"));
    model->setCloudMode(true);
    EXPECT_EQ(model->emptyIcon(), QStringLiteral("cloud"));
    EXPECT_EQ(model->emptyTitle(), QStringLiteral("No cloud devices available"));
    EXPECT_EQ(empty.size(), 2);

    AppLocalizationsObject arabic(lookupAppLocalizations(Locale(QStringLiteral("ar"))));
    model->setStrings(&arabic);
    EXPECT_EQ(model->emptyTitle(), arabic.catalogue().emptyNoCloudDevices());
}

TEST_F(ModelFixture, ARowReadsItsRolesByName) {
    source.table = {kTable[0]};
    source.favs = {kFavourites[0]};
    make();
    const QHash<int, QByteArray> names = model->roleNames();
    const QModelIndex at = model->index(0);
    const QList<std::pair<const char*, QVariant>> expected = {
        {"kind", "lanDevice"},
        {"deviceId", "A"},
        {"name", "Anna's laptop"},
        {"platform", "macos"},
        {"platformIcon", "brand_apple"},
        {"local", true},
        {"pillText", "Local"},
        {"subtitle", "10.0.0.2"},
        {"starred", true},
        {"starTooltip", "Remove from cloud favorites"},
        {"accessibleName", "Anna's laptop, Local, 10.0.0.2"},
    };
    for (const auto& [role, value] : expected) {
        SCOPED_TRACE(role);
        const int key = names.key(role, -1);
        ASSERT_NE(key, -1);
        EXPECT_EQ(model->data(at, key), value);
    }
}
