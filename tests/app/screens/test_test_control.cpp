// The test control's verbs on the real root view, as an end-to-end test
// sends them: files dropped from outside reach a drop area, Tab and keys
// reach the focused control, typing fills a field, the snack bar is read
// and pressed, a disabled button is not, the file picker is answered, an
// entry of a drop-down list is chosen and read back, and an item is placed
// as drawn.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

#include "fake_clock.h"
#include "file_picker/file_picker.h"
#include "log_capture.h"
#include "root_view_fixture.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/test_control.h"
#include "utilities/async.h"
#include "widgets/dialog_host.h"
#include "widgets/receive_code_dialog.h"
#include "widgets/snack_bar_host.h"

using namespace kovra;
using kovra::test::waitUntil;

namespace {

// Passes commands to the test control as word lists and checks both the answer it logs and the
// effect on live QML items. open() comes first, since the other helpers need the root view;
// onPage() then adds an item to the current page, and the test gives it the object name by which
// commands address it. run() clears the captured log, issues one command and cuts the answer out
// of the log. Dialogs and the file picker run as spawned coroutines that leave their result in a
// shared slot, which the test polls. Snack bars sleep on a fake clock, so real time does not close
// them.
struct TestControlView : test::RootViewTest {
    test::FakeClock clock;
    test::LogCapture log;

    void TearDown() override {
        test::RootViewTest::TearDown();
        // A snack bar may still be asleep on the clock. Advancing it by the length of a favorite
        // offer lets such a sleep end while the clock still exists.
        clock.advance(kFavoriteOfferSnackBarMs);
    }

    void open() {
        openRootView(QStringLiteral("en"), KovraAppOptions{.snackBarSleeper = &clock});
        window->activateWindow();
        app->widget()->setFocus();
        // Key commands act on the focused item, so a test starts once there is one.
        ASSERT_TRUE(waitUntil([&] { return focused() != nullptr; }));
    }

    QQuickItem* focused() const { return app->widget()->quickWindow()->activeFocusItem(); }

    // Runs one line and gives the control's answer to it.
    QString run(const QStringList& words) {
        // Old lines have to go, because the first matching line is taken as the answer. The log is
        // read as soon as the command returns, without waiting.
        log.clear();
        runTestControlCommand(words);
        for (const QString& line : log.lines()) {
            // The prefix is 13 characters long, so "TestControl: key Space" gives "key Space",
            // whatever the logger puts in front of it.
            if (const qsizetype at = line.indexOf(QStringLiteral("TestControl: ")); at >= 0) {
                return line.mid(at + 13);
            }
        }
        // Matches no expected answer, so a silent command shows up as a failed comparison.
        return QStringLiteral("<no answer>");
    }

    // A view item of the current page made from `qml`.
    QObject* onPage(const QByteArray& qml) {
        QQmlComponent component(app->engine());
        component.setData(qml, QUrl());
        auto* stack = app->rootItem()->findChild<QObject*>(QStringLiteral("navigatorStack"));
        // The stack's current item is the page on show; an item placed there is part of the
        // visible scene.
        auto* page = stack ? stack->property("currentItem").value<QQuickItem*>() : nullptr;
        EXPECT_NE(page, nullptr);
        // The initial parent property is the visual parent, which puts the item on the page. It
        // does not settle who deletes the object.
        QObject* made =
            component.createWithInitialProperties({{QStringLiteral("parent"), QVariant::fromValue(page)}});
        EXPECT_NE(made, nullptr) << component.errorString().toStdString();
        if (made) {
            // The object parent gives ownership to the page, so an item that a test leaves behind
            // is deleted with it.
            made->setParent(page);
        }
        return made;
    }

    // Opens the receive-by-code dialog; its answer lands in the returned slot.
    std::shared_ptr<std::optional<QVariant>> openCodeDialog(ReceiveCodeDialog& model) {
        // An empty slot means that the dialog is still open; a filled one holding an invalid
        // QVariant means that it closed without a code. Shared ownership keeps the slot alive for
        // the coroutine even if the caller drops it.
        auto answer = std::make_shared<std::optional<QVariant>>();
        // The dialog receives a bare pointer, so the caller's model has to outlive it.
        const QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}};
        // Everything is passed as a parameter, not captured: parameters are copied into the
        // coroutine frame, while captures would die with the temporary lambda at the end of this
        // statement.
        spawn(
            [](DialogHost* host, QVariantMap props,
               std::shared_ptr<std::optional<QVariant>> out) -> QCoro::Task<void> {
                *out = co_await host->open(QStringLiteral("ReceiveCodeDialog"), props);
            }(app->dialogs(), properties, answer),
            QStringLiteral("test dialog"));
        // ASSERT macros need a function returning void, and this one returns the slot, so they sit
        // in a lambda that is called at once.
        [&] {
            ASSERT_EQ(app->dialogs()->openDialogs().size(), 1);
            QObject* dialog = app->dialogs()->openDialogs().first();
            ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
        }();
        return answer;
    }
};

// Keeps what it saw for later checks: hovered stays true after the drag has ended, and the URLs
// are stored as strings so that C++ can read them as a string list.
constexpr char kDropArea[] = R"(
import QtQuick
DropArea {
    property var dropped: []
    property bool hovered: false
    x: 100; y: 150; width: 200; height: 100
    onEntered: (drag) => { hovered = true; drag.accept(Qt.CopyAction) }
    onDropped: (drop) => {
        const urls = [];
        for (let i = 0; i < drop.urls.length; ++i)
            urls.push(drop.urls[i].toString());
        dropped = urls;
        drop.accept(Qt.CopyAction);
    }
}
)";

}  // namespace

TEST_F(TestControlView, FilesDroppedFromOutsideReachTheDropAreaUnderTheItemsCentre) {
    open();
    QTemporaryDir folder;
    // The blank in the name checks that a path survives being turned into a URL and back.
    const QString blank = folder.filePath(QStringLiteral("a report.pdf"));
    const QString plain = folder.filePath(QStringLiteral("b.txt"));
    for (const QString& path : {blank, plain}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QObject* target = onPage(kDropArea);
    ASSERT_NE(target, nullptr);
    target->setObjectName(QStringLiteral("dropTarget"));
    // A drop area that takes other things than files.
    QObject* other =
        onPage(QByteArray(kDropArea).replace("x: 100;", "keys: [\"text/x-kovra-none\"]; x: 100;"));
    ASSERT_NE(other, nullptr);
    other->setObjectName(QStringLiteral("otherTarget"));
    // The first area spans y 150 to 250, so at 260 the two do not overlap and each centre belongs
    // to one of them.
    other->setProperty("y", 260);

    EXPECT_EQ(run({QStringLiteral("drop"), QStringLiteral("dropTarget"), blank, plain}),
              QStringLiteral("dropped dropTarget"));
    // Set in onEntered, so the drag really entered the area and was not just dropped.
    EXPECT_TRUE(target->property("hovered").toBool());
    const QStringList dropped = target->property("dropped").toStringList();
    ASSERT_EQ(dropped.size(), 2);
    EXPECT_EQ(QUrl(dropped[0]).toLocalFile(), blank);
    EXPECT_EQ(QUrl(dropped[1]).toLocalFile(), plain);
    // No drag is left hanging over the area once the command has answered.
    EXPECT_FALSE(target->property("containsDrag").toBool());

    // The keys filter admits one made-up type, so a drag carrying files is turned away and nothing
    // is recorded.
    EXPECT_EQ(run({QStringLiteral("drop"), QStringLiteral("otherTarget"), blank}),
              QStringLiteral("drop refused otherTarget"));
    EXPECT_TRUE(other->property("dropped").toStringList().isEmpty());
    EXPECT_EQ(run({QStringLiteral("drop"), QStringLiteral("nowhere"), blank}), QStringLiteral("no nowhere"));
}

TEST_F(TestControlView, TabKeysAndTypingReachTheFocusedControl) {
    open();
    ReceiveCodeDialog typed;
    auto answer = openCodeDialog(typed);
    // The opened dialog puts the focus in its code field, so both focus commands below have to
    // move it.
    ASSERT_TRUE(
        waitUntil([&] { return focused() && focused()->objectName() == QStringLiteral("codeField"); }));
    EXPECT_EQ(run({QStringLiteral("focus"), QStringLiteral("receiveButton")}),
              QStringLiteral("focused receiveButton"));
    EXPECT_EQ(focused()->objectName(), QStringLiteral("receiveButton"));
    EXPECT_EQ(run({QStringLiteral("focus"), QStringLiteral("cancelButton")}),
              QStringLiteral("focused cancelButton"));
    // Typed with a blank in it, which the field leaves out.
    EXPECT_EQ(run({QStringLiteral("type"), QStringLiteral("codeField"), QStringLiteral("abcd efgh")}),
              QStringLiteral("typed codeField"));
    // No button is pressed: the eighth letter completes the code and the dialog answers by itself,
    // with "abcd efgh" turned into "ABCD-EFGH".
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(answer->value(), QVariant(QStringLiteral("ABCD-EFGH")));

    ReceiveCodeDialog cancelled;
    answer = openCodeDialog(cancelled);
    ASSERT_EQ(run({QStringLiteral("focus"), QStringLiteral("cancelButton")}),
              QStringLiteral("focused cancelButton"));
    // Space goes to whichever control has the focus, here the cancel button, and presses it.
    EXPECT_EQ(run({QStringLiteral("key"), QStringLiteral("Space")}), QStringLiteral("key Space"));
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    // The slot is filled, but with an invalid QVariant: the dialog was closed without a code.
    EXPECT_FALSE(answer->value().isValid());

    ReceiveCodeDialog escaped;
    answer = openCodeDialog(escaped);
    EXPECT_EQ(run({QStringLiteral("key"), QStringLiteral("Escape")}), QStringLiteral("key Escape"));
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_FALSE(answer->value().isValid());
    // Carries out pending deleteLater calls, so that objects discarded with the dialogs are gone
    // before the page is used again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // An item Tab never reaches, and keys that are none.
    QObject* target = onPage(kDropArea);
    ASSERT_NE(target, nullptr);
    target->setObjectName(QStringLiteral("dropTarget"));
    // A DropArea is not a Tab stop, so the search for it has to end with an answer instead of
    // going round for good.
    EXPECT_EQ(run({QStringLiteral("focus"), QStringLiteral("dropTarget")}),
              QStringLiteral("no focus dropTarget"));
    EXPECT_EQ(run({QStringLiteral("key"), QStringLiteral("Nothing")}), QStringLiteral("no key Nothing"));
}

TEST_F(TestControlView, TheSnackBarIsReadAndPressedAfterTheDialogs) {
    open();
    int added = 0;
    app->snackBars().showAppBar(QStringLiteral("Kovra"), QStringLiteral("Favorite link is invalid."));
    // Queued behind the first bar, which is still the one read below. The counter shows whether
    // the offer's action has run.
    app->snackBars().offerFavorite(QStringLiteral("Sara"), false, [&] { ++added; });
    EXPECT_EQ(run({QStringLiteral("text"), QStringLiteral("snackBarLine")}),
              QStringLiteral("snackBarLine=Favorite link is invalid."));
    // Under an open dialog the bar is still read, and the dialog still answers.
    ReceiveCodeDialog model;
    auto answer = openCodeDialog(model);
    // Closing the first bar brings up the waiting offer while the dialog is still open.
    app->snackBars().current()->close();
    EXPECT_EQ(run({QStringLiteral("text"), QStringLiteral("snackBarTitle")}),
              QStringLiteral("snackBarTitle=Add Sara to cloud favorites?"));
    EXPECT_EQ(run({QStringLiteral("press"), QStringLiteral("cancelButton")}),
              QStringLiteral("pressed cancelButton"));
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    // The press went to the dialog's button and did not set off the offer behind it.
    EXPECT_EQ(added, 0);
    EXPECT_EQ(run({QStringLiteral("press"), QStringLiteral("snackBarAction")}),
              QStringLiteral("pressed snackBarAction"));
    EXPECT_EQ(added, 1);
    // Pressing the action also takes the bar away, so its title can no longer be found.
    EXPECT_EQ(run({QStringLiteral("text"), QStringLiteral("snackBarTitle")}),
              QStringLiteral("no snackBarTitle"));
}

TEST_F(TestControlView, ADisabledButtonIsNotPressed) {
    open();
    QObject* button = onPage(R"(
import QtQuick.Controls
Button {
    property int clicks: 0
    enabled: false
    onClicked: clicks += 1
}
)");
    ASSERT_NE(button, nullptr);
    button->setObjectName(QStringLiteral("laterButton"));
    EXPECT_EQ(run({QStringLiteral("press"), QStringLiteral("laterButton")}),
              QStringLiteral("disabled laterButton"));
    EXPECT_EQ(button->property("clicks").toInt(), 0);
    // The same button is pressed again, so enabled is the one thing that differs between the
    // refusal and the click.
    button->setProperty("enabled", true);
    EXPECT_EQ(run({QStringLiteral("press"), QStringLiteral("laterButton")}),
              QStringLiteral("pressed laterButton"));
    EXPECT_EQ(button->property("clicks").toInt(), 1);
}

TEST_F(TestControlView, TheOpenFilePickerIsAnsweredWithTheFilesGiven) {
    open();
    // Without an open picker the command says so instead of waiting for one.
    EXPECT_EQ(run({QStringLiteral("pick"), QStringLiteral("/tmp/a.txt")}), QStringLiteral("no picker"));
    platform::QtFilePicker picker([this] { return window.get(); });
    QTemporaryDir folder;
    const QStringList files{folder.filePath(QStringLiteral("one report.pdf")),
                            folder.filePath(QStringLiteral("b.jpg"))};
    // The outer optional tells whether pick() has returned, the inner one whether it gave a list
    // of files.
    auto picked = std::make_shared<std::optional<std::optional<QStringList>>>();
    // The coroutine holds the picker by reference, so the picker must stay in scope until the slot
    // is filled.
    spawn([](platform::QtFilePicker& p, std::shared_ptr<std::optional<std::optional<QStringList>>> out)
              -> QCoro::Task<void> { *out = co_await p.pick(false); }(picker, picked),
          QStringLiteral("test pick"));
    ASSERT_TRUE(waitUntil([&] { return picker.isOpen(); }));
    EXPECT_EQ(run({QStringLiteral("pick"), files[0], files[1]}), QStringLiteral("picked 2"));
    ASSERT_TRUE(waitUntil([&] { return picked->has_value(); }));
    // The first star goes through the shared pointer and the second through the outer optional,
    // leaving the picker's own result to compare.
    EXPECT_EQ(**picked, std::optional(files));
    EXPECT_FALSE(picker.isOpen());
    // An answered picker counts as closed, so a second answer finds none.
    EXPECT_EQ(run({QStringLiteral("pick"), files[0]}), QStringLiteral("no picker"));
}

TEST_F(TestControlView, AnEntryOutOfSightIsChosenReadAndAnItemIsPlacedAsDrawn) {
    open();
    // Forty entries, numbered 0 to 39: "Entry 37" lies far down the list and "Entry 40" is the
    // first one that does not exist.
    QObject* list = onPage(R"(
import QtQuick.Controls
ComboBox {
    property int activations: 0
    model: Array.from({length: 40}, (_, i) => "Entry " + i)
    onActivated: activations += 1
}
)");
    ASSERT_NE(list, nullptr);
    list->setObjectName(QStringLiteral("entries"));
    EXPECT_EQ(run({QStringLiteral("choose"), QStringLiteral("entries"), QStringLiteral("Entry 37")}),
              QStringLiteral("chose entries Entry 37"));
    EXPECT_EQ(list->property("currentIndex").toInt(), 37);
    // A ComboBox emits activated when the user picks an entry, not when code sets currentIndex, so
    // the count shows that the entry was chosen as a user would.
    EXPECT_EQ(list->property("activations").toInt(), 1);
    EXPECT_EQ(run({QStringLiteral("property"), QStringLiteral("entries"), QStringLiteral("displayText")}),
              QStringLiteral("entries.displayText=Entry 37"));
    EXPECT_EQ(run({QStringLiteral("property"), QStringLiteral("entries"), QStringLiteral("nothing")}),
              QStringLiteral("no entries.nothing"));
    auto* popup = list->property("popup").value<QObject*>();
    // The list has to be closed again before the next choice starts from the same state.
    ASSERT_TRUE(waitUntil([&] { return !popup->property("visible").toBool(); }));
    EXPECT_EQ(run({QStringLiteral("choose"), QStringLiteral("entries"), QStringLiteral("Entry 40")}),
              QStringLiteral("no entries Entry 40"));
    // A missing entry activates nothing, so the count stays at 1.
    EXPECT_EQ(list->property("activations").toInt(), 1);

    // Scaled about its corner, as the floating buttons are in a narrow window.
    QObject* box = onPage(R"(
import QtQuick
Item { x: 40; y: 60; width: 100; height: 20; scale: 0.5; transformOrigin: Item.BottomRight }
)");
    ASSERT_NE(box, nullptr);
    box->setObjectName(QStringLiteral("box"));
    QQuickWindow* scene = app->widget()->quickWindow();
    // The box's visual parent is the page, whose place in the scene is added to the expected
    // position.
    const QPointF page = qobject_cast<QQuickItem*>(box)->parentItem()->mapToScene(QPointF(0, 0));
    // The fixed corner is at 40+100=140 and 60+20=80. At half scale the box measures 50x10, so its
    // drawn top left is 140-50=90 and 80-10=70, not the 40 and 60 it was given.
    EXPECT_EQ(run({QStringLiteral("where"), QStringLiteral("box")}),
              QStringLiteral("box at %1,%2 size 50x10 in %3x%4")
                  .arg(int(page.x()) + 90)
                  .arg(int(page.y()) + 70)
                  .arg(scene->width())
                  .arg(scene->height()));
    EXPECT_EQ(run({QStringLiteral("where"), QStringLiteral("nowhere")}), QStringLiteral("no nowhere"));
}

TEST_F(TestControlView, APressedSwitchTurnsOverAsUnderAClick) {
    open();
    // A settings row and a plain switch, each answering its toggle as the
    // views do.
    for (const QByteArray& qml : {QByteArray(R"(
import QtQuick.Controls
SwitchDelegate {
    property int toggles: 0
    property int clicks: 0
    onToggled: toggles += 1
    onClicked: clicks += 1
}
)"),
                                  QByteArray(R"(
import QtQuick.Controls
Switch {
    property int toggles: 0
    property int clicks: 0
    checked: true
    onToggled: toggles += 1
    onClicked: clicks += 1
}
)")}) {
        QObject* control = onPage(qml);
        ASSERT_NE(control, nullptr);
        control->setObjectName(QStringLiteral("aSwitch"));
        // The delegate starts off and the plain switch on, so the two rounds cover both
        // directions.
        const bool before = control->property("checked").toBool();
        EXPECT_EQ(run({QStringLiteral("press"), QStringLiteral("aSwitch")}),
                  QStringLiteral("pressed aSwitch"));
        EXPECT_EQ(control->property("checked").toBool(), !before);
        // Setting checked from code would not emit toggled, so one toggle and one click show that
        // the press went the way of a real click.
        EXPECT_EQ(control->property("toggles").toInt(), 1);
        EXPECT_EQ(control->property("clicks").toInt(), 1);
        EXPECT_EQ(
            run({QStringLiteral("property"), QStringLiteral("aSwitch"), QStringLiteral("checked")}),
            QStringLiteral("aSwitch.checked=") + (before ? QStringLiteral("false") : QStringLiteral("true")));
        // The next round reuses the name, so this control must be gone before a command looks it
        // up.
        delete control;
    }
}

TEST_F(TestControlView, EveryAnswerIsOneLineWithItsBreaksEscaped) {
    open();
    QObject* label = onPage(R"(
import QtQuick.Controls
Label {}
)");
    ASSERT_NE(label, nullptr);
    label->setObjectName(QStringLiteral("label"));
    // Backslashes are doubled too; otherwise the text C:\new would read the same as "C:", a line
    // break and "ew". U+2028 is a line separator and is escaped like the ordinary breaks.
    const struct {
        QString shown;
        QString answered;
    } rows[] = {
        {QStringLiteral("Receive\ncode"), QStringLiteral("Receive\\ncode")},
        {QStringLiteral("a\r\nb"), QStringLiteral("a\\r\\nb")},
        {QStringLiteral("C:\\new"), QStringLiteral("C:\\\\new")},
        {QStringLiteral("one\u2028two"), QStringLiteral("one\\u2028two")},
        {QStringLiteral("plain"), QStringLiteral("plain")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown.toStdString());
        label->setProperty("text", row.shown);
        // run() would clear the log between the commands and keep one answer. Here both are
        // collected, so a surplus or missing answer line fails the comparison as well.
        log.clear();
        runTestControlCommand({QStringLiteral("text"), QStringLiteral("label")});
        runTestControlCommand({QStringLiteral("property"), QStringLiteral("label"), QStringLiteral("text")});
        QStringList answers;
        for (const QString& line : log.lines()) {
            if (const qsizetype at = line.indexOf(QStringLiteral("TestControl: ")); at >= 0) {
                answers << line.mid(at + 13);
            }
        }
        EXPECT_EQ(answers, (QStringList{QStringLiteral("label=") + row.answered,
                                        QStringLiteral("label.text=") + row.answered}));
    }
}
