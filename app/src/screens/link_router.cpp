/*
 * Takes deep links from AppState and carries out what each one asks for. consumePendingLink moves
 * a link into _pending, processPendingLink holds it there until the services are loaded and the
 * screen is mounted, and handleLink parses it and starts the matching action. The actions are
 * mostly coroutines that may outlive the router, so they check a QPointer after a wait before
 * touching members. AppLinkServices and RootViewLinkUi at the end connect the router to the
 * service container and the root view.
 */
#include "screens/link_router.h"

#include <QTimer>
#include <utility>

#include "flows/transfer_flows.h"
#include "l10n/app_localizations_base.h"
#include "models/signed_device.h"
#include "program/app_startup_host.h"
#include "program/app_state.h"
#include "screens/app_link.h"
#include "screens/app_navigator.h"
#include "screens/lan_receive_controller.h"
#include "services/cloud/cloud_api_service.h"
#include "services/device/cloud_favorites_service.h"
#include "services/device/identity_service.h"
#include "utilities/async.h"
#include "utilities/clock.h"
#include "utilities/errors.h"
#include "utilities/logging.h"
#include "widgets/dialog_host.h"
#include "widgets/log_panel.h"
#include "widgets/receive_code_dialog.h"
#include "widgets/share_log_dialog.h"
#include "widgets/snack_bar_host.h"

namespace kovra {

// Finds the first favourite that shares exactly one of id and key with the new device. With a
// favourite of id A and key K1, a link for A with K2 matches, and so does one for B with K1. A
// with K1 agrees in both and B with K2 in neither, so those replace nothing.
std::optional<CloudFavoriteDevice> replacedFavorite(const QList<CloudFavoriteDevice>& favorites,
                                                    const QString& deviceId, const QString& identityKey) {
    for (const CloudFavoriteDevice& favorite : favorites) {
        if ((favorite.id == deviceId) != (favorite.identity == identityKey)) {
            return favorite;
        }
    }
    return std::nullopt;
}

// The state is kept twice: as a reference for normal use and as a QPointer, because the destructor
// may run after the state has gone. A link already waiting in the state is not taken here, only at
// its next change or on a direct call of consumePendingLink.
LinkRouter::LinkRouter(AppState& state, LinkRouterServices& services, LinkRouterUi& ui, Catalogue catalogue,
                       const Clock* clock, QObject* parent)
    : QObject(parent),
      _state(state),
      _stateAlive(&state),
      _services(services),
      _ui(ui),
      _catalogue(std::move(catalogue)),
      _clock(clock ? *clock : Clock::system()) {
    connect(&_state, &AppState::changed, this, &LinkRouter::consumePendingLink);
}

LinkRouter::~LinkRouter() {
    // Taken but not yet acted on: the next screen that routes links gets it,
    // unless a newer one came meanwhile. From the event loop, so that no
    // listener of the screen on its way out hears of it.
    if (_pending && _stateAlive) {
        // The state is the timer's context, so the call is dropped if the state is destroyed
        // first. State and link are captured by value because the router no longer exists when
        // this runs.
        QTimer::singleShot(0, _stateAlive.data(), [state = _stateAlive, link = *_pending] {
            if (state && !state->pendingDeepLink()) {
                state->setPendingDeepLink(link);
            }
        });
    }
}

void LinkRouter::consumePendingLink() {
    // A screen on its way out leaves the link where the next one finds it.
    if (!_ui.mounted()) {
        return;
    }
    // _pending is overwritten only when there is a new link. Otherwise an older one stays and is
    // tried again below, which is how a link that came before the services were loaded gets its
    // turn. Of two links waiting, the later one wins.
    if (std::optional<QString> link = _state.takePendingDeepLink()) {
        _pending = std::move(link);
    }
    processPendingLink();
}

void LinkRouter::processPendingLink() {
    if (!_pending || !_services.loaded() || !_ui.mounted()) {
        return;
    }
    // Emptied before the link is handled, so a state change raised during handling cannot run it
    // twice, and the destructor does not hand on a link already acted on.
    const QString link = *std::exchange(_pending, std::nullopt);
    handleLink(link);
}

void LinkRouter::handleLink(const QString& link) {
    // Only this form goes to the log: the raw link may carry a transfer code or a signed device
    // record.
    const QString shown = appLinkForLog(link);
    xPrint(QStringLiteral("HomeScreen: _handleDeepLink: uri=") + shown);
    const AppLink parsed = parseAppLink(link);
    if (parsed.action == AppLinkAction::none) {
        // Said rather than dropped: the user opened something and should
        // know it did nothing.
        _appSnack(_catalogue()->snackLinkNotRecognized());
        return;
    }
    xPrint(QStringLiteral("HomeScreen: Deep Link: ") + shown);
    // Spawned actions run on after this returns, so a second link can start its action while the
    // first still waits for an answer.
    switch (parsed.action) {
        case AppLinkAction::cloud:
            spawn(_enableCloudFromDeepLink(), QStringLiteral("HomeScreen: cloud link"));
            break;
        case AppLinkAction::shareLog:
            spawn(_showShareLog(), QStringLiteral("HomeScreen: share log link"));
            break;
        case AppLinkAction::cloudLog:
            _ui.showLogPanel();
            break;
        case AppLinkAction::favorite:
            spawn(_addFavoriteFromSignedDeviceLink(parsed.payload),
                  QStringLiteral("HomeScreen: favorite link"));
            break;
        case AppLinkAction::code:
            spawn(_receiveByCode(parsed.payload), QStringLiteral("HomeScreen: code link"));
            break;
        case AppLinkAction::none:
            break;
    }
}

// Says nothing once the screen is gone. Actions can therefore report their outcome without
// checking for the screen, but they must still know that the router itself exists.
void LinkRouter::_appSnack(const QString& line) {
    if (_ui.mounted()) {
        _ui.showAppSnackBar(_catalogue()->appTitle(), line);
    }
}

QCoro::Task<void> LinkRouter::_enableCloudFromDeepLink() {
    xPrint(QStringLiteral("HomeScreen: _enableCloudFromDeepLink"));
    if (!_services.loaded() || !_ui.mounted()) {
        co_return;
    }
    QPointer<LinkRouter> self(this);
    try {
        QCoro::Task<void> registering = _services.registerDevice();
        co_await std::move(registering);
        if (!self) {
            co_return;
        }
        _appSnack(_catalogue()->snackCloudModeEnabled());
    } catch (const std::exception& e) {
        // A failure can also arrive after the router was destroyed, so the catch needs the same
        // check before it reads the catalogue.
        if (!self) {
            co_return;
        }
        xPrint(QStringLiteral("HomeScreen: cloud deep link registration failed: ") + errorText(e));
        _appSnack(_catalogue()->snackCloudModeCouldNotConnect());
    }
}

// Does not ask whether the services are loaded: AppLinkServices reads this log from the startup
// coordinator, not from the container.
QCoro::Task<void> LinkRouter::_showShareLog() {
    xPrint(QStringLiteral("HomeScreen: _showShareLog"));
    QPointer<LinkRouter> self(this);
    QCoro::Task<QString> reading = _services.getShareLog();
    QString log = co_await std::move(reading);
    if (!self || !_ui.mounted()) {
        co_return;
    }
    // Clear closes this dialog only, and only while it is still open.
    auto shown = std::make_shared<std::shared_ptr<ShownDialog>>();
    _ui.bringWindowToFront();
    // The clear callback has to be passed in before the dialog it should close exists. It
    // therefore shares the slot `shown`, which is filled right after the call; it stays null when
    // no dialog could be shown.
    std::shared_ptr<ShownDialog> dialog = _ui.showShareLog(std::move(log), [self, shown] {
        if (self) {
            spawn(self->_clearShareLog(shown), QStringLiteral("HomeScreen: clear share log"));
        }
    });
    *shown = std::move(dialog);
}

QCoro::Task<void> LinkRouter::_clearShareLog(std::shared_ptr<std::shared_ptr<ShownDialog>> dialog) {
    QPointer<LinkRouter> self(this);
    QCoro::Task<void> clearing = _services.clearShareLog();
    co_await std::move(clearing);
    if (!self || !_ui.mounted()) {
        co_return;
    }
    // The user may have closed the dialog while the log was being cleared, and the slot may be
    // null. The message below appears in either case.
    if (*dialog && (*dialog)->isOpen()) {
        (*dialog)->close();
    }
    _ui.showPlainSnackBar(_catalogue()->snackShareLogCleared());
}

// Checks a signed device record from a link and adds it to the favourites once the user agrees. A
// parsing error, a bad signature and a failing addFavorite all end in the catch with the same
// message, while a no from the user is only logged.
QCoro::Task<void> LinkRouter::_addFavoriteFromSignedDeviceLink(QString payload) {
    // The record is this device's credential until it expires: never logged.
    xPrint(QStringLiteral("HomeScreen: _addFavoriteFromSignedDeviceLink: payload=<%1 characters>")
               .arg(payload.size()));
    if (!_services.loaded() || !_ui.mounted()) {
        co_return;
    }
    QPointer<LinkRouter> self(this);
    try {
        const SignedDeviceEnvelope record = SignedDeviceEnvelope::fromActorHeader(payload);
        // Before the signature: a link of this very device needs no key check.
        if (record.id == _services.ownDeviceId()) {
            _appSnack(_catalogue()->snackFavoriteLinkForThisDevice());
            co_return;
        }
        // The key comes out of the record itself, so a valid signature shows only that the holder
        // of that key made the link. Whether it is the expected device is left to the user, who is
        // shown the key's fingerprint.
        QCoro::Task<bool> checking =
            IdentityService::verifyDiscoverySignature(record.identity, record.signaturePayload(), record.sig);
        const bool valid = co_await std::move(checking);
        if (!self) {
            co_return;
        }
        if (!valid) {
            // Thrown to the catch below, so a bad signature is reported just like an unreadable
            // payload.
            throw FormatException(QStringLiteral("Invalid favorite signature"));
        }
        if (!_ui.mounted()) {
            co_return;
        }
        FavoriteLinkPrompt prompt{record.name, record.platform, identityKeyFingerprint(record.identity), {}};
        // An id known under another key, or a key known under another id, would displace an
        // existing favourite. Its name goes into the prompt so that the user sees this before
        // agreeing.
        if (const std::optional<CloudFavoriteDevice> replaced =
                replacedFavorite(_services.favorites(), record.id, record.identity)) {
            prompt.replacedName = replaced->name;
        }
        _ui.bringWindowToFront();
        QCoro::Task<bool> asking = _ui.askFavoriteLink(std::move(prompt));
        const bool add = co_await std::move(asking);
        if (!self) {
            co_return;
        }
        if (!add) {
            xPrint(QStringLiteral("HomeScreen: favorite link not added"));
            co_return;
        }
        // Built from the verified record, with the time of the user's yes and not that of the
        // link's arrival.
        const CloudFavoriteDevice favorite{record.id, record.name, record.platform, record.identity,
                                           _clock.nowMs()};
        QCoro::Task<void> adding = _services.addFavorite(favorite);
        co_await std::move(adding);
        if (!self) {
            co_return;
        }
        _appSnack(_catalogue()->snackAddedFavoriteBody(record.name));
    } catch (const std::exception& e) {
        if (!self) {
            co_return;
        }
        xPrint(QStringLiteral("HomeScreen: favorite deep link failed: ") + errorText(e));
        _appSnack(_catalogue()->snackFavoriteLinkInvalid());
    }
}

QCoro::Task<void> LinkRouter::_receiveByCode(QString code) {
    xPrint(QStringLiteral("HomeScreen: code link: code=") + maskedTransferCode(code));
    if (!_ui.mounted()) {
        co_return;
    }
    QPointer<LinkRouter> self(this);
    // Anything can open a link: its code is only claimed once the user
    // presses Receive.
    _ui.bringWindowToFront();
    QCoro::Task<std::optional<QString>> asking = _ui.askReceiveCode(code);
    const std::optional<QString> confirmed = co_await std::move(asking);
    // `self` is tested first because the last condition reads a member. The services are asked
    // again, since they may have gone while the dialog was open.
    if (!self || !confirmed || !_services.loaded()) {
        co_return;
    }
    // Uses the dialog's answer and not the link's code, which only prefilled the question.
    _services.startCodeReceive(*confirmed);
}

// ---- The program's parts -------------------------------------------------------

AppLinkServices::AppLinkServices(std::function<AppServices*()> services, TransferFlows& flows,
                                 AppStartupCoordinator* coordinator)
    : _services(std::move(services)), _flows(flows), _coordinator(coordinator) {}

// The container is looked up on every call, so a later one is picked up without rebuilding this
// object. ownDeviceId, favorites, addFavorite and registerDevice use the pointer without a check
// and need loaded() to be true first.
bool AppLinkServices::loaded() const {
    return _services() != nullptr;
}

QString AppLinkServices::ownDeviceId() const {
    return _services()->identity().deviceId();
}

QList<CloudFavoriteDevice> AppLinkServices::favorites() const {
    return _services()->favorites().devices();
}

QCoro::Task<void> AppLinkServices::addFavorite(CloudFavoriteDevice favorite) {
    QCoro::Task<void> adding = _services()->favorites().add(std::move(favorite));
    co_await std::move(adding);
}

QCoro::Task<void> AppLinkServices::registerDevice() {
    // Looked up once, so that the API and the actor provider come from the same container.
    AppServices* services = _services();
    QCoro::Task<CloudDeviceRecord> registering =
        services->cloudApi().registerDevice(services->actorProvider());
    // The returned record is dropped; the caller only needs to know whether this threw.
    co_await std::move(registering);
}

QCoro::Task<QString> AppLinkServices::getShareLog() {
    // Without a coordinator there is no log to read, and the caller gets an empty text instead of
    // an error.
    if (!_coordinator) {
        co_return QString();
    }
    QCoro::Task<QString> reading = _coordinator->getShareLog();
    co_return co_await std::move(reading);
}

QCoro::Task<void> AppLinkServices::clearShareLog() {
    if (!_coordinator) {
        co_return;
    }
    QCoro::Task<void> clearing = _coordinator->clearShareLog();
    co_await std::move(clearing);
}

void AppLinkServices::startCodeReceive(QString code) {
    _flows.startCodeReceive(std::move(code));
}

RootViewLinkUi::RootViewLinkUi(UiHost* ui, std::function<bool()> mounted, std::function<void()> bringToFront)
    : _ui(ui), _mounted(std::move(mounted)), _bringToFront(std::move(bringToFront)) {}

// Without a callback the view counts as mounted, so the router's screen checks then always pass.
bool RootViewLinkUi::mounted() const {
    return !_mounted || _mounted();
}

// With no root view or no snack bar host the message is dropped without an error.
void RootViewLinkUi::showAppSnackBar(const QString& title, const std::optional<QString>& line) {
    if (SnackBarHost* bars = _ui ? _ui->snackBars() : nullptr) {
        bars->showAppBar(title, line);
    }
}

void RootViewLinkUi::showPlainSnackBar(const QString& text) {
    if (SnackBarHost* bars = _ui ? _ui->snackBars() : nullptr) {
        bars->showPlain(text);
    }
}

void RootViewLinkUi::showLogPanel() {
    // The qualifier is needed: inside the class the bare name finds this method, which would then
    // call itself without end. The two ask methods below name their free functions in full for the
    // same reason.
    kovra::showLogPanel();
}

void RootViewLinkUi::bringWindowToFront() {
    if (_bringToFront) {
        _bringToFront();
    } else {
        bringRootWindowToFront();
    }
}

QCoro::Task<std::optional<QString>> RootViewLinkUi::askReceiveCode(QString prefilled) {
    DialogHost* host = _ui ? _ui->dialogs() : nullptr;
    // No host gives the same answer as a user who did not confirm, so no code is claimed.
    if (!host) {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> asking = kovra::askReceiveCode(*host, std::move(prefilled));
    co_return co_await std::move(asking);
}

QCoro::Task<bool> RootViewLinkUi::askFavoriteLink(FavoriteLinkPrompt prompt) {
    DialogHost* host = _ui ? _ui->dialogs() : nullptr;
    // Not being able to ask counts as a no: a favourite is not added without an answer from the
    // user.
    if (!host || !host->available()) {
        co_return false;
    }
    QCoro::Task<bool> asking = kovra::askFavoriteLink(*host, std::move(prompt));
    co_return co_await std::move(asking);
}

// Returns null when no dialog can be shown. The router stores that as it is, and _clearShareLog
// checks for it before closing.
std::shared_ptr<ShownDialog> RootViewLinkUi::showShareLog(QString log, std::function<void()> onClear) {
    DialogHost* host = _ui ? _ui->dialogs() : nullptr;
    if (!host || !host->available()) {
        return nullptr;
    }
    return showShareLogDialog(*host, std::move(log), std::move(onClear));
}

}  // namespace kovra
