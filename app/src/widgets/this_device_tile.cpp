#include "widgets/this_device_tile.h"

#include "l10n/app_localizations_object.h"
#include "program/app_services.h"
#include "program/local_address.h"
#include "utilities/async.h"
#include "view_ports/route_stack.h"
#include "widgets/device_tiles.h"

namespace kovra {

QString thisDeviceSubtitle(const AppLocalizations& strings, const QString& address) {
    return address == QLatin1String(kUnknownLocalAddress) ? strings.thisDeviceAddressUnknown() : address;
}

ThisDeviceTileModel::ThisDeviceTileModel(Source source, RouteStack& navigator, std::function<void()> onReturn,
                                         QObject* parent)
    : QObject(parent), _source(std::move(source)), _navigator(&navigator), _onReturn(std::move(onReturn)) {
    _read();
}

ThisDeviceTileModel::Source ThisDeviceTileModel::fromServices(const AppServices& services) {
    const QPointer<const AppServices> held(&services);
    return [held]() -> ThisDeviceInfo {
        if (!held) {
            return {};
        }
        return {held->deviceName(), held->localAddress()};
    };
}

QString ThisDeviceTileModel::platformIcon() const {
    return thisPlatformIcon();
}

QString ThisDeviceTileModel::subtitle(const QString& address, AppLocalizationsObject* strings) const {
    return strings ? thisDeviceSubtitle(strings->catalogue(), address) : QString();
}

void ThisDeviceTileModel::open() {
    spawn(openSettings(), QStringLiteral("ThisDeviceTile: open settings"));
}

QCoro::Task<void> ThisDeviceTileModel::openSettings() {
    if (!_navigator) {
        co_return;
    }
    QPointer<ThisDeviceTileModel> self(this);
    auto pushing = _navigator->push(QString::fromLatin1(kSettingsRoute));
    co_await std::move(pushing);
    if (!self) {
        co_return;
    }
    _read();
    if (_onReturn) {
        _onReturn();
        if (!self) {
            co_return;
        }
    }
    emit returned();
}

void ThisDeviceTileModel::_read() {
    const ThisDeviceInfo info = _source ? _source() : ThisDeviceInfo{};
    if (info.name == _info.name && info.address == _info.address) {
        return;
    }
    _info = info;
    emit changed();
}

}  // namespace kovra
