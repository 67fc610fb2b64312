#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>
#include <vector>

#include "utilities/async.h"

namespace kovra {

// What a route name opens: a page of the module (by file name, without
// ".qml") or the dismiss route, which shows nothing and pops itself.
struct RouteTarget {
    enum class Kind { page, dismiss };
    Kind kind = Kind::dismiss;
    QString page;
    bool operator==(const RouteTarget&) const = default;
};

inline constexpr char kHomeRoute[] = "/";

// The named routes of the root view. "/app/…" names (links that arrive as
// routes) and unknown names give the dismiss route. Screens that are not
// built yet open the frame with an empty body.
RouteTarget resolveRoute(const QString& name);

// One route on the stack as its controller factory and page see it.
struct Route {
    QString name;
    QVariant argument;
};

// Makes the controller of a route's page; null for a page without one. The
// controller lives exactly as long as the route.
class RouteControllerFactory {
public:
    virtual ~RouteControllerFactory() = default;
    virtual std::unique_ptr<QObject> create(const Route& route) = 0;
    // After every push, pop and replace: the controller of the route now on
    // top (null for a page without one).
    virtual void shown(QObject* controller) { Q_UNUSED(controller); }
};

// The navigator of the root view: a stack of routes, each with its page and
// controller. The view's StackView mirrors its signals. A push completes
// with the value the route was popped with (empty when popped without one
// or when the navigator goes away).
class Navigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root view")
    Q_PROPERTY(int depth READ depth NOTIFY depthChanged)
    Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY depthChanged)
    Q_PROPERTY(bool canPop READ canPop NOTIFY depthChanged)

public:
    explicit Navigator(RouteControllerFactory* controllers = nullptr, QObject* parent = nullptr);
    ~Navigator() override;

    int depth() const { return int(_stack.size()); }
    QString currentRoute() const;
    QObject* currentController() const;
    bool canPop() const { return _stack.size() > 1; }

    // The first route; replaces whatever the stack held.
    void setHome(const QVariant& argument);

    QCoro::Task<QVariant> push(QString name, QVariant argument = {});
    Q_INVOKABLE void pushNamed(const QString& name, const QVariant& argument = {});
    Q_INVOKABLE void replaceNamed(const QString& name, const QVariant& argument = {});
    // A page of the module with no route name, such as the licence page,
    // with the controller it is shown with.
    void pushPage(const QString& page, std::unique_ptr<QObject> controller);
    // False when only the first route is left.
    Q_INVOKABLE bool pop(const QVariant& result = {});
    // The dismiss page calls this once it has been shown.
    Q_INVOKABLE void dismissShown(QObject* page);

signals:
    void depthChanged();
    // page: file name in the module; controller may be null; replace: the
    // view replaces its top page instead of pushing.
    void pagePushed(const QString& page, const QString& route, QObject* controller, bool replace);
    void pagePopped();
    void stackCleared();

private:
    struct Entry {
        Route route;
        RouteTarget target;
        std::unique_ptr<QObject> controller;
        // Answers "none" when the entry goes without a result.
        Later<QVariant> result;
    };

    // The waiting end of the new entry's result.
    Later<QVariant>::Waiting _add(const QString& name, const QVariant& argument, bool replace);
    Later<QVariant>::Waiting _show(Entry entry, bool replace);
    void _finish(Entry& entry, const QVariant& result);
    void _tellShown();

    RouteControllerFactory* _controllers;
    std::vector<Entry> _stack;
};

}  // namespace kovra
