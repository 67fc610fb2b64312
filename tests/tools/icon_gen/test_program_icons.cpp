// The program's icon files are the mark the views draw: the Windows icon
// kept in assets (the cross build cannot draw it) and the scalable one.
#include <gtest/gtest.h>
#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <algorithm>
#include <cstdlib>

#include "program_icons.h"
#include "widgets/kovra_logo.h"

using namespace kovra;

namespace {

// The largest difference of one channel, and the mean over all channels.
struct Difference {
    int largest = 0;
    double mean = 0;
};

Difference differenceOf(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    Difference d;
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            for (int c : {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))}) {
                d.largest = std::max(d.largest, c);
                sum += c;
            }
        }
    }
    d.mean = sum / (4.0 * x.width() * x.height());
    return d;
}

QList<QImage> imagesOf(const QByteArray& ico) {
    QBuffer buffer;
    buffer.setData(ico);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    QList<QImage> images;
    for (int i = 0; i < reader.imageCount(); ++i) {
        reader.jumpToImage(i);
        images.append(reader.read());
    }
    return images;
}

TEST(ProgramIcons, WindowsIconInAssetsIsTheMarkAtEverySize) {
    QFile kept(QString::fromLocal8Bit(qgetenv("KOVRA_SOURCE_DIR")) +
               QStringLiteral("/assets/icons/kovra.ico"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << "regenerate: build/tools/icon_gen/kovra_icon_gen <folder> "
                                                   "kovra, then copy <folder>/kovra.ico here";
    const QByteArray bytes = kept.readAll();

    QList<QImage> drawn;
    for (int side : icons::kWindowsIconSizes) {
        drawn.append(kovraLogoImage(side));
    }
    // Same entries as a fresh one (sizes, depth), and the same pixels up to
    // what another painter version may round differently.
    const QByteArray fresh = icons::icoFile(drawn);
    ASSERT_GE(bytes.size(), 6 + 16 * drawn.size());
    EXPECT_EQ(bytes.left(6), fresh.left(6));
    for (qsizetype i = 0; i < drawn.size(); ++i) {
        EXPECT_EQ(bytes.mid(6 + 16 * i, 8), fresh.mid(6 + 16 * i, 8)) << "entry " << i;
    }
    const QList<QImage> read = imagesOf(bytes);
    ASSERT_EQ(read.size(), drawn.size()) << "regenerate: build/tools/icon_gen/kovra_icon_gen <folder> kovra, "
                                            "then copy <folder>/kovra.ico here";
    for (qsizetype i = 0; i < drawn.size(); ++i) {
        SCOPED_TRACE(drawn[i].width());
        ASSERT_EQ(read[i].size(), drawn[i].size());
        const Difference d = differenceOf(read[i], drawn[i]);
        EXPECT_LE(d.largest, 8);
        EXPECT_EQ(qAlpha(read[i].pixel(drawn[i].width() / 2, drawn[i].height() / 2)), 255);
    }
    // The fresh file reads back as what was drawn, bitmaps and PNG alike.
    const QList<QImage> again = imagesOf(fresh);
    ASSERT_EQ(again.size(), drawn.size());
    for (qsizetype i = 0; i < drawn.size(); ++i) {
        EXPECT_EQ(differenceOf(again[i], drawn[i]).largest, 0) << drawn[i].width();
    }
}

TEST(ProgramIcons, ScalableIconDrawsTheMark) {
    QBuffer buffer;
    buffer.setData(kovraLogoSvg());
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "svg");
    reader.setScaledSize(QSize(128, 128));
    const QImage rendered = reader.read();
    ASSERT_FALSE(rendered.isNull()) << reader.errorString().toStdString();
    // Antialiased edges differ between the two renderers; the shapes do not.
    EXPECT_LT(differenceOf(rendered, kovraLogoImage(128)).mean, 2.0);
}

}  // namespace
