#include "widgets/kovra_scaffold.h"

#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QWidget>

#include "build_constants.h"
#include "l10n/app_localizations.h"
#include "program/local_address.h"
#include "services/device/app_settings.h"
#include "utilities/async.h"
#include "widgets/dialog_host.h"
#include "widgets/licence_registry.h"

namespace kovra {

namespace {

struct MenuItem {
    const char* icon;
    MenuSection section;
    const char* route;
};
// The outlined icons are not packaged; the regular ones stand in.
constexpr MenuItem kMenuItems[] = {
    {"home", KovraMenuSection::Home, "/home"},
    {"devices", KovraMenuSection::Devices, "/devices"},
    {"groups", KovraMenuSection::Groups, "/groups"},
    {"settings", KovraMenuSection::Settings, "/settings"},
};

struct RouteSection {
    const char* route;
    MenuSection section;
};
constexpr RouteSection kRouteSections[] = {
    {"/", KovraMenuSection::Home},
    {"/home", KovraMenuSection::Home},
    {"/devices", KovraMenuSection::Devices},
    {"/groups", KovraMenuSection::Groups},
    {"/groups/detail", KovraMenuSection::Groups},
    {"/settings", KovraMenuSection::Settings},
    {"/family", KovraMenuSection::Family},
    {"/history", KovraMenuSection::History},
    {"/influencer", KovraMenuSection::Influencer},
};

const QString kLicencesAnswer = QStringLiteral("licenses");

}  // namespace

BackAction::Value backAction(bool hasOnBack, bool canPop) {
    if (hasOnBack) {
        return BackAction::RunOnBack;
    }
    return canPop ? BackAction::Pop : BackAction::Ignore;
}

std::optional<MenuSection> sectionOfRoute(const QString& route) {
    for (const RouteSection& entry : kRouteSections) {
        if (route == QLatin1String(entry.route)) {
            return entry.section;
        }
    }
    return std::nullopt;
}

QString sectionTitle(MenuSection section, const AppLocalizations& strings) {
    switch (section) {
        case KovraMenuSection::Home:
            return strings.navHome();
        case KovraMenuSection::Devices:
            return strings.navDevices();
        case KovraMenuSection::Groups:
            return strings.navGroups();
        case KovraMenuSection::Settings:
            return strings.navSettings();
        case KovraMenuSection::Family:
            return strings.navFamily();
        case KovraMenuSection::History:
            return strings.navHistory();
        case KovraMenuSection::Influencer:
            return strings.navInfluencer();
    }
    return {};
}

QString menuAddressLine(const QString& localAddress, const AppLocalizations& strings) {
    return localAddress == QLatin1String(kUnknownLocalAddress) ? strings.scaffoldFallbackThisDevice()
                                                               : localAddress;
}

QString aboutVersionText() {
    return QString::fromLatin1(build::kAppVersion).section(QLatin1Char('+'), 0, 0);
}

MenuModel::MenuModel(QObject* parent) : QAbstractListModel(parent) {}

int MenuModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(std::size(kMenuItems));
}

QVariant MenuModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid)) {
        return {};
    }
    const MenuItem& item = kMenuItems[index.row()];
    switch (role) {
        case IconRole:
            return QString::fromLatin1(item.icon);
        case LabelRole:
            return _strings ? sectionTitle(item.section, _strings->catalogue()) : QString();
        case SelectedRole:
            return isSelected(_section, item.section);
        case RouteRole:
            return QString::fromLatin1(item.route);
        default:
            return {};
    }
}

QHash<int, QByteArray> MenuModel::roleNames() const {
    return {{IconRole, "icon"}, {LabelRole, "label"}, {SelectedRole, "selected"}, {RouteRole, "route"}};
}

void MenuModel::setSection(MenuSection section) {
    if (section == _section) {
        return;
    }
    _section = section;
    emit dataChanged(index(0), index(rowCount() - 1), {SelectedRole});
    emit sectionChanged();
}

void MenuModel::setStrings(AppLocalizationsObject* strings) {
    if (strings == _strings) {
        return;
    }
    _strings = strings;
    emit dataChanged(index(0), index(rowCount() - 1), {LabelRole});
    emit stringsChanged();
}

void MenuModel::setNavigator(Navigator* navigator) {
    if (navigator != _navigator) {
        _navigator = navigator;
        emit navigatorChanged();
    }
}

bool MenuModel::choose(int row) {
    if (row < 0 || row >= rowCount() || !_navigator || isSelected(_section, kMenuItems[row].section)) {
        return false;
    }
    _navigator->replaceNamed(QString::fromLatin1(kMenuItems[row].route));
    return true;
}

QCoro::Task<void> showKovraAboutDialog(DialogHost& dialogs, Navigator& navigator, LicenceRegistry& licences) {
    const QString version = aboutVersionText();
    QPointer<Navigator> liveNavigator(&navigator);
    QPointer<LicenceRegistry> liveLicences(&licences);
    QVariantMap properties;
    properties.insert(QStringLiteral("version"), version);
    const QVariant answer = co_await dialogs.open(QStringLiteral("AboutDialog"), properties);
    if (answer.toString() != kLicencesAnswer || !liveNavigator || !liveLicences) {
        co_return;
    }
    liveLicences->registerOnce(viewFontLicence());
    liveNavigator->pushPage(QStringLiteral("LicencePage"),
                            std::make_unique<LicencePageModel>(liveLicences->entries(), version));
}

FrameHost::FrameHost(AppSettings& settings, Navigator& navigator, LicenceRegistry& licences, QWidget* window,
                     QObject* parent)
    : QObject(parent),
      _settings(settings),
      _navigator(navigator),
      _licences(licences),
      _window(window ? window->window() : nullptr),
      _reduceMotion(settings.reduceMotion()) {
    connect(&settings, &AppSettings::changed, this, [this] {
        if (_settings.reduceMotion() != _reduceMotion) {
            _reduceMotion = _settings.reduceMotion();
            emit reduceMotionChanged();
        }
    });
    if (_window) {
        _window->installEventFilter(this);
    }
    _updateExposed();
}

bool FrameHost::reduceMotion() const {
    return _reduceMotion;
}

void FrameHost::watchView(QWidget* view) {
    if (_view) {
        _view->removeEventFilter(this);
    }
    _view = view;
    if (_view) {
        _view->installEventFilter(this);
    }
}

BackAction::Value FrameHost::backAction(bool hasOnBack) const {
    return kovra::backAction(hasOnBack, _navigator.canPop());
}

int FrameHost::sectionOf(const QString& route) const {
    return int(sectionOfRoute(route).value_or(KovraMenuSection::Home));
}

QString FrameHost::title(int section, AppLocalizationsObject* strings) const {
    return strings ? sectionTitle(MenuSection(section), strings->catalogue()) : QString();
}

QString FrameHost::addressLine(const QString& localAddress, AppLocalizationsObject* strings) const {
    return strings ? menuAddressLine(localAddress, strings->catalogue()) : QString();
}

void FrameHost::showAbout() {
    if (!_dialogs) {
        return;
    }
    spawn(showKovraAboutDialog(*_dialogs, _navigator, _licences), QStringLiteral("About dialog"));
}

bool FrameHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _view && _view) {
        switch (event->type()) {
            case QEvent::KeyPress: {
                auto* key = static_cast<QKeyEvent*>(event);
                // Some desktops list Backspace for Back too; here it only edits text.
                if (key->key() != Qt::Key_Backspace &&
                    (key->matches(QKeySequence::Back) || key->key() == Qt::Key_Back)) {
                    emit backRequested();
                    return true;
                }
                break;
            }
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
                if (static_cast<QMouseEvent*>(event)->button() == Qt::BackButton) {
                    if (event->type() == QEvent::MouseButtonPress) {
                        emit backRequested();
                    }
                    return true;
                }
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            _updateExposed();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

// Hidden to the tray or minimised, nothing of the window is seen.
void FrameHost::_updateExposed() {
    const bool exposed = _window && _window->isVisible() && !_window->isMinimized();
    if (exposed != _windowExposed) {
        _windowExposed = exposed;
        emit windowExposedChanged();
    }
}

}  // namespace kovra
