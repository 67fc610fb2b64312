// The dialogs in the real root view, each with its model: they load without
// a QML warning, their controls reach the model, and the accept and QR
// dialogs are photographed in English and Arabic.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWidget>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <memory>

#include "no_keep_awake.h"
#include "keep_awake/keep_awake_backend.h"
#include "root_view_fixture.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "screens/lan_receive_controller.h"
#include "services/app_settings.h"
#include "services/lan_server.h"
#include "services/transfer_tray_controller.h"
#include "services/wakelock.h"
#include "view_capture.h"
#include "utilities/async.h"
#include "widgets/accept_dialogs.h"
#include "widgets/dialog_host.h"
#include "widgets/qr_dialogs.h"
#include "widgets/receive_code_dialog.h"
#include "widgets/share_log_dialog.h"
#include "window/window_control.h"

using namespace kovra;
using kovra::test::NoKeepAwake;
using kovra::test::runTask;
using kovra::test::waitUntil;

namespace {

struct DialogViewFixture : test::RootViewTest {
    NoKeepAwake keepAwake;

    void SetUp() override {
        Wakelock::setBackendForTest(&keepAwake);
        RootViewTest::SetUp();
    }
    void TearDown() override {
        RootViewTest::TearDown();
        Wakelock::setBackendForTest(nullptr);
    }

    void open(const QString& locale = QStringLiteral("en")) { openRootView(locale); }

    // Opens a dialog of the module and waits until it shows.
    std::shared_ptr<std::optional<QVariant>> show(const QString& component, QVariantMap properties,
                                                  QObject** dialog) {
        auto answer = std::make_shared<std::optional<QVariant>>();
        spawn(
            [](DialogHost* host, QString name, QVariantMap props,
               std::shared_ptr<std::optional<QVariant>> out) -> QCoro::Task<void> {
                *out = co_await host->open(name, props);
            }(app->dialogs(), component, properties, answer),
            QStringLiteral("test dialog"));
        [&] { ASSERT_EQ(app->dialogs()->openDialogs().size(), 1); }();
        *dialog = app->dialogs()->openDialogs().value(0);
        if (*dialog) {
            [&] { ASSERT_TRUE(waitUntil([&] { return (*dialog)->property("opened").toBool(); })); }();
        }
        return answer;
    }

    static QQuickItem* item(QObject* dialog, const char* name) {
        auto* found = dialog->findChild<QQuickItem*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static void click(QObject* dialog, const char* name) {
        if (QQuickItem* button = item(dialog, name)) {
            QMetaObject::invokeMethod(button, "clicked");
        }
    }

    void saveScreenshot(const QString& name) { test::saveViewScreenshot(*window, *app->widget(), name); }
};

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
        auto r = request(QStringLiteral("<b>Ali</b>'s laptop"));
        LanAcceptDialog model(r, {});
        QObject* dialog = nullptr;
        auto answer = show(QStringLiteral("AcceptDialog"),
                           {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}}, &dialog);
        ASSERT_NE(dialog, nullptr);
        QQuickItem* sender = item(dialog, "acceptSender");
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(sender->property("textFormat").toInt(), int(Qt::PlainText));
        EXPECT_TRUE(sender->property("text").toString().endsWith(QStringLiteral("<b>Ali</b>'s laptop")));
        const QString summary = item(dialog, "acceptSummary")->property("text").toString();
        EXPECT_TRUE(summary.contains(QStringLiteral("(5.2 MB)"))) << summary.toStdString();
        // Both buttons side by side within the dialog.
        EXPECT_EQ(item(dialog, "acceptButtons")->property("columns").toInt(), 2);
        saveScreenshot(QStringLiteral("accept_dialog_%1.png").arg(QString::fromLatin1(locale)));

        click(dialog, "declineButton");
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(r->decision(), false);
        EXPECT_TRUE(app->dialogs()->openDialogs().isEmpty());
    }
}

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
    app->dialogs()->withdrawAll();
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
}

TEST_F(DialogViewFixture, TheControllerAsksInTheRootViewAndAClosedWindowDeclines) {
    TransferTrayController tray;
    LanReceiveSeams seams;
    seams.tray = &tray;
    seams.bringToFront = [] {};
    LanReceiveController controller(seams);
    std::function<QCoro::Task<void>(std::shared_ptr<LanAcceptRequest>)> handler;
    controller.installLink({.setAcceptHandler = [&](auto h) { handler = std::move(h); }});

    open();
    auto accepted = request(QStringLiteral("Sara"), QStringLiteral("notes.txt"));
    spawn(handler(accepted), QStringLiteral("accept"));
    ASSERT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().size() == 1; }));
    QObject* dialog = app->dialogs()->openDialogs().first();
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    EXPECT_TRUE(item(dialog, "acceptSummary")
                    ->property("text")
                    .toString()
                    .contains(QStringLiteral("notes.txt (5.2 MB)")));
    click(dialog, "acceptButton");
    ASSERT_TRUE(waitUntil([&] { return accepted->decision().has_value(); }));
    EXPECT_EQ(accepted->decision(), true);
    ASSERT_EQ(tray.jobs().size(), 1);
    tray.jobs()[0]->onDismiss()();

    auto unanswered = request(QStringLiteral("Omid"));
    spawn(handler(unanswered), QStringLiteral("accept"));
    ASSERT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().size() == 1; }));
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
    ASSERT_TRUE(waitUntil([&] { return field->hasActiveFocus(); }));
    QTest::keyClicks(app->widget(), QStringLiteral("abcde"));
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("ABCD-E"));
    EXPECT_EQ(field->property("cursorPosition").toInt(), 6);
    // Seven characters and Receive: nothing happens.
    QTest::keyClicks(app->widget(), QStringLiteral("fg"));
    click(dialog, "receiveButton");
    QCoreApplication::processEvents();
    EXPECT_FALSE(answer->has_value());
    QTest::keyClicks(app->widget(), QStringLiteral("h"));
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(answer->value(), QVariant(QStringLiteral("ABCD-EFGH")));

    // A pasted code with a blank and one character too many.
    ReceiveCodeDialog pasted;
    answer = show(QStringLiteral("ReceiveCodeDialog"),
                  {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&pasted)}}, &dialog);
    ASSERT_NE(dialog, nullptr);
    field = item(dialog, "codeField");
    ASSERT_TRUE(waitUntil([&] { return field->hasActiveFocus(); }));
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
    EXPECT_FALSE(answer->value().isValid());
}

TEST_F(DialogViewFixture, TheQrDialogShowsTheCodeWithItsLabel) {
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        QObject* dialog = nullptr;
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
        EXPECT_EQ(code->width(), expected);
        EXPECT_EQ(code->height(), expected);
        EXPECT_EQ(dialog->property("title").toString(), UiHost::instance().strings()->qrDefaultTitle());
        saveScreenshot(QStringLiteral("qr_dialog_%1.png").arg(QString::fromLatin1(locale)));
        click(dialog, "closeButton");
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    }
}

TEST_F(DialogViewFixture, TheShareLogDialogClearsWithoutClosing) {
    open();
    int cleared = 0;
    ShareLogDialog model(QStringLiteral("\n \n\n"), [&] { ++cleared; });
    QObject* dialog = nullptr;
    auto answer = show(QStringLiteral("ShareLogDialog"),
                       {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}}, &dialog);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(item(dialog, "shareLogText")->property("text").toString(), QStringLiteral("No share log yet."));
    click(dialog, "clearButton");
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
        QObject* dialog = nullptr;
        auto answer = show(component, {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}}, &dialog);
        ASSERT_NE(dialog, nullptr);
        EXPECT_LE(dialog->property("width").toReal(), app->widget()->width());
        saveScreenshot(shot);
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
        ReceiveCodeDialog code;
        fitsAndCloses(QStringLiteral("ReceiveCodeDialog"), code, QStringLiteral("receive_code_dialog_") + suffix,
                      "cancelButton");
        ShareLogDialog log(QStringLiteral("report.pdf -> Ali's laptop\nphoto.jpg -> Family"), [] {});
        fitsAndCloses(QStringLiteral("ShareLogDialog"), log, QStringLiteral("share_log_dialog_") + suffix,
                      "doneButton");
    }
}

TEST_F(DialogViewFixture, TheCloudAcceptDialogAnswersTrueOrFalse) {
    open();
    for (const char* button : {"acceptButton", "declineButton"}) {
        SCOPED_TRACE(button);
        CloudAcceptDialog model(QStringLiteral("Sara"), 1, 1023);
        QObject* dialog = nullptr;
        auto answer = show(QStringLiteral("AcceptDialog"),
                           {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}}, &dialog);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(item(dialog, "acceptSummary")->property("text").toString().mid(1),
                  QStringLiteral("1 file (1023 B)"));
        click(dialog, button);
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        EXPECT_EQ(answer->value(), QVariant(QByteArray(button) == "acceptButton"));
        QCoreApplication::processEvents();
    }
}
