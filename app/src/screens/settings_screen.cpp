#include "screens/settings_screen.h"

#include <QTimer>

#include "build_constants.h"
#include "clipboard/clipboard.h"
#include "l10n/app_localizations.h"
#include "launcher/url_launcher.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "screens/app_navigator.h"
#include "services/device/app_settings.h"
#include "services/device/identity_service.h"
#include "utilities/async.h"
#include "utilities/errors.h"
#include "utilities/logging.h"
#include "view_ports/dialog_host.h"
#include "widgets/device_tiles.h"
#include "widgets/snack_bar_host.h"
#include "widgets/this_device_tile.h"

namespace kovra {

namespace {

constexpr char kHomeRouteName[] = "/home";

QCoro::Task<void> showQrOverRootView(QPointer<UiHost> ui, QString heading, QString label, QString data) {
    QPointer<DialogHost> host = ui ? ui->dialogs() : nullptr;
    if (!host) {
        co_return;
    }
    auto opening = host->open(QStringLiteral("QrCodeDialog"), {{QStringLiteral("heading"), heading},
                                                               {QStringLiteral("label"), label},
                                                               {QStringLiteral("data"), data}});
    co_await std::move(opening);
}

}  // namespace

bool isDirty(const QString& fieldText, const std::optional<QString>& deviceName) {
    return fieldText.trimmed() != deviceName.value_or(QString());
}

QString buildFavoriteLink(const QString& webOrigin, const QString& actorHeader) {
    return webOrigin + QLatin1String(kFavoriteLinkPath) + actorHeader;
}

QUrl buildMailto(const QString& subject, const QString& body) {
    // As a URI component: only letters, digits and -_.!~*'() stay as they are.
    const QByteArray keep = "!*'()";
    return QUrl::fromEncoded("mailto:?subject=" + QUrl::toPercentEncoding(subject, keep) +
                                 "&body=" + QUrl::toPercentEncoding(body, keep),
                             QUrl::StrictMode);
}

QList<LanguageOption> languageOptions(const AppLocalizations& strings) {
    const auto lang = [](const char* language, const char* country = "") {
        return std::optional<Locale>(Locale(QString::fromLatin1(language), {}, QString::fromLatin1(country)));
    };
    return {
        {std::nullopt, strings.settingsLanguageSystem()},
        {lang("en"), QStringLiteral("English")},
        {lang("bn"), QStringLiteral("বাংলা")},
        {lang("ar"), QStringLiteral("العربية")},
        {lang("de"), QStringLiteral("Deutsch")},
        {lang("es"), QStringLiteral("Español")},
        {lang("fr"), QStringLiteral("Français")},
        {lang("he"), QStringLiteral("עברית")},
        {lang("ja"), QStringLiteral("日本語")},
        {lang("pt", "BR"), QStringLiteral("Português (Brasil)")},
        {lang("ru"), QStringLiteral("Русский")},
        {lang("fa"), QStringLiteral("فارسی")},
        {lang("id"), QStringLiteral("Bahasa Indonesia")},
    };
}

int languageIndex(const QList<LanguageOption>& options, const std::optional<Locale>& selected) {
    for (qsizetype i = 0; i < options.size(); ++i) {
        if (options[i].locale == selected) {
            return int(i);
        }
    }
    return -1;
}

SettingsScreen::SettingsScreen(const RouteContext& context, QObject* parent)
    : SettingsScreen(context, Seams{}, parent) {}

SettingsScreen::SettingsScreen(const RouteContext& context, Seams seams, QObject* parent)
    : QObject(parent), _context(context), _seams(std::move(seams)) {
    xPrint(QStringLiteral("_SettingsBodyState: initState"));
    connect(&context.settings, &AppSettings::changed, this, &SettingsScreen::settingsChanged);
    // The address line falls back to a text of the interface language.
    connect(&context.settings, &AppSettings::changed, this, &SettingsScreen::deviceChanged);
    // A services container built before the screen is taken at once, so the
    // page never shows without this device's section for a frame.
    _services = context.appState.servicesIfBuilt();
    if (_services) {
        _nameText = _services->deviceName();
        connect(_services, &AppServices::deviceFactsChanged, this, &SettingsScreen::deviceChanged);
    } else {
        spawn(loadServices(), QStringLiteral("SettingsScreen: _loadServices"));
    }
}

SettingsScreen::~SettingsScreen() = default;

QCoro::Task<void> SettingsScreen::loadServices() {
    xPrint(QStringLiteral("SettingsScreen: _loadServices"));
    QPointer<SettingsScreen> self(this);
    AppServices* services = nullptr;
    try {
        auto loading = _context.appState.services();
        services = co_await std::move(loading);
    } catch (const std::exception&) {
        // Without services the screen shows only the App section.
        co_return;
    }
    if (!self || self->_services || !services) {
        co_return;
    }
    xPrint(QStringLiteral("_SettingsBodyState: didUpdateWidget"));
    self->_services = services;
    connect(services, &AppServices::deviceFactsChanged, self, &SettingsScreen::deviceChanged);
    // What the person already typed stays.
    if (!self->_nameDirty) {
        self->_nameText = services->deviceName();
        emit self->nameTextChanged();
    }
    self->_onNameChanged();
    emit self->servicesChanged();
    emit self->deviceChanged();
}

QObject* SettingsScreen::servicesObject() const {
    return _services.data();
}

std::optional<QString> SettingsScreen::_currentName() const {
    return _services ? std::optional(_services->deviceName()) : std::nullopt;
}

void SettingsScreen::setNameText(const QString& text) {
    if (text == _nameText) {
        return;
    }
    _nameText = text;
    emit nameTextChanged();
    _onNameChanged();
}

void SettingsScreen::_onNameChanged() {
    const bool dirty = isDirty(_nameText, _currentName());
    if (dirty != _nameDirty) {
        _nameDirty = dirty;
        emit nameStateChanged();
    }
}

QString SettingsScreen::address() const {
    if (!_services) {
        return {};
    }
    const QString& address = _services->localAddress();
    return address == QLatin1String(kUnknownLocalAddress) ? _strings()->thisDeviceAddressUnknown() : address;
}

QString SettingsScreen::deviceId() const {
    return _services ? _services->identity().deviceId() : QString();
}

QString SettingsScreen::platformIcon() const {
    return thisPlatformIcon();
}

void SettingsScreen::submitName() {
    if (_nameDirty && !_savingName) {
        saveName();
    }
}

void SettingsScreen::saveName() {
    spawn(saveNameNow(), QStringLiteral("_SettingsBodyState: _saveName"));
}

QCoro::Task<void> SettingsScreen::saveNameNow() {
    const QString name = _nameText.trimmed();
    xPrint(QStringLiteral("_SettingsBodyState: _saveName: name=") + name);
    QPointer<AppServices> services = _services;
    if (!services || name.isEmpty() || _savingName) {
        co_return;
    }
    QPointer<SettingsScreen> self(this);
    _setSaving(true);
    std::optional<QString> failure;
    try {
        auto updating = services->updateDeviceName(name);
        co_await std::move(updating);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) {
        co_return;
    }
    self->_setSaving(false);
    // Against the name now stored: a failed save leaves the field dirty.
    self->_onNameChanged();
    if (failure) {
        self->_showSnackBar(*failure);
        co_return;
    }
    Navigator* navigator = self->_navigator();
    if (navigator && navigator->canPop() && navigator->currentController() == self.data()) {
        navigator->pop();
        co_return;
    }
    self->_showSnackBar(self->_strings()->settingsDeviceNameUpdated());
}

void SettingsScreen::_setSaving(bool saving) {
    if (_savingName != saving) {
        _savingName = saving;
        emit nameStateChanged();
    }
}

void SettingsScreen::_showSnackBar(const QString& message) {
    xPrint(QStringLiteral("_SettingsBodyState: _showSnackBar: title=Kovra"));
    const QString title = _strings()->appTitle();
    if (_seams.showSnackBar) {
        _seams.showSnackBar(title, message);
    } else if (SnackBarHost* bars = _context.ui ? _context.ui->snackBars() : nullptr) {
        bars->showAppBar(title, message);
    }
}

QCoro::Task<QString> SettingsScreen::_favoriteLink() {
    xPrint(QStringLiteral("_SettingsBodyState: _favoriteLink"));
    QPointer<AppServices> services = _services;
    if (!services) {
        throw StateError(QStringLiteral("Services are not loaded"));
    }
    // A fresh record each time, made for the link alone: whoever holds the
    // link must not be able to act as this device.
    auto building = services->buildFavoriteLinkRecord();
    const SignedDeviceEnvelope envelope = co_await std::move(building);
    co_return buildFavoriteLink(QString::fromLatin1(build::kWebOrigin), envelope.actorHeader());
}

void SettingsScreen::copyFavoriteLink() {
    spawn(copyFavoriteLinkNow(), QStringLiteral("_SettingsBodyState: _copyFavoriteLink"));
}

void SettingsScreen::showFavoriteQrCode() {
    spawn(showFavoriteQrCodeNow(), QStringLiteral("_SettingsBodyState: _showFavoriteQrCode"));
}

void SettingsScreen::shareByEmail() {
    spawn(shareByEmailNow(), QStringLiteral("_SettingsBodyState: _shareByEmail"));
}

QCoro::Task<void> SettingsScreen::copyFavoriteLinkNow() {
    xPrint(QStringLiteral("_SettingsBodyState: _copyFavoriteLink"));
    auto running = _runLinkAction(LinkAction::copy);
    co_await std::move(running);
}

QCoro::Task<void> SettingsScreen::showFavoriteQrCodeNow() {
    xPrint(QStringLiteral("_SettingsBodyState: _showFavoriteQrCode"));
    if (!_services) {
        co_return;
    }
    auto running = _runLinkAction(LinkAction::qr);
    co_await std::move(running);
}

QCoro::Task<void> SettingsScreen::shareByEmailNow() {
    xPrint(QStringLiteral("_SettingsBodyState: _shareByEmail"));
    auto running = _runLinkAction(LinkAction::email);
    co_await std::move(running);
}

// The three link actions share one busy flag and one error line; the link
// holds a signed record of this device, so no log line holds it.
QCoro::Task<void> SettingsScreen::_runLinkAction(LinkAction action) {
    if (_linkBusy) {
        co_return;
    }
    QPointer<SettingsScreen> self(this);
    _setLinkState(true, {});
    std::optional<QString> failure;
    try {
        auto making = _favoriteLink();
        const QString link = co_await std::move(making);
        if (!self) {
            co_return;
        }
        const QString name = self->_services ? self->_services->deviceName() : QString();
        const auto strings = self->_strings();
        switch (action) {
            case LinkAction::copy: {
                platform::Clipboard& clipboard =
                    self->_seams.clipboard ? *self->_seams.clipboard : platform::Clipboard::system();
                clipboard.setText(link);
                self->_showSnackBar(strings->settingsFavoriteLinkCopied());
                break;
            }
            case LinkAction::qr: {
                const QString heading = strings->settingsFavoriteQrTitle();
                auto showing = self->_seams.showQr
                                   ? self->_seams.showQr(heading, name, link)
                                   : showQrOverRootView(self->_context.ui, heading, name, link);
                co_await std::move(showing);
                break;
            }
            case LinkAction::email: {
                const QUrl mail = buildMailto(strings->settingsShareFavoriteEmailSubject(name),
                                              name + QStringLiteral(": ") + link);
                platform::UrlLauncher& launcher =
                    self->_seams.launcher ? *self->_seams.launcher : platform::UrlLauncher::system();
                if (!launcher.openUrl(mail)) {
                    failure = strings->settingsCouldNotOpenMailApp();
                }
                break;
            }
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (self) {
        self->_setLinkState(false, failure.value_or(QString()));
    }
}

void SettingsScreen::_setLinkState(bool busy, const QString& error) {
    if (_linkBusy != busy || _linkError != error) {
        _linkBusy = busy;
        _linkError = error;
        emit linkStateChanged();
    }
}

QStringList SettingsScreen::languageLabels() const {
    QStringList labels;
    for (const LanguageOption& option : languageOptions(*_strings())) {
        labels.append(option.label);
    }
    return labels;
}

int SettingsScreen::languageIndex() const {
    return kovra::languageIndex(languageOptions(*_strings()), _context.settings.selectedLocale());
}

void SettingsScreen::chooseLanguage(int index) {
    const QList<LanguageOption> options = languageOptions(*_strings());
    if (index < 0 || index >= options.size()) {
        return;
    }
    _changeSettings(
        [choice = options[index].locale](AppSettings& settings) { return settings.setLocale(choice); },
        QStringLiteral("SettingsScreen: setLocale"));
}

// Asked from a handler of the page, a change notified at once would
// re-evaluate the page's bindings inside that handler; the next turn of the
// event loop is soon enough.
void SettingsScreen::_changeSettings(std::function<QCoro::Task<void>(AppSettings&)> change, QString label) {
    QTimer::singleShot(0, this, [this, change = std::move(change), label = std::move(label)] {
        spawn(change(_context.settings), label);
    });
}

bool SettingsScreen::autoAcceptAllTransfers() const {
    return _context.settings.autoAcceptAllTransfers();
}

bool SettingsScreen::alwaysUseCloud() const {
    return _context.settings.alwaysUseCloud();
}

bool SettingsScreen::minimizeToTray() const {
    return _context.settings.minimizeToTray();
}

bool SettingsScreen::reduceMotion() const {
    return _context.settings.reduceMotion();
}

void SettingsScreen::setAutoAcceptAllTransfers(bool value) {
    _changeSettings([value](AppSettings& settings) { return settings.setAutoAcceptAllTransfers(value); },
                    QStringLiteral("SettingsScreen: auto-accept"));
}

void SettingsScreen::setAlwaysUseCloud(bool value) {
    _changeSettings([value](AppSettings& settings) { return settings.setAlwaysUseCloud(value); },
                    QStringLiteral("SettingsScreen: always use cloud"));
}

void SettingsScreen::setMinimizeToTray(bool value) {
    _changeSettings([value](AppSettings& settings) { return settings.setMinimizeToTray(value); },
                    QStringLiteral("SettingsScreen: system tray"));
}

void SettingsScreen::setReduceMotion(bool value) {
    _changeSettings([value](AppSettings& settings) { return settings.setReduceMotion(value); },
                    QStringLiteral("SettingsScreen: reduce motion"));
}

void SettingsScreen::goBack() {
    xPrint(QStringLiteral("SettingsScreen: _goBack"));
    Navigator* navigator = _navigator();
    if (!navigator) {
        return;
    }
    if (!navigator->pop()) {
        navigator->replaceNamed(QString::fromLatin1(kHomeRouteName));
    }
}

std::shared_ptr<const AppLocalizations> SettingsScreen::_strings() const {
    return lookupAppLocalizations(_context.settings.locale());
}

Navigator* SettingsScreen::_navigator() const {
    if (_seams.navigator) {
        return _seams.navigator;
    }
    return _context.ui ? _context.ui->navigator() : nullptr;
}

}  // namespace kovra
