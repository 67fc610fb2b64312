#include "screens/navigator.h"

#include "utilities/async.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

// The screens by route; a screen not built yet opens the frame alone.
struct NamedRoute {
    const char16_t* name;
    const char16_t* page;
};
constexpr NamedRoute kNamedRoutes[] = {
    {u"/", u"HomeScreen"},
    {u"/home", u"HomeScreen"},
    {u"/devices", u"DevicesScreen"},
    {u"/family", u"FamilyScreen"},
    {u"/groups", u"GroupsScreen"},
    {u"/groups/detail", u"GroupsScreen"},
    {u"/influencer", u"InfluencerScreen"},
    {u"/history", u"HistoryScreen"},
    {u"/settings", u"SettingsScreen"},
};

// Pages that declare their controller required: without a factory that
// makes it they open the frame alone.
constexpr const char16_t* kPagesNeedingController[] = {u"HomeScreen"};

bool needsController(const QString& page) {
    for (const char16_t* name : kPagesNeedingController) {
        if (page == QStringView(name)) {
            return true;
        }
    }
    return false;
}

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

// Whoever still waits on a route gets "none" from its entry's result.
Navigator::~Navigator() = default;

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

Later<QVariant>::Waiting Navigator::_add(const QString& name, const QVariant& argument, bool replace) {
    Entry entry;
    entry.route = {name, argument};
    entry.target = resolveRoute(name);
    if (entry.target.kind == RouteTarget::Kind::dismiss) {
        xPrint(QStringLiteral("Navigator: no page for route ") + name);
    } else if (_controllers) {
        entry.controller = _controllers->create(entry.route);
    }
    if (!entry.controller && needsController(entry.target.page)) {
        entry.target.page = QStringLiteral("EmptyPage");
    }
    return _show(std::move(entry), replace);
}

void Navigator::pushPage(const QString& page, std::unique_ptr<QObject> controller) {
    Entry entry;
    entry.target = {RouteTarget::Kind::page, page};
    entry.controller = std::move(controller);
    _show(std::move(entry), false);
}

Later<QVariant>::Waiting Navigator::_show(Entry entry, bool replace) {
    // Taken before the signals: a page that pops itself while it is shown
    // takes the entry with it.
    Later<QVariant>::Waiting result = entry.result.wait();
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
    _tellShown();
    if (replaced) {
        // The view drops the old page only after this signal; its bindings
        // may read the controller until then.
        replaced.release()->deleteLater();
    }
    return result;
}

QCoro::Task<QVariant> Navigator::push(QString name, QVariant argument) {
    auto result = _add(name, argument, false);
    co_return co_await result;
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
    _tellShown();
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

void Navigator::_tellShown() {
    if (_controllers) {
        _controllers->shown(currentController());
    }
}

void Navigator::_finish(Entry& entry, const QVariant& result) {
    // The pusher goes on from the event loop, never inside the call that popped.
    entry.result.set(result);
}

}  // namespace kovra
