#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <optional>

#include "screens/route_controllers.h"
#include "utilities/locale.h"

namespace kovra {

class AppLocalizations;
class AppServices;
class AppSettings;
class Navigator;

namespace platform {
class Clipboard;
class UrlLauncher;
}  // namespace platform

inline constexpr char kFavoriteLinkPath[] = "/app/favorite/";

// Whether the name field holds a new name: its trimmed text against the
// current name (the empty text while there is none).
bool isDirty(const QString& fieldText, const std::optional<QString>& deviceName);

// The link that adds this device as a favourite elsewhere: the maker's web
// origin, the favourite path and the signed record as the actor header.
QString buildFavoriteLink(const QString& webOrigin, const QString& actorHeader);

// A mail with no recipient, its subject and body encoded as URI components.
QUrl buildMailto(const QString& subject, const QString& body);

// One choice of the language menu; no locale follows the system.
struct LanguageOption {
    std::optional<Locale> locale;
    QString label;
    bool operator==(const LanguageOption&) const = default;
};
// The choices in menu order. Each label is written in its own language; only
// "System default" comes from the catalogue.
QList<LanguageOption> languageOptions(const AppLocalizations& strings);
// The index of the stored choice, -1 for one the menu does not offer.
int languageIndex(const QList<LanguageOption>& options, const std::optional<Locale>& selected);

// The controller of "/settings": this device's name and favourite link once
// the services are there, and the language and switches of the settings.
class SettingsScreen : public QObject {
    Q_OBJECT
    // Its page is the view file of the same name.
    QML_NAMED_ELEMENT(SettingsScreenController)
    QML_UNCREATABLE("made by the route")
    Q_PROPERTY(bool servicesLoaded READ servicesLoaded NOTIFY servicesChanged)
    Q_PROPERTY(QObject* services READ servicesObject NOTIFY servicesChanged)
    Q_PROPERTY(QString nameText READ nameText WRITE setNameText NOTIFY nameTextChanged)
    Q_PROPERTY(bool nameDirty READ nameDirty NOTIFY nameStateChanged)
    Q_PROPERTY(bool savingName READ savingName NOTIFY nameStateChanged)
    Q_PROPERTY(QString address READ address NOTIFY deviceChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY servicesChanged)
    Q_PROPERTY(QString platformIcon READ platformIcon CONSTANT)
    Q_PROPERTY(bool linkBusy READ linkBusy NOTIFY linkStateChanged)
    Q_PROPERTY(QString linkError READ linkError NOTIFY linkStateChanged)
    Q_PROPERTY(QStringList languageLabels READ languageLabels NOTIFY settingsChanged)
    Q_PROPERTY(int languageIndex READ languageIndex NOTIFY settingsChanged)
    Q_PROPERTY(bool autoAcceptAllTransfers READ autoAcceptAllTransfers NOTIFY settingsChanged)
    Q_PROPERTY(bool alwaysUseCloud READ alwaysUseCloud NOTIFY settingsChanged)
    Q_PROPERTY(bool minimizeToTray READ minimizeToTray NOTIFY settingsChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY settingsChanged)

public:
    // Seams of a test; each one left empty is the root view's or the
    // desktop's own.
    struct Seams {
        Navigator* navigator = nullptr;
        platform::Clipboard* clipboard = nullptr;
        platform::UrlLauncher* launcher = nullptr;
        // Shows the QR dialog and completes once it is closed.
        std::function<QCoro::Task<void>(QString heading, QString label, QString data)> showQr;
        // The program's snack bar: its title and the line under it.
        std::function<void(QString title, QString line)> showSnackBar;
    };

    explicit SettingsScreen(const RouteContext& context, QObject* parent = nullptr);
    SettingsScreen(const RouteContext& context, Seams seams, QObject* parent = nullptr);
    ~SettingsScreen() override;

    bool servicesLoaded() const { return _services != nullptr; }
    QObject* servicesObject() const;
    const QString& nameText() const { return _nameText; }
    void setNameText(const QString& text);
    bool nameDirty() const { return _nameDirty; }
    bool savingName() const { return _savingName; }
    QString address() const;
    QString deviceId() const;
    QString platformIcon() const;
    bool linkBusy() const { return _linkBusy; }
    const QString& linkError() const { return _linkError; }
    QStringList languageLabels() const;
    int languageIndex() const;
    bool autoAcceptAllTransfers() const;
    bool alwaysUseCloud() const;
    bool minimizeToTray() const;
    bool reduceMotion() const;

    // The field's submit: saves only a new name, and not twice at once.
    Q_INVOKABLE void submitName();
    Q_INVOKABLE void saveName();
    Q_INVOKABLE void copyFavoriteLink();
    Q_INVOKABLE void showFavoriteQrCode();
    Q_INVOKABLE void shareByEmail();
    Q_INVOKABLE void chooseLanguage(int index);
    Q_INVOKABLE void setAutoAcceptAllTransfers(bool value);
    Q_INVOKABLE void setAlwaysUseCloud(bool value);
    Q_INVOKABLE void setMinimizeToTray(bool value);
    Q_INVOKABLE void setReduceMotion(bool value);
    Q_INVOKABLE void goBack();

    // The duties, awaited by tests.
    QCoro::Task<void> loadServices();
    QCoro::Task<void> saveNameNow();
    QCoro::Task<void> copyFavoriteLinkNow();
    QCoro::Task<void> showFavoriteQrCodeNow();
    QCoro::Task<void> shareByEmailNow();

Q_SIGNALS:
    void servicesChanged();
    void nameTextChanged();
    void nameStateChanged();
    void deviceChanged();
    void linkStateChanged();
    void settingsChanged();

private:
    enum class LinkAction { copy, qr, email };

    QCoro::Task<void> _runLinkAction(LinkAction action);
    QCoro::Task<QString> _favoriteLink();
    void _changeSettings(std::function<QCoro::Task<void>(AppSettings&)> change, QString label);
    void _onNameChanged();
    void _showSnackBar(const QString& message);
    void _setSaving(bool saving);
    void _setLinkState(bool busy, const QString& error);
    std::optional<QString> _currentName() const;
    std::shared_ptr<const AppLocalizations> _strings() const;
    Navigator* _navigator() const;

    RouteContext _context;
    Seams _seams;
    QPointer<AppServices> _services;
    QString _nameText;
    bool _nameDirty = false;
    bool _savingName = false;
    bool _linkBusy = false;
    QString _linkError;
};

}  // namespace kovra
