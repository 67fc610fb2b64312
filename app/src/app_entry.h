#pragma once

#include "engine/engine.h"

namespace kovra {

// The application logic's entry, started by the engine with the messenger,
// the view and the application arguments. It lives as long as the view.
void runApplication(engine::ApplicationContext& context);

}  // namespace kovra
