#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVariant>
#include <coroutine>
#include <memory>

namespace kovra {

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

    // `component`: a dialog file of the module without ".qml". Without a root
    // view, or when the dialog cannot be made, the answer is empty at once.
    QCoro::Task<QVariant> open(QString component, QVariantMap properties = {});
    // The dialogs that are open now, newest last.
    QList<QObject*> openDialogs() const;
    // Closes every open dialog; each answers empty.
    void withdrawAll();

private slots:
    void _onDone(const QVariant& result);
    void _onClosed();

private:
    struct Waiter {
        bool done = false;
        QVariant result;
        std::coroutine_handle<> handle;
    };
    struct Awaiter {
        Waiter* waiter;
        bool await_ready() const noexcept { return waiter->done; }
        void await_suspend(std::coroutine_handle<> h) { waiter->handle = h; }
        void await_resume() const noexcept {}
    };

    QObject* _create(const QString& component, QVariantMap properties);
    void _answer(QObject* dialog, const QVariant& result, bool deleteNow = false);

    QPointer<QQmlEngine> _engine;
    QPointer<QQuickItem> _parent;
    QHash<QObject*, std::shared_ptr<Waiter>> _open;
    QList<QObject*> _order;
};

}  // namespace kovra
