/*
 * Converts between device pixels and logical units with a scale of DPI over 96. The origin is
 * worked out in logical units, and scaleToDevice turns such values back into pixels.
 */
#include "core/window_placement.h"

namespace kovra::host {

namespace {

double scaleOf(unsigned dpi) {
    // A DPI of 0 counts as 96, which keeps the divisor in divide from being zero.
    return (dpi == 0 ? kBaseDpi : dpi) / double(kBaseDpi);
}

int32_t divide(int32_t value, double scale) {
    return int32_t(value / scale);
}
int32_t multiply(int32_t value, double scale) {
    return int32_t(value * scale);
}

}  // namespace

WindowPoint initialWindowOrigin(const WorkArea& workArea, unsigned dpi) {
    const double scale = scaleOf(dpi);
    // At 144 DPI a work area 1920 pixels wide starting at 0 is 1280 units wide, so x is (1280 -
    // 450) / 2 = 415.
    return {divide(workArea.left, scale) + (divide(workArea.width, scale) - kMainWindowSize.width) / 2,
            divide(workArea.top, scale) + (divide(workArea.height, scale) - kMainWindowSize.height) / 2};
}

WindowPoint scaleToDevice(WindowPoint point, unsigned dpi) {
    const double scale = scaleOf(dpi);
    return {multiply(point.x, scale), multiply(point.y, scale)};
}

WindowSize scaleToDevice(WindowSize size, unsigned dpi) {
    const double scale = scaleOf(dpi);
    return {multiply(size.width, scale), multiply(size.height, scale)};
}

}  // namespace kovra::host
