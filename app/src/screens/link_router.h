#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "flows/screen_port.h"
#include "models/cloud_favorite_device.h"
#include "widgets/favorite_link_dialog.h"

namespace kovra {

class AppLocalizations;
class AppServices;
class AppStartupCoordinator;
class AppState;
class Clock;
class TransferFlows;
class UiHost;

// What the links' actions show, over the screen that owns the router.
class LinkRouterUi {
public:
    virtual ~LinkRouterUi() = default;

    virtual bool mounted() const = 0;
    virtual void showAppSnackBar(const QString& title, const std::optional<QString>& line) = 0;
    virtual void showPlainSnackBar(const QString& text) = 0;
    virtual void showLogPanel() = 0;
    // Before a dialog a link opens: the link may have come while the window
    // was behind others or in the tray.
    virtual void bringWindowToFront() = 0;
    // The receive-by-code dialog with `prefilled` in its field; the code the
    // user confirmed, or none.
    virtual QCoro::Task<std::optional<QString>> askReceiveCode(QString prefilled) = 0;
    // True only for Add.
    virtual QCoro::Task<bool> askFavoriteLink(FavoriteLinkPrompt prompt) = 0;
    // The share log with Clear; null when it cannot be shown.
    virtual std::shared_ptr<ShownDialog> showShareLog(QString log, std::function<void()> onClear) = 0;
};

// What the links' actions change. Nothing but `loaded` is called before the
// services are loaded.
class LinkRouterServices {
public:
    virtual ~LinkRouterServices() = default;

    virtual bool loaded() const = 0;
    virtual QString ownDeviceId() const = 0;
    virtual QList<CloudFavoriteDevice> favorites() const = 0;
    virtual QCoro::Task<void> addFavorite(CloudFavoriteDevice favorite) = 0;
    // Registers this device with the cloud under its signed record.
    virtual QCoro::Task<void> registerDevice() = 0;
    virtual QCoro::Task<QString> getShareLog() = 0;
    virtual QCoro::Task<void> clearShareLog() = 0;
    // A receive by a code that came from a link, once the user confirmed it
    // in the code dialog.
    virtual void startCodeReceive(QString code) = 0;
};

// The favourite that a new one with this id and key would push out: one
// with the same id and another key, or the same key and another id.
std::optional<CloudFavoriteDevice> replacedFavorite(const QList<CloudFavoriteDevice>& favorites,
                                                    const QString& deviceId, const QString& identityKey);

// Takes the app state's pending link while its screen is mounted and acts
// on it once the services are loaded: cloud mode, the share log, the log
// panel, a favourite from a signed link (asked first), or a receive by code
// (the code dialog prefilled; nothing reaches the cloud before Receive). A
// link that gives no action says so in the app snack bar. `ui` and
// `services` outlive the router; its actions that are still running end
// quietly once it goes, and a link still waiting goes back to the app state.
class LinkRouter : public QObject {
    Q_OBJECT
public:
    using Catalogue = std::function<std::shared_ptr<const AppLocalizations>()>;

    // Takes the app state's link on each of its changes from now on.
    LinkRouter(AppState& state, LinkRouterServices& services, LinkRouterUi& ui, Catalogue catalogue,
               const Clock* clock = nullptr, QObject* parent = nullptr);
    ~LinkRouter() override;

    // A link the app state holds replaces the one waiting here (only while
    // the screen is mounted); then acts on it when it can. The owning screen
    // also calls this when it is made and at the end of its start-up.
    void consumePendingLink();
    // Acts on the waiting link once the services are loaded and the screen
    // is mounted; otherwise it keeps waiting.
    void processPendingLink();
    std::optional<QString> pendingLink() const { return _pending; }

    // Recognises the link and starts its action without waiting for it.
    void handleLink(const QString& link);

private:
    QCoro::Task<void> _enableCloudFromDeepLink();
    QCoro::Task<void> _showShareLog();
    QCoro::Task<void> _clearShareLog(std::shared_ptr<std::shared_ptr<ShownDialog>> dialog);
    QCoro::Task<void> _addFavoriteFromSignedDeviceLink(QString payload);
    QCoro::Task<void> _receiveByCode(QString code);
    void _appSnack(const QString& line);

    AppState& _state;
    // A test's app state may go first.
    QPointer<AppState> _stateAlive;
    LinkRouterServices& _services;
    LinkRouterUi& _ui;
    Catalogue _catalogue;
    const Clock& _clock;
    std::optional<QString> _pending;
};

// The services of the program: the container as the owning screen holds it
// (none: not loaded), the process-wide flows, and the start-up
// coordinator's share log (empty without one).
class AppLinkServices final : public LinkRouterServices {
public:
    AppLinkServices(std::function<AppServices*()> services, TransferFlows& flows,
                    AppStartupCoordinator* coordinator);

    bool loaded() const override;
    QString ownDeviceId() const override;
    QList<CloudFavoriteDevice> favorites() const override;
    QCoro::Task<void> addFavorite(CloudFavoriteDevice favorite) override;
    QCoro::Task<void> registerDevice() override;
    QCoro::Task<QString> getShareLog() override;
    QCoro::Task<void> clearShareLog() override;
    void startCodeReceive(QString code) override;

private:
    std::function<AppServices*()> _services;
    TransferFlows& _flows;
    QPointer<AppStartupCoordinator> _coordinator;
};

// The root view's dialogs, snack bars and log panel. `mounted` tells
// whether the owning screen still shows; `bringToFront` empty: the root
// window's.
class RootViewLinkUi final : public LinkRouterUi {
public:
    RootViewLinkUi(UiHost* ui, std::function<bool()> mounted, std::function<void()> bringToFront = {});

    bool mounted() const override;
    void showAppSnackBar(const QString& title, const std::optional<QString>& line) override;
    void showPlainSnackBar(const QString& text) override;
    void showLogPanel() override;
    void bringWindowToFront() override;
    QCoro::Task<std::optional<QString>> askReceiveCode(QString prefilled) override;
    QCoro::Task<bool> askFavoriteLink(FavoriteLinkPrompt prompt) override;
    std::shared_ptr<ShownDialog> showShareLog(QString log, std::function<void()> onClear) override;

private:
    QPointer<UiHost> _ui;
    std::function<bool()> _mounted;
    std::function<void()> _bringToFront;
};

}  // namespace kovra
