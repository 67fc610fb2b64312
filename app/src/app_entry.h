#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "engine/engine.h"

namespace kovra {

// The application logic's entry, started by the engine with the messenger,
// the view and the application arguments. It lives as long as the view.
void runApplication(engine::ApplicationContext& context);

class KovraApp;

// Called once, when the root view runs: where the start-up coordinator takes
// over the view and its initial link. Set before the engine starts.
using RootViewReady = std::function<void(KovraApp& root)>;
void setRootViewReadyHook(RootViewReady hook);

// The program's hook: the start-up coordinator takes over the root view, its
// start link and the lifecycle, and the services start.
void attachStartupCoordinator(KovraApp& root);

// The link the program was started with: the first argument that starts
// with "kovra://app/" or with the maker's web origin and "/app/". Schemes and
// hosts are not case sensitive, so neither is the match.
std::optional<QString> initialLinkFrom(const QStringList& arguments);

}  // namespace kovra
