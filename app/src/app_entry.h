#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "engine/engine.h"

namespace kovra {

// The application logic's entry, started by the engine with the messenger,
// the view and the application arguments. It lives as long as the view.
void runApplication(engine::ApplicationContext& context);

// The link the program was started with: the first argument that starts
// with "kovra://app/" or with the maker's web origin and "/app/". Schemes and
// hosts are not case sensitive, so neither is the match.
std::optional<QString> initialLinkFrom(const QStringList& arguments);

}  // namespace kovra
