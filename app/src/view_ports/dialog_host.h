#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVariant>
#include <functional>
#include <optional>
#include <unordered_map>

#include "utilities/async.h"

namespace kovra {

class DialogHost;

// One dialog shown by the host, for closing that dialog and no other: once
// it has answered (or its host is gone) closing does nothing, so a handle
// kept too long cannot close whatever shows in its place.
class DialogHandle {
public:
    DialogHandle() = default;
    DialogHandle(DialogHost* host, QObject* dialog) : _host(host), _dialog(dialog) {}

    bool isOpen() const;
    // Closes the dialog while it is open; it answers empty.
    void close();

private:
    QPointer<DialogHost> _host;
    QPointer<QObject> _dialog;
};

// Opens the module's dialogs over the root view and hands each one's answer
// to the coroutine that waits for it. A dialog answers through its signal
// `done(var result)`; one closed without an answer, withdrawn, or destroyed
// with the root view answers an empty value ("declined, none").
class DialogHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root view")

public:
    DialogHost(QQmlEngine& engine, QQuickItem& overlayParent, QObject* parent = nullptr);
    ~DialogHost() override;

    bool available() const { return _engine && _parent; }
    // The root item the dialogs are shown over.
    QQuickItem* rootItem() const { return _parent; }

    // `component`: a dialog file of the module without ".qml". Without a root
    // view, or when the dialog cannot be made, the answer is empty at once.
    QCoro::Task<QVariant> open(QString component, QVariantMap properties = {});
    // Shows a dialog whose answer nobody waits for; the handle closes it.
    // An empty handle when it cannot be shown.
    DialogHandle show(const QString& component, QVariantMap properties = {});
    // The same, with the answer (empty when closed without one) handed to
    // `onAnswer` from the event loop once the dialog has one.
    DialogHandle show(const QString& component, QVariantMap properties,
                      std::function<void(const QVariant&)> onAnswer);
    bool isOpen(const QObject* dialog) const;
    // Closes that dialog if it is open; it answers empty.
    void close(QObject* dialog);
    // The dialogs that are open now, newest last.
    QList<QObject*> openDialogs() const;
    // A page shown while a dialog is open leaves the keyboard to the dialog.
    Q_INVOKABLE bool hasOpenDialogs() const { return !_order.isEmpty(); }
    // Closes every open dialog; each answers empty.
    void withdrawAll();

private slots:
    void _onDone(const QVariant& result);
    void _onClosed();

private:
    QObject* _create(const QString& component, QVariantMap properties);
    // Makes and opens the dialog; its answer goes to `answer` when given.
    QObject* _begin(const QString& component, QVariantMap properties,
                    std::optional<Later<QVariant>::Waiting>* answer);
    void _answer(QObject* dialog, const QVariant& result, bool deleteNow = false);

    QPointer<QQmlEngine> _engine;
    QPointer<QQuickItem> _parent;
    std::unordered_map<QObject*, Later<QVariant>> _open;
    QList<QObject*> _order;
};

}  // namespace kovra
