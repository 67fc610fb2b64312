#pragma once

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QVector>
#include <optional>

class QPainter;

namespace kovra {

inline constexpr int kQrQuietZone = 10;
inline constexpr double kQrLogoShare = 0.2;

// The side of the QR code for a screen: 340 on one whose shorter side is at
// least 600, else 300, kept between 180 and the width less the dialog's
// margins.
int qrDialogSize(int screenShortSide, int screenWidth);

// The modules of `data` at error correction L, the version picked by its
// length; none when it cannot be encoded.
struct QrModules {
    int width = 0;
    QVector<bool> dark;  // row by row
    bool at(int x, int y) const { return dark[y * width + x]; }
};
std::optional<QrModules> encodeQr(const QString& data);

// The code in a square of `side` with its quiet zone, black on nothing, and
// the logo over its centre.
void paintQrCode(QPainter& painter, const QrModules& modules, int side);

// A QR code of `text` for the views. The text is a property, never part of
// an image URL, so it stays out of image caches and warnings.
class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY textChanged)

public:
    explicit QrCodeItem(QQuickItem* parent = nullptr);

    const QString& text() const { return _text; }
    void setText(const QString& text);
    bool valid() const { return _modules.has_value(); }
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void textChanged();

private:
    QString _text;
    std::optional<QrModules> _modules;
};

// The screen's sizes for the dialog, read by the view.
class QrDialogMetrics : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    Q_INVOKABLE int codeSize(int screenShortSide, int screenWidth) const {
        return qrDialogSize(screenShortSide, screenWidth);
    }
};

}  // namespace kovra
