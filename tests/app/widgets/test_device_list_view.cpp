// The device list in the real root view over a fake source: what the
// tiles show in both modes, in English and Arabic; the keyboard (Tab
// through tile and star, Up and Down between tiles, Enter activates);
// files dragged from outside highlight a tile and reach its drop signal
// with their paths whole; and a long list makes only the tiles in sight.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "root_view_fixture.h"
#include "run_task.h"
#include "view_capture.h"
#include "widgets/device_list_model.h"
#include "widgets/drop_intake.h"
#include "widgets/this_device_tile.h"
#include "widgets/view_search.h"

using namespace kovra;
using kovra::test::waitUntil;

namespace {

// Serves whatever its public lists hold at the moment of the call, so a test sets up a network by
// assigning to them. Editing a list announces nothing by itself: a model that is already open
// hears of it only when push() follows.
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

// Fills only the fields these tests use and leaves the rest at their defaults. All five arguments
// are strings, so the compiler won't catch a swapped pair: the key comes before the address, and
// the platform comes last.
DiscoveredDevice discovered(const QString& id, const QString& name, const QString& identity,
                            const QString& address, const QString& platform) {
    DiscoveredDevice device;
    device.discovery.id = id;
    device.discovery.name = name;
    device.discovery.platform = platform;
    device.discovery.identity = identity;
    device.discovery.port = 53317;
    device.address = address;
    return device;
}

// A favourite on the network under its own key, a device claiming a
// favourite's id under another key, two strangers, and a favourite away.
void fillFamily(FakeSource& source) {
    // Both lists are assigned whole, so a test can call this again after clearing them. Anna's
    // key-a matches her favourite, while bert's key-evil differs from the favourite's key-b under
    // the same id. The markup, the Arabic name and the overlong name are there to strain the text
    // items.
    source.table = {discovered("anna", "Anna's <b>MacBook</b>", "key-a", "192.168.1.20", "macos"),
                    discovered("bert", "Bert?", "key-evil", "192.168.1.31", "linux"),
                    discovered("carl", "كارل", "key-c", "192.168.1.44", "android"),
                    discovered("dora", "Dora's phone with a very long name indeed", "key-d", "192.168.1.52",
                               "ios")};
    // Zoe has no entry in the table above, so her tile can only come from this list. Tests use its
    // arrival as the sign that cloud mode has taken effect.
    source.favs = {CloudFavoriteDevice{"anna", "Anna", "macos", "key-a", 1},
                   CloudFavoriteDevice{"bert", "Bert", "windows", "key-b", 1},
                   CloudFavoriteDevice{"zoe", "Zoe", "windows", "key-z", 1}};
}

// Both models are required properties, so creation fails unless open() passes them as initial
// properties. The top margin keeps the list below the app bar's height.
const char kScene[] = R"(
import QtQuick
import Kovra

Rectangle {
    id: scene

    required property DeviceListModel devices
    required property ThisDeviceTileModel thisDevice

    anchors.fill: parent
    anchors.topMargin: Theme.appBarHeight
    color: Theme.colors.surface

    DeviceListView {
        anchors.fill: parent
        devices: scene.devices
        thisDevice: scene.thisDevice
    }
}
)";

struct DeviceListViewTest : test::RootViewTest {
    // The model is built on a reference to this, so it is declared first and outlives the model
    // when members are destroyed.
    FakeSource source;
    std::unique_ptr<DeviceListModel> model;
    std::unique_ptr<ThisDeviceTileModel> thisDevice;
    // Owned by the fixture and deleted by hand. The view below is found inside it and dies with
    // it, so a pointer taken from one open() must not be used after the next.
    QQuickItem* scene = nullptr;
    QQuickItem* view = nullptr;

    // The order matters: the scene is bound to both models, so it goes first, then the models, and
    // the base fixture's view and engine last.
    void TearDown() override {
        delete scene;
        thisDevice.reset();
        model.reset();
        RootViewTest::TearDown();
    }

    // Builds a fresh root view, model and scene in the given language. A test may call it
    // repeatedly: the old scene is deleted before the models it is bound to are replaced, and
    // settings made on the old model, such as cloud mode or pending files, don't carry over.
    void open(const QString& locale = QStringLiteral("en")) {
        delete scene;
        scene = nullptr;
        openRootView(locale);
        model = std::make_unique<DeviceListModel>(source);
        thisDevice = std::make_unique<ThisDeviceTileModel>(
            [] { return ThisDeviceInfo{QStringLiteral("Studio PC"), QStringLiteral("192.168.1.10")}; },
            app->navigator(), [] {});
        QQmlComponent component(app->engine());
        component.setData(kScene, QUrl(QStringLiteral("qrc:/test/device_list.qml")));
        // The parent goes in with the initial properties so that the scene's anchors have
        // something to fill. The visual parent doesn't own the returned object, which is why the
        // fixture deletes it.
        QObject* object = component.createWithInitialProperties(
            {{QStringLiteral("parent"), QVariant::fromValue(app->rootItem())},
             {QStringLiteral("devices"), QVariant::fromValue<QObject*>(model.get())},
             {QStringLiteral("thisDevice"), QVariant::fromValue<QObject*>(thisDevice.get())}});
        // An ASSERT in a helper returns from the helper alone, not from the test that called it.
        ASSERT_NE(object, nullptr) << component.errorString().toStdString();
        scene = qobject_cast<QQuickItem*>(object);
        view = scene->findChild<QQuickItem*>(QStringLiteral("deviceList"));
        ASSERT_NE(view, nullptr);
        // Key events are sent to the widget and focused() reads the active focus item, so the
        // window and the widget both need focus before a test types.
        window->activateWindow();
        app->widget()->setFocus();
    }

    // Delegates are only reached through the item tree.
    QQuickItem* item(const QString& name) const {
        // Returns null while no such item exists, which is what lets tests poll it. When several
        // items share a name, the first one found is used.
        const QList<QObject*> found = scene ? findViewObjects(scene, name) : QList<QObject*>{};
        return found.isEmpty() ? nullptr : qobject_cast<QQuickItem*>(found.first());
    }
    QQuickItem* tile(const char* id) const { return item(QStringLiteral("deviceTile:") + QLatin1String(id)); }
    QQuickItem* star(const char* id) const { return item(QStringLiteral("deviceStar:") + QLatin1String(id)); }
    // What a text item shows, without its direction marks.
    QString textOf(const QString& name) const {
        QQuickItem* found = item(name);
        if (found == nullptr) {
            return QStringLiteral("<none>");
        }
        return bare(found->property("text").toString());
    }
    // Gives the object name of the item with active focus, or an empty string when there is none.
    QString focused() const {
        QQuickItem* at = app->widget()->quickWindow()->activeFocusItem();
        return at ? at->objectName() : QString();
    }
    // Keys go to the widget and not to an item, so Qt's own focus routing decides who receives
    // them.
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(app->widget(), k, modifiers);
    }
    // The result is in scene coordinates, which also serve as widget positions for the clicks and
    // drags below.
    QPoint centreOf(QQuickItem* at) const {
        return at->mapToScene(QPointF(at->width() / 2, at->height() / 2)).toPoint();
    }
    void shoot(const QString& name) { test::saveViewScreenshot(*window, *app->widget(), name); }
    // Removes every character of Unicode's format category, which includes the invisible direction
    // marks and isolates. A name wrapped in U+2068 and U+2069 comes back as the plain name, so
    // comparisons don't depend on the layout direction.
    static QString bare(QString text) {
        text.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
        return text;
    }
};

}  // namespace

TEST_F(DeviceListViewTest, ShowsEachModesTilesInEnglishAndArabic) {
    fillFamily(source);
    const QList<OutgoingFile> files{{"/tmp/a b.jpg", "a b.jpg", 1536 * 1024, {}}, {"/tmp/c.txt", "c.txt", 10, {}}};
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        const bool arabic = QByteArray(locale) == "ar";
        open(QString::fromLatin1(locale));
        // Fetched after open(), so the expected strings are in the language just opened.
        const AppLocalizations& strings = UiHost::instance().strings()->catalogue();

        // Tiles appear some time after the scene is created, so each stage waits for one before
        // looking at its contents.
        ASSERT_TRUE(waitUntil([&] { return tile("anna") != nullptr; }));
        EXPECT_EQ(textOf("deviceName:anna"), "Anna's <b>MacBook</b>");
        EXPECT_EQ(textOf("deviceSubtitle:anna"), "192.168.1.20");
        EXPECT_EQ(textOf("pillText"), strings.deviceModeLocal());
        EXPECT_EQ(star("anna")->property("iconName"), "star");
        // Bert shares his id with a favourite but not the key, so his star must be the outline one
        // and offer to add him.
        EXPECT_EQ(star("bert")->property("iconName"), "star_border");
        EXPECT_EQ(star("bert")->property("tip").toString(), strings.tileAddToCloud());
        // A screen reader hears whose star it is.
        const auto heard = [](QQuickItem* at) {
            return bare(QAccessible::queryAccessibleInterface(at)->text(QAccessible::Name));
        };
        EXPECT_EQ(heard(star("anna")),
                  strings.tileRemoveFromCloudFavorites() + QStringLiteral(", ") + textOf("deviceName:anna"));
        for (const char* id : {"bert", "carl"}) {
            EXPECT_EQ(heard(star(id)), strings.tileAddToCloud() + QStringLiteral(", ") +
                                           textOf(QStringLiteral("deviceName:") + QLatin1String(id)));
        }
        EXPECT_FALSE(item("deviceListBanner")->isVisible());
        // The empty-state item may be absent or merely hidden while there are devices; both pass.
        EXPECT_TRUE(item("deviceListEmpty") == nullptr || !item("deviceListEmpty")->isVisible());
        // The avatar leads: on the left in English, on the right in Arabic.
        const int avatar = centreOf(item("devicePlatform:anna")).x();
        const int name = centreOf(item("deviceName:anna")).x();
        // Comparing with the flag covers both directions in one line: in English the avatar's x is
        // smaller and both sides are false, in Arabic it is larger and both are true. The star is
        // checked the opposite way round.
        EXPECT_EQ(avatar > name, arabic);
        EXPECT_EQ(centreOf(star("anna")).x() < name, arabic);
        shoot(QStringLiteral("device_list_local_%1.png").arg(QLatin1String(locale)));

        model->setCloudMode(true);
        model->setPendingFiles(files);
        ASSERT_TRUE(waitUntil([&] { return tile("zoe") != nullptr; }));
        EXPECT_TRUE(item("deviceListBanner")->isVisible());
        EXPECT_EQ(textOf("deviceListBannerText"), bare(deviceListBannerText(files, strings)));
        EXPECT_EQ(textOf("deviceSubtitle:zoe"), strings.tileCloudFavorite());
        // A favourite that is away and one found on the network carry different tints.
        EXPECT_EQ(item("devicePill:zoe")->property("tint").value<QColor>(), QColor(0x00a8ff));
        EXPECT_EQ(item("devicePill:anna")->property("tint").value<QColor>(), QColor(0x34c759));
        EXPECT_EQ(textOf("deviceSubtitle:carl"), strings.tileNearbyDevice());
        EXPECT_EQ(item("deviceIndicator:carl")->isVisible(), true);
        shoot(QStringLiteral("device_list_cloud_%1.png").arg(QLatin1String(locale)));

        // Clearing the lists changes nothing on screen until push(). The model is still in cloud
        // mode, so the cloud wording of the empty title is expected.
        source.table.clear();
        source.favs.clear();
        source.push();
        ASSERT_TRUE(waitUntil([&] { return item("deviceListEmpty") && item("deviceListEmpty")->isVisible(); }));
        EXPECT_EQ(textOf("deviceListEmptyTitle"), strings.emptyNoCloudDevices());
        shoot(QStringLiteral("device_list_empty_%1.png").arg(QLatin1String(locale)));
        // Puts the devices back for the next language, since the source outlives each open().
        fillFamily(source);
    }
}

TEST_F(DeviceListViewTest, TheKeyboardReachesEveryTileAndStarInOrder) {
    fillFamily(source);
    // Keeps only anna and bert, so the focus steps below have a short, known order.
    source.table.resize(2);
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        model->setPendingFiles(QList<OutgoingFile>{{"/tmp/c.txt", "c.txt", 10, {}}});
        ASSERT_TRUE(waitUntil([&] { return star("bert") != nullptr; }));
        test::expectKeyboardAccessible(*app->widget(), view, QStringLiteral("device list"));
    }

    // Attached after the loop because open() replaces the view; the rest of the test therefore
    // runs on the Arabic scene. The signals are declared in QML and have no C++ member pointer, so
    // they are named by their string signatures.
    QSignalSpy activated(view, SIGNAL(tileActivated(QString, QString)));
    QSignalSpy starred(view, SIGNAL(starPressed(QString, QString)));
    tile("anna")->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Tab);
    EXPECT_EQ(focused(), "deviceStar:anna");
    key(Qt::Key_Tab);
    EXPECT_EQ(focused(), "deviceTile:bert");
    // Up and Down go from tile to tile and skip the stars that Tab stops at.
    key(Qt::Key_Up);
    EXPECT_EQ(focused(), "deviceTile:anna");
    key(Qt::Key_Down);
    EXPECT_EQ(focused(), "deviceTile:bert");
    // Return and Space each activate the tile once, hence two signals.
    key(Qt::Key_Return);
    key(Qt::Key_Space);
    ASSERT_EQ(activated.size(), 2);
    EXPECT_EQ(activated.at(0), (QVariantList{"lanDevice", "bert"}));
    key(Qt::Key_Tab);
    // The keypad's Enter is a different key code from Return, so it is tried as well, this time on
    // the star.
    key(Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_EQ(starred.size(), 1);
    EXPECT_EQ(starred.at(0), (QVariantList{"lanDevice", "bert"}));
    // A click on a tile does what Enter does.
    QTest::mouseClick(app->widget(), Qt::LeftButton, {}, centreOf(item("deviceName:anna")));
    ASSERT_EQ(activated.size(), 3);
    EXPECT_EQ(activated.at(2), (QVariantList{"lanDevice", "anna"}));
}

TEST_F(DeviceListViewTest, FilesDroppedOnATileReachItsSignalWithTheirPathsWhole) {
    fillFamily(source);
    open();
    model->setCloudMode(true);
    ASSERT_TRUE(waitUntil([&] { return tile("zoe") != nullptr; }));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The spaces in both names show that paths survive the trip through URLs without staying
    // percent-encoded.
    const QString path = folder.filePath(QStringLiteral("holiday photo 1.jpg"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("jpeg");
    file.close();
    const QString subfolder = folder.filePath(QStringLiteral("an album"));
    // The file and the folder really exist on disk, so the items can be told apart as file and
    // folder further down.
    ASSERT_TRUE(QDir().mkpath(subfolder));

    QSignalSpy dropped(view, SIGNAL(filesDropped(QString, QString, QVariant)));
    QMimeData mime;
    // The web address is mixed in on purpose: only the two local entries are expected to arrive.
    mime.setUrls({QUrl::fromLocalFile(path), QUrl::fromLocalFile(subfolder), QUrl(QStringLiteral("https://x.test/a"))});
    const QPoint at = centreOf(item("deviceName:zoe"));
    QWidget* target = app->widget();
    // The events are sent by hand in the order a real drag gives them: enter, move, drop. They
    // hold only a pointer to the mime data, which has to outlive all three.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    EXPECT_TRUE(move.isAccepted());
    // The drag offers both copy and move, and the tile must settle on copy.
    EXPECT_EQ(move.dropAction(), Qt::CopyAction);
    ASSERT_TRUE(waitUntil([&] { return tile("zoe")->property("hoveringWithFiles").toBool(); }));
    EXPECT_TRUE(item("deviceDropHint:zoe")->isVisible());
    EXPECT_FALSE(item("deviceSubtitle:zoe")->isVisible());
    EXPECT_TRUE(item("deviceIndicator:zoe")->isVisible());
    EXPECT_FALSE(tile("anna")->property("hoveringWithFiles").toBool());
    // Once the highlight has come in.
    QQuickItem* background = item("deviceTileBackground:zoe");
    ASSERT_NE(background, nullptr);
    // The background's colour fades in, so its opacity is polled; the screenshot is then taken of
    // the highlighted state and not of a half-finished fade.
    EXPECT_TRUE(waitUntil([&] { return background->property("color").value<QColor>().alphaF() > 0.49; }));
    shoot(QStringLiteral("device_list_drop.png"));

    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    ASSERT_TRUE(waitUntil([&] { return dropped.size() == 1; }));
    EXPECT_EQ(dropped.at(0).at(0), "favorite");
    EXPECT_EQ(dropped.at(0).at(1), "zoe");
    const QList<DropItem> items = dropItemsFromVariant(dropped.at(0).at(2));
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].path, path);
    EXPECT_FALSE(items[0].isFolder);
    EXPECT_EQ(items[1].path, subfolder);
    EXPECT_TRUE(items[1].isFolder);
    // The drop must also end the hover state, since no leave event is sent here.
    EXPECT_FALSE(tile("zoe")->property("hoveringWithFiles").toBool());
    // Without pending files too: dropping needs no selection.
    EXPECT_FALSE(model->selectionActive());
}

TEST_F(DeviceListViewTest, ALongListMakesOnlyTheTilesInSightAndTheKeyboardScrollsIt) {
    for (int i = 0; i < 300; ++i) {
        // The number is padded to three digits, as in d007. The addresses stay distinct by moving
        // to the next block after 200 devices: number 250 gets 10.0.1.51.
        const QString id = QStringLiteral("d%1").arg(i, 3, 10, QLatin1Char('0'));
        source.table.append(discovered(id, QStringLiteral("Device ") + id, QStringLiteral("k") + id,
                                       QStringLiteral("10.0.%1.%2").arg(i / 200).arg(i % 200 + 1),
                                       QStringLiteral("linux")));
    }
    open();
    ASSERT_TRUE(waitUntil([&] { return tile("d000") != nullptr; }));
    // Walks the item tree from the scene and collects every tile that exists, in sight or not. The
    // colon in the prefix keeps out items such as deviceTileBackground.
    const QList<QQuickItem*> tiles = [&] {
        QList<QQuickItem*> found;
        QList<QQuickItem*> pending{scene};
        while (!pending.isEmpty()) {
            QQuickItem* next = pending.takeLast();
            if (next->objectName().startsWith(QStringLiteral("deviceTile:"))) {
                found.append(next);
            }
            pending.append(next->childItems());
        }
        return found;
    }();
    // A loose ceiling: far fewer than the 300 rows, without tying the test to a tile height or
    // window size.
    EXPECT_LT(tiles.size(), 40);

    tile("d000")->forceActiveFocus(Qt::TabFocusReason);
    // Each row takes two Tabs, one to its star and one to the next tile, so 20 rounds lead from
    // d000 to d020.
    for (int i = 0; i < 20; ++i) {
        key(Qt::Key_Tab);
        key(Qt::Key_Tab);
    }
    EXPECT_EQ(focused(), "deviceTile:d020");
    QQuickItem* focusedTile = tile("d020");
    ASSERT_NE(focusedTile, nullptr);
    // Measured in the view's own coordinates, so the checks below mean the focused tile lies
    // wholly inside the visible area.
    const QRectF box = focusedTile->mapRectToItem(view, QRectF(0, 0, focusedTile->width(), focusedTile->height()));
    EXPECT_GE(box.top(), 0);
    EXPECT_LE(box.bottom(), view->height());
    // One row for each press: from d020, 100 presses end on d120. Most of these tiles don't exist
    // when the loop starts and have to be made as the list scrolls.
    for (int i = 0; i < 100; ++i) {
        key(Qt::Key_Down);
    }
    EXPECT_EQ(focused(), "deviceTile:d120");
    key(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), "deviceStar:d119");

    // Rows that come and go while it scrolls keep Tab in the rows' order.
    source.table.insert(121, discovered("new", "Newcomer", "knew", "10.0.9.9", "windows"));
    source.table.removeAt(119);
    source.push();
    ASSERT_TRUE(waitUntil([&] { return tile("new") != nullptr; }));
    tile("d120")->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Tab);
    key(Qt::Key_Tab);
    EXPECT_EQ(focused(), "deviceTile:new");
    // Three steps back from the newcomer's tile: the star of d120, its tile, then the star of
    // d118, because d119 is gone.
    key(Qt::Key_Tab, Qt::ShiftModifier);
    key(Qt::Key_Tab, Qt::ShiftModifier);
    key(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), "deviceStar:d118");
}
