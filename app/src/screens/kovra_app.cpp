#include "screens/kovra_app.h"

#include <QFont>
#include <QGuiApplication>
#include <QLayout>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWidget>

#include "l10n/localization_scope.h"
#include "screens/app_navigator.h"
#include "screens/navigator.h"
#include "services/app_settings.h"
#include "utilities/logging.h"
#include "widgets/dialog_host.h"

// Generated with the QML module.
void qml_register_types_Kovra();

namespace kovra {

namespace {

const QUrl kRootUrl(QStringLiteral("qrc:/qt/qml/Kovra/KovraApp.qml"));

}  // namespace

void KovraApp::prepareProcess() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    qml_register_types_Kovra();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // Dialogs live in the window's overlay, outside the root item, so the
    // seed colour is also the style's default rather than only the root's.
    const QByteArray seed = UiHost::kSeedColor.name().toLatin1();
    for (const char* variable : {"QT_QUICK_CONTROLS_MATERIAL_PRIMARY", "QT_QUICK_CONTROLS_MATERIAL_ACCENT"}) {
        if (qEnvironmentVariableIsEmpty(variable)) {
            qputenv(variable, seed);
        }
    }
}

KovraApp::KovraApp(QWidget& view, KovraAppOptions options, QObject* parent)
    : QObject(parent), _initialLink(std::move(options.initialLink)) {
    prepareProcess();
    AppSettings& settings = options.settings != nullptr ? *options.settings : AppSettings::instance();
    _localization = std::make_unique<LocalizationScope>(settings);
    _navigator = std::make_unique<Navigator>(options.controllers);

    _widget = new QQuickWidget(&view);
    _widget->setResizeMode(QQuickWidget::SizeRootObjectToView);
    if (view.layout() != nullptr) {
        view.layout()->addWidget(_widget);
    }
    QQmlEngine* qml = _widget->engine();
    qml->addImportPath(QStringLiteral("qrc:/qt/qml"));
    connect(qml, &QQmlEngine::warnings, this, &KovraApp::_noteWarnings);

    UiHost& host = UiHost::instance();
    host.setTextScale(cappedTextScale(options.systemTextScale));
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
    host.attach(_localization.get(), _navigator.get(), nullptr, view.window());
    QObject* object = component->beginCreate(qml->rootContext());
    _root = qobject_cast<QQuickItem*>(object);
    if (_root == nullptr) {
        _noteWarnings(component->errors());
        delete object;
        return;
    }
    _dialogs = new DialogHost(*qml, *_root, this);
    host.attach(_localization.get(), _navigator.get(), _dialogs, view.window());
    component->completeCreate();
    _widget->setContent(kRootUrl, component, _root);
    _navigator->setHome(QVariant::fromValue(options.initialFiles));
}

KovraApp::~KovraApp() {
    UiHost& host = UiHost::instance();
    if (host.navigator() == _navigator.get()) {
        host.attach(nullptr, nullptr, nullptr, nullptr);
    }
    if (_dialogs) {
        _dialogs->withdrawAll();
    }
    // The views go before what their bindings read.
    delete _widget.data();
}

QQmlEngine* KovraApp::engine() const {
    return _widget ? _widget->engine() : nullptr;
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
