#include "widgets/kovra_logo.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>

#include "widgets/theme.h"

namespace kovra {

void paintKovraLogo(QPainter& painter, const QRectF& box, double radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(kBrandBlue));
    if (radius < 0) {
        painter.drawRoundedRect(box, box.width() * 0.18, box.height() * 0.18);
    } else {
        painter.drawRoundedRect(box, radius, radius);
    }
    const double w = box.width();
    const QPointF c = box.center();
    QPainterPath play;
    play.moveTo(c.x() - 0.16 * w, c.y() - 0.22 * w);
    play.lineTo(c.x() + 0.22 * w, c.y());
    play.lineTo(c.x() - 0.16 * w, c.y() + 0.22 * w);
    play.closeSubpath();
    painter.setBrush(Qt::white);
    painter.drawPath(play);
    painter.restore();
}

QIcon kovraProgramIcon() {
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintKovraLogo(painter, QRectF(0, 0, side, side));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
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
