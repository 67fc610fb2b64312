#include "widgets/qr_dialogs.h"

#include <qrencode.h>

#include <QPainter>
#include <algorithm>
#include <memory>

#include "widgets/kovra_logo.h"

namespace kovra {

int qrDialogSize(int screenShortSide, int screenWidth) {
    const int preferred = screenShortSide >= 600 ? 340 : 300;
    // Not std::clamp: a narrow screen would give it a lower bound above the upper one.
    return std::max(180, std::min(preferred, screenWidth - 72));
}

std::optional<QrModules> encodeQr(const QString& data) {
    const QByteArray bytes = data.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_L),
        &QRcode_free);
    if (!code) {
        return std::nullopt;
    }
    QrModules modules;
    modules.width = code->width;
    modules.dark.resize(code->width * code->width);
    for (int i = 0; i < code->width * code->width; ++i) {
        modules.dark[i] = (code->data[i] & 1) != 0;
    }
    return modules;
}

void paintQrCode(QPainter& painter, const QrModules& modules, int side) {
    const double span = side - 2.0 * kQrQuietZone;
    const double module = span / modules.width;
    // Each module's edges are rounded from the same grid, so neighbours meet
    // without a hairline between them.
    auto edge = [&](int i) { return int(std::lround(kQrQuietZone + i * module)); };
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < modules.width; ++y) {
        for (int x = 0; x < modules.width; ++x) {
            if (modules.at(x, y)) {
                painter.drawRect(QRect(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1)));
            }
        }
    }
    painter.restore();
    const double logo = kQrLogoShare * side;
    paintKovraLogo(painter, QRectF((side - logo) / 2, (side - logo) / 2, logo, logo));
}

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setOpaquePainting(false);
}

void QrCodeItem::setText(const QString& text) {
    if (text == _text) {
        return;
    }
    _text = text;
    _modules = encodeQr(text);
    Q_EMIT textChanged();
    update();
}

void QrCodeItem::paint(QPainter* painter) {
    if (_modules) {
        paintQrCode(*painter, *_modules, int(std::min(width(), height())));
    }
}

}  // namespace kovra
