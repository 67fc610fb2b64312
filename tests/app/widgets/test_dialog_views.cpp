// The dialogs in the real root view, each with its model: they load without
// a QML warning, their controls reach the model, and the accept and QR
// dialogs are photographed in English and Arabic, as is the transfer-code
// dialog.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <memory>

#include "fake_clipboard.h"
#include "keep_awake/keep_awake_backend.h"
#include "l10n/app_localizations_object.h"
#include "no_keep_awake.h"
#include "root_view_fixture.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "screens/lan_receive_controller.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/desktop/wakelock.h"
#include "services/device/app_settings.h"
#include "services/lan/lan_server.h"
#include "share/share_service.h"
#include "utilities/async.h"
#include "view_capture.h"
#include "widgets/accept_dialogs.h"
#include "widgets/dialog_host.h"
#include "widgets/lan_failure_dialog.h"
#include "widgets/qr_dialogs.h"
#include "widgets/receive_code_dialog.h"
#include "widgets/share_log_dialog.h"
#include "widgets/stranger_code_dialog.h"
#include "window/window_control.h"

using namespace kovra;
using kovra::test::NoKeepAwake;
using kovra::test::runTask;
using kovra::test::waitUntil;

namespace {

// Every test starts with open(), which builds the root view that the other helpers reach through
// `app` and `window`. show() then starts a coroutine that waits on the dialog host and stores the
// answer when the dialog closes. Tests act on the controls and wait for that answer while the
// event loop runs.
struct DialogViewFixture : test::RootViewTest {
    void open(const QString& locale = QStringLiteral("en")) { openRootView(locale); }

    // Opens a dialog of the module and waits until it shows.
    std::shared_ptr<std::optional<QVariant>> show(const QString& component, QVariantMap properties,
                                                  QObject** dialog) {
        // Shared with the coroutine, which may finish after the caller has gone on. An empty
        // optional means that the dialog is still unanswered; an optional holding an invalid
        // QVariant means that it was closed without a choice.
        auto answer = std::make_shared<std::optional<QVariant>>();
        // The coroutine takes its data as parameters and captures nothing. Parameters are copied
        // into its frame, whereas captures would live in the temporary lambda, which is gone once
        // this statement ends.
        spawn(
            [](DialogHost* host, QString name, QVariantMap props,
               std::shared_ptr<std::optional<QVariant>> out) -> QCoro::Task<void> {
                *out = co_await host->open(name, props);
            }(app->dialogs(), component, properties, answer),
            QStringLiteral("test dialog"));
        // ASSERT macros return from the enclosing function without a value, which show() cannot
        // do, hence the small lambda. It leaves only itself on failure, so the code below must
        // cope with an empty list. The check comes right after the spawn: the host has to list the
        // dialog before open() first suspends, and no other dialog may still be open.
        [&] { ASSERT_EQ(app->dialogs()->openDialogs().size(), 1); }();
        *dialog = app->dialogs()->openDialogs().value(0);
        // value(0) gives null for an empty list. Callers therefore assert on the dialog before
        // they use it.
        if (*dialog) {
            [&] { ASSERT_TRUE(waitUntil([&] { return (*dialog)->property("opened").toBool(); })); }();
        }
        return answer;
    }

    // Searches the dialog's object tree for a matching objectName. A missing item is recorded as a
    // failure but does not stop the test, so callers may get null.
    static QQuickItem* item(QObject* dialog, const char* name) {
        auto* found = dialog->findChild<QQuickItem*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Emits the button's own signal, with no pointer position or hit test involved. Focus stays
    // where it was, and the answer may arrive only after the event loop has run.
    static void click(QObject* dialog, const char* name) {
        if (QQuickItem* button = item(dialog, name)) {
            QMetaObject::invokeMethod(button, "clicked");
        }
    }

    void saveScreenshot(const QString& name) { test::saveViewScreenshot(*window, *app->widget(), name); }
};

// A request as it would come from another device. Its 5'452'595 bytes are 5.2 MB after rounding,
// which the summaries below expect, and its three files match the description "3 files".
std::shared_ptr<LanAcceptRequest> request(const QString& name, const QString& description = {}) {
    auto r = std::make_shared<LanAcceptRequest>();
    r->id = QStringLiteral("dev-a");
    r->identity = QStringLiteral("key-a");
    r->name = name;
    r->description = description;
    r->fileCount = 3;
    r->totalBytes = 5'452'595;
    return r;
}

}  // namespace

TEST_F(DialogViewFixture, TheAcceptDialogShowsTheSenderAsWrittenAndAnswersThroughTheRequest) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        // A batch, described as every sender describes one.
        auto r = request(QStringLiteral("<b>Ali</b>'s laptop"), QStringLiteral("3 files"));
        // The accept callback is left empty because this test only declines, which does not go
        // through it.
        LanAcceptDialog model(r, {});
        QObject* dialog = nullptr;
        // The property holds a bare pointer to the model on this stack, so the dialog has to be
        // answered before the loop body ends.
        auto answer = show(QStringLiteral("AcceptDialog"),
                           {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}}, &dialog);
        ASSERT_NE(dialog, nullptr);
        QQuickItem* sender = item(dialog, "acceptSender");
        ASSERT_NE(sender, nullptr);
        // The name comes from another device. As plain text its tags appear as characters instead
        // of turning the name bold.
        EXPECT_EQ(sender->property("textFormat").toInt(), int(Qt::PlainText));
        EXPECT_TRUE(sender->property("text").toString().endsWith(QStringLiteral("<b>Ali</b>'s laptop")));
        const QString summary = item(dialog, "acceptSummary")->property("text").toString();
        // mid(1) skips one character that the view puts in front of the model's text. The rest is
        // the sender's "3 files" in the catalogue's wording, so the Arabic pass expects Arabic.
        EXPECT_EQ(summary.mid(1), UiHost::instance().strings()->catalogue().fileCount(3) +
                                      QStringLiteral(" (\u20685.2 MB\u2069)"));
        // Both buttons side by side within the dialog.
        EXPECT_EQ(item(dialog, "acceptButtons")->property("columns").toInt(), 2);
        saveScreenshot(QStringLiteral("accept_dialog_%1.png").arg(QString::fromLatin1(locale)));
        test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("accept dialog"));

        click(dialog, "declineButton");
        // The click reaches the model at once, but the waiting coroutine needs the event loop to
        // resume and store its answer.
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(r->decision(), false);
        EXPECT_TRUE(app->dialogs()->openDialogs().isEmpty());
    }
}

// The name is 83 characters long, many of them among the widest letters. In 320 pixels that leaves
// less than 4 for each, so shrinking alone cannot make it fit and the cut has to happen as well.
TEST_F(DialogViewFixture, AVeryLongSenderNameStaysOnOneLineShrunkThenCut) {
    open();
    LanAcceptDialog model(
        request(QString(12, QLatin1Char('W')) + QStringLiteral(" of the very long device names ") +
                QString(40, QLatin1Char('M'))),
        {});
    QObject* dialog = nullptr;
    auto answer = show(QStringLiteral("AcceptDialog"),
                       {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}}, &dialog);
    ASSERT_NE(dialog, nullptr);
    QQuickItem* sender = item(dialog, "acceptSender");
    EXPECT_EQ(sender->property("lineCount").toInt(), 1);
    EXPECT_TRUE(sender->property("truncated").toBool());
    EXPECT_LE(sender->property("width").toDouble(), 320);
    saveScreenshot(QStringLiteral("accept_dialog_long_name.png"));
    // Closes the dialog without a button. The coroutine must still resume, and it has to do so
    // while the model exists.
    app->dialogs()->withdrawAll();
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
}

TEST_F(DialogViewFixture, TheControllerAsksInTheRootViewAndAClosedWindowDeclines) {
    // After the root view: opening it gives the process new settings.
    open();
    TransferTrayController tray;
    LanReceiveSeams seams;
    // Raising the window is replaced by nothing, so the test does not depend on the desktop's
    // window handling.
    seams.bringToFront = [] {};
    LanReceiveController controller(AppSettings::instance(), tray, seams);
    std::function<QCoro::Task<void>(std::shared_ptr<LanAcceptRequest>)> handler;
    // The test stands in for the server: it receives the handler that the controller installs and
    // later calls it with requests of its own. It has to be installed before the first call, since
    // an empty std::function would throw.
    controller.installLink({.setAcceptHandler = [&](auto h) { handler = std::move(h); }});

    auto accepted = request(QStringLiteral("Sara"), QStringLiteral("notes.txt"));
    // The handler is a coroutine that stays suspended while the dialog is up. The decision is read
    // from the shared request, not from the handler.
    spawn(handler(accepted), QStringLiteral("accept"));
    ASSERT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().size() == 1; }));
    QObject* dialog = app->dialogs()->openDialogs().first();
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    EXPECT_TRUE(item(dialog, "acceptSummary")
                    ->property("text")
                    .toString()
                    .endsWith(QStringLiteral("notes.txt (\u20685.2 MB\u2069)")));
    click(dialog, "acceptButton");
    ASSERT_TRUE(waitUntil([&] { return accepted->decision().has_value(); }));
    EXPECT_EQ(accepted->decision(), true);
    // Accepting leaves a job in the tray for the coming transfer.
    ASSERT_EQ(tray.jobs().size(), 1);
    // The first call fetches the job's dismiss callback and the second runs it. The job has to go
    // now, because the last check of this test expects an empty tray after the declined request.
    tray.jobs()[0]->onDismiss()();

    auto unanswered = request(QStringLiteral("Omid"));
    spawn(handler(unanswered), QStringLiteral("accept"));
    ASSERT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().size() == 1; }));
    // Destroys the root view while the question is open. The request must end up declined, or the
    // sender would wait for an answer that nobody can give any more. From here on `app` is null.
    app.reset();
    ASSERT_TRUE(waitUntil([&] { return unanswered->decision().has_value(); }));
    EXPECT_EQ(unanswered->decision(), false);
    EXPECT_TRUE(tray.jobs().isEmpty());
}

TEST_F(DialogViewFixture, TheCodeFieldRewritesWhatIsTypedAndClosesWithTheCode) {
    open();
    ReceiveCodeDialog typed;
    QObject* dialog = nullptr;
    auto answer = show(QStringLiteral("ReceiveCodeDialog"),
                       {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&typed)}}, &dialog);
    ASSERT_NE(dialog, nullptr);
    QQuickItem* field = item(dialog, "codeField");
    // The keys go to the widget, which passes them to the item with focus. Typing before the field
    // has it would lose characters.
    ASSERT_TRUE(waitUntil([&] { return field->hasActiveFocus(); }));
    QTest::keyClicks(app->widget(), QStringLiteral("abcde"));
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("ABCD-E"));
    // Five keys make six characters. The caret has to end up behind the inserted hyphen and the E,
    // or the next letter would be put in front of them.
    EXPECT_EQ(field->property("cursorPosition").toInt(), 6);
    // Seven characters and Receive: nothing happens.
    QTest::keyClicks(app->widget(), QStringLiteral("fg"));
    click(dialog, "receiveButton");
    // Gives a wrongly sent answer the chance to arrive before its absence is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(answer->has_value());
    QTest::keyClicks(app->widget(), QStringLiteral("h"));
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(answer->value(), QVariant(QStringLiteral("ABCD-EFGH")));

    // A pasted code with a blank and one character too many.
    ReceiveCodeDialog pasted;
    // `answer` and `dialog` now belong to the second dialog. Each one gets a fresh model, since a
    // model that has submitted ignores further input.
    answer = show(QStringLiteral("ReceiveCodeDialog"),
                  {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&pasted)}}, &dialog);
    ASSERT_NE(dialog, nullptr);
    field = item(dialog, "codeField");
    ASSERT_TRUE(waitUntil([&] { return field->hasActiveFocus(); }));
    // The filter drops the blank and keeps nine characters, abcdefgh1. Compacting cuts that to
    // eight, so pasting submits at once, just as typing the eighth letter does.
    QGuiApplication::clipboard()->setText(QStringLiteral("abcd efgh1"));
    QTest::keyClick(app->widget(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(answer->value(), QVariant(QStringLiteral("ABCD-EFGH")));

    ReceiveCodeDialog cancelled;
    answer = show(QStringLiteral("ReceiveCodeDialog"),
                  {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&cancelled)}}, &dialog);
    ASSERT_NE(dialog, nullptr);
    click(dialog, "cancelButton");
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    // The outer optional is filled and the value in it is invalid: the dialog was closed, with no
    // code.
    EXPECT_FALSE(answer->value().isValid());
}

TEST_F(DialogViewFixture, TheQrDialogShowsTheCodeWithItsLabel) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        QObject* dialog = nullptr;
        // This dialog has no model. It takes its text and the data to encode as plain properties.
        auto answer = show(QStringLiteral("QrCodeDialog"),
                           {{QStringLiteral("label"), QStringLiteral("ABCD-EFGH")},
                            {QStringLiteral("data"), QStringLiteral("https://kovra.example/app/ABCD-EFGH")}},
                           &dialog);
        ASSERT_NE(dialog, nullptr);
        QQuickItem* code = item(dialog, "qrCode");
        ASSERT_NE(code, nullptr);
        EXPECT_TRUE(code->property("valid").toBool());
        // The window is 450 x 500: its shorter side is under 600.
        const int expected = 300;
        // The window's width does not reduce the size either: the 72 pixels kept free leave 378 of
        // the 450, more than the 300 wanted.
        EXPECT_EQ(code->width(), expected);
        EXPECT_EQ(code->height(), expected);
        // No title was passed, so the dialog has to fall back to the default in the UI language.
        EXPECT_EQ(dialog->property("title").toString(), UiHost::instance().strings()->qrDefaultTitle());
        saveScreenshot(QStringLiteral("qr_dialog_%1.png").arg(QString::fromLatin1(locale)));
        test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("QR dialog"));
        click(dialog, "closeButton");
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    }
}

TEST_F(DialogViewFixture, TheShareLogDialogClearsWithoutClosing) {
    open();
    int cleared = 0;
    // The log is white space only, so the text shown is the notice for an empty log.
    ShareLogDialog model(QStringLiteral("\n \n\n"), [&] { ++cleared; });
    QObject* dialog = nullptr;
    auto answer = show(QStringLiteral("ShareLogDialog"),
                       {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}}, &dialog);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(item(dialog, "shareLogText")->property("text").toString(), QStringLiteral("No share log yet."));
    click(dialog, "clearButton");
    // Clearing must not close the dialog. The event loop runs once so that an answer sent by
    // mistake would be stored before the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(cleared, 1);
    EXPECT_FALSE(answer->has_value());
    click(dialog, "doneButton");
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
}

TEST_F(DialogViewFixture, TheCodeAndShareLogDialogsFitTheWindowInBothDirections) {
    // Shows the dialog on `model`, checks its width, shoots it and closes it.
    const auto fitsAndCloses = [&](const QString& component, QObject& model, const QString& shot,
                                   const char* closeButton) {
        // The lambda returns nothing, so ASSERT can be used in it directly. A failure leaves the
        // lambda but not the test, and the next dialog is still tried.
        QObject* dialog = nullptr;
        auto answer =
            show(component, {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}}, &dialog);
        ASSERT_NE(dialog, nullptr);
        // Measured against the widget's real width, since a label that fits in one language may
        // push the dialog too wide in the other.
        EXPECT_LE(dialog->property("width").toReal(), app->widget()->width());
        saveScreenshot(shot);
        test::expectKeyboardAccessible(*app->widget(), dialog, component);
        // Turns null by itself when the dialog is destroyed, which the last check of this lambda
        // uses to prove that the deletion has happened.
        const QPointer<QObject> closing = dialog;
        click(dialog, closeButton);
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        // The host lets an answered dialog go with deleteLater, which only
        // the program's own event loop carries out; here it would stay on
        // screen behind the next dialog's shot.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(closing.isNull());
    };
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        const QString suffix = QString::fromLatin1(locale) + QStringLiteral(".png");
        // Declared inside the loop, so it dies with each pass. The dialog that points to it is
        // already deleted by then, because fitsAndCloses() waits for that.
        ReceiveCodeDialog code;
        fitsAndCloses(QStringLiteral("ReceiveCodeDialog"), code,
                      QStringLiteral("receive_code_dialog_") + suffix, "cancelButton");
        ShareLogDialog log(QStringLiteral("report.pdf -> Ali's laptop\nphoto.jpg -> Family"), [] {});
        fitsAndCloses(QStringLiteral("ShareLogDialog"), log, QStringLiteral("share_log_dialog_") + suffix,
                      "doneButton");
    }
}

TEST_F(DialogViewFixture, TheCloudAcceptDialogAnswersTrueOrFalse) {
    open();
    for (const char* button : {"acceptButton", "declineButton"}) {
        SCOPED_TRACE(button);
        // A new model for each button. With one file and 1023 bytes it covers the singular and the
        // largest size still given in bytes.
        CloudAcceptDialog model(QStringLiteral("Sara"), 1, 1023);
        QObject* dialog = nullptr;
        auto answer = show(QStringLiteral("AcceptDialog"),
                           {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}}, &dialog);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(item(dialog, "acceptSummary")->property("text").toString().mid(1),
                  QStringLiteral("1 file (\u20681023 B\u2069)"));
        click(dialog, button);
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        // The expected answer follows from the button's name. QByteArray makes this a comparison
        // of the characters; two const char pointers would be compared by address.
        EXPECT_EQ(answer->value(), QVariant(QByteArray(button) == "acceptButton"));
        // Lets work queued by the answer run before the next pass opens its dialog.
        QCoreApplication::processEvents();
    }
}

TEST_F(DialogViewFixture, EachDialogOpensWithItsDefaultButtonFocusedAndReturnPressesIt) {
    open();
    CloudAcceptDialog accept(QStringLiteral("Sara"), 2, 10);
    ShareLogDialog log(QStringLiteral("a -> b"), [] {});
    ReceiveCodeDialog code;
    ReceiveCodeDialog linkCode;
    // An answer that is there but invalid, as closing without a choice gives. It needs a name: an
    // empty pair of braces in a row would create an empty optional, which stands for a dialog that
    // stays open.
    const QVariant none;
    const struct {
        const char* component;
        QVariantMap properties;
        // The objectName of the item that should have focus once the dialog is open.
        const char* focused;
        // What Return answers; none where Return keeps the dialog open.
        std::optional<QVariant> answer;
    } rows[] = {
        // Anyone nearby can open it: a stray Return declines.
        {"AcceptDialog", {{"model", QVariant::fromValue<QObject*>(&accept)}}, "declineButton", QVariant(false)},
        {"ConfirmDialog", {{"message", QStringLiteral("Send 3 files?")}}, "confirmButton", QVariant(true)},
        {"QrCodeDialog",
         {{"label", QStringLiteral("ABCD-EFGH")}, {"data", QStringLiteral("x")}},
         "closeButton",
         none},
        {"ShareLogDialog", {{"model", QVariant::fromValue<QObject*>(&log)}}, "doneButton", none},
        {"ImportingOverlay", {}, "cancelButton", QVariant(QStringLiteral("cancel"))},
        {"LanFailureDialog", {{"deviceName", QStringLiteral("Ali")}}, "cloudButton", QVariant(QStringLiteral("cloud"))},
        // Its field, where the code is typed; Return there submits as Receive does.
        {"ReceiveCodeDialog", {{"model", QVariant::fromValue<QObject*>(&code)}}, "codeField", std::nullopt},
        // A code a link brought is claimed only by a deliberate Receive.
        {"ReceiveCodeDialog",
         {{"model", QVariant::fromValue<QObject*>(&linkCode)}, {"prefilled", QStringLiteral("ABCD-EFGH")}},
         "cancelButton",
         none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.component);
        QObject* dialog = nullptr;
        auto answer = show(QString::fromLatin1(row.component), row.properties, &dialog);
        ASSERT_NE(dialog, nullptr);
        // Focus is read from the window of the QML scene, because the widget around it knows only
        // whether the scene as a whole has focus. It is read before the key press, which may close
        // the dialog.
        QQuickItem* focused = app->widget()->quickWindow()->activeFocusItem();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName(), QString::fromLatin1(row.focused));
        // Through the window, as the keyboard's keys come, focused or not.
        QTest::keyClick(window->windowHandle(), Qt::Key_Return);
        // An optional holding an invalid QVariant still takes this branch, and two invalid values
        // compare equal.
        if (row.answer) {
            ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
            EXPECT_EQ(answer->value(), *row.answer);
        } else {
            // The code field is empty here, so Return has nothing to submit. The loop runs once
            // before the check to let a wrong answer through.
            QCoreApplication::processEvents();
            EXPECT_FALSE(answer->has_value());
            // The dialog is still open and has to be closed by hand, because show() expects to
            // find its own dialog as the only one.
            app->dialogs()->withdrawAll();
        }
        // Deletes the closed dialog now. Otherwise it would linger in the scene while the next row
        // checks the focus.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(DialogViewFixture, KeysPressedWhileTheDialogFadesInAreKept) {
    open();
    CloudAcceptDialog model(QStringLiteral("Sara"), 2, 10);
    // Opens the dialog without show(), which would wait until the fade is over and so miss the
    // moment under test.
    auto answer = std::make_shared<std::optional<QVariant>>();
    const QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}};
    spawn(
        [](DialogHost* host, QVariantMap props,
           std::shared_ptr<std::optional<QVariant>> out) -> QCoro::Task<void> {
            *out = co_await host->open(QStringLiteral("AcceptDialog"), props);
        }(app->dialogs(), properties, answer),
        QStringLiteral("test dialog"));
    ASSERT_EQ(app->dialogs()->openDialogs().size(), 1);
    QObject* dialog = app->dialogs()->openDialogs().first();
    // Makes sure that the fade is still running; if the dialog were open already, the rest would
    // prove nothing.
    ASSERT_FALSE(dialog->property("opened").toBool());
    QQuickWindow* scene = app->widget()->quickWindow();
    // The default button has to have focus from the start of the fade, not from its end.
    ASSERT_NE(scene->activeFocusItem(), nullptr);
    EXPECT_EQ(scene->activeFocusItem()->objectName(), QStringLiteral("declineButton"));
    // Tab moves from Decline to Accept while the dialog is still fading in.
    QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    // The end of the fade must not put focus back on the default button.
    EXPECT_EQ(scene->activeFocusItem()->objectName(), QStringLiteral("acceptButton"));
    // The result tells the two cases apart: Return on Accept answers true, while on the default
    // button it would answer false.
    QTest::keyClick(window->windowHandle(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(answer->value(), QVariant(true));
}

TEST_F(DialogViewFixture, TheTransferCodeDialogCopiesSharesOrShowsItsLinkAsAQrCode) {
    const QString code = QStringLiteral("ABCD-EFGH");
    const QString link = QStringLiteral("https://kovra.example/app/ABCD-EFGH");
    test::FakeClipboard clipboard;
    // Sharing writes to the same fake clipboard as copying, so `texts` records both in order:
    // first the copied code, then the invitation.
    platform::ClipboardShareService share(clipboard);
    // Shows the dialog and waits until it is open; null when it is not there.
    const auto showCode = [&](std::shared_ptr<ShownDialog>& shown) -> QObject* {
        // The dialog from the step before may be closed but not yet deleted. It is removed first,
        // so that the new one is alone in the scene.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The handle is returned at once, without a coroutine. It tells whether this particular
        // dialog is still open and can close it from the program's side.
        shown =
            showStrangerCodeDialog(*app->dialogs(), code, link, {.clipboard = &clipboard, .share = &share});
        if (!shown || app->dialogs()->openDialogs().size() != 1) {
            return nullptr;
        }
        QObject* dialog = app->dialogs()->openDialogs().first();
        return waitUntil([&] { return dialog->property("opened").toBool(); }) ? dialog : nullptr;
    };
    // Asks the handle and not the host's list, because the QR button opens another dialog and the
    // list then does not stay empty.
    const auto closed = [&](const std::shared_ptr<ShownDialog>& shown) {
        return waitUntil([&] { return !shown->isOpen(); });
    };
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        // Both languages share the clipboard. Without this the counts and indexes below would be
        // wrong in the second pass.
        clipboard.texts.clear();
        std::shared_ptr<ShownDialog> shown;
        QObject* dialog = showCode(shown);
        ASSERT_NE(dialog, nullptr);
        // Fetched after open(), so that the expected words are in the language of the view just
        // built.
        const AppLocalizationsObject* strings = UiHost::instance().strings();
        EXPECT_EQ(dialog->property("title").toString(), strings->dialogTransferCodeTitle());
        QQuickItem* text = item(dialog, "codeText");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->property("text").toString(), code);
        EXPECT_EQ(text->property("textFormat").toInt(), int(Qt::PlainText));
        // The code can be selected with the mouse but not changed: it sits in a text field that is
        // read-only.
        EXPECT_TRUE(text->property("selectByMouse").toBool());
        EXPECT_TRUE(text->property("readOnly").toBool());
        EXPECT_EQ(item(dialog, "codeHint")->property("text").toString(), strings->shareCodeWithReceiver());
        EXPECT_LE(dialog->property("width").toReal(), app->widget()->width());
        EXPECT_EQ(app->widget()->quickWindow()->activeFocusItem()->objectName(),
                  QStringLiteral("copyButton"));
        saveScreenshot(QStringLiteral("stranger_code_dialog_%1.png").arg(QString::fromLatin1(locale)));
        test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("transfer code dialog"));

        // Copy: the code on the clipboard, the dialog gone.
        click(dialog, "copyButton");
        ASSERT_TRUE(closed(shown));
        // Waited for separately, as the dialog may be closed before the text has been written.
        ASSERT_TRUE(waitUntil([&] { return !clipboard.texts.isEmpty(); }));
        EXPECT_EQ(clipboard.texts, QStringList{code});

        // Share: the invitation with the link, in the UI language.
        dialog = showCode(shown);
        ASSERT_NE(dialog, nullptr);
        click(dialog, "shareButton");
        ASSERT_TRUE(closed(shown));
        ASSERT_TRUE(waitUntil([&] { return clipboard.texts.size() == 2; }));
        EXPECT_EQ(clipboard.texts[1], strings->catalogue().shareLinkText(link));

        // QR: the link as the code, the code as its label, under the default title.
        dialog = showCode(shown);
        ASSERT_NE(dialog, nullptr);
        click(dialog, "qrButton");
        ASSERT_TRUE(closed(shown));
        // The first dialog's handle closes before the QR dialog is sure to be up. Asking for an
        // object without a `data` property gives an invalid value, so this waits until the one
        // dialog listed is the QR dialog.
        ASSERT_TRUE(waitUntil([&] {
            const QList<QObject*> open = app->dialogs()->openDialogs();
            return open.size() == 1 && open[0]->property("data").isValid();
        }));
        QObject* qr = app->dialogs()->openDialogs().first();
        EXPECT_EQ(qr->property("data").toString(), link);
        EXPECT_EQ(qr->property("label").toString(), code);
        EXPECT_EQ(qr->property("title").toString(), strings->qrDefaultTitle());
        // The QR dialog has to go first, because showCode() returns null if it finds more than its
        // own dialog.
        app->dialogs()->withdrawAll();

        // Escape, a press outside, the close button and the flow's own
        // handle close it with nothing done.
        dialog = showCode(shown);
        ASSERT_NE(dialog, nullptr);
        QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
        ASSERT_TRUE(closed(shown));
        dialog = showCode(shown);
        ASSERT_NE(dialog, nullptr);
        // A point in the window's corner, clear of the dialog.
        QTest::mouseClick(app->widget(), Qt::LeftButton, {}, QPoint(3, 3));
        ASSERT_TRUE(closed(shown));
        dialog = showCode(shown);
        ASSERT_NE(dialog, nullptr);
        click(dialog, "closeButton");
        ASSERT_TRUE(closed(shown));
        dialog = showCode(shown);
        ASSERT_NE(dialog, nullptr);
        shown->close();
        // The handle reports closed immediately after close(), with no event loop in between. The
        // host's list may follow a little later and is waited for.
        EXPECT_FALSE(shown->isOpen());
        EXPECT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().isEmpty(); }));
        QCoreApplication::processEvents();
        // Still the two texts from Copy and Share, so none of the four ways of closing wrote
        // anything.
        EXPECT_EQ(clipboard.texts.size(), 2);
    }
}

TEST_F(DialogViewFixture, TheLocalFailureDialogsAnswerRetryOrCloudAndNoneWhenClosed) {
    using K = LanFailureKind;
    using A = LanFailureAnswer;
    const QString name = QStringLiteral("<b>Ali</b>'s laptop");
    // How the dialog is left, and what that answers.
    const struct {
        // Either the objectName of a button to click, or "Escape" or "outside", which are handled
        // separately below.
        const char* how;
        std::optional<A> answer;
    } ways[] = {
        {"retryButton", A::retry}, {"cloudButton", A::cloud}, {"cancelButton", std::nullopt},
        {"Escape", std::nullopt},  {"outside", std::nullopt},
    };
    for (const char* locale : {"en", "ar"}) {
        open(QString::fromLatin1(locale));
        // A reference into the catalogue of the current language, taken anew for each pass after
        // open() has set the language.
        const AppLocalizations& l10n = UiHost::instance().strings()->catalogue();
        for (const K kind : {K::deviceNotReady, K::localTransferFailed}) {
            const bool notReady = kind == K::deviceNotReady;
            for (const auto& way : ways) {
                SCOPED_TRACE(std::string(locale) + " " + (notReady ? "not ready " : "failed ") + way.how);
                // The outer optional says whether the question has finished, the inner one what
                // was chosen. Closing without a choice fills the outer one with an empty inner
                // one, which a single optional could not tell from still waiting.
                auto answer = std::make_shared<std::optional<std::optional<A>>>();
                spawn(
                    [](DialogHost* host, K kind, QString name,
                       std::shared_ptr<std::optional<std::optional<A>>> out) -> QCoro::Task<void> {
                        *out = co_await askLanFailure(*host, kind, name);
                    }(app->dialogs(), kind, name, answer),
                    QStringLiteral("test dialog"));
                // askLanFailure() has to put its dialog up before it first suspends, since no
                // event loop runs between the spawn and this check.
                ASSERT_EQ(app->dialogs()->openDialogs().size(), 1);
                QObject* dialog = app->dialogs()->openDialogs().first();
                ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
                EXPECT_EQ(dialog->property("title").toString(),
                          notReady ? l10n.dialogDeviceNotReadyTitle() : l10n.dialogLocalTransferFailedTitle());
                QQuickItem* body = item(dialog, "lanFailureBody");
                // The body contains the device's name, so the tags in it must appear as written
                // here too.
                EXPECT_EQ(body->property("textFormat").toInt(), int(Qt::PlainText));
                EXPECT_EQ(body->property("content").toString(),
                          notReady ? l10n.dialogDeviceNotReadyBody(name) : l10n.dialogLocalTransferFailedBody(name));
                // All three buttons stay inside the dialog.
                for (const char* button : {"cancelButton", "retryButton", "cloudButton"}) {
                    QQuickItem* b = item(dialog, button);
                    // The button's rectangle is moved into the coordinates of the body's parent,
                    // so both edges can be compared with that item's width. Checking left and
                    // right covers the mirrored Arabic layout as well.
                    const QRectF box = b->mapRectToItem(body->parentItem(), QRectF(0, 0, b->width(), b->height()));
                    EXPECT_GE(box.left(), 0) << button;
                    // Half a pixel of slack allows for positions that are not whole numbers.
                    EXPECT_LE(box.right(), body->parentItem()->width() + 0.5) << button;
                }
                // The picture does not depend on how the dialog is left, so one of the five ways
                // is enough: four pictures for two languages and two kinds. std::string makes the
                // comparison go by characters instead of by address.
                if (way.how == std::string("retryButton")) {
                    saveScreenshot(QStringLiteral("lan_failure_dialog_%1_%2.png")
                                       .arg(notReady ? QStringLiteral("not_ready") : QStringLiteral("failed"),
                                            QString::fromLatin1(locale)));
                    test::expectKeyboardAccessible(*app->widget(), dialog, QStringLiteral("local failure dialog"));
                }
                if (way.how == std::string("Escape")) {
                    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
                } else if (way.how == std::string("outside")) {
                    QTest::mouseClick(app->widget(), Qt::LeftButton, {}, QPoint(4, 4));
                } else {
                    click(dialog, way.how);
                }
                ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
                // The first star follows the shared pointer and the second opens the outer
                // optional, which the wait above has shown to be filled. What is compared is the
                // inner optional, empty for the last three ways.
                EXPECT_EQ(**answer, way.answer);
                // Twenty dialogs follow each other here. Deleting each one at once keeps the
                // search for buttons and the pictures to the current one.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            }
        }
    }
}
