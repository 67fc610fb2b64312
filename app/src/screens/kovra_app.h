#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWidget>
#include <QSize>
#include <QStringList>
#include <memory>
#include <optional>

#include "models/outgoing_file.h"
#include "view_ports/dialog_host.h"
#include "widgets/transfer_code_actions.h"

class QWidget;

namespace kovra {

class AppSettings;
class FrameHost;
class LicenceRegistry;
class LocalizationScope;
class Navigator;
class RouteControllerFactory;
class Sleeper;
class SnackBarHost;
class TransferTrayController;
class TransferTrayModel;

inline constexpr QSize kWindowSize{450, 500};
inline constexpr QSize kMinimumWindowSize{400, 450};
// The views' body text before the text scale.
inline constexpr int kBaseFontPixelSize = 14;

struct KovraAppOptions {
    QList<OutgoingFile> initialFiles;
    std::optional<QString> initialLink;
    // Null: every page without a controller.
    RouteControllerFactory* controllers = nullptr;
    // The desktop gives none on Linux; tests set it.
    std::optional<double> systemTextScale;
    // The transfers the tray shows; null: the process's.
    TransferTrayController* tray = nullptr;
    // What times the snack bars; the system's when null.
    Sleeper* snackBarSleeper = nullptr;
};

// The root view: the QML module's KovraApp in a Qt Quick widget inside the
// engine's view, with its navigator, dialog host and localisation scope,
// registered with UiHost. Every QML warning is kept (and logged) so a test
// can fail on it.
class KovraApp : public QObject {
    Q_OBJECT
public:
    KovraApp(QWidget& view, AppSettings& settings, KovraAppOptions options, QObject* parent = nullptr);
    ~KovraApp() override;

    // Before the first QML engine: the Material style and the views' font.
    static void prepareProcess();

    bool isLoaded() const { return _root != nullptr; }
    QQuickWidget* widget() const { return _widget; }
    QQuickItem* rootItem() const { return _root; }
    QQmlEngine* engine() const;
    Navigator& navigator() const { return *_navigator; }
    DialogHost* dialogs() const { return _dialogs; }
    FrameHost& frame() const { return *_frame; }
    LicenceRegistry& licences() const { return *_licences; }
    TransferTrayModel* transferTray() const { return _trayModel.get(); }
    SnackBarHost& snackBars() const { return *_snackBars; }
    const std::optional<QString>& initialLink() const { return _initialLink; }
    const QStringList& qmlWarnings() const { return _warnings; }

signals:
    void qmlWarning(const QString& message);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _noteWarnings(const QList<QQmlError>& warnings);
    // Gives back what the pages gone and the hidden window held: the
    // engine's garbage, the components no page uses any more, the scene's
    // caches.
    void _releaseUnused();

    std::optional<QString> _initialLink;
    std::unique_ptr<LocalizationScope> _localization;
    std::unique_ptr<Navigator> _navigator;
    std::unique_ptr<LicenceRegistry> _licences;
    std::unique_ptr<FrameHost> _frame;
    std::unique_ptr<QrPresenter> _qr;
    std::unique_ptr<TransferCodeActions> _codeActions;
    std::unique_ptr<TransferTrayModel> _trayModel;
    std::unique_ptr<SnackBarHost> _snackBars;
    QPointer<QQuickWidget> _widget;
    QPointer<QQuickItem> _root;
    QPointer<DialogHost> _dialogs;
    QStringList _warnings;
    QTimer* _releaseAfterPop = nullptr;
};

}  // namespace kovra
