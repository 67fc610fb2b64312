#include "screens/kovra_app.h"

#include <QFont>
#include <QGuiApplication>
#include <QLayout>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QQuickWidget>

#include "clipboard/clipboard.h"
#include "l10n/localization_scope.h"
#include "os/allocator_tuning.h"
#include "screens/app_navigator.h"
#include "screens/navigator.h"
#include "screens/program_accessible.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/device/app_settings.h"
#include "share/share_service.h"
#include "utilities/logging.h"
#include "view_ports/dialog_host.h"
#include "widgets/icons.h"
#include "widgets/kovra_logo.h"
#include "widgets/kovra_scaffold.h"
#include "widgets/licence_registry.h"
#include "widgets/snack_bar_host.h"
#include "widgets/theme.h"
#include "widgets/transfer_tray_model.h"

// Generated with the QML module.
void qml_register_types_Kovra();

namespace kovra {

namespace {

const QUrl kRootUrl(QStringLiteral("qrc:/qt/qml/Kovra/KovraApp.qml"));
// A popped page is destroyed once its transition is over.
constexpr int kReleaseAfterPopMs = 1500;
constexpr int kHeapReleaseAfterMs = 500;

}  // namespace

void KovraApp::prepareProcess() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    qml_register_types_Kovra();
    loadIconFonts();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // Dialogs live in the window's overlay, outside the root item, so the
    // seed colour is also the style's default rather than only the root's.
    const QByteArray seed = QColor::fromRgba(kBrandBlue).name().toLatin1();
    for (const char* variable : {"QT_QUICK_CONTROLS_MATERIAL_PRIMARY", "QT_QUICK_CONTROLS_MATERIAL_ACCENT"}) {
        if (qEnvironmentVariableIsEmpty(variable)) {
            qputenv(variable, seed);
        }
    }
}

KovraApp::KovraApp(QWidget& view, AppSettings& settings, KovraAppOptions options, QObject* parent)
    : QObject(parent), _initialLink(std::move(options.initialLink)) {
    prepareProcess();
    _localization = std::make_unique<LocalizationScope>(settings);
    _navigator = std::make_unique<Navigator>(options.controllers);
    _licences = std::make_unique<LicenceRegistry>(programLicences());
    _frame = std::make_unique<FrameHost>(settings, *_navigator, *_licences, &view);
    _qr = std::make_unique<RootViewQrPresenter>(UiHost::instance());
    LocalizationScope* localization = _localization.get();
    _codeActions = std::make_unique<TransferCodeActions>(TransferCodeActions::Parts{
        .clipboard = platform::Clipboard::system(),
        .share = platform::ShareService::system(),
        .qr = *_qr,
        .catalogue = [localization]() -> const AppLocalizations& { return localization->catalogue(); },
    });
    _trayModel = std::make_unique<TransferTrayModel>(
        options.tray ? *options.tray : TransferTrayController::instance(), _codeActions.get());
    _snackBars = std::make_unique<SnackBarHost>(
        [localization]() -> const AppLocalizations& { return localization->catalogue(); },
        options.snackBarSleeper);
    // A share that ends on the clipboard says so over whatever page shows.
    platform::ShareService::system().setCopiedNotice(
        [bars = QPointer<SnackBarHost>(_snackBars.get()), localization] {
            if (bars) {
                const AppLocalizations& strings = localization->catalogue();
                bars->showAppBar(strings.appTitle(), strings.snackCopiedToClipboard());
            }
        });
    presentToScreenReaders(view.window());
    // The program's icon for every window, this one included.
    const QIcon icon = kovraProgramIcon();
    QGuiApplication::setWindowIcon(icon);
    view.window()->setWindowIcon(icon);

    _widget = new QQuickWidget(&view);
    _widget->setResizeMode(QQuickWidget::SizeRootObjectToView);
    if (view.layout() != nullptr) {
        view.layout()->addWidget(_widget);
    }
    // The keys go to the views from the start, also before the window is
    // first activated (else the first Tab only moves focus into them).
    _widget->setFocus();
    QQmlEngine* qml = _widget->engine();
    qml->addImportPath(QStringLiteral("qrc:/qt/qml"));
    connect(qml, &QQmlEngine::warnings, this, &KovraApp::_noteWarnings);

    UiHost& host = UiHost::instance();
    host.setTextScale(cappedTextScale(options.systemTextScale));
    host.setTransferTray(_trayModel.get());
    host.setSnackBars(_snackBars.get());
    // The overlay's popups take the application font, not the root's.
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(qRound(kBaseFontPixelSize * host.textScale()));
    QGuiApplication::setFont(font);

    auto* component = new QQmlComponent(qml, kRootUrl, _widget);
    if (component->isError()) {
        _noteWarnings(component->errors());
        return;
    }
    // The dialog host needs the root item, and the root item's bindings read
    // the host: it is attached first with the navigator and completed after.
    host.attach(_localization.get(), _navigator.get(), nullptr, view.window(), _frame.get());
    QObject* object = component->beginCreate(qml->rootContext());
    _root = qobject_cast<QQuickItem*>(object);
    if (_root == nullptr) {
        _noteWarnings(component->errors());
        delete object;
        return;
    }
    _dialogs = new DialogHost(*qml, *_root, this);
    _frame->setDialogs(_dialogs);
    host.attach(_localization.get(), _navigator.get(), _dialogs, view.window(), _frame.get());
    component->completeCreate();
    _widget->setContent(kRootUrl, component, _root);
    _frame->watchView(_widget);
    // The keys go to the views from the start, not after a first click.
    _widget->setFocus();
    _navigator->setHome(QVariant::fromValue(options.initialFiles));
    _releaseAfterPop = new QTimer(this);
    _releaseAfterPop->setSingleShot(true);
    _releaseAfterPop->setInterval(kReleaseAfterPopMs);
    connect(_releaseAfterPop, &QTimer::timeout, this, &KovraApp::_releaseUnused);
    connect(_navigator.get(), &Navigator::pagePopped, _releaseAfterPop, qOverload<>(&QTimer::start));
    view.window()->installEventFilter(this);
}

KovraApp::~KovraApp() {
    UiHost& host = UiHost::instance();
    if (host.navigator() == _navigator.get()) {
        host.attach(nullptr, nullptr, nullptr, nullptr);
    }
    if (host.transferTray() == _trayModel.get()) {
        host.setTransferTray(nullptr);
    }
    if (_dialogs) {
        _dialogs->withdrawAll();
    }
    // The views go before what their bindings read.
    delete _widget.data();
    if (host.snackBars() == _snackBars.get()) {
        host.setSnackBars(nullptr);
    }
    platform::ShareService::system().setCopiedNotice({});
}

QQmlEngine* KovraApp::engine() const {
    return _widget ? _widget->engine() : nullptr;
}

bool KovraApp::eventFilter(QObject* watched, QEvent* event) {
    // Closed to the tray: nothing is drawn until it shows again.
    if (event->type() == QEvent::Hide && _widget && watched == _widget->window()) {
        _releaseUnused();
    }
    return QObject::eventFilter(watched, event);
}

void KovraApp::_releaseUnused() {
    QQmlEngine* qml = engine();
    if (qml == nullptr) {
        return;
    }
    qml->collectGarbage();
    qml->trimComponentCache();
    if (QQuickWindow* scene = _widget->quickWindow()) {
        scene->releaseResources();
    }
    // The objects the collection let go are deleted from the event loop:
    // their memory goes back to the system once they are. A page over a
    // full tray frees tens of MiB, which the allocator's tuning for
    // transfers would otherwise keep.
    QTimer::singleShot(kHeapReleaseAfterMs, this, [] { os::releaseFreeHeap(); });
}

void KovraApp::_noteWarnings(const QList<QQmlError>& warnings) {
    for (const QQmlError& warning : warnings) {
        const QString text = warning.toString();
        _warnings.append(text);
        xPrint(QStringLiteral("KovraApp: QML: ") + text);
        emit qmlWarning(text);
    }
}

}  // namespace kovra
