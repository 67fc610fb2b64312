#pragma once

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QQuickPaintedItem>

class QPainter;
class QRectF;

namespace kovra {

// The program's mark: a white play sign on the brand blue, drawn at any
// size, so no picture of it is scaled.
// `radius`: the corners' radius, or a share of the side when none is given.
void paintKovraLogo(QPainter& painter, const QRectF& box, double radius = -1);

// The mark at the sizes desktops ask a window icon for.
QIcon kovraProgramIcon();

// The mark as an image `side` pixels square (transparent corners), and as
// an SVG document: the program's icon where it is installed.
QImage kovraLogoImage(int side);
QByteArray kovraLogoSvg();

// The mark as a view item, filling its size.
class KovraLogo : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // Below zero: the mark's own corners.
    Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
public:
    explicit KovraLogo(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

    double radius() const { return _radius; }
    void setRadius(double radius);

signals:
    void radiusChanged();

private:
    double _radius = -1;
};

}  // namespace kovra
