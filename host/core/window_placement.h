#pragma once

#include <cstdint>

namespace kovra::host {

struct WorkArea {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct WindowPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const WindowPoint&) const = default;
};

struct WindowSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const WindowSize&) const = default;
};

inline constexpr WindowSize kMainWindowSize{450, 500};
inline constexpr unsigned kBaseDpi = 96;

// The main window's origin in logical units: centred on the work area
// (each division by the scale truncated; the halves are signed, so a work
// area smaller than the window leaves it centred over it).
WindowPoint initialWindowOrigin(const WorkArea& workArea, unsigned dpi);
// Logical units to device pixels for the monitor's DPI, each truncated.
WindowPoint scaleToDevice(WindowPoint point, unsigned dpi);
WindowSize scaleToDevice(WindowSize size, unsigned dpi);

}  // namespace kovra::host
