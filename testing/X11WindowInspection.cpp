/*
 * Read-only queries a test makes of any client's windows over a given connection, each one or more
 * round trips to the server. A failed or empty lookup comes back as a default value (empty facts,
 * empty vectors or string, pixel 0) rather than as an error. nextEvent polls with a time limit
 * instead of blocking, so a missing event ends a test instead of hanging it.
 */
#include "testing/X11WindowInspection.h"

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <chrono>

#include "platform/desktop/X11ScreenLayer.h"
#include "platform/desktop/X11WindowTree.h"

namespace velmo::test {

std::vector<Window> rootChildren(Display* d) { return x11TopLevelWindows(d); }

WindowFacts factsOf(Display* d, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return {};
    // Viewable means mapped with every ancestor mapped, not just mapped.
    return {a.map_state == IsViewable, a.override_redirect != 0, a.depth, a.x, a.y, a.width, a.height};
}

std::vector<unsigned long> cardinalsOf(Display* d, Window w, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    // Reads at most 64 items of the given type and keeps them only when the property is 32-bit;
    // Xlib hands 32-bit items back as longs, hence the cast.
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &actual, &format, &items, &after, &data) == Success &&
        data && format == 32) {
        const unsigned long* longs = reinterpret_cast<const unsigned long*>(data);
        values.assign(longs, longs + items);
    }
    if (data) XFree(data);
    return values;
}

std::string bundleIdentifierOf(Display* d, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string value;
    const Atom property = XInternAtom(d, X11ScreenLayer::bundleIdentifierProperty(), False);
    if (XGetWindowProperty(d, w, property, 0, 256, False, AnyPropertyType, &type, &format, &count, &after, &data) == Success && data)
        value.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return value;
}

std::uint32_t pixelOf(Display* d, Window w, int x, int y) {
    // A 1x1 image at x, y in window coordinates; 0 when the server refuses, for example outside
    // the window.
    XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    std::uint32_t p = std::uint32_t(XGetPixel(image, 0, 0));
    XDestroyImage(image);
    return p | 0xff000000u;
}

std::vector<XRectangle> shapeOf(Display* d, Window w, int kind) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, w, kind, &count, &ordering);
    std::vector<XRectangle> out(rects, rects + count);
    if (rects) XFree(rects);
    return out;
}

bool shapeContains(const std::vector<XRectangle>& shape, int x, int y) {
    // Rectangles are half-open: x equal to r.x + r.width lies outside.
    for (const auto& r : shape)
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    return false;
}

bool nextEvent(Display* d, Window w, long mask, XEvent& event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each pass is a round trip followed by a non-blocking check, so it spins until the event or
    // the 10 s deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        XSync(d, False);
        // Only events this connection selected on w itself match; others stay queued.
        if (XCheckWindowEvent(d, w, mask, &event)) return true;
    }
    return false;
}

}  // namespace velmo::test
