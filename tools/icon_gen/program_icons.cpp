/*
 * Draws the logo at a set of pixel sizes and writes it as theme PNGs, one SVG and one Windows icon
 * file. writeProgramIcons drives the work: each theme image goes through pngEntry into a file of
 * its own, while a second set of images goes to icoFile, which encodes them all and builds the
 * container in memory. Integers in the container pass through put16 and put32, so their bytes are
 * little-endian on any host.
 */
#include "program_icons.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QtEndian>

#include "widgets/kovra_logo.h"

namespace kovra::icons {

namespace {

// A directory entry has one byte for each side, so 255 is the largest side it can state directly;
// a wider image is stored as PNG.
constexpr int kLargestBitmap = 255;

void put16(QByteArray& out, quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void put32(QByteArray& out, quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// A BITMAPINFOHEADER of twice the height (colour rows, then the mask), the
// colour rows bottom up in BGRA, then the 1-bit mask, each row padded to
// four bytes, set where the image is fully transparent.
QByteArray bitmapEntry(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width();
    const int h = image.height();
    // One bit per pixel, rounded up to whole 32-bit words: width 20 gives (51 / 32) * 4 = 4 bytes,
    // width 40 gives (71 / 32) * 4 = 8.
    const int maskRow = ((w + 31) / 32) * 4;
    QByteArray out;
    put32(out, 40);
    put32(out, quint32(w));
    put32(out, quint32(2 * h));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);  // no compression
    // Colour rows plus mask rows, without the header: a 16 x 16 image gives 1024 + 64 = 1088.
    put32(out, quint32(w * h * 4 + maskRow * h));
    for (int i = 0; i < 4; ++i) {
        put32(out, 0);
    }
    for (int y = h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            out.append(char(qBlue(row[x])));
            out.append(char(qGreen(row[x])));
            out.append(char(qRed(row[x])));
            out.append(char(qAlpha(row[x])));
        }
    }
    for (int y = h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        QByteArray bits(maskRow, '\0');
        for (int x = 0; x < w; ++x) {
            if (qAlpha(row[x]) == 0) {
                // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
                bits[x / 8] = char(bits[x / 8] | (0x80 >> (x % 8)));
            }
        }
        out += bits;
    }
    return out;
}

QByteArray pngEntry(const QImage& image) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace

QByteArray icoFile(const QList<QImage>& images) {
    QList<QByteArray> entries;
    for (const QImage& image : images) {
        entries.append(image.width() > kLargestBitmap ? pngEntry(image) : bitmapEntry(image));
    }
    QByteArray out;
    put16(out, 0);
    put16(out, 1);  // an icon, not a cursor
    put16(out, quint16(images.size()));
    // The first image follows the 6-byte header and the 16-byte entries, at 6 + 128 = 134 for
    // eight images. Each offset assumes that the data is appended below in this same order.
    quint32 offset = quint32(6 + 16 * images.size());
    for (qsizetype i = 0; i < images.size(); ++i) {
        // 0 stands for 256.
        out.append(char(images[i].width() > kLargestBitmap ? 0 : images[i].width()));
        out.append(char(images[i].height() > kLargestBitmap ? 0 : images[i].height()));
        out.append(char(0));  // no palette
        out.append(char(0));
        put16(out, 1);
        put16(out, 32);
        put32(out, quint32(entries[i].size()));
        put32(out, offset);
        offset += quint32(entries[i].size());
    }
    for (const QByteArray& entry : entries) {
        out += entry;
    }
    return out;
}

bool writeProgramIcons(const QString& folder, const QString& name) {
    const QDir out(folder);
    bool ok = true;
    for (int side : kThemeSizes) {
        // writeFile stands left of && so that one failed file does not keep the later ones from
        // being written.
        ok = writeFile(out.filePath(QStringLiteral("hicolor/%1x%1/apps/%2.png").arg(side).arg(name)),
                       pngEntry(kovraLogoImage(side))) &&
             ok;
    }
    ok = writeFile(out.filePath(QStringLiteral("hicolor/scalable/apps/%1.svg").arg(name)), kovraLogoSvg()) &&
         ok;
    QList<QImage> images;
    for (int side : kWindowsIconSizes) {
        images.append(kovraLogoImage(side));
    }
    return writeFile(out.filePath(name + QStringLiteral(".ico")), icoFile(images)) && ok;
}

}  // namespace kovra::icons
