/*
 * Runs a private Xvfb through XvfbServer and opens one drawing connection, display_, to it. Each
 * drawing, window and pointer call goes through that connection and ends with sync(), so the
 * server has acted before the test looks. When Xvfb does not start or the connection fails,
 * failure_ holds the reason and display_ stays null, which isReady() reports; the drawing methods
 * use display_ unchecked, so they need a ready desktop. A second connection, manager_, plays a
 * compositing manager: startCompositingManager opens it, showCompositorOverlay maps and unmaps its
 * overlay, and stopCompositingManager or the destructor closes it.
 */
#include "testing/X11TestDesktop.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/shape.h>

#include <cstdlib>

#include "platform/desktop/X11ErrorTrap.h"
#include "platform/desktop/X11ScreenLayer.h"

namespace velmo::test {

X11TestDesktop::X11TestDesktop(const std::string& screen, const std::vector<std::string>& extraServerArguments)
    : server_(screen, extraServerArguments) {
    // When Xvfb did not start, its own explanation becomes the failure and no connection is tried,
    // so display_ stays null.
    if (!server_.isRunning()) {
        failure_ = server_.failure();
        return;
    }
    display_ = XOpenDisplay(server_.display().c_str());
    if (!display_) failure_ = "cannot connect to " + server_.display();
}

X11TestDesktop::~X11TestDesktop() {
    // The manager connection is closed before the drawing one; either may already be null.
    stopCompositingManager();
    if (display_) XCloseDisplay(display_);
}

bool X11TestDesktop::setMonitors(const std::vector<Monitor>& monitors) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Monitor& m = monitors[i];
        // The first takes over Xvfb's one output (and with it the automatic monitor).
        std::string name = (i == 0 ? "'*" : "'") + m.name + "'";
        // xrandr's geometry is width/mmwidth x height/mmheight + x + y, with the millimetre sizes
        // fixed at 300 and 200; {"left", 0, 0, 1280, 1024} as first monitor gives "'*left'
        // 1280/300x1024/200+0+0 screen".
        std::string geometry =
            std::to_string(m.width) + "/300x" + std::to_string(m.height) + "/200+" + std::to_string(m.x) + "+" + std::to_string(m.y);
        // Only the first monitor is bound to an output; the others get "none".
        std::string command = "xrandr --setmonitor " + name + " " + geometry + (i == 0 ? " screen" : " none");
        // Output is thrown away; a nonzero exit stops the loop, leaving the monitors before it
        // already set.
        if (server_.run(command + " >/dev/null 2>&1") != 0) return false;
    }
    return true;
}

void X11TestDesktop::fillRoot(int x, int y, int width, int height, std::uint32_t rgb) {
    Window root = DefaultRootWindow(display_);
    // A throwaway GC per call; rgb goes in as the raw pixel value, with no colour allocation.
    GC gc = XCreateGC(display_, root, 0, nullptr);
    XSetForeground(display_, gc, rgb);
    XFillRectangle(display_, root, gc, x, y, unsigned(width), unsigned(height));
    XFreeGC(display_, gc);
    sync();
}

void X11TestDesktop::putRootPixels(int x, int y, int width, int height, const std::vector<std::uint8_t>& pixels) {
    int screen = DefaultScreen(display_);
    // The image wraps the caller's buffer rather than copying it: 32-bit pad and width * 4 bytes
    // per row, so the vector must hold at least width * height * 4 bytes.
    XImage* image =
        XCreateImage(display_, DefaultVisual(display_, screen), unsigned(DefaultDepth(display_, screen)), ZPixmap, 0,
                     const_cast<char*>(reinterpret_cast<const char*>(pixels.data())), unsigned(width), unsigned(height), 32, width * 4);
    // When the image cannot be made, nothing is drawn and nothing is reported.
    if (!image) return;
    Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    XPutImage(display_, root, gc, image, 0, 0, x, y, unsigned(width), unsigned(height));
    XFreeGC(display_, gc);
    // XDestroyImage frees the data pointer, so it is cleared first to leave the vector's storage
    // alone.
    image->data = nullptr;  // the caller's
    XDestroyImage(image);
    sync();
}

void X11TestDesktop::fillQuadrants(const Monitor& m, const std::uint32_t (&rgb)[4]) {
    // Odd sizes give the extra pixel to the right and bottom quadrants: width 1281 makes the left
    // part 640 wide and the right part 641, starting at x + 640.
    int hw = m.width / 2, hh = m.height / 2;
    fillRoot(m.x, m.y, hw, hh, rgb[0]);
    fillRoot(m.x + hw, m.y, m.width - hw, hh, rgb[1]);
    fillRoot(m.x, m.y + hh, hw, m.height - hh, rgb[2]);
    fillRoot(m.x + hw, m.y + hh, m.width - hw, m.height - hh, rgb[3]);
}

Window X11TestDesktop::createWindow(int x, int y, int width, int height, std::uint32_t rgb,
                                    const std::optional<std::string>& bundleIdentifier, const std::optional<std::string>& windowClass) {
    XSetWindowAttributes attributes{};
    // Override-redirect keeps any window manager from moving or framing the window, so it lands
    // exactly at x, y.
    attributes.override_redirect = True;
    attributes.background_pixel = rgb;
    int screen = DefaultScreen(display_);
    Window w =
        XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(width), unsigned(height), 0, DefaultDepth(display_, screen),
                      InputOutput, DefaultVisual(display_, screen), CWOverrideRedirect | CWBackPixel, &attributes);
    if (bundleIdentifier) {
        X11ScreenLayer::setOwningBundleIdentifier(display_, w, *bundleIdentifier);
    }
    if (windowClass) {
        XClassHint hint;
        // A local copy because XClassHint wants non-const char*; both name and class point at the
        // same string.
        std::string name = *windowClass;
        hint.res_name = name.data();
        hint.res_class = name.data();
        XSetClassHint(display_, w, &hint);
    }
    XMapRaised(display_, w);
    sync();
    return w;
}

Window X11TestDesktop::createTranslucentWindow(int x, int y, int width, int height, std::uint32_t argb) {
    XVisualInfo info;
    // Returns 0, no window, when the server offers no 32-bit TrueColor visual.
    if (!XMatchVisualInfo(display_, DefaultScreen(display_), 32, TrueColor, &info)) return 0;
    Window root = DefaultRootWindow(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = argb;
    // A visual that differs from the parent's needs its own colormap and a border pixel, or
    // XCreateWindow answers BadMatch.
    attributes.border_pixel = 0;
    attributes.colormap = XCreateColormap(display_, root, info.visual, AllocNone);
    Window w = XCreateWindow(display_, root, x, y, unsigned(width), unsigned(height), 0, 32, InputOutput, info.visual,
                             CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWColormap, &attributes);
    XMapRaised(display_, w);
    sync();
    return w;
}

void X11TestDesktop::shapeWindow(Window window, std::vector<XRectangle> rectangles) {
    // ShapeSet replaces the bounding shape outright at offset 0, 0; an empty vector leaves the
    // window with an empty shape.
    XShapeCombineRectangles(display_, window, ShapeBounding, 0, 0, rectangles.data(), int(rectangles.size()), ShapeSet, Unsorted);
    sync();
}

void X11TestDesktop::announceCompositingManager() {
    // An unmapped 1x1 window off screen owns the selection on the drawing connection, so the claim
    // lasts until display_ closes; on screen 0 the selection is "_NET_WM_CM_S0".
    Window owner = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display_));
    XSetSelectionOwner(display_, XInternAtom(display_, selection.c_str(), False), owner, CurrentTime);
    sync();
}

bool X11TestDesktop::startCompositingManager() {
    // Closing any earlier manager first keeps at most one manager connection.
    stopCompositingManager();
    manager_ = XOpenDisplay(server_.display().c_str());
    if (!manager_) return false;
    const Window root = DefaultRootWindow(manager_);
    const Window owner = XCreateSimpleWindow(manager_, root, -10, -10, 1, 1, 0, 0, 0);
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(manager_));
    XSetSelectionOwner(manager_, XInternAtom(manager_, selection.c_str(), False), owner, CurrentTime);
    managerOverlay_ = XCompositeGetOverlayWindow(manager_, root);
    XUnmapWindow(manager_, managerOverlay_);
    // Flushes the requests before the trap, so only the redirection below is judged.
    XSync(manager_, False);
    X11ErrorTrap trap(manager_);
    // The Composite extension grants manual redirection of a window to one client only, so with
    // another manager running the server answers with an error that the trap catches.
    XCompositeRedirectSubwindows(manager_, root, CompositeRedirectManual);
    XMapWindow(manager_, managerOverlay_);
    if (!trap.failed()) return true;
    // Closing the connection hands back the selection and the overlay window claimed above.
    stopCompositingManager();
    return false;
}

void X11TestDesktop::showCompositorOverlay(bool shown) {
    // Does nothing while no manager runs.
    if (!manager_) return;
    if (shown) {
        XMapWindow(manager_, managerOverlay_);
    } else {
        XUnmapWindow(manager_, managerOverlay_);
    }
    XSync(manager_, False);
}

void X11TestDesktop::stopCompositingManager() {
    if (!manager_) return;
    XCloseDisplay(manager_);
    manager_ = nullptr;
    // The overlay id belongs to the closed connection, so it is reset with it.
    managerOverlay_ = 0;
}

void X11TestDesktop::fillWindow(Window window, int x, int y, int width, int height, std::uint32_t rgb) {
    // Coordinates are relative to the window, and the paint goes into the window itself rather
    // than changing its background.
    GC gc = XCreateGC(display_, window, 0, nullptr);
    XSetForeground(display_, gc, rgb);
    XFillRectangle(display_, window, gc, x, y, unsigned(width), unsigned(height));
    XFreeGC(display_, gc);
    sync();
}

void X11TestDesktop::movePointer(int x, int y) {
    // CurrentTime sends the motion at once, to an absolute position on the default screen.
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    sync();
}

// False keeps the events already queued, which nextEvent-style readers still need.
void X11TestDesktop::sync() { XSync(display_, False); }

}  // namespace velmo::test
