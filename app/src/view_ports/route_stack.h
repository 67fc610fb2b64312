#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

namespace kovra {

// What a shared view may ask of the root view's navigator: open a route or a
// page of the module, and whether a route lies below the current one. The
// views hold it without knowing the screens; the navigator implements it.
class RouteStack : public QObject {
    Q_OBJECT
    QML_ANONYMOUS

public:
    using QObject::QObject;

    virtual bool canPop() const = 0;
    // Completes with the value the route was popped with (empty without one).
    virtual QCoro::Task<QVariant> push(QString name, QVariant argument = {}) = 0;
    virtual void pushNamed(const QString& name, const QVariant& argument = {}) = 0;
    virtual void replaceNamed(const QString& name, const QVariant& argument = {}) = 0;
    // A page of the module with no route name, with its controller.
    virtual void pushPage(const QString& page, std::unique_ptr<QObject> controller) = 0;
};

}  // namespace kovra
