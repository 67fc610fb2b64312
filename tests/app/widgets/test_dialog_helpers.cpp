// The dialogs' rules without a view: sizes, summaries, the transfer-code
// field, the QR code and the share log.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "flows/accept_dialogs.h"
#include "l10n/app_localizations.h"
#include "services/lan/lan_server.h"
#include "widgets/qr_dialogs.h"
#include "widgets/receive_code_dialog.h"
#include "widgets/share_log_dialog.h"

using namespace kovra;

TEST(AcceptDialogHelpers, BytesAtEachUnitsBoundary) {
    const struct {
        qint64 bytes;
        const char* text;
    } rows[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1'048'575, "1024.0 KB"},
        {1'048'576, "1.0 MB"},
        {1'073'741'823, "1024.0 MB"},
        {1'073'741'824, "1.00 GB"},
        {2'147'483'648, "2.00 GB"},
        {1'610'612'736, "1.50 GB"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(formatBytesAccept(row.bytes), QString::fromUtf8(row.text)) << row.bytes;
    }
}

// The description is trimmed first. If nothing is left, the count is worded from the catalogue. If
// what is left is exactly the file count followed by " files", that too is replaced by the
// catalogue's wording. The match is strict: "2 files" with a count of 3, a capital F or a longer
// name such as "3 files.zip" stays as the sender wrote it.
TEST(AcceptDialogHelpers, SummaryWordsTheCountInTheUiLanguageAndIsolatesTheSize) {
    // The rows below keep raw pointers taken from these two owners, so both have to live until the
    // loop is done.
    const auto en = lookupAppLocalizations(Locale(QStringLiteral("en")));
    const auto ar = lookupAppLocalizations(Locale(QStringLiteral("ar")));
    // The size between U+2068 and U+2069, shown here as [ and ].
    const struct {
        const AppLocalizations* strings;
        const char* description;
        qint64 files;
        qint64 bytes;
        const char* text;
    } rows[] = {
        {en.get(), "  holiday.jpg \n", 1, 2048, "holiday.jpg ([2.0 KB])"},
        {en.get(), " \t ", 1, 10, "1 file ([10 B])"},
        {en.get(), "", 3, 1'048'576, "3 files ([1.0 MB])"},
        {ar.get(), "", 2, 5, "ملفان ([5 B])"},
        // What a sender writes for a batch is the count, worded by the reader's catalogue.
        {en.get(), "3 files", 3, 52'533'658, "3 files ([50.1 MB])"},
        {ar.get(), "3 files", 3, 52'533'658, "3 ملفات ([50.1 MB])"},
        {ar.get(), " 11 files\n", 11, 1024, "11 ملفًا ([1.0 KB])"},
        // Anything else is the sender's own text.
        {ar.get(), "2 files", 3, 10, "2 files ([10 B])"},
        {ar.get(), "3 Files", 3, 10, "3 Files ([10 B])"},
        {ar.get(), "3 files.zip", 3, 10, "3 files.zip ([10 B])"},
        {ar.get(), "تقرير.pdf", 1, 10, "تقرير.pdf ([10 B])"},
    };
    for (const auto& row : rows) {
        QString shown = acceptSummary(*row.strings, QString::fromUtf8(row.description), row.files, row.bytes);
        // The isolate marks are invisible in a failure message, so they become brackets before the
        // comparison. A missing or misplaced mark then shows up as a plain text difference.
        shown.replace(QChar(0x2068), u'[').replace(QChar(0x2069), u']');
        EXPECT_EQ(shown, QString::fromUtf8(row.text)) << row.description;
    }
}

// The local dialog works on a shared request. Accepting goes through the callback, which has to
// call accept() on the request itself, while declining is written to the request by the dialog.
// The request outlives the dialog, so its decision can still be read after the inner block.
TEST(AcceptDialogHelpers, TheLocalDialogAnswersThroughItsRequestOnce) {
    auto request = std::make_shared<LanAcceptRequest>();
    request->name = QStringLiteral("<b>Ali</b>");
    int accepted = 0;
    QList<QVariant> results;
    {
        LanAcceptDialog dialog(request, [&](std::shared_ptr<LanAcceptRequest> r) {
            EXPECT_EQ(r, request);
            ++accepted;
            r->accept();
        });
        // Results are collected in a list instead of one variable, so a second emission would show
        // as a second entry even if it carried the same value.
        QObject::connect(&dialog, &AcceptDialogModel::finished,
                         [&](const QVariant& v) { results.append(v); });
        EXPECT_EQ(dialog.senderName(), QStringLiteral("<b>Ali</b>"));
        dialog.accept();
        EXPECT_TRUE(dialog.accepting());
        // After the first answer the dialog is latched. This decline must not overturn the
        // decision, and the accept after it must not run the callback again.
        dialog.decline();
        dialog.accept();
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(request->decision(), true);
    EXPECT_EQ(results, QList<QVariant>{QVariant(true)});

    auto declined = std::make_shared<LanAcceptRequest>();
    // Shares the counter with the first dialog. It has to stay at 1, since declining bypasses the
    // accept callback.
    LanAcceptDialog dialog(declined, [&](auto) { ++accepted; });
    dialog.decline();
    EXPECT_EQ(declined->decision(), false);
    EXPECT_EQ(accepted, 1);
    EXPECT_FALSE(dialog.accepting());

    // The cloud dialog has no request behind it and reports through the signal alone. It does not
    // latch either: a decline followed by an accept emits false and then true.
    CloudAcceptDialog cloud(QStringLiteral("Sara"), 2, 100);
    QVariant answer;
    QObject::connect(&cloud, &AcceptDialogModel::finished, [&](const QVariant& v) { answer = v; });
    cloud.decline();
    EXPECT_EQ(answer, QVariant(false));
    cloud.accept();
    EXPECT_EQ(answer, QVariant(true));
}

// Compacting keeps ASCII letters and digits, turns them to upper case and stops at eight.
// Filtering also keeps hyphens, leaves the case alone and stops at nine, the length of a code with
// its hyphen. For "ä1b2c3d4e5f" the umlaut goes first, then compacting leaves 1B2C3D4E and
// filtering 1b2c3d4e5.
TEST(ReceiveCodeHelpers, CompactFormatAndFilter) {
    const struct {
        const char* input;
        const char* compact;
        const char* formatted;  // of the compacted text
        const char* filtered;
    } rows[] = {
        {"abcd", "ABCD", "ABCD", "abcd"},
        {"abcde", "ABCDE", "ABCD-E", "abcde"},
        {"abcd-efgh", "ABCDEFGH", "ABCD-EFGH", "abcd-efgh"},
        {"abcd efgh1", "ABCDEFGH", "ABCD-EFGH", "abcdefgh1"},
        {"fq kd!mr#ht", "FQKDMRHT", "FQKD-MRHT", "fqkdmrht"},
        {"ä1b2c3d4e5f", "1B2C3D4E", "1B2C-3D4E", "1b2c3d4e5"},
        {"----------", "", "", "---------"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        const QString input = QString::fromUtf8(row.input);
        EXPECT_EQ(compactTransferCode(input), QString::fromUtf8(row.compact));
        // Formatting expects compacted text and puts a hyphen after the fourth character once
        // there is a fifth, so ABCD stays whole and ABCDE becomes ABCD-E.
        EXPECT_EQ(formatTransferCode(compactTransferCode(input)), QString::fromUtf8(row.formatted));
        EXPECT_EQ(filterTransferCodeInput(input), QString::fromUtf8(row.filtered));
    }
    // Other text shorter than five characters stays as it is.
    EXPECT_EQ(formatTransferCode(QStringLiteral("ab-")), QStringLiteral("ab-"));
}

TEST(ReceiveCodeHelpers, TheValidatorDropsCharactersInsteadOfRefusingTheEdit) {
    // validate() changes both arguments in place. The caret has to move back by the number of
    // characters dropped in front of it, or the next key would land in the wrong spot: here one
    // blank goes and 5 becomes 4.
    TransferCodeValidator validator;
    QString text = QStringLiteral("ab cd");
    int caret = 5;
    EXPECT_EQ(validator.validate(text, caret), QValidator::Acceptable);
    EXPECT_EQ(text, QStringLiteral("abcd"));
    EXPECT_EQ(caret, 4);
    // Eight letters and seven blanks make fifteen characters. Cutting to nine first would leave "a
    // b c d e", which is five letters.
    text = QStringLiteral("a b c d e f g h");
    caret = 2;
    EXPECT_EQ(validator.validate(text, caret), QValidator::Acceptable);
    // Blanks go before the nine-character cut, so all eight letters stay.
    EXPECT_EQ(text, QStringLiteral("abcdefgh"));
    // One blank stood before the caret at 2, so it moves to 1 and remains just behind the "a". The
    // blanks after it do not count.
    EXPECT_EQ(caret, 1);
}

TEST(ReceiveCodeHelpers, TheDialogSubmitsOnceWithEightCharacters) {
    ReceiveCodeDialog dialog;
    QList<QVariant> results;
    QObject::connect(&dialog, &ReceiveCodeDialog::finished, [&](const QVariant& v) { results.append(v); });
    // Typed one by one, as the field reports each edit.
    QString shown;
    for (QChar c : QStringLiteral("abcde")) {
        // Each result is fed back in, as the field does with its own text. The fifth step passes
        // "ABCDe" and gets ABCD-E back.
        shown = dialog.edited(shown + c);
    }
    EXPECT_EQ(shown, QStringLiteral("ABCD-E"));
    // Without the hyphen this is seven characters, so submit() ignores it and the dialog stays
    // usable.
    dialog.submit(QStringLiteral("ABCD-EFG"));
    EXPECT_TRUE(results.isEmpty());
    EXPECT_FALSE(dialog.submitted());

    // Reaching eight characters submits from within edited(), without a call to submit(). The
    // ninth is dropped first, so the result is the formatted code.
    EXPECT_EQ(dialog.edited(QStringLiteral("abcdefgh1")), QStringLiteral("ABCD-EFGH"));
    EXPECT_TRUE(dialog.submitted());
    // Neither a different code nor a cancel may add a result once one has been sent.
    dialog.submit(QStringLiteral("WXYZ1234"));
    dialog.cancel();
    EXPECT_EQ(results, QList<QVariant>{QVariant(QStringLiteral("ABCD-EFGH"))});

    ReceiveCodeDialog cancelled;
    // Starts out valid, so that an invalid value afterwards proves that cancel() did emit, and
    // emitted an empty answer.
    QVariant answer = QStringLiteral("unset");
    QObject::connect(&cancelled, &ReceiveCodeDialog::finished, [&](const QVariant& v) { answer = v; });
    cancelled.cancel();
    EXPECT_FALSE(answer.isValid());
}

// A shorter screen side under 600 gives 300 and from 600 on 340, which the width may then reduce.
// At width 380 the 340 drops to 308, 72 less than the width. At 240 the same margin would leave
// 168, so the floor of 180 applies.
TEST(QrDialogHelpers, SizeFromTheScreen) {
    const struct {
        int shortSide;
        int width;
        int size;
    } rows[] = {
        {500, 700, 300}, {600, 700, 340}, {1080, 1920, 340}, {599, 1920, 300},
        {600, 380, 308}, {400, 400, 300}, {300, 240, 180},   {200, 100, 180},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(qrDialogSize(row.shortSide, row.width), row.size) << row.shortSide << " " << row.width;
    }
}

// Paints the code at three sizes and reads it back module by module. A short link gives large
// modules and 575 characters give many small ones, where rounding errors would show first.
TEST(QrDialogHelpers, TheImageShowsEveryModuleOutsideTheLogo) {
    const QString link = QStringLiteral("https://kovra.example/app/ABCD-EFGH");
    const QString favourite = QString(575, QLatin1Char('f'));
    for (const QString& data : {link, favourite}) {
        for (int side : {180, 300, 340}) {
            SCOPED_TRACE(QStringLiteral("%1 chars at %2").arg(data.size()).arg(side).toStdString());
            const auto modules = encodeQr(data);
            ASSERT_TRUE(modules.has_value());
            QImage image(side, side, QImage::Format_ARGB32);
            // On a transparent ground the alpha value alone tells whether a pixel was painted,
            // which the quiet zone check relies on.
            image.fill(Qt::transparent);
            {
                // The painter lives in its own block so that painting has ended before the pixels
                // are read.
                QPainter painter(&image);
                paintQrCode(painter, *modules, side);
            }
            // The quiet zone stays empty.
            for (int i = 0; i < side; ++i) {
                for (int q = 0; q < kQrQuietZone - 1; ++q) {
                    ASSERT_EQ(qAlpha(image.pixel(i, q)), 0);
                    ASSERT_EQ(qAlpha(image.pixel(q, i)), 0);
                }
            }
            // The width left between the two quiet zones is shared among the modules. It is
            // usually not a whole number, so positions are calculated in double and cut to a pixel
            // only when reading.
            const double module = (side - 2.0 * kQrQuietZone) / modules->width;
            const QRectF logo((side - side * kQrLogoShare) / 2, (side - side * kQrLogoShare) / 2,
                              side * kQrLogoShare, side * kQrLogoShare);
            int checked = 0;
            for (int y = 0; y < modules->width; ++y) {
                for (int x = 0; x < modules->width; ++x) {
                    const QPointF centre(kQrQuietZone + (x + 0.5) * module,
                                         kQrQuietZone + (y + 0.5) * module);
                    // The logo's square is widened by a pixel on each side, so modules blended
                    // with its edge are not judged.
                    if (logo.adjusted(-1, -1, 1, 1).contains(centre)) {
                        continue;
                    }
                    // The pixel the module's centre falls in.
                    const QRgb pixel = image.pixel(int(centre.x()), int(centre.y()));
                    // A light module may be transparent or painted in a light colour; both count
                    // as not dark. A half-covered pixel fails the alpha test, so a dark module
                    // must be solid at its centre.
                    const bool dark = qAlpha(pixel) == 255 && qGray(pixel) < 60;
                    ASSERT_EQ(dark, modules->at(x, y)) << x << "," << y;
                    ++checked;
                }
            }
            // The logo covers little enough for level L to read around it.
            EXPECT_GT(checked, int(0.9 * modules->width * modules->width));
        }
    }
    // The version grows with the text.
    EXPECT_LT(encodeQr(link)->width, encodeQr(favourite)->width);
}

// A log of nothing but white space counts as empty. Otherwise only the end is trimmed, and the
// indent of the first line stays.
TEST(ShareLogHelpers, BlankLogsShowTheEmptyText) {
    const struct {
        const char* log;
        const char* shown;
    } rows[] = {
        {"", "none yet"},
        {"\n\n\n", "none yet"},
        {" \t\n ", "none yet"},
        {"  first\nsecond \n\n", "  first\nsecond"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(shareLogDisplay(QString::fromUtf8(row.log), QStringLiteral("none yet")),
                  QString::fromUtf8(row.shown));
    }
    int cleared = 0;
    // Clearing is not a one-time answer: the callback runs for each call.
    ShareLogDialog dialog(QStringLiteral("x"), [&] { ++cleared; });
    dialog.clear();
    dialog.clear();
    EXPECT_EQ(cleared, 2);
}
