// The Win32 host program of the cross build, embedding the stand-in engine.
#include <windows.h>

#include "win32/host_main.h"
#include "win32/stand_in_engine.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
    kovra::host::win32::StandInEngine engine;
    return kovra::host::win32::RunHost(engine);
}
