#include "view_ports/dialog_host.h"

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

QObject* DialogHost::_begin(const QString& component, QVariantMap properties,
                            std::optional<Later<QVariant>::Waiting>* answer) {
    if (!available()) {
        return nullptr;
    }
    QObject* dialog = _create(component, std::move(properties));
    if (dialog == nullptr) {
        return nullptr;
    }
    dialog->setParent(this);
    QJSEngine::setObjectOwnership(dialog, QJSEngine::CppOwnership);
    // Taken before the dialog runs: an answer during open() must find it.
    Later<QVariant>& later = _open[dialog];
    if (answer) {
        answer->emplace(later.wait());
    }
    _order.append(dialog);
    if (!connect(dialog, SIGNAL(done(QVariant)), this, SLOT(_onDone(QVariant)))) {
        xPrint(QStringLiteral("DialogHost: ") + component + QStringLiteral(" has no done signal"));
    }
    // Closed by Escape or a press outside: no answer.
    connect(dialog, SIGNAL(closed()), this, SLOT(_onClosed()));
    connect(dialog, &QObject::destroyed, this, [this, dialog] { _answer(dialog, {}); });
    QMetaObject::invokeMethod(dialog, "open");
    return dialog;
}

QCoro::Task<QVariant> DialogHost::open(QString component, QVariantMap properties) {
    // Made outside the coroutine's frame: the engine may be gone by the time
    // the answer comes, and nothing here may refer to it then.
    std::optional<Later<QVariant>::Waiting> answer;
    if (_begin(component, std::move(properties), &answer) == nullptr) {
        co_return QVariant();
    }
    co_return co_await *answer;
}

DialogHandle DialogHost::show(const QString& component, QVariantMap properties) {
    QObject* dialog = _begin(component, std::move(properties), nullptr);
    return dialog ? DialogHandle(this, dialog) : DialogHandle();
}

DialogHandle DialogHost::show(const QString& component, QVariantMap properties,
                              std::function<void(const QVariant&)> onAnswer) {
    std::optional<Later<QVariant>::Waiting> answer;
    QObject* dialog = _begin(component, std::move(properties), &answer);
    if (dialog == nullptr) {
        return {};
    }
    spawn(
        [](Later<QVariant>::Waiting waiting, std::function<void(const QVariant&)> then) -> QCoro::Task<void> {
            const QVariant result = co_await waiting;
            if (then) {
                then(result);
            }
        }(std::move(*answer), std::move(onAnswer)),
        QStringLiteral("DialogHost: ") + component);
    return DialogHandle(this, dialog);
}

bool DialogHost::isOpen(const QObject* dialog) const {
    return _open.contains(const_cast<QObject*>(dialog));
}

void DialogHost::close(QObject* dialog) {
    _answer(dialog, {});
}

bool DialogHandle::isOpen() const {
    return _host && _dialog && _host->isOpen(_dialog);
}

void DialogHandle::close() {
    if (isOpen()) {
        _host->close(_dialog);
    }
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
    Later<QVariant> answer = std::move(it->second);
    _open.erase(it);
    _order.removeAll(dialog);
    disconnect(dialog, nullptr, this, nullptr);
    if (deleteNow) {
        delete dialog;
    } else {
        dialog->deleteLater();
    }
    answer.set(result);
}

}  // namespace kovra
