#pragma once

#include <windows.h>

#include "core/window_placement.h"
#include "win32/engine_embedding.h"

namespace kovra::host::win32 {

// The program entry's work, given the engine to embed: 0, or 1 when the
// main window could not be created.
int RunHost(EngineEmbedding& engine);

// Centred on the monitor holding (0, 0), or else the primary one.
WindowPoint InitialWindowOrigin();

void AttachDebugConsole();

}  // namespace kovra::host::win32
