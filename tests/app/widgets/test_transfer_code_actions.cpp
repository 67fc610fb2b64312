// The code of a send by code through its card's Copy, Share and QR, over real
// tray jobs: each reaches the clipboard, the share service or the QR dialog
// with the job's current code in the UI language's words, a job without a
// code gives nothing, and no log line ever holds the code.
#include <gtest/gtest.h>

#include <memory>

#include "build_constants.h"
#include "fake_clipboard.h"
#include "fake_clock.h"
#include "l10n/app_localizations.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "services/desktop/transfer_tray_controller.h"
#include "share/share_service.h"
#include "widgets/transfer_code_actions.h"
#include "widgets/transfer_tray_model.h"

using namespace kovra;

namespace {

// Remembers what it was asked to show; shows nothing.
struct RecordingQr final : QrPresenter {
    DialogHandle showQr(const QString& label, const QString& data) override {
        shown.append(label + QStringLiteral(" | ") + data);
        return {};
    }
    QStringList shown;
};

struct CodeActionsTest : ::testing::Test {
    test::LogCapture log;
    test::FakeClock clock;
    test::FakeClipboard clipboard;
    platform::ClipboardShareService share{clipboard};
    RecordingQr qr;
    std::shared_ptr<const AppLocalizations> catalogue = lookupAppLocalizations(Locale(QStringLiteral("en")));
    TransferCodeActions actions{
        {.clipboard = clipboard, .share = share, .qr = qr, .catalogue = [this]() -> const AppLocalizations& {
             return *catalogue;
         }}};
    TransferTrayController tray;
    TransferTrayModel model{tray, &actions};

    // A send as the flows add one; with a code holder for a send by code.
    std::shared_ptr<CloudTransferTrayJob> addSend(const QString& id, std::shared_ptr<ShareCodeHolder> code) {
        CloudTransferTrayJob::Options options;
        options.shareCode = std::move(code);
        auto job = std::make_shared<CloudTransferTrayJob>(
            CloudTransferDirection::send, id, [] {}, [] {},
            std::make_shared<ProgressHolder>(TransferProgress({.phase = TransferPhase::transferring})),
            QStringLiteral("transfer code"), std::move(options), &clock);
        tray.addJob(job);
        return job;
    }
    void pressAll(int row) {
        model.copyCode(row);
        model.shareCode(row);
        model.showCodeQr(row);
    }
};

}  // namespace

TEST_F(CodeActionsTest, EachActionTakesTheJobsCurrentCode) {
    const QString web = QString::fromUtf8(build::kWebOrigin);
    addSend(QStringLiteral("send-1"), nullptr);
    auto code = std::make_shared<ShareCodeHolder>();
    addSend(QStringLiteral("code-send-2"), code);

    // No code yet, or no code holder at all: nothing anywhere.
    pressAll(0);
    pressAll(1);
    EXPECT_TRUE(clipboard.texts.isEmpty());
    EXPECT_TRUE(qr.shown.isEmpty());

    code->set(QStringLiteral("ABCD-EFGH"));
    pressAll(1);
    EXPECT_EQ(clipboard.texts,
              (QStringList{QStringLiteral("ABCD-EFGH"),
                           QStringLiteral("Kovra: ") + web + QStringLiteral("/app/ABCD-EFGH")}));
    EXPECT_EQ(qr.shown, QStringList{QStringLiteral("ABCD-EFGH | ") + web + QStringLiteral("/app/ABCD-EFGH")});

    // A new code (a new transfer) and another language: the share text is
    // the catalogue's, with its own spacing.
    clipboard.texts.clear();
    qr.shown.clear();
    catalogue = lookupAppLocalizations(Locale(QStringLiteral("fr")));
    code->set(QStringLiteral("WXYZ-2345"));
    pressAll(1);
    EXPECT_EQ(clipboard.texts,
              (QStringList{QStringLiteral("WXYZ-2345"),
                           QStringLiteral("Kovra : ") + web + QStringLiteral("/app/WXYZ-2345")}));
    EXPECT_EQ(qr.shown, QStringList{QStringLiteral("WXYZ-2345 | ") + web + QStringLiteral("/app/WXYZ-2345")});

    // Rows out of range do nothing.
    clipboard.texts.clear();
    pressAll(2);
    pressAll(-1);
    EXPECT_TRUE(clipboard.texts.isEmpty());

    // The code is the receiver's key to the files: the log may say what was
    // done, never with the code.
    const QStringList lines = log.lines();
    EXPECT_FALSE(lines.isEmpty());
    for (const QString& line : lines) {
        for (const char* secret : {"EFGH", "2345"}) {
            EXPECT_FALSE(line.contains(QLatin1String(secret))) << line.toStdString();
        }
    }
    EXPECT_TRUE(log.loggedLine(QStringLiteral("TransferTray: share code=WXYZ-****")));
}

// Each share that lands on the clipboard says so, once; an empty list of
// files puts nothing there and says nothing.
TEST(LinuxShare, PutsTextAndFilesOnTheClipboardAndSaysSo) {
    test::FakeClipboard clipboard;
    platform::ClipboardShareService share(clipboard);
    QStringList told;
    share.setCopiedNotice([&] {
        told << (clipboard.files.isEmpty() ? clipboard.texts.value(clipboard.texts.size() - 1)
                                           : clipboard.files.last().join(QLatin1Char(',')));
    });
    share.shareText(QStringLiteral("Kovra: x"));
    share.shareFiles({});
    share.shareFiles({QStringLiteral("/d/a b.txt"), QStringLiteral("/d/c.png")});
    EXPECT_EQ(clipboard.texts, QStringList{QStringLiteral("Kovra: x")});
    EXPECT_EQ(clipboard.files,
              QList<QStringList>{(QStringList{QStringLiteral("/d/a b.txt"), QStringLiteral("/d/c.png")})});
    // Told after it is there.
    EXPECT_EQ(told, (QStringList{QStringLiteral("Kovra: x"), QStringLiteral("/d/a b.txt,/d/c.png")}));
}
