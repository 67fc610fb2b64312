// The transfer tray in the real root view: a card per job in each phase and
// both directions, each card's buttons reached by Tab and run with the
// keyboard or a screen reader on their own job, the code's actions, the
// stack at its ceiling, and a real local send cancelled from its card.
// Cards are photographed in English and Arabic.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTest>
#include <memory>

#include "../flows/flow_fixture.h"
#include "build_constants.h"
#include "fake_clock.h"
#include "lan_test_peer.h"
#include "log_capture.h"
#include "no_keep_awake.h"
#include "root_view_fixture.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/desktop/wakelock.h"
#include "test_control/test_control.h"
#include "utilities/async.h"
#include "view_capture.h"
#include "view_ports/dialog_host.h"
#include "widgets/snack_bar_host.h"

using namespace kovra;
using kovra::test::runTask;
using kovra::test::waitUntil;

namespace {

using P = TransferPhase;

// What each job's actions were asked to do.
struct Counts {
    int cancelled = 0;
    int retried = 0;
    int dismissed = 0;
};

struct Job {
    QString id;
    CloudTransferDirection direction = CloudTransferDirection::send;
    TransferTrayTransport transport = TransferTrayTransport::cloud;
    QString title = QStringLiteral("Beta");
    TransferProgress progress;
    bool retry = false;
    std::optional<QString> code;
    qint64 runMs = 0;  // how long it ran before its last phase
};

struct Card;

struct TrayView : test::RootViewTest {
    test::FakeClock clock;
    test::LogCapture log;
    TransferTrayController tray;
    QHash<QString, std::shared_ptr<Counts>> counts;
    QHash<QString, std::shared_ptr<ShareCodeHolder>> codes;

    void open(const QString& locale = QStringLiteral("en")) {
        openRootView(locale, KovraAppOptions{.tray = &tray});
        // Keys go where the focus is: into the view, as for a user who
        // clicked the window.
        window->activateWindow();
        app->widget()->setFocus();
        ASSERT_TRUE(waitUntil([&] { return app->widget()->quickWindow()->activeFocusItem() != nullptr; }));
    }

    // A job as the flows make one; its dismiss removes it from the tray.
    void add(const Job& spec) {
        auto count = std::make_shared<Counts>();
        auto progress = std::make_shared<ProgressHolder>(TransferProgress({.phase = P::connecting}));
        CloudTransferTrayJob::Options options;
        options.transport = spec.transport;
        if (spec.retry) {
            options.onRetry = [count] { ++count->retried; };
        }
        if (spec.code) {
            options.shareCode = std::make_shared<ShareCodeHolder>();
            options.shareCode->set(spec.code);
            codes.insert(spec.id, options.shareCode);
        }
        auto handle = std::make_shared<std::weak_ptr<CloudTransferTrayJob>>();
        auto job = std::make_shared<CloudTransferTrayJob>(
            spec.direction, spec.id, [count] { ++count->cancelled; },
            [this, count, handle] {
                ++count->dismissed;
                tray.removeJob(handle->lock().get());
            },
            progress, spec.title, std::move(options), &clock);
        *handle = job;
        counts.insert(spec.id, count);
        tray.addJob(job);
        clock.advance(spec.runMs);
        progress->set(spec.progress);
    }

    static QQuickItem* shown(const QString& name) { return qobject_cast<QQuickItem*>(findShownItem(name)); }
    // What a shown text item says, without its direction marks.
    static QString textOf(const QString& name) {
        QObject* item = findShownItem(name);
        if (item == nullptr) {
            return QStringLiteral("<none>");
        }
        const QVariant content = item->property("content");
        QString text = content.isValid() ? content.toString() : item->property("text").toString();
        text.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
        return text;
    }
    QQuickItem* trayItem() const {
        return app->rootItem()->findChild<QQuickItem*>(QStringLiteral("transferTray"));
    }
    QString focused() const {
        QQuickItem* item = app->widget()->quickWindow()->activeFocusItem();
        return item ? item->objectName() : QString();
    }
    // Tabs until `name` has the focus; false when it never comes.
    bool tabTo(const QString& name) {
        for (int i = 0; i < 40 && focused() != name; ++i) {
            QTest::keyClick(app->widget(), Qt::Key_Tab);
        }
        return focused() == name;
    }
    void shoot(const QString& name) { test::saveViewScreenshot(*window, *app->widget(), name); }

    // The card of `card.job` shows what `card` says, in the UI language.
    void expectCard(const Card& card);
    // a: transferring, b: failed with a retry, c: done, d: a send by code.
    void addFourJobs();
};

TransferProgress at(P phase, qint64 filesDone, qint64 filesTotal, qint64 bytesDone, qint64 bytesTotal,
                    std::optional<QString> file = std::nullopt, double bps = 0,
                    std::optional<QString> failure = std::nullopt) {
    return TransferProgress({.phase = phase,
                             .currentFileName = std::move(file),
                             .filesDone = filesDone,
                             .filesTotal = filesTotal,
                             .bytesDone = bytesDone,
                             .bytesTotal = bytesTotal,
                             .throughputBps = bps,
                             .failureMessage = std::move(failure)});
}

// One card of the phase shots and what it should show.
struct Card {
    Job job;
    QString summary;  // empty: the phase word
    QString progress;
    QString duration;
    QString throughput;
    QStringList buttons;
};

// Three cards to a shot at most, so each shows whole.
QList<QList<Card>> phaseShots() {
    using D = CloudTransferDirection;
    using T = TransferTrayTransport;
    return {
        {
            {{.id = "waiting",
              .direction = D::receive,
              .title = "<b>Beta</b>",
              .progress = at(P::awaitingAccept, 0, 3, 0, 0)},
             "",
             "0/3 files",
             "",
             "",
             {"trayCancel"}},
            {{.id = "connecting", .transport = T::lan, .progress = at(P::connecting, 0, 0, 0, 0)},
             "",
             "",
             "",
             "",
             {"trayCancel"}},
            {{.id = "transferring",
              .direction = D::receive,
              .transport = T::lan,
              .progress = at(P::transferring, 1, 3, 5'452'595, 10'905'190, "photo.jpg", 8'000'000)},
             "photo.jpg",
             "1/3 files  50%  5.2 MB / 10.4 MB",
             "",
             "8.0 Mbps",
             {"trayCancel"}},
        },
        {
            {{.id = "done",
              .progress = at(P::done, 3, 3, 10'905'190, 10'905'190, "", 12'345'678),
              .runMs = 75'000},
             "",
             "3/3 files  10.4 MB",
             "1m 15s",
             "12.3 Mbps",
             {"trayDismiss"}},
            {{.id = "failed",
              .progress =
                  at(P::failed, 0, 1, 512, 1024, std::nullopt, 0, "Could not send\nConnection refused"),
              .retry = true,
              .runMs = 2340},
             "",
             "0/1 files  50%  512 B / 1.0 KB",
             "2.3s",
             "",
             {"trayRetry", "trayDismiss"}},
            {{.id = "cancelled",
              .direction = D::receive,
              .progress = at(P::cancelled, 0, 2, 0, 0),
              .runMs = 850},
             "",
             "0/2 files",
             "850ms",
             "",
             {"trayDismiss"}},
        },
        {
            {{.id = "code",
              .title = "transfer code ABCD-****",
              .progress = at(P::transferring, 0, 1, 0, 2'147'483'648),
              .code = "ABCD-EFGH"},
             "",
             "0/1 files  0%  0 B / 2.0 GB",
             "",
             "",
             {"trayCancel", "trayCopy", "trayShare", "trayQr"}},
            {{.id = "long",
              .title = QString(12, QLatin1Char('W')) + " of the very long device names " + QString(40, 'M'),
              .progress = at(P::transferring, 0, 0, 1, 4, QString(80, 'n') + ".txt")},
             QString(80, 'n') + ".txt",
             "25%  1 B / 4 B",
             "",
             "",
             {"trayCancel"}},
        },
    };
}

}  // namespace

void TrayView::expectCard(const Card& card) {
    const QString id = card.job.id;
    SCOPED_TRACE(id.toStdString());
    ASSERT_TRUE(waitUntil([&] { return shown("trayCard:" + id) != nullptr; }));
    const AppLocalizationsObject* l10n = UiHost::instance().strings();
    const QStringList words = {l10n->trayStatusWaiting(),      l10n->trayStatusConnecting(),
                               l10n->trayStatusTransferring(), l10n->trayStatusComplete(),
                               l10n->trayStatusFailed(),       l10n->trayStatusCancelled()};
    const bool receiving = card.job.direction == CloudTransferDirection::receive;
    EXPECT_EQ(textOf("trayTitle:" + id),
              receiving ? l10n->trayReceivingFrom(card.job.title) : l10n->traySendingTo(card.job.title));
    EXPECT_EQ(shown("trayTitle:" + id)->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(shown("trayTitle:" + id)->property("lineCount").toInt(), 1);
    EXPECT_EQ(textOf("traySummary:" + id),
              card.summary.isEmpty() ? words[int(card.job.progress.phase())] : card.summary);
    for (const auto& [item, text] : {std::pair{"trayProgressText:", card.progress},
                                     {"trayDuration:", card.duration},
                                     {"trayThroughput:", card.throughput},
                                     {"trayFailure:", card.job.progress.failureMessageText()}}) {
        EXPECT_EQ(textOf(item + id), text.isEmpty() ? QStringLiteral("<none>") : text) << item;
    }
    // Every button names its transfer to a screen reader, after what it does.
    const QString subject =
        receiving ? l10n->trayReceivingFrom(card.job.title) : l10n->traySendingTo(card.job.title);
    const QHash<QString, QString> says = {
        {"trayCancel", l10n->trayCancelTransfer()},   {"trayRetry", l10n->trayRetryTransfer()},
        {"trayDismiss", l10n->trayDismissTransfer()}, {"trayCopy", l10n->actionCopy()},
        {"trayShare", l10n->actionShare()},           {"trayQr", l10n->trayQr()}};
    for (const QString button :
         {"trayCancel", "trayRetry", "trayDismiss", "trayCopy", "trayShare", "trayQr"}) {
        QQuickItem* item = shown(button + ":" + id);
        EXPECT_EQ(item != nullptr, card.buttons.contains(button)) << button.toStdString();
        if (item != nullptr) {
            EXPECT_EQ(QAccessible::queryAccessibleInterface(item)->text(QAccessible::Name),
                      says.value(button) + QStringLiteral(", ") + subject)
                << button.toStdString();
        }
    }
    // The job's icon by how and which way it goes: the cloud's arrows, and
    // on the local network one sign told apart as outlined and filled.
    const bool local = card.job.transport == TransferTrayTransport::lan;
    QQuickItem* icon = shown("trayIcon:" + id);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->property("iconName").toString(),
              local ? QStringLiteral("wifi_tethering")
                    : (receiving ? QStringLiteral("cloud_download") : QStringLiteral("cloud_upload")));
    EXPECT_EQ(icon->property("look").toString(),
              !local ? QStringLiteral("plain")
                     : (receiving ? QStringLiteral("filled") : QStringLiteral("outlined")));
}

void TrayView::addFourJobs() {
    add({.id = "a", .progress = at(P::transferring, 0, 1, 1, 2)});
    add({.id = "b", .progress = at(P::failed, 0, 1, 1, 2), .retry = true});
    add({.id = "c", .progress = at(P::done, 1, 1, 2, 2)});
    add({.id = "d", .progress = at(P::transferring, 0, 1, 1, 2), .code = "ABCD-EFGH"});
    ASSERT_TRUE(waitUntil([&] { return shown("trayQr:d") != nullptr; }));
}

TEST_F(TrayView, EachPhaseShowsItsTextsAndButtonsInBothLanguages) {
    const QList<QList<Card>> shots = phaseShots();
    for (const char* locale : {"en", "ar"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        // Tall enough for three cards: each shot shows its cards whole.
        window->resize(450, 720);
        for (qsizetype shot = 0; shot < shots.size(); ++shot) {
            for (const auto& job : tray.jobs()) {
                tray.removeJob(job.get());
            }
            for (const Card& card : shots[shot]) {
                add(card.job);
            }
            for (const Card& card : shots[shot]) {
                expectCard(card);
            }
            // The long title shrank first, then was cut.
            if (QQuickItem* title = shown("trayTitle:long")) {
                EXPECT_TRUE(title->property("truncated").toBool());
            }
            QCoreApplication::processEvents();
            shoot(QStringLiteral("tray_cards_%1_%2.png").arg(shot + 1).arg(QString::fromLatin1(locale)));
        }
    }
}

TEST_F(TrayView, TabReachesEveryButtonInReadingOrderInBothDirections) {
    // The same order in both: a right-to-left card reads its buttons from
    // the right.
    const QStringList order = {"trayCancel:a", "trayRetry:b", "trayDismiss:b", "trayDismiss:c",
                               "trayCancel:d", "trayCopy:d",  "trayShare:d",   "trayQr:d"};
    for (const char* locale : {"ar", "en"}) {
        SCOPED_TRACE(locale);
        open(QString::fromLatin1(locale));
        window->resize(450, 700);
        addFourJobs();
        ASSERT_TRUE(tabTo(order.first())) << focused().toStdString();
        QStringList reached{focused()};
        for (int i = 1; i < order.size(); ++i) {
            QTest::keyClick(app->widget(), Qt::Key_Tab);
            reached << focused();
            if (reached.last() == QStringLiteral("trayRetry:b")) {
                shoot(QStringLiteral("tray_keyboard_focus_%1.png").arg(QString::fromLatin1(locale)));
            }
        }
        EXPECT_EQ(reached, order);
        for (const auto& job : tray.jobs()) {
            tray.removeJob(job.get());
        }
    }
}

// Every button names itself to a screen reader, and its press action, Space
// and Enter each do what a click does, to its own job only.
TEST_F(TrayView, EachButtonRunsItsOwnJobsActionByKeyboardOrScreenReader) {
    open();
    addFourJobs();
    const struct {
        const char* button;
        QString name;
        int Counts::*count;
    } buttons[] = {
        {"trayCancel:a", "Cancel transfer, Sending to Beta", &Counts::cancelled},
        {"trayRetry:b", "Retry transfer, Sending to Beta", &Counts::retried},
    };
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.button);
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(shown(b.button));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->role(), QAccessible::Button);
        EXPECT_EQ(button->text(QAccessible::Name), b.name);
        ASSERT_NE(button->actionInterface(), nullptr);
        const QString job = QString::fromLatin1(b.button).section(':', 1);
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        ASSERT_TRUE(tabTo(QString::fromLatin1(b.button)));
        QTest::keyClick(app->widget(), Qt::Key_Space);
        QTest::keyClick(app->widget(), Qt::Key_Return);
        EXPECT_EQ((*counts.value(job)).*b.count, 3);
        for (const QString other : {"a", "b", "c", "d"}) {
            if (other != job) {
                EXPECT_EQ((*counts.value(other)).*b.count, 0) << other.toStdString();
            }
        }
    }

    // Dismiss takes its card away; the next card's buttons move up the order.
    ASSERT_TRUE(tabTo("trayDismiss:b"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(shown("trayDismiss:b"))->text(QAccessible::Name),
              QStringLiteral("Dismiss transfer, Sending to Beta"));
    QTest::keyClick(app->widget(), Qt::Key_Return);
    EXPECT_EQ(counts.value("b")->dismissed, 1);
    ASSERT_TRUE(waitUntil([&] { return shown("trayCard:b") == nullptr; }));
    ASSERT_TRUE(tabTo("trayDismiss:c"));
    QTest::keyClick(app->widget(), Qt::Key_Enter);
    EXPECT_EQ(counts.value("c")->dismissed, 1);
    EXPECT_EQ(tray.jobs().size(), 2);
    EXPECT_EQ(counts.value("a")->dismissed + counts.value("d")->dismissed, 0);
}

// The code: copied as it is, shared as the invitation text (on this desktop,
// the clipboard, which a snack bar says), shown as its link's QR code, and
// never logged.
TEST_F(TrayView, TheCodeIsCopiedSharedAndShownFromTheKeyboard) {
    open();
    addFourJobs();
    QClipboard* clipboard = QGuiApplication::clipboard();
    ASSERT_TRUE(tabTo("trayCopy:d"));
    QTest::keyClick(app->widget(), Qt::Key_Return);
    EXPECT_EQ(clipboard->text(), QStringLiteral("ABCD-EFGH"));
    const QString link = QString::fromUtf8(build::kWebOrigin) + QStringLiteral("/app/ABCD-EFGH");
    ASSERT_TRUE(tabTo("trayShare:d"));
    QTest::keyClick(app->widget(), Qt::Key_Space);
    EXPECT_EQ(clipboard->text(),
              UiHost::instance().strings()->trayCodeShareText(QStringLiteral("ABCD-EFGH")));
    EXPECT_TRUE(clipboard->text().endsWith(link));
    // Shared through the clipboard, which the user is told.
    ASSERT_TRUE(waitUntil([&] { return shown("snackBarLine") != nullptr; }));
    EXPECT_EQ(textOf("snackBarLine"), UiHost::instance().strings()->snackCopiedToClipboard());
    EXPECT_EQ(textOf("snackBarTitle"), QStringLiteral("Kovra"));
    shoot(QStringLiteral("tray_code_shared_en.png"));
    app->snackBars().current()->close();
    ASSERT_TRUE(tabTo("trayQr:d"));
    QTest::keyClick(app->widget(), Qt::Key_Return);
    ASSERT_EQ(app->dialogs()->openDialogs().size(), 1);
    QObject* qr = app->dialogs()->openDialogs().first();
    ASSERT_TRUE(waitUntil([&] { return qr->property("opened").toBool(); }));
    EXPECT_EQ(qr->property("label").toString(), QStringLiteral("ABCD-EFGH"));
    EXPECT_EQ(qr->property("data").toString(), link);
    shoot(QStringLiteral("tray_code_qr_en.png"));
    QTest::keyClick(app->widget(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return app->dialogs()->openDialogs().isEmpty(); }));

    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(QLatin1String("EFGH"))) << line.toStdString();
    }
}

// A QR code shown from a card goes with its code: a new code or the job's
// leaving closes it, and only it, never a dialog shown after it.
TEST_F(TrayView, ACardsQrCodeClosesWithItsCodeAndNothingElse) {
    open();
    add({.id = "d", .progress = at(P::transferring, 0, 1, 1, 2), .code = "ABCD-EFGH"});
    const auto showQr = [&] {
        [&] { ASSERT_TRUE(waitUntil([&] { return shown("trayQr:d") != nullptr; })); }();
        QMetaObject::invokeMethod(shown("trayQr:d"), "clicked");
        [&] { ASSERT_EQ(app->dialogs()->openDialogs().size(), 1); }();
    };
    showQr();
    codes.value("d")->set(QStringLiteral("WXYZ-2345"));
    ASSERT_TRUE(app->dialogs()->openDialogs().isEmpty());

    // Closed by the user, then another dialog shows: the code changing again
    // leaves that one alone.
    showQr();
    ASSERT_FALSE(app->dialogs()->openDialogs().isEmpty());
    EXPECT_EQ(app->dialogs()->openDialogs().first()->property("label").toString(),
              QStringLiteral("WXYZ-2345"));
    app->dialogs()->withdrawAll();
    bool answered = false;
    const auto confirm = [](DialogHost* host, bool& done) -> QCoro::Task<void> {
        QVariantMap properties;
        properties.insert(QStringLiteral("message"), QStringLiteral("?"));
        co_await host->open(QStringLiteral("ConfirmDialog"), properties);
        done = true;
    };
    spawn(confirm(app->dialogs(), answered), QStringLiteral("other dialog"));
    codes.value("d")->set(std::nullopt);
    EXPECT_EQ(app->dialogs()->openDialogs().size(), 1);
    EXPECT_FALSE(answered);
    app->dialogs()->withdrawAll();
    ASSERT_TRUE(waitUntil([&] { return answered; }));

    codes.value("d")->set(QStringLiteral("ABCD-EFGH"));
    ASSERT_TRUE(waitUntil([&] { return shown("trayQr:d") != nullptr; }));
    showQr();
    tray.removeJob(tray.jobs().first().get());
    EXPECT_TRUE(app->dialogs()->openDialogs().isEmpty());
}

TEST_F(TrayView, TheStackGrowsUpToItsCeilingThenScrollsKeepingTheNewestAtTheBottom) {
    open();
    QQuickItem* trayView = trayItem();
    ASSERT_NE(trayView, nullptr);
    EXPECT_FALSE(trayView->isVisible());

    add({.id = "job-1", .progress = at(P::connecting, 0, 0, 0, 0)});
    ASSERT_TRUE(waitUntil([&] { return trayView->isVisible() && trayView->height() > 0; }));
    // Placed above the bottom edge, in from each side, by the root view.
    const QRectF placed =
        trayView->mapRectToItem(app->rootItem(), QRectF(0, 0, trayView->width(), trayView->height()));
    EXPECT_EQ(placed.left(), 12);
    EXPECT_EQ(placed.right(), app->rootItem()->width() - 12);
    EXPECT_EQ(placed.bottom(), app->rootItem()->height() - 116);
    // A snack bar lifts the tray with the floating buttons, so neither
    // covers the other, and lets it down again.
    const auto bottomOf = [&] {
        return trayView->mapToItem(app->rootItem(), QPointF(0, trayView->height())).y();
    };
    QPointer<SnackBar> bar =
        UiHost::instance().snackBars()->offerFavorite(QStringLiteral("Carol"), true, [] {});
    QQuickItem* snack = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (snack = shown(QStringLiteral("snackBar"))) != nullptr; }));
    const auto snackTop = [&] { return snack->mapToItem(app->rootItem(), QPointF(0, 0)).y(); };
    SnackBarHost* snacks = UiHost::instance().snackBars();
    ASSERT_TRUE(waitUntil([&] {
        return snacks->coveredHeight() > 0 && bottomOf() <= snackTop() &&
               bottomOf() == app->rootItem()->height() - 116 - snacks->coveredHeight();
    })) << bottomOf()
        << " over " << snackTop();
    UiHost::instance().snackBars()->clear();
    ASSERT_TRUE(waitUntil([&] { return bottomOf() == app->rootItem()->height() - 116; })) << bottomOf();
    const qreal one = trayView->height();
    add({.id = "job-2", .progress = at(P::connecting, 0, 0, 0, 0)});
    ASSERT_TRUE(waitUntil([&] { return trayView->height() > one; }));
    EXPECT_NEAR(trayView->height(), 2 * one + 8, 1);

    auto* list = trayView->findChild<QQuickItem*>(QStringLiteral("transferTrayList"));
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->property("interactive").toBool());
    // The newest card whole in sight, its bottom the tray's.
    const auto newestAtBottom = [&] {
        QQuickItem* card = shown("trayCard:" + tray.jobs().last()->id());
        if (card == nullptr || card->height() <= 0) {
            return false;
        }
        const QRectF r = card->mapRectToItem(list, QRectF(0, 0, card->width(), card->height()));
        return r.top() >= 0 && std::abs(r.bottom() - list->height()) < 0.5;
    };
    for (int i = 3; i <= 7; ++i) {
        add({.id = QStringLiteral("job-%1").arg(i), .progress = at(P::done, 1, 1, 9, 9)});
        ASSERT_TRUE(waitUntil(newestAtBottom)) << i;
    }
    // At its ceiling, or at the room below the app bar where that is less.
    const qreal room = app->rootItem()->height() - 56 - 116;
    ASSERT_LT(room, 380);
    EXPECT_EQ(trayView->height(), room);
    EXPECT_TRUE(list->property("interactive").toBool());
    shoot(QStringLiteral("tray_scrolled_en.png"));
    window->resize(450, 800);
    ASSERT_TRUE(waitUntil([&] { return trayView->height() == 380 && newestAtBottom(); }));
    shoot(QStringLiteral("tray_scrolled_tall_en.png"));

    // The keyboard reaches the oldest card too, scrolled into sight.
    const QString oldest = tray.jobs().first()->id();
    ASSERT_TRUE(tabTo("trayCancel:" + oldest));
    QQuickItem* button = shown("trayCancel:" + oldest);
    ASSERT_TRUE(waitUntil([&] {
        const QRectF r = button->mapRectToItem(list, QRectF(0, 0, button->width(), button->height()));
        return r.top() >= 0 && r.bottom() <= list->height();
    }));

    // Dismissing every card leaves nothing.
    while (!tray.jobs().isEmpty()) {
        tray.jobs().first()->onDismiss()();
    }
    ASSERT_TRUE(waitUntil([&] { return !trayView->isVisible(); }));
}

// A real local send to a loopback peer: its card follows it, and Cancel
// pressed on the card while bytes flow ends it cancelled on both sides with
// nothing left in the peer's folder.
TEST_F(TrayView, ALocalSendCancelledFromItsCardLeavesNoPartialFile) {
    open();
    test::Installation alpha(QStringLiteral("Alpha"));
    alpha.start(QStringLiteral("http://127.0.0.1:9"), tray);
    test::LanReceiver peer;
    peer.server->acceptRequestHandler = [](std::shared_ptr<LanAcceptRequest> r) -> QCoro::Task<void> {
        r->accept();
        co_return;
    };
    QStringList failedUploads;
    peer.server->onUploadFailed = [&](const QString&, const QString& name, const QString&) {
        failedUploads << name;
    };
    qint64 received = 0;
    QString pressed;
    peer.server->onBytesReceived = [&](const QString&, qint64 n) {
        received += n;
        if (received > 2 * 1024 * 1024 && pressed.isEmpty() && !tray.jobs().isEmpty()) {
            pressed = QStringLiteral("trayCancel:") + tray.jobs().last()->id();
            QMetaObject::invokeMethod(shown(pressed), "clicked");
        }
    };
    auto screen = std::make_shared<test::FakeScreen>();
    QTemporaryDir sources;
    const QString path = sources.filePath(QStringLiteral("big.bin"));
    constexpr qint64 size = 64 * 1024 * 1024;
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(test::patternBytes(size, 7)), size);
    }
    const QList<OutgoingFile> files = {OutgoingFile{path, QStringLiteral("big.bin"), size, std::nullopt}};
    auto sending = alpha.flows->sendToLanDevice(screen, ScreenKind::home, peer.asDiscovered(), files);
    ASSERT_TRUE(waitUntil([&] { return tray.jobs().size() == 1; }));
    const QString id = tray.jobs().first()->id();
    ASSERT_TRUE(waitUntil([&] { return shown("trayTitle:" + id) != nullptr; }));
    EXPECT_EQ(textOf("trayTitle:" + id), QStringLiteral("Sending to Receiver"));
    runTask(std::move(sending), 30'000);

    EXPECT_EQ(pressed, "trayCancel:" + id);
    EXPECT_EQ(tray.jobs().first()->progress()->value().phase(), P::cancelled);
    ASSERT_TRUE(waitUntil([&] { return textOf("traySummary:" + id) == QStringLiteral("Cancelled"); }));
    EXPECT_NE(shown("trayDismiss:" + id), nullptr);
    EXPECT_EQ(shown("trayCancel:" + id), nullptr);
    EXPECT_TRUE(waitUntil([&] { return failedUploads.contains(QStringLiteral("big.bin")); }));
    EXPECT_TRUE(waitUntil([&] { return peer.entries().isEmpty(); }))
        << peer.entries().join(',').toStdString();
    EXPECT_TRUE(screen->snacks.isEmpty());
    shoot(QStringLiteral("tray_local_send_cancelled_en.png"));
}
