#include "widgets/dialog_host.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include "utilities/async.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

const QString kModuleFolder = QStringLiteral("qrc:/qt/qml/Kovra/");

}  // namespace

DialogHost::DialogHost(QQmlEngine& engine, QQuickItem& overlayParent, QObject* parent)
    : QObject(parent), _engine(&engine), _parent(&overlayParent) {}

DialogHost::~DialogHost() {
    withdrawAll();
}

QObject* DialogHost::_create(const QString& component, QVariantMap properties) {
    QQmlComponent factory(_engine, QUrl(kModuleFolder + component + QStringLiteral(".qml")));
    if (factory.isError()) {
        xPrint(QStringLiteral("DialogHost: cannot load ") + component + QStringLiteral(": ") +
               factory.errorString());
        return nullptr;
    }
    properties.insert(QStringLiteral("parent"), QVariant::fromValue(_parent.data()));
    QObject* dialog = factory.createWithInitialProperties(properties);
    if (dialog == nullptr) {
        xPrint(QStringLiteral("DialogHost: cannot create ") + component + QStringLiteral(": ") +
               factory.errorString());
    }
    return dialog;
}

QCoro::Task<QVariant> DialogHost::open(QString component, QVariantMap properties) {
    if (!available()) {
        co_return QVariant();
    }
    // Made outside the coroutine's frame: the engine may be gone by the time
    // the answer comes, and nothing here may refer to it then.
    QObject* dialog = _create(component, std::move(properties));
    if (dialog == nullptr) {
        co_return QVariant();
    }
    dialog->setParent(this);
    QJSEngine::setObjectOwnership(dialog, QJSEngine::CppOwnership);
    auto waiter = std::make_shared<Waiter>();
    _open.insert(dialog, waiter);
    _order.append(dialog);
    if (!connect(dialog, SIGNAL(done(QVariant)), this, SLOT(_onDone(QVariant)))) {
        xPrint(QStringLiteral("DialogHost: ") + component + QStringLiteral(" has no done signal"));
    }
    // Closed by Escape or a press outside: no answer.
    connect(dialog, SIGNAL(closed()), this, SLOT(_onClosed()));
    connect(dialog, &QObject::destroyed, this, [this, dialog] { _answer(dialog, {}); });
    QMetaObject::invokeMethod(dialog, "open");
    co_await Awaiter{waiter.get()};
    co_return waiter->result;
}

QList<QObject*> DialogHost::openDialogs() const {
    return _order;
}

void DialogHost::withdrawAll() {
    const QList<QObject*> dialogs = _order;
    for (QObject* dialog : dialogs) {
        // Not from inside the dialog's own signal, so it can go at once,
        // while the engine it was made by still exists.
        _answer(dialog, {}, true);
    }
}

void DialogHost::_onDone(const QVariant& result) {
    _answer(sender(), result);
}

void DialogHost::_onClosed() {
    _answer(sender(), {});
}

void DialogHost::_answer(QObject* dialog, const QVariant& result, bool deleteNow) {
    auto it = _open.find(dialog);
    if (it == _open.end()) {
        return;
    }
    std::shared_ptr<Waiter> waiter = it.value();
    _open.erase(it);
    _order.removeAll(dialog);
    disconnect(dialog, nullptr, this, nullptr);
    if (deleteNow) {
        delete dialog;
    } else {
        dialog->deleteLater();
    }
    waiter->done = true;
    waiter->result = result;
    if (waiter->handle) {
        resumeLater(waiter->handle);
    }
}

}  // namespace kovra
