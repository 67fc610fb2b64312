#pragma once

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "l10n/app_localizations_object.h"
#include "program/app_services.h"
#include "screens/navigator.h"

class QWidget;

namespace kovra {

class AppLocalizations;
class AppSettings;
class DialogHost;
class LicenceRegistry;

// The screen a frame belongs to; only compared for equality. QML reads
// enumeration values only with a capital first letter.
namespace KovraMenuSection {
Q_NAMESPACE
QML_ELEMENT
enum Value { Home, Devices, Groups, Settings, Family, History, Influencer };
Q_ENUM_NS(Value)
}  // namespace KovraMenuSection
using MenuSection = KovraMenuSection::Value;

// The menu marks the item of the frame's own section.
inline bool isSelected(MenuSection frameSection, MenuSection itemSection) {
    return frameSection == itemSection;
}

// What a back request does.
namespace BackAction {
Q_NAMESPACE
QML_ELEMENT
enum Value { RunOnBack, Pop, Ignore };
Q_ENUM_NS(Value)
}  // namespace BackAction

// A frame with its own back handling runs it for every back request;
// otherwise the route is left only when one lies below it.
BackAction::Value backAction(bool hasOnBack, bool canPop);

// The section and title of a route's frame, for the routes whose screens
// only show the frame; none for names without a screen.
std::optional<MenuSection> sectionOfRoute(const QString& route);
QString sectionTitle(MenuSection section, const AppLocalizations& strings);

// The menu header's line under the device name: the local address, or the
// catalogue's "This device" while none is known.
QString menuAddressLine(const QString& localAddress, const AppLocalizations& strings);

// The version the About dialog and the licence page name: the program's,
// without its build number.
QString aboutVersionText();

// The main menu's route items, top to bottom; About is not a route and is
// the drawer's own item. Choosing an item replaces the current route with
// the item's, unless it is the selected one.
class MenuModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kovra::KovraMenuSection::Value section READ section WRITE setSection NOTIFY sectionChanged)
    Q_PROPERTY(kovra::AppLocalizationsObject* strings READ strings WRITE setStrings NOTIFY stringsChanged)
    Q_PROPERTY(kovra::Navigator* navigator READ navigator WRITE setNavigator NOTIFY navigatorChanged)

public:
    enum Role { IconRole = Qt::UserRole + 1, LabelRole, SelectedRole, RouteRole };

    explicit MenuModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    MenuSection section() const { return _section; }
    void setSection(MenuSection section);
    AppLocalizationsObject* strings() const { return _strings; }
    void setStrings(AppLocalizationsObject* strings);
    Navigator* navigator() const { return _navigator; }
    void setNavigator(Navigator* navigator);

    // Whether it navigated.
    Q_INVOKABLE bool choose(int row);

signals:
    void sectionChanged();
    void stringsChanged();
    void navigatorChanged();

private:
    MenuSection _section = KovraMenuSection::Home;
    QPointer<AppLocalizationsObject> _strings;
    QPointer<Navigator> _navigator;
};

// Opens the About dialog and waits until it is closed; its Licenses button
// registers the views' font licence once and opens the licence page.
QCoro::Task<void> showKovraAboutDialog(DialogHost& dialogs, Navigator& navigator, LicenceRegistry& licences);

// What every frame reaches in the root view: the reduce-motion setting,
// whether the window is on screen, the back rule and the About dialog. The
// root view makes one; QML reads it as `Ui.frame`.
class FrameHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root view")
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(bool windowExposed READ windowExposed NOTIFY windowExposedChanged)

public:
    FrameHost(AppSettings& settings, Navigator& navigator, LicenceRegistry& licences, QWidget* window,
              QObject* parent = nullptr);

    void setDialogs(DialogHost* dialogs) { _dialogs = dialogs; }
    bool reduceMotion() const;
    bool windowExposed() const { return _windowExposed; }
    // The desktop's Back (QKeySequence::Back: Alt+Left, the Back key) and
    // the mouse's back button anywhere in `view`, the widget that shows the
    // views, become backRequested() before any item can take them.
    void watchView(QWidget* view);

    Q_INVOKABLE kovra::BackAction::Value backAction(bool hasOnBack) const;
    Q_INVOKABLE int sectionOf(const QString& route) const;
    Q_INVOKABLE QString title(int section, kovra::AppLocalizationsObject* strings) const;
    Q_INVOKABLE QString addressLine(const QString& localAddress,
                                    kovra::AppLocalizationsObject* strings) const;
    Q_INVOKABLE void showAbout();

signals:
    void reduceMotionChanged();
    void windowExposedChanged();
    void backRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _updateExposed();

    AppSettings& _settings;
    Navigator& _navigator;
    LicenceRegistry& _licences;
    QPointer<QWidget> _window;
    QPointer<QWidget> _view;
    QPointer<DialogHost> _dialogs;
    bool _reduceMotion = false;
    bool _windowExposed = false;
};

// The service container as the frame's menu header reads it.
struct AppServicesForeign {
    Q_GADGET
    QML_FOREIGN(kovra::AppServices)
    QML_NAMED_ELEMENT(AppServices)
    QML_UNCREATABLE("built by the app-wide state")
};

}  // namespace kovra
