#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <memory>
#include <optional>

#include "flows/screen_port.h"
#include "l10n/app_localizations_object.h"
#include "models/discovery_message.h"
#include "models/outgoing_file.h"
#include "program/app_lifecycle.h"
#include "screens/route_controllers.h"
#include "widgets/device_list_model.h"
#include "widgets/refresh_pull_panel.h"
#include "widgets/this_device_tile.h"

namespace kovra {

class AppLocalizations;
class AppServices;
class CloudPresence;
class ImportProgressController;

// What the body of the Devices screen shows.
enum class DevicesBody { loading, ready, failed };
// A boot error wins over everything: that screen state never shows the list.
DevicesBody devicesBodyState(bool servicesLoaded, bool hasBootError);

// One floating button of the Devices screen.
struct DevicesFab {
    QString id;  // "receiveCode", "sendFiles", "sendByCode" or "filesSelected"
    QString icon;
    QString label;
    bool pressable = true;
    bool operator==(const DevicesFab&) const = default;
};
// None before the services are loaded; the files-selected button only
// shows the count.
QList<DevicesFab> devicesFabs(const AppLocalizations& strings, bool servicesLoaded, bool cloudModeEnabled,
                              int pendingCount);

// The controller of "/devices": this device, nearby devices and favourites,
// the sends started by tap, drop, picker or code, and the device's own cloud
// presence while the screen exists.
class ListScreen : public QObject, public ScreenPortOwner {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the route")
    Q_PROPERTY(int body READ body NOTIFY bodyChanged)
    Q_PROPERTY(QString bootError READ bootError NOTIFY bodyChanged)
    Q_PROPERTY(QObject* services READ servicesObject NOTIFY bodyChanged)
    Q_PROPERTY(kovra::DeviceListModel* deviceList READ deviceList NOTIFY bodyChanged)
    Q_PROPERTY(kovra::ThisDeviceTileModel* thisDevice READ thisDevice NOTIFY bodyChanged)
    Q_PROPERTY(bool cloudModeEnabled READ cloudModeEnabled NOTIFY cloudModeChanged)
    Q_PROPERTY(QVariantList fabs READ fabs NOTIFY fabsChanged)
    Q_PROPERTY(bool importing READ importing NOTIFY importingChanged)
    Q_PROPERTY(bool pullPanelHidden READ pullPanelHidden NOTIFY pullPanelHiddenChanged)
    Q_PROPERTY(int pendingCount READ pendingCount NOTIFY fabsChanged)
    Q_PROPERTY(kovra::PullRefreshRunner* pullRunner READ pullRunner CONSTANT)

public:
    ListScreen(const RouteContext& context, QObject* parent = nullptr);
    ~ListScreen() override;

    ScreenRef screenPort() const override { return _port; }

    int body() const;
    const QString& bootError() const { return _bootError; }
    QObject* servicesObject() const;
    DeviceListModel* deviceList() const { return _deviceList.get(); }
    ThisDeviceTileModel* thisDevice() const { return _thisDevice.get(); }
    bool cloudModeEnabled() const;
    QVariantList fabs() const;
    bool importing() const;
    bool pullPanelHidden() const { return _pullPanelHidden; }
    PullRefreshRunner* pullRunner() const { return _pullRunner.get(); }
    int pendingCount() const { return _pendingFiles ? int(_pendingFiles->size()) : 0; }

    std::optional<QList<OutgoingFile>> pendingFiles() const { return _pendingFiles; }
    void setPendingFiles(std::optional<QList<OutgoingFile>> files);
    CloudPresence& presence() const { return *_presence; }

    Q_INVOKABLE void pressFab(const QString& id);
    // Enter or a click on a tile: with pending files the tap, without the
    // picker, whose files go to that tile.
    Q_INVOKABLE void activateTile(const QString& kind, const QString& deviceId);
    Q_INVOKABLE void dropOnTile(const QString& kind, const QString& deviceId, const QVariant& urls);
    Q_INVOKABLE void pressStar(const QString& kind, const QString& deviceId);
    Q_INVOKABLE void clearPendingFiles();
    Q_INVOKABLE void refreshAll();
    Q_INVOKABLE void setDrawerOpen(bool open);

Q_SIGNALS:
    void bodyChanged();
    void cloudModeChanged();
    void fabsChanged();
    void importingChanged();
    void pullPanelHiddenChanged();

private:
    class Port;

    static QCoro::Task<void> _boot(QPointer<ListScreen> self);
    void _onAppStateChanged();
    void _onLifecycle(LifecycleState state);
    void _tap(const QString& kind, const QString& deviceId);
    QCoro::Task<void> _pickForTile(QString kind, QString deviceId);
    void _refreshDiscovery();

    RouteContext _context;
    std::shared_ptr<ScreenPort> _port;
    Port* _ownPort = nullptr;
    QPointer<AppServices> _services;
    QString _bootError;
    bool _pullPanelHidden = false;
    std::optional<QList<OutgoingFile>> _pendingFiles;
    std::unique_ptr<ImportProgressController> _importProgress;
    std::unique_ptr<DeviceListSource> _listSource;
    std::unique_ptr<DeviceListModel> _deviceList;
    std::unique_ptr<ThisDeviceTileModel> _thisDevice;
    std::unique_ptr<CloudPresence> _presence;
    std::unique_ptr<PullRefreshRunner> _pullRunner;
};

}  // namespace kovra
