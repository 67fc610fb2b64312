#pragma once

#include <functional>
#include <memory>

#include "screens/link_router.h"

namespace kovra {

struct RouteContext;

// The link router as Home owns it: over the container Home holds, and the
// root view's snack bars, dialogs and log panel, which show over whatever
// route lies above Home. It goes with Home, and a link still waiting then
// goes back to the app state for the next Home.
class HomeLinks {
public:
    // `services`: Home's container, none until Home has loaded it;
    // `mounted`: whether Home still shows.
    HomeLinks(const RouteContext& context, std::function<AppServices*()> services,
              std::function<bool()> mounted);
    ~HomeLinks();

    // Takes the app state's link and acts on it once it can.
    void consume() { _router->consumePendingLink(); }
    const LinkRouter& router() const { return *_router; }

private:
    AppLinkServices _services;
    RootViewLinkUi _ui;
    std::unique_ptr<LinkRouter> _router;
};

}  // namespace kovra
