// The screen watch, on its own because Xlib's headers define macros (None,
// Bool, Status) that other headers must not see.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "desktop_bench.h"

// After every other header (kept there by hand).
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace bc::bench {

namespace {

// A failed request (the window went away mid-read) is not a reason to end
// the benchmark: XGetImage then gives nothing and the pixel is not counted.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

int channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    return static_cast<int>((pixel & mask) >> shift);
}

}  // namespace

struct ScreenWatch::Impl {
    Display* display = nullptr;
    Window root = 0;
    int x = 0, y = 0, side = 0;
};

ScreenWatch::ScreenWatch(const std::string& display, int side) : m_impl(std::make_unique<Impl>()) {
    XSetErrorHandler(ignore_x_error);
    m_impl->display = XOpenDisplay(display.c_str());
    if (!m_impl->display) {
        throw std::runtime_error("the X display " + display + " could not be opened");
    }
    const int screen = DefaultScreen(m_impl->display);
    m_impl->root = RootWindow(m_impl->display, screen);
    const int width = DisplayWidth(m_impl->display, screen);
    const int height = DisplayHeight(m_impl->display, screen);
    m_impl->side = std::min({side, width, height});
    m_impl->x = (width - m_impl->side) / 2;
    m_impl->y = (height - m_impl->side) / 2;
}

ScreenWatch::~ScreenWatch() {
    XCloseDisplay(m_impl->display);
}

long ScreenWatch::count(std::uint32_t rgb, int tolerance) {
    XImage* image = XGetImage(m_impl->display, m_impl->root, m_impl->x, m_impl->y, m_impl->side,
                              m_impl->side, AllPlanes, ZPixmap);
    if (!image) return 0;
    const int want[3] = {static_cast<int>((rgb >> 16) & 0xff), static_cast<int>((rgb >> 8) & 0xff),
                         static_cast<int>(rgb & 0xff)};
    long matching = 0;
    for (int row = 0; row < image->height; ++row) {
        for (int col = 0; col < image->width; ++col) {
            const unsigned long pixel = XGetPixel(image, col, row);
            const int got[3] = {channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                                channel(pixel, image->blue_mask)};
            if (std::abs(got[0] - want[0]) <= tolerance &&
                std::abs(got[1] - want[1]) <= tolerance && std::abs(got[2] - want[2]) <= tolerance)
                ++matching;
        }
    }
    XDestroyImage(image);
    return matching;
}

}  // namespace bc::bench
