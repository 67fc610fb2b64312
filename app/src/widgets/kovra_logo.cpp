#include "widgets/kovra_logo.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>

#include "widgets/theme.h"

namespace kovra {

namespace {

// The mark's shape, in shares of its side: the corners' radius and the play
// sign's corners from the centre. The painter and the SVG both draw these.
constexpr double kCornerShare = 0.18;
constexpr double kPlayBack = 0.16;
constexpr double kPlayTip = 0.22;
constexpr double kPlayHalfHeight = 0.22;

}  // namespace

void paintKovraLogo(QPainter& painter, const QRectF& box, double radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(kBrandBlue));
    if (radius < 0) {
        painter.drawRoundedRect(box, box.width() * kCornerShare, box.height() * kCornerShare);
    } else {
        painter.drawRoundedRect(box, radius, radius);
    }
    const double w = box.width();
    const QPointF c = box.center();
    QPainterPath play;
    play.moveTo(c.x() - kPlayBack * w, c.y() - kPlayHalfHeight * w);
    play.lineTo(c.x() + kPlayTip * w, c.y());
    play.lineTo(c.x() - kPlayBack * w, c.y() + kPlayHalfHeight * w);
    play.closeSubpath();
    painter.setBrush(Qt::white);
    painter.drawPath(play);
    painter.restore();
}

QIcon kovraProgramIcon() {
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(QPixmap::fromImage(kovraLogoImage(side)));
    }
    return icon;
}

QImage kovraLogoImage(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintKovraLogo(painter, QRectF(0, 0, side, side));
    painter.end();
    return image;
}

QByteArray kovraLogoSvg() {
    constexpr double kSide = 100;
    const auto n = [](double share) { return QByteArray::number(share * kSide, 'g', 6); };
    const double c = 0.5;
    return QByteArrayLiteral(
               "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\" width=\"100\" "
               "height=\"100\">\n") +
           "<rect width=\"100\" height=\"100\" rx=\"" + n(kCornerShare) + "\" fill=\"" +
           QColor::fromRgba(kBrandBlue).name().toLatin1() + "\"/>\n" + "<path d=\"M" + n(c - kPlayBack) +
           " " + n(c - kPlayHalfHeight) + " L" + n(c + kPlayTip) + " " + n(c) + " L" + n(c - kPlayBack) +
           " " + n(c + kPlayHalfHeight) + " Z\" fill=\"#ffffff\"/>\n</svg>\n";
}

KovraLogo::KovraLogo(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setOpaquePainting(false);
    setAntialiasing(true);
}

void KovraLogo::paint(QPainter* painter) {
    const double side = std::min(width(), height());
    paintKovraLogo(*painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side), _radius);
}

void KovraLogo::setRadius(double radius) {
    if (radius != _radius) {
        _radius = radius;
        emit radiusChanged();
        update();
    }
}

}  // namespace kovra
