#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

namespace kovra {

class AppLocalizations;
class AppLocalizationsObject;
class AppServices;
class RouteStack;

inline constexpr char kSettingsRoute[] = "/settings";

// What the tile shows of this device.
struct ThisDeviceInfo {
    QString name;
    QString address;
};

// The tile's second line: the local address, or "this device" while the
// address is unknown.
QString thisDeviceSubtitle(const AppLocalizations& strings, const QString& address);

// The this-device tile: this device's name and address, read again each
// time Settings closes (a rename happens there), and the tap that opens
// Settings and, once it closes, runs the screen's return callback.
class ThisDeviceTileModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that lists this device")
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString address READ address NOTIFY changed)
    Q_PROPERTY(QString platformIcon READ platformIcon CONSTANT)

public:
    using Source = std::function<ThisDeviceInfo()>;

    ThisDeviceTileModel(Source source, RouteStack& navigator, std::function<void()> onReturn,
                        QObject* parent = nullptr);
    // The service container's name and address.
    static Source fromServices(const AppServices& services);

    const QString& name() const { return _info.name; }
    const QString& address() const { return _info.address; }
    QString platformIcon() const;
    Q_INVOKABLE QString subtitle(const QString& address, kovra::AppLocalizationsObject* strings) const;

    Q_INVOKABLE void open();
    // Opens Settings and waits until it is closed.
    QCoro::Task<void> openSettings();

signals:
    void changed();
    // Settings, opened from the tile, closed again (after the return callback).
    void returned();

private:
    void _read();

    Source _source;
    QPointer<RouteStack> _navigator;
    std::function<void()> _onReturn;
    ThisDeviceInfo _info;
};

}  // namespace kovra
