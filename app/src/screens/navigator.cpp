#include "screens/navigator.h"

#include "utilities/async.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

// The screens by route; each opens the empty page until it is built.
struct NamedRoute {
    const char16_t* name;
    const char16_t* page;
};
constexpr NamedRoute kNamedRoutes[] = {
    {u"/", u"EmptyPage"},           {u"/home", u"EmptyPage"},    {u"/devices", u"EmptyPage"},
    {u"/family", u"EmptyPage"},     {u"/groups", u"EmptyPage"},  {u"/groups/detail", u"EmptyPage"},
    {u"/influencer", u"EmptyPage"}, {u"/history", u"EmptyPage"}, {u"/settings", u"EmptyPage"},
};

}  // namespace

RouteTarget resolveRoute(const QString& name) {
    for (const NamedRoute& route : kNamedRoutes) {
        if (name == QStringView(route.name)) {
            return {RouteTarget::Kind::page, QString::fromUtf16(route.page)};
        }
    }
    return {RouteTarget::Kind::dismiss, QStringLiteral("DismissPage")};
}

Navigator::Navigator(RouteControllerFactory* controllers, QObject* parent)
    : QObject(parent), _controllers(controllers) {}

Navigator::~Navigator() {
    // Whoever still waits on a route gets "none" rather than waiting for ever.
    for (Entry& entry : _stack) {
        _finish(entry, {});
    }
}

QString Navigator::currentRoute() const {
    return _stack.empty() ? QString() : _stack.back().route.name;
}

QObject* Navigator::currentController() const {
    return _stack.empty() ? nullptr : _stack.back().controller.get();
}

void Navigator::setHome(const QVariant& argument) {
    if (!_stack.empty()) {
        std::vector<Entry> old = std::move(_stack);
        _stack.clear();
        emit stackCleared();
        for (Entry& entry : old) {
            _finish(entry, {});
            if (entry.controller) {
                entry.controller.release()->deleteLater();
            }
        }
    }
    _add(QString::fromLatin1(kHomeRoute), argument, false);
}

Navigator::Entry& Navigator::_add(const QString& name, const QVariant& argument, bool replace) {
    Entry entry;
    entry.route = {name, argument};
    entry.target = resolveRoute(name);
    if (entry.target.kind == RouteTarget::Kind::dismiss) {
        xPrint(QStringLiteral("Navigator: no page for route ") + name);
    } else if (_controllers) {
        entry.controller = _controllers->create(entry.route);
    }
    entry.waiter = std::make_shared<Waiter>();
    std::unique_ptr<QObject> replaced;
    if (replace && !_stack.empty()) {
        _finish(_stack.back(), {});
        replaced = std::move(_stack.back().controller);
        _stack.pop_back();
    }
    _stack.push_back(std::move(entry));
    Entry& added = _stack.back();
    emit pagePushed(added.target.page, added.route.name, added.controller.get(), replace);
    emit depthChanged();
    if (replaced) {
        // The view drops the old page only after this signal; its bindings
        // may read the controller until then.
        replaced.release()->deleteLater();
    }
    return added;
}

QCoro::Task<QVariant> Navigator::push(QString name, QVariant argument) {
    std::shared_ptr<Waiter> waiter = _add(name, argument, false).waiter;
    co_await Awaiter{waiter.get()};
    co_return waiter->result;
}

void Navigator::pushNamed(const QString& name, const QVariant& argument) {
    _add(name, argument, false);
}

void Navigator::replaceNamed(const QString& name, const QVariant& argument) {
    _add(name, argument, true);
}

bool Navigator::pop(const QVariant& result) {
    if (!canPop()) {
        return false;
    }
    Entry entry = std::move(_stack.back());
    _stack.pop_back();
    emit pagePopped();
    emit depthChanged();
    if (entry.controller) {
        entry.controller.release()->deleteLater();
    }
    _finish(entry, result);
    return true;
}

void Navigator::dismissShown(QObject*) {
    if (!_stack.empty() && _stack.back().target.kind == RouteTarget::Kind::dismiss && canPop()) {
        pop();
    }
}

void Navigator::_finish(Entry& entry, const QVariant& result) {
    Waiter& waiter = *entry.waiter;
    if (waiter.done) {
        return;
    }
    waiter.done = true;
    waiter.result = result;
    if (waiter.handle) {
        // Resumed from the event loop, never inside the call that popped.
        resumeLater(waiter.handle);
    }
}

}  // namespace kovra
