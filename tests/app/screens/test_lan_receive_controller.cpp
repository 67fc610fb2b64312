// The receive policy for local transfers: who is asked and who is not, what
// each answer does to the request, and how an accepted batch shows in the
// tray; then the same against the local server on loopback.
#include <gtest/gtest.h>

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

#include "fake_clipboard.h"
#include "fake_clock.h"
#include "fake_preferences_store.h"
#include "keep_awake/keep_awake_backend.h"
#include "lan_test_peer.h"
#include "log_capture.h"
#include "no_keep_awake.h"
#include "raw_http_client.h"
#include "run_task.h"
#include "screens/lan_receive_controller.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/desktop/wakelock.h"
#include "services/device/app_settings.h"
#include "services/lan/lan_server.h"
#include "services/lan/lan_transfer_service.h"
#include "share/share_service.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/wakeup.h"
#include "widgets/accept_dialogs.h"

using namespace kovra;
using namespace kovra::test;

namespace {

// Dialogs that stay open until the test answers them, or until their
// request is withdrawn.
struct FakeDialogs final : LanAcceptPresenter {
    bool open = true;
    QList<QPointer<LanAcceptDialog>> shown;
    QList<QPointer<LanAcceptDialog>> withdrawn;
    // Closes the dialog without an answer (Escape, the window going away).
    QList<std::function<void()>> closers;

    bool available() const override { return open; }
    QCoro::Task<void> showLanAcceptDialog(LanAcceptDialog& dialog) override {
        QPointer<LanAcceptDialog> d(&dialog);
        shown.append(d);
        auto ended = std::make_shared<bool>(false);
        auto wake = std::make_shared<Wakeup>();
        QObject::connect(&dialog, &AcceptDialogModel::finished, [ended, wake] {
            *ended = true;
            wake->notify();
        });
        QObject::connect(&dialog, &AcceptDialogModel::withdrawn, [this, d, ended, wake] {
            withdrawn.append(d);
            *ended = true;
            wake->notify();
        });
        closers.append([ended, wake] {
            *ended = true;
            wake->notify();
        });
        while (!*ended) {
            co_await wake->wait();
        }
    }
};

std::shared_ptr<LanAcceptRequest> makeRequest(const QString& id, const QString& identity,
                                              const QString& name = QStringLiteral("Ali's laptop"),
                                              qint64 files = 3, qint64 bytes = 3000) {
    auto r = std::make_shared<LanAcceptRequest>();
    r->id = id;
    r->identity = identity;
    r->name = name;
    r->fileCount = files;
    r->totalBytes = bytes;
    return r;
}

struct ControllerFixture : ::testing::Test {
    LogCapture log;
    FakeClock clock{1'700'000'000'000};
    FakePreferencesStore store;
    NoKeepAwake keepAwake;
    FakeDialogs dialogs;
    TransferTrayController tray;
    int broughtToFront = 0;
    int sounds = 0;
    // What the share goes through on this desktop, over a clipboard of its own.
    FakeClipboard clipboard;
    platform::ClipboardShareService share{clipboard};
    QStringList cancelled;
    // Favourites as id -> identity key.
    QHash<QString, QString> favourites;
    std::function<QCoro::Task<void>(std::shared_ptr<LanAcceptRequest>)> handler;
    std::unique_ptr<LanReceiveController> controller;

    void SetUp() override {
        Wakelock::setBackendForTest(&keepAwake);
        makeController();
    }
    void TearDown() override {
        controller.reset();
        EXPECT_EQ(Wakelock::count(), 0);
        Wakelock::setBackendForTest(nullptr);
        AppSettings::resetForTest();
    }

    void makeController(bool autoAcceptAll = false) {
        controller.reset();
        store.values[AppSettings::kAutoAcceptAllTransfersKey] = autoAcceptAll;
        AppSettings::resetForTest({&store, [] { return QStringList{QStringLiteral("en-US")}; }});
        runTask(AppSettings::instance().load());
        LanReceiveSeams seams;
        seams.dialogs = &dialogs;
        seams.bringToFront = [this] { ++broughtToFront; };
        seams.clock = &clock;
        seams.playReceivedSound = [this] { ++sounds; };
        seams.share = &share;
        controller = std::make_unique<LanReceiveController>(AppSettings::instance(), tray, seams);
        controller->installLink({
            .setAcceptHandler = [this](auto h) { handler = std::move(h); },
            .isTrustedFavourite = [this](const QString& id,
                                         const QString& key) { return favourites.value(id) == key; },
            .cancelReceive = [this](const QString& id) { cancelled.append(id); },
        });
    }

    // Starts the handler as the server does, without waiting for it.
    void ask(const std::shared_ptr<LanAcceptRequest>& request) {
        spawn(handler(request), QStringLiteral("test accept"));
        QCoreApplication::processEvents();
    }
    bool decided(const std::shared_ptr<LanAcceptRequest>& request) {
        return waitUntil([&] { return request->decision().has_value(); });
    }
    TransferProgress progressOf(int job) const { return tray.jobs().at(job)->progress()->value(); }
};

}  // namespace

TEST_F(ControllerFixture, WhoIsAskedAndWhatEachAnswerDoes) {
    enum class Answer { accept, decline, close, none };
    const struct {
        const char* name;
        bool autoAcceptAll;
        std::optional<QString> favouriteKey;  // the key stored for the sender's id
        bool overlay;
        Answer answer;
        bool dialogShown;
        bool accepted;
    } rows[] = {
        {"accepted in the dialog", false, std::nullopt, true, Answer::accept, true, true},
        {"declined in the dialog", false, std::nullopt, true, Answer::decline, true, false},
        {"dialog closed without an answer", false, std::nullopt, true, Answer::close, true, false},
        {"no window to ask in", false, std::nullopt, false, Answer::none, false, false},
        {"everything is taken", true, std::nullopt, true, Answer::none, false, true},
        {"a favourite that signed the request", false, QStringLiteral("key-a"), true, Answer::none, false,
         true},
        {"a favourite's id with another key", false, QStringLiteral("key-other"), true, Answer::decline, true,
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        makeController(r.autoAcceptAll);
        dialogs = FakeDialogs{};
        dialogs.open = r.overlay;
        favourites.clear();
        if (r.favouriteKey) {
            favourites.insert(QStringLiteral("dev-a"), *r.favouriteKey);
        }
        broughtToFront = 0;
        const qsizetype jobsBefore = tray.jobs().size();

        auto request = makeRequest(QStringLiteral("dev-a"), QStringLiteral("key-a"));
        ask(request);
        ASSERT_EQ(dialogs.shown.size(), r.dialogShown ? 1 : 0);
        if (r.dialogShown) {
            ASSERT_TRUE(dialogs.shown[0]);
            EXPECT_EQ(dialogs.shown[0]->senderName(), QStringLiteral("Ali's laptop"));
            if (r.answer == Answer::accept) {
                dialogs.shown[0]->accept();
                EXPECT_TRUE(dialogs.shown[0]->accepting());
            } else if (r.answer == Answer::decline) {
                dialogs.shown[0]->decline();
            } else if (r.answer == Answer::close) {
                dialogs.closers[0]();
            }
        }
        ASSERT_TRUE(decided(request));
        EXPECT_EQ(*request->decision(), r.accepted);
        // The window comes forward whether or not anyone is asked.
        EXPECT_GE(broughtToFront, 1);
        EXPECT_EQ(tray.jobs().size(), jobsBefore + (r.accepted ? 1 : 0));
        if (r.accepted) {
            const auto job = tray.jobs().back();
            EXPECT_TRUE(job->id().startsWith(QStringLiteral("lan-receive-")));
            EXPECT_EQ(job->title(), QStringLiteral("Ali's laptop"));
            EXPECT_EQ(job->direction(), CloudTransferDirection::receive);
            EXPECT_EQ(job->transport(), TransferTrayTransport::lan);
            EXPECT_EQ(job->progress()->value().phase(), TransferPhase::transferring);
            EXPECT_EQ(Wakelock::count(), 1);
            job->onDismiss()();
            EXPECT_EQ(Wakelock::count(), 0);
        }
        if (!r.overlay) {
            EXPECT_TRUE(log.logged(QStringLiteral("no overlay context; declining request")));
        }
    }
}

TEST_F(ControllerFixture, ASecondRequestWhileOneWaitsGetsADialogOfItsOwn) {
    auto first = makeRequest(QStringLiteral("dev-a"), QStringLiteral("key-a"), QStringLiteral("First"));
    auto second = makeRequest(QStringLiteral("dev-b"), QStringLiteral("key-b"), QStringLiteral("Second"));
    ask(first);
    ask(second);
    ASSERT_EQ(dialogs.shown.size(), 2);
    dialogs.shown[1]->accept();
    ASSERT_TRUE(decided(second));
    EXPECT_EQ(*second->decision(), true);
    EXPECT_FALSE(first->decision().has_value());
    dialogs.shown[0]->decline();
    ASSERT_TRUE(decided(first));
    EXPECT_EQ(*first->decision(), false);
    ASSERT_EQ(tray.jobs().size(), 1);
    EXPECT_EQ(tray.jobs()[0]->title(), QStringLiteral("Second"));
    tray.jobs()[0]->onDismiss()();
}

TEST_F(ControllerFixture, ABatchReportsThrottledProgressAndEndsDoneWithTheAnnouncedTotals) {
    controller->onFileReceived(QStringLiteral("nobody"), QStringLiteral("/d/x"), QStringLiteral("x"), true);
    EXPECT_TRUE(log.logged(QStringLiteral("LanReceiveController: LAN received x at /d/x exported=true")));

    makeController(true);
    auto request =
        makeRequest(QStringLiteral("dev-a"), QStringLiteral("key-a"), QStringLiteral("A"), 3, 4000);
    ask(request);
    ASSERT_TRUE(decided(request));
    ASSERT_EQ(tray.jobs().size(), 1);
    const QString a = QStringLiteral("dev-a");

    // Reports closer than 250 ms count without publishing.
    clock.advance(249);
    controller->onBytesReceived(a, 1000);
    EXPECT_EQ(progressOf(0).bytesDone(), 0);
    clock.advance(1);
    controller->onBytesReceived(a, 0);
    EXPECT_EQ(progressOf(0).bytesDone(), 1000);
    EXPECT_DOUBLE_EQ(progressOf(0).throughputBps(), 1000 * 8 / 0.25);

    controller->onFileReceived(a, QStringLiteral("/d/one.txt"), QStringLiteral("one.txt"), true);
    EXPECT_EQ(progressOf(0).currentFileName(), QStringLiteral("one.txt"));
    EXPECT_EQ(progressOf(0).filesDone(), 1);
    EXPECT_EQ(progressOf(0).filesTotal(), 3);

    clock.advance(500);
    controller->onBytesReceived(a, 1000);
    // Smoothed: 0.85 of the old rate and 0.15 of 16 kbit/s.
    EXPECT_DOUBLE_EQ(progressOf(0).throughputBps(), 0.85 * 32000 + 0.15 * 16000);
    EXPECT_EQ(progressOf(0).currentFileName(), QStringLiteral("one.txt"));

    clock.advance(250);
    controller->onBatchDone(a);
    const TransferProgress done = progressOf(0);
    EXPECT_EQ(done.phase(), TransferPhase::done);
    EXPECT_EQ(done.currentFileName(), std::nullopt);
    EXPECT_EQ(done.filesDone(), 1);
    EXPECT_EQ(done.bytesDone(), 4000);
    EXPECT_EQ(done.bytesTotal(), 4000);
    EXPECT_DOUBLE_EQ(done.throughputBps(), 4000 * 8 / 1.0);
    EXPECT_EQ(sounds, 1);
    EXPECT_EQ(Wakelock::count(), 0);
    EXPECT_EQ(controller->runningBatchCount(), 0);

    tray.jobs()[0]->onShare()();
    EXPECT_EQ(clipboard.files, QList<QStringList>{QStringList{QStringLiteral("/d/one.txt")}});
    tray.jobs()[0]->onDismiss()();
    EXPECT_TRUE(tray.jobs().isEmpty());
}

TEST_F(ControllerFixture, CancelFailureAndShareWithoutFiles) {
    makeController(true);
    auto a = makeRequest(QStringLiteral("dev-a"), QStringLiteral("key-a"), QStringLiteral("A"));
    auto b = makeRequest(QStringLiteral("dev-b"), QStringLiteral("key-b"), QStringLiteral("B"));
    ask(a);
    ask(b);
    ASSERT_TRUE(decided(a) && decided(b));
    ASSERT_EQ(tray.jobs().size(), 2);
    EXPECT_EQ(Wakelock::count(), 2);

    // Two batches at once keep their own counts.
    clock.advance(300);
    controller->onBytesReceived(QStringLiteral("dev-a"), 700);
    controller->onBytesReceived(QStringLiteral("dev-b"), 50);
    EXPECT_EQ(progressOf(0).bytesDone(), 700);
    EXPECT_EQ(progressOf(1).bytesDone(), 50);

    tray.jobs()[0]->onShare()();
    EXPECT_TRUE(clipboard.files.isEmpty());
    tray.jobs()[0]->onCancel()();
    EXPECT_EQ(cancelled, QStringList{QStringLiteral("dev-a")});
    EXPECT_EQ(progressOf(0).phase(), TransferPhase::cancelled);
    EXPECT_EQ(progressOf(0).bytesDone(), 700);
    EXPECT_EQ(progressOf(0).throughputBps(), 0);
    EXPECT_EQ(Wakelock::count(), 1);
    // A late report of the cancelled batch changes nothing.
    controller->onBatchDone(QStringLiteral("dev-a"));
    EXPECT_EQ(progressOf(0).phase(), TransferPhase::cancelled);

    controller->onUploadFailed(QStringLiteral("dev-b"), QStringLiteral("big.iso"),
                               QStringLiteral("disk full"));
    EXPECT_EQ(progressOf(1).phase(), TransferPhase::failed);
    EXPECT_EQ(progressOf(1).failureMessage(), QStringLiteral("Transfer failed\ndisk full"));
    EXPECT_EQ(Wakelock::count(), 0);
    EXPECT_EQ(sounds, 0);
    EXPECT_EQ(controller->runningBatchCount(), 0);
}

namespace {

// The controller on a real local server on loopback, with a real sender.
struct LoopbackFixture : ControllerFixture {
    LanReceiver receiver;
    FakeLanIdentity me{QStringLiteral("kovra-me")};
    LanTransferService sender;
    QTemporaryDir source;

    void SetUp() override {
        ControllerFixture::SetUp();
        LanServer& s = *receiver.server;
        controller->installLink({
            .setAcceptHandler = [&s](auto h) { s.acceptRequestHandler = std::move(h); },
            .isTrustedFavourite = [this](const QString& id,
                                         const QString& key) { return favourites.value(id) == key; },
            .cancelReceive = [&s](const QString& id) { s.cancelReceive(id); },
        });
        s.onBytesReceived = [this](const QString& id, qint64 n) { controller->onBytesReceived(id, n); };
        s.onFileReceived = [this](const QString& id, const QString& p, const QString& n, bool e) {
            controller->onFileReceived(id, p, n, e);
        };
        s.onBatchDone = [this](const QString& id) { controller->onBatchDone(id); };
        s.onUploadFailed = [this](const QString& id, const QString& name, const QString& error) {
            controller->onUploadFailed(id, name, error);
        };
    }

    OutgoingFile file(const QString& name, const QByteArray& content) {
        const QString path = QDir(source.path()).filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return OutgoingFile{path, name, content.size(), {}};
    }

    // The send's error text once it ended, empty when it succeeded.
    std::optional<QString> error;
    QCoro::Task<void> send(std::vector<OutgoingFile> files) {
        QString text;
        try {
            auto sending = sender.send(
                receiver.asDiscovered(), std::move(files), [] { return false; }, {}, {}, me,
                QStringLiteral("My PC"));
            co_await std::move(sending);
        } catch (const std::exception& e) {
            text = errorText(e);
        }
        error = text;
    }
};

}  // namespace

TEST_F(LoopbackFixture, AcceptedInTheDialogTheFilesArriveAndTheJobEndsDone) {
    const QByteArray content = crypto::randomBytes(300'000);
    std::vector<OutgoingFile> files{file(QStringLiteral("photo.jpg"), content)};
    spawn(send(std::move(files)), QStringLiteral("send"));
    ASSERT_TRUE(waitUntil([&] { return !dialogs.shown.isEmpty(); }));
    EXPECT_EQ(dialogs.shown[0]->senderName(), QStringLiteral("My PC"));
    dialogs.shown[0]->accept();
    ASSERT_TRUE(waitUntil([&] { return error.has_value(); }, 15000));
    EXPECT_EQ(*error, QString());
    ASSERT_EQ(tray.jobs().size(), 1);
    ASSERT_TRUE(waitUntil([&] { return progressOf(0).phase() == TransferPhase::done; }));
    EXPECT_EQ(progressOf(0).filesDone(), 1);
    QFile stored(QDir(receiver.folder.path()).filePath(QStringLiteral("photo.jpg")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), content);
    EXPECT_EQ(sounds, 1);
}

// The sender vanishes in the middle of a file: the card says it failed and
// why, as the log does.
TEST_F(LoopbackFixture, ASenderGoneMidwayFailsTheCardWithTheReason) {
    RawHttpClient client;
    ASSERT_TRUE(client.connect(receiver.server->port()));
    const QByteArray body = toJsonBytes(lanAcceptJson(me, 1, 100'000));
    client.send("POST /accept HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\n\r\n" + body);
    ASSERT_TRUE(waitUntil([&] { return !dialogs.shown.isEmpty(); }));
    dialogs.shown[0]->accept();
    ASSERT_EQ(client.read().status, 200);
    ASSERT_EQ(tray.jobs().size(), 1);

    RawHttpClient upload;
    ASSERT_TRUE(upload.connect(receiver.server->port()));
    // One chunk's header (100,000 plain bytes, sealed 100,028), then a
    // little of it: the server waits for the rest in its part file.
    const QByteArray header = QByteArray::fromHex("000186a0000186bc");
    upload.send("POST /upload HTTP/1.1\r\nHost: x\r\nX-Kovra-Sender-Id: " + me.deviceId().toUtf8() +
                "\r\nContent-Length: 100036\r\n\r\n" + header + QByteArray(4000, 'x'));
    ASSERT_TRUE(waitUntil([&] { return !receiver.entries().isEmpty(); }));
    upload.close();
    ASSERT_TRUE(waitUntil([&] { return progressOf(0).phase() == TransferPhase::failed; }));
    EXPECT_EQ(progressOf(0).failureMessage(),
              QStringLiteral("Transfer failed\nconnection closed before the request body ended"));
    EXPECT_TRUE(log.logged(QStringLiteral("connection closed before the request body ended")));
    EXPECT_EQ(Wakelock::count(), 0);
}

TEST_F(LoopbackFixture, DeclinedInTheDialogTheSenderHearsSo) {
    std::vector<OutgoingFile> files{file(QStringLiteral("a.txt"), "hello")};
    spawn(send(std::move(files)), QStringLiteral("send"));
    ASSERT_TRUE(waitUntil([&] { return !dialogs.shown.isEmpty(); }));
    dialogs.shown[0]->decline();
    ASSERT_TRUE(waitUntil([&] { return error.has_value(); }, 15000));
    EXPECT_TRUE(error->contains(QStringLiteral("declined the transfer request (403)")))
        << error->toStdString();
    EXPECT_TRUE(tray.jobs().isEmpty());
    EXPECT_TRUE(receiver.entries().isEmpty());
}

TEST_F(LoopbackFixture, TheSenderGoingAwayClosesTheOpenDialog) {
    RawHttpClient client;
    ASSERT_TRUE(client.connect(receiver.server->port()));
    const QByteArray body = toJsonBytes(lanAcceptJson(me, 1, 5));
    client.send("POST /accept HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\n\r\n" + body);
    ASSERT_TRUE(waitUntil([&] { return !dialogs.shown.isEmpty(); }));
    client.close();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.withdrawn.isEmpty(); }));
    // Answering after the withdrawal reaches nobody and opens no job.
    if (dialogs.shown[0]) {
        dialogs.shown[0]->accept();
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(tray.jobs().isEmpty());
    EXPECT_EQ(Wakelock::count(), 0);
}
