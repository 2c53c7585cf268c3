// Velmo under real desktop parts on a private X server: openbox, IceWM, trayer, xfce4-panel,
// picom and xdotool as Debian ships them, clicks made with XTest. A part that is missing fails
// the test.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "companion/CompanionManagerTesting.h"
#include "companion/CompanionTestDoubles.h"
#include "interface/CompanionPanelView.h"
#include "interface/MenuBarPanelManager.h"
#include "interface/OverlayWindow.h"
#include "platform/desktop/X11StatusBarDesktop.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/DesktopSession.h"
#include "testing/LaunchedVelmo.h"
#include "testing/RunningProgram.h"
#include "testing/SimulatedStatusBarDesktop.h"
#include "testing/X11TestDesktop.h"
#include "testing/X11WindowInspection.h"

using namespace std::chrono_literals;
using namespace velmo;
using velmo::test::DesktopPart;
using velmo::test::DesktopSession;
using velmo::test::factsOf;
using velmo::test::LaunchedVelmo;
using velmo::test::RunningProgram;
using velmo::test::VelmoLaunch;
using velmo::test::WindowFacts;
using velmo::test::X11TestDesktop;

namespace {

constexpr int screenWidth = 1280, screenHeight = 800;

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
    bool inside(const Box& o) const { return x >= o.x && y >= o.y && x + width <= o.x + o.width && y + height <= o.y + o.height; }
    bool overlaps(const Box& o) const { return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height; }
};
const Box screenBox{0, 0, screenWidth, screenHeight};

std::ostream& operator<<(std::ostream& out, const Box& b) { return out << b.x << "," << b.y << " " << b.width << "x" << b.height; }

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

void click(Display* d, int x, int y) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

std::optional<Box> rootBox(Display* d, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return Box{x, y, a.width, a.height};
}

// The viewable window named "Velmo" anywhere in the tree: the XEmbed icon.
std::optional<Box> findIcon(Display* d, Window under) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, under, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Box> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name && std::string(name) == "Velmo") found = rootBox(d, children[i]);
        if (name) XFree(name);
        if (!found) found = findIcon(d, children[i]);
    }
    if (children) XFree(children);
    return found;
}

// The deepest window at a root point: the one a click there reaches (one that selects it).
Window windowAt(Display* d, int x, int y) {
    const Window root = DefaultRootWindow(d);
    Window at = root, child = 0;
    int wx = 0, wy = 0;
    while (XTranslateCoordinates(d, root, at, x, y, &wx, &wy, &child) && child) at = child;
    return at;
}

// The XEmbed icon once a click on its middle reaches it: a tray that grows to hold it shows it
// cut off (or not at all) for a moment, where it says it stands.
std::optional<Box> clickableIcon(Display* d) {
    const std::optional<Box> icon = findIcon(d, DefaultRootWindow(d));
    if (!icon) return std::nullopt;
    char* name = nullptr;
    const Window middle = windowAt(d, icon->x + icon->width / 2, icon->y + icon->height / 2);
    const bool reached = XFetchName(d, middle, &name) && name && std::string(name) == "Velmo";
    if (name) XFree(name);
    return reached ? icon : std::nullopt;
}

// The card of Velmo's panel, root coordinates: a viewable override-redirect top-level window
// that takes presses in one 320-pixel-wide rectangle (the rest of it is room for the shadow).
std::optional<Box> findPanel(Display* d) {
    for (Window w : velmo::test::rootChildren(d)) {
        WindowFacts f = factsOf(d, w);
        if (!f.viewable || !f.overrideRedirect) continue;
        auto input = velmo::test::shapeOf(d, w, ShapeInput);
        if (input.size() == 1 && input[0].width == 320) return Box{f.x + input[0].x, f.y + input[0].y, input[0].width, input[0].height};
    }
    return std::nullopt;
}

std::optional<Box> workArea(Display* d) {
    const auto v = velmo::test::cardinalsOf(d, DefaultRootWindow(d), "_NET_WORKAREA", XA_CARDINAL);
    if (v.size() < 4) return std::nullopt;
    return Box{int(long(v[0])), int(long(v[1])), int(long(v[2])), int(long(v[3]))};
}

std::uint32_t rootPixel(Display* d, int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const auto p = std::uint32_t(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return p;
}

// The whole screen (or a part of it) as a PNG beside the test, for a person to look at.
void screenshot(Display* d, const std::string& name, const Box& area = screenBox) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, unsigned(area.width), unsigned(area.height), AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, area.width, area.height);
    unsigned char* out = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x)
            reinterpret_cast<std::uint32_t*>(out + std::size_t(y) * stride)[x] = std::uint32_t(XGetPixel(image, x, y)) & 0xffffff;
    cairo_surface_mark_dirty(surface);
    const std::string path = std::string(VELMO_TEST_OUTPUT_DIR) + "/" + name;
    EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
    cairo_surface_destroy(surface);
    XDestroyImage(image);
}

// The first-launch panel stays off the desktop's panels and the icon; the icon opens it inside
// the screen, a click on the desktop closes it.
void checkPanelUnderIcon(DesktopSession& desktop, const Box& icon, const std::string& shotName) {
    Display* d = desktop.connection();
    ASSERT_TRUE(waitFor([&] { return findPanel(d).has_value(); })) << "no first-launch panel";
    const Box area = *workArea(d);
    Box panel = *findPanel(d);
    EXPECT_TRUE(panel.inside(area)) << panel << " in " << area;
    EXPECT_FALSE(panel.overlaps(icon)) << panel << " over " << icon;

    click(d, icon.x + icon.width / 2, icon.y + icon.height / 2);
    ASSERT_TRUE(waitFor([&] { return !findPanel(d); }));
    click(d, icon.x + icon.width / 2, icon.y + icon.height / 2);
    ASSERT_TRUE(waitFor([&] { return findPanel(d).has_value(); }));
    panel = *findPanel(d);
    EXPECT_TRUE(panel.inside(screenBox)) << panel;
    EXPECT_TRUE(panel.inside(area)) << panel << " in " << area;
    std::this_thread::sleep_for(500ms);
    screenshot(d, shotName);
    ASSERT_TRUE(findPanel(d)) << "the panel closed by itself";

    click(d, 200, 600);
    EXPECT_TRUE(waitFor([&] { return !findPanel(d); }, 5s)) << "a click on the desktop left the panel open";
}

// Waits until the XEmbed icon stands whole in `area`, at least 16 pixels square, where a click
// reaches it: a tray lays out a docked icon in steps, growing and moving its own window to hold
// it. Reads what velmo says meanwhile, for the message.
testing::AssertionResult waitForClickableIcon(LaunchedVelmo& velmo, Display* d, const Box& area, std::optional<Box>& icon) {
    if (velmo.waitFor([&] { return (icon = clickableIcon(d)) && icon->width >= 16 && icon->height >= 16 && icon->inside(area); },
                      Seconds(20)))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << (icon ? "icon at " : "no icon") << (icon ? *icon : Box{}) << "\n" << velmo.output();
}

void stopVelmo(LaunchedVelmo& velmo) {
    const int status = velmo.stop(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << velmo.output();
}

// openbox on the screen, then `parts`.
DesktopSession::Description openboxWith(std::vector<DesktopPart> parts = {}) {
    parts.insert(parts.begin(), DesktopPart::openbox());
    return {.screen = std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24", .parts = parts};
}

}  // namespace

TEST(RealDesktop, UnderTrayerTheIconShowsAndThePanelOpensInsideTheScreenAndClosesOnADesktopClick) {
    DesktopSession desktop(
        openboxWith({DesktopPart::trayer({"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24", "--SetDockType",
                                          "true", "--SetPartialStrut", "true", "--transparent", "false", "--tint", "0x303030"})}));
    ASSERT_TRUE(desktop.isReady()) << desktop.failure();
    Display* d = desktop.connection();
    // trayer's strut reaches openbox's work area only now and then: the panel is held to the
    // work area as it stands.
    LaunchedVelmo velmo(desktop.displayName());
    std::optional<Box> icon;
    // trayer shows its window in the middle of the screen before it moves it to the top: the icon
    // is looked for in trayer's strip along the top.
    ASSERT_TRUE(waitForClickableIcon(velmo, d, {0, 0, screenWidth, 24}, icon));
    checkPanelUnderIcon(desktop, *icon, "real-desktop-trayer.png");
    stopVelmo(velmo);
}

TEST(RealDesktop, UnderXfcePanelWithoutASessionBusTheXEmbedIconShowsAndThePanelKeepsOffTheDesktopPanel) {
    DesktopSession desktop(openboxWith({DesktopPart::xfcePanel()}));
    ASSERT_TRUE(desktop.isReady()) << desktop.failure();
    Display* d = desktop.connection();
    LaunchedVelmo velmo(desktop.displayName());
    std::optional<Box> icon;
    ASSERT_TRUE(waitForClickableIcon(velmo, d, screenBox, icon));
    checkPanelUnderIcon(desktop, *icon, "real-desktop-xfce-xembed.png");
    stopVelmo(velmo);
}

namespace {

// The bounding box of light pixels in a strip of the screen: a white glyph on a dark panel.
std::optional<Box> lightPixels(Display* d, const Box& strip) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), strip.x, strip.y, unsigned(strip.width), unsigned(strip.height), AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    int left = strip.width, top = strip.height, right = -1, bottom = -1;
    for (int y = 0; y < strip.height; ++y)
        for (int x = 0; x < strip.width; ++x) {
            const auto p = std::uint32_t(XGetPixel(image, x, y));
            if (((p >> 16) & 0xff) > 0xc0 && ((p >> 8) & 0xff) > 0xc0 && (p & 0xff) > 0xc0) {
                left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
            }
        }
    XDestroyImage(image);
    if (right < 0) return std::nullopt;
    return Box{strip.x + left, strip.y + top, right - left + 1, bottom - top + 1};
}

// The item's button as the desktop's panel draws it in `bar`: the square, at least 16 pixels,
// around its light glyph, once one shows.
std::optional<Box> itemButton(Display* d, const Box& bar) {
    std::optional<Box> glyph;
    if (!waitFor([&] { return (glyph = lightPixels(d, bar)) && glyph->width >= 8 && glyph->height >= 8; })) return std::nullopt;
    const int side = std::max({16, glyph->width, glyph->height});
    return Box{glyph->x + glyph->width / 2 - side / 2, glyph->y + glyph->height / 2 - side / 2, side, side};
}

}  // namespace

TEST(RealDesktop, UnderXfcePanelOnASessionBusTheStatusNotifierItemShowsAndThePanelKeepsOffTheDesktopPanel) {
    DesktopSession desktop(openboxWith({DesktopPart::xfcePanel()}));
    ASSERT_TRUE(desktop.isReady()) << desktop.failure();
    Display* d = desktop.connection();
    const Box bar{0, 0, screenWidth, workArea(d)->y};
    ASSERT_GT(bar.height, 0);
    LaunchedVelmo velmo(desktop.displayName(), {.sessionBus = desktop.sessionBusAddress()});
    // The item is drawn by the panel itself: the white triangle is the only light thing on it.
    const std::optional<Box> icon = itemButton(d, bar);
    ASSERT_TRUE(icon) << "no item in the panel\n" << velmo.output();
    EXPECT_FALSE(findIcon(d, DefaultRootWindow(d))) << "an XEmbed icon as well";
    EXPECT_TRUE(icon->inside(screenBox)) << *icon;
    checkPanelUnderIcon(desktop, *icon, "real-desktop-xfce-sni.png");
    stopVelmo(velmo);
}

namespace {

// What velmo says, once, when it starts before the desktop's tray.
const std::string waitingLine = "⚠️ Velmo: This desktop has no status area for the menu-bar icon yet; waiting for ";

// Windows come and go while the tree is read: a tray that quits takes its windows along.
struct IgnoredXErrors {
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    ~IgnoredXErrors() { XSetErrorHandler(previous); }
};

// The first-launch panel, open by itself in the corner where the tray comes (`firstLaunchPanel`:
// the tray's first start), moves out of the way of the icon once it shows (`bar` is the strip
// the tray keeps). A click on the icon then closes it, and the next opens it hanging centred
// below the icon, held inside the screen; the one after closes it again. `whereIsTheIcon` is
// asked before each click, as a panel may still be laying out its items; the clicks land 6
// pixels apart in turn, as a panel takes two presses on one spot in quick succession for a
// double click and passes that on as one more activation.
void checkTheIconOpensThePanelBelowIt(Display* d, const std::function<std::optional<Box>()>& whereIsTheIcon, const Box& bar,
                                      bool firstLaunchPanel, const std::string& shotName) {
    EXPECT_TRUE(waitFor([&] {
        const std::optional<Box> panel = findPanel(d);
        return !panel || !panel->overlaps(bar);
    })) << "the open panel at "
        << findPanel(d).value_or(Box{}) << " covers the tray at " << bar;
    ASSERT_EQ(findPanel(d).has_value(), firstLaunchPanel) << "the first-launch panel open";
    int clicks = 0;
    std::optional<Box> icon;
    const auto clickTheIcon = [&] {
        if (!(icon = whereIsTheIcon())) return false;
        click(d, icon->x + icon->width / 2 + (clicks++ % 2 ? 3 : -3), icon->y + icon->height / 2);
        return true;
    };
    if (firstLaunchPanel) {
        ASSERT_TRUE(clickTheIcon()) << "the icon went";
        ASSERT_TRUE(waitFor([&] { return !findPanel(d); })) << "a click on the icon left the first-launch panel open";
    }
    ASSERT_TRUE(clickTheIcon()) << "the icon went";
    std::optional<Box> panel;
    ASSERT_TRUE(waitFor([&] { return (panel = findPanel(d)).has_value(); })) << "a click on the icon at " << *icon << " opened no panel";
    const int midX = icon->x + icon->width / 2;
    EXPECT_GE(panel->y, icon->y + icon->height) << *panel << " not below the icon at " << *icon;
    EXPECT_LE(panel->y, bar.y + bar.height + 12) << *panel << " far below the bar at " << bar;
    EXPECT_NEAR(panel->x, std::clamp(midX - panel->width / 2, 0, screenWidth - panel->width), 12)
        << *panel << " not centred under the icon at " << *icon;
    EXPECT_TRUE(panel->inside(screenBox)) << *panel;
    // Drawn: its middle no longer shows what is beside it.
    const Box card = *panel;
    const std::uint32_t beside = rootPixel(d, card.x > 40 ? card.x - 40 : card.x + card.width + 40, card.y + card.height / 2);
    waitFor([&] { return rootPixel(d, card.x + card.width / 2, card.y + card.height / 2) != beside; }, 5s);
    screenshot(d, shotName);
    ASSERT_TRUE(clickTheIcon()) << "the icon went";
    EXPECT_TRUE(waitFor([&] { return !findPanel(d); })) << "a second click on the icon left the panel open";
}

// trayer along the top. At the right it grows to hold the icon, which it moves into the screen
// last; in the middle it keeps one width, so the icon it shows stays where it is.
DesktopPart topTrayer(const std::string& align) {
    std::vector<std::string> arguments{"--edge",        "top",      "--align",           align,  "--height",      "24",
                                       "--SetDockType", "true",     "--SetPartialStrut", "true", "--transparent", "false",
                                       "--tint",        "0x303030", "--widthtype"};
    if (align == "right") {
        arguments.push_back("request");
    } else {
        arguments.insert(arguments.end(), {"pixel", "--width", "120"});
    }
    return DesktopPart::trayer(arguments);
}

}  // namespace

// velmo started before the desktop's tray, as a login item that runs before the panel: it says
// once what it waits for, and trayer started then shows its icon, which opens the panel below
// it. trayer quits, the icon goes with it; trayer starts again, the icon is back. With trayer at
// the right, where the first launch's panel opened, and in the middle.
TEST(RealDesktop, ATrayerStartedAfterVelmoShowsTheIconAndShowsItAgainWhenItStartsAgain) {
    for (const char* align : {"right", "center"}) {
        SCOPED_TRACE(align);
        DesktopSession desktop(openboxWith());
        ASSERT_TRUE(desktop.isReady()) << desktop.failure();
        Display* d = desktop.connection();
        IgnoredXErrors ignored;
        LaunchedVelmo velmo(desktop.displayName());
        ASSERT_TRUE(velmo.waitForLineStarting(waitingLine, Seconds(20))) << velmo.output();
        EXPECT_EQ(velmo.lineStarting(waitingLine),
                  waitingLine +
                      "a system tray (an XEmbed tray manager, _NET_SYSTEM_TRAY_S0) to show it in; until then the panel opens in a "
                      "corner of the screen");
        ASSERT_TRUE(waitFor([&] { return findPanel(d).has_value(); })) << "no first-launch panel\n" << velmo.output();
        EXPECT_FALSE(findIcon(d, DefaultRootWindow(d)));
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            ASSERT_TRUE(desktop.start(topTrayer(align))) << desktop.failure();
            // Laid out: trayer shows its window in the middle of the screen before it moves it to
            // the top.
            std::optional<Box> icon;
            ASSERT_TRUE(waitForClickableIcon(velmo, d, {0, 0, screenWidth, 24}, icon));
            checkTheIconOpensThePanelBelowIt(
                d,
                [&] {
                    std::optional<Box> now;
                    waitFor([&] { return (now = clickableIcon(d)).has_value(); });
                    return now;
                },
                {0, 0, screenWidth, icon->y + icon->height}, start == 1,
                "real-desktop-trayer-" + std::string(align) + "-after-velmo-" + std::to_string(start) + ".png");
            if (start == 2) break;
            RunningProgram* trayer = desktop.program("trayer");
            trayer->signal(SIGTERM);
            EXPECT_NE(trayer->waitForExit(10s), -1);
            EXPECT_TRUE(velmo.waitFor([&] { return !findIcon(d, DefaultRootWindow(d)); }, Seconds(20))) << "the icon stays without trayer";
        }
        stopVelmo(velmo);
        EXPECT_EQ(velmo.linesStarting("⚠️ Velmo: This desktop has no status area").size(), 1u) << velmo.output();
    }
}

namespace {

// The processes `parent` started that still run.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (command) state ppid ...: the command may hold spaces and parentheses.
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream rest(line.substr(end + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) children.push_back(pid_t(std::stoi(name)));
    }
    return children;
}

// The items the session's StatusNotifierWatcher holds, as it names them; none without a watcher.
std::vector<std::string> watchedItems(const std::string& busAddress) {
    std::vector<std::string> items;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return items;
    sd_bus_set_address(bus, busAddress.c_str());
    sd_bus_set_bus_client(bus, 1);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char** names = nullptr;
    if (sd_bus_start(bus) >= 0 &&
        sd_bus_get_property_strv(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                 "RegisteredStatusNotifierItems", &error, &names) >= 0) {
        for (char** n = names; n && *n; ++n) {
            items.emplace_back(*n);
            free(*n);
        }
        free(names);
    }
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return items;
}

bool watcherHoldsItemOf(const std::string& busAddress, pid_t pid) {
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
    for (const std::string& item : watchedItems(busAddress))
        if (item.find(name) != std::string::npos) return true;
    return false;
}

}  // namespace

// velmo started before xfce4-panel, on the session bus the panel comes to: it says once that it
// waits for a tray or a StatusNotifierItem host. The panel started then shows the item (on the
// bus, not in its XEmbed tray), whose click opens the panel below it. The panel quits and
// starts again: the item is back. With the notification area at the right end, where the first
// launch's panel opened, and in the middle.
TEST(RealDesktop, AnXfcePanelStartedAfterVelmoShowsTheItemAndShowsItAgainWhenItStartsAgain) {
    for (const bool centred : {false, true}) {
        SCOPED_TRACE(centred ? "centred" : "at the right");
        DesktopSession desktop({.screen = std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24",
                                .parts = {DesktopPart::openbox()},
                                .sessionBus = true});
        ASSERT_TRUE(desktop.isReady()) << desktop.failure();
        Display* d = desktop.connection();
        IgnoredXErrors ignored;
        const std::string bus = desktop.sessionBusAddress();
        LaunchedVelmo velmo(desktop.displayName(), {.sessionBus = bus});
        ASSERT_TRUE(velmo.waitForLineStarting(waitingLine, Seconds(20))) << velmo.output();
        EXPECT_EQ(velmo.lineStarting(waitingLine),
                  waitingLine +
                      "a system tray (an XEmbed tray manager, _NET_SYSTEM_TRAY_S0) or a StatusNotifierItem host "
                      "(org.kde.StatusNotifierWatcher on the session bus) to show it in; until then the panel opens in a "
                      "corner of the screen");
        ASSERT_TRUE(waitFor([&] { return findPanel(d).has_value(); })) << "no first-launch panel\n" << velmo.output();
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            ASSERT_TRUE(desktop.start(DesktopPart::xfcePanel("p=6;x=0;y=0", centred))) << desktop.failure();
            ASSERT_TRUE(
                velmo.waitFor([&] { return watcherHoldsItemOf(bus, velmo.pid()) && !findIcon(d, DefaultRootWindow(d)); }, Seconds(20)))
                << "watched: " << ::testing::PrintToString(watchedItems(bus)) << "\n"
                << velmo.output();
            const Box bar{0, 0, screenWidth, workArea(d)->y};
            ASSERT_GT(bar.height, 0);
            // Out of the bar first: the item is drawn by the panel itself, the white triangle the
            // only light thing on it.
            ASSERT_TRUE(waitFor([&] {
                const std::optional<Box> panel = findPanel(d);
                return !panel || !panel->overlaps(bar);
            })) << "the open panel at "
                << findPanel(d).value_or(Box{}) << " covers the bar at " << bar;
            ASSERT_TRUE(itemButton(d, bar)) << "no item in the panel\n" << velmo.output();
            checkTheIconOpensThePanelBelowIt(
                d, [&] { return itemButton(d, bar); }, bar, start == 1,
                std::string("real-desktop-xfce-") + (centred ? "centred" : "right") + "-after-velmo-" + std::to_string(start) + ".png");
            if (start == 2) break;
            // Its plugins (the notification area, which is the watcher, among them) run in
            // processes of their own, which a loaded machine may leave running long after it:
            // they quit with it.
            RunningProgram* panel = desktop.program("xfce4-panel");
            for (const pid_t plugin : childrenOf(panel->pid())) kill(plugin, SIGTERM);
            panel->signal(SIGTERM);
            EXPECT_TRUE(waitFor([&] { return watchedItems(bus).empty() && !lightPixels(d, bar); })) << "the item stays without the panel";
            EXPECT_FALSE(findIcon(d, DefaultRootWindow(d)));
        }
        stopVelmo(velmo);
        EXPECT_EQ(velmo.linesStarting("⚠️ Velmo: This desktop has no status area").size(), 1u) << velmo.output();
    }
}

namespace {

// Moves the virtual clock on in small steps, letting X events in, until `condition` holds or
// 20 s of real time pass.
bool settle(VirtualMainLoop& loop, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        loop.runUntil([] { return false; }, 0.001s);
        loop.advance(0.016s);
        if (condition()) return true;
    }
    return condition();
}

bool compositorRuns(Display* d) { return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != 0; }

const std::vector<std::string> picomArguments{"--backend", "xrender", "--no-fading-openclose", "--shadow-opacity=0"};

// The panel of this process on the desktop's server, with the companion's panel view and no
// tray, installed as the process's status-bar desktop while it lives; shown, it opens at the
// top-right.
struct PanelOnDesktop {
    std::shared_ptr<X11StatusBarDesktop> platform;
    std::shared_ptr<CompanionManager> companion;
    PanelMargins margins;
    std::shared_ptr<MenuBarPanelManager> manager;

    explicit PanelOnDesktop(const std::string& displayName)
        : platform(X11StatusBarDesktop::open(displayName)) {
        if (!platform) return;
        companion = CompanionManager::create(velmo::test::simulatedCompanionDependencies());
        auto workspace = std::make_shared<velmo::test::SimulatedWorkspace>();
        margins = CompanionPanelView(companion, workspace).margins();
        manager = MenuBarPanelManager::create(platform, companion, [workspace](const std::shared_ptr<CompanionManager>& c) {
            return std::make_shared<CompanionPanelView>(c, workspace);
        });
    }
    ~PanelOnDesktop() { manager.reset(); }
};

}  // namespace

TEST(RealDesktop, PicomGoingAwayWhileTheOverlayIsUpLeavesTheDesktopVisibleAndComingBackMakesItTransparentAgain) {
    constexpr std::uint32_t wallpaper = 0x3060a0;
    DesktopSession desktop(openboxWith({DesktopPart::wallpaper(wallpaper), DesktopPart::picom(picomArguments)}));
    ASSERT_TRUE(desktop.isReady()) << desktop.failure();
    Display* d = desktop.connection();

    VirtualMainLoopScope loopScope;
    auto platform = X11StatusBarDesktop::open(desktop.displayName());
    ASSERT_TRUE(platform);
    desktop.x().movePointer(100, 100);
    auto companion = CompanionManager::create(velmo::test::simulatedCompanionDependencies());
    BlueCursorView::Environment e;
    e.mouseLocation = [p = platform] { return p->mouseLocation(); };
    auto manager = std::make_unique<OverlayWindowManager>(platform, e);
    manager->setHasShownOverlayBefore(true);
    std::vector<velmo::Screen> screens;
    for (const Rect& f : platform->screenFrames()) screens.push_back({f, "", {}});
    manager->showOverlay(screens, *companion);
    const Window overlay = X11StatusBarDesktop::windowOf(manager->overlayWindows().at(0)->platformWindow());
    // Left of the glyph (beside the pointer), on its row: its glow blended over the wallpaper, only
    // while composited.
    auto glowShows = [&] {
        for (int x = 100; x < 135; ++x) {
            const std::uint32_t p = rootPixel(d, x, 125);
            if (p != wallpaper && p != 0x3380ff && (p & 0xff) > (wallpaper & 0xff) + 8) return true;
        }
        return false;
    };
    // The middle of the screen shows the wallpaper through the overlay.
    ASSERT_TRUE(
        settle(loopScope.loop(), [&] { return factsOf(d, overlay).viewable && rootPixel(d, 640, 400) == wallpaper && glowShows(); }))
        << std::hex << rootPixel(d, 640, 400);

    desktop.program("picom")->signal(SIGTERM);
    desktop.program("picom")->waitForExit(10s);
    EXPECT_TRUE(settle(loopScope.loop(), [&] { return !compositorRuns(d) && rootPixel(d, 640, 400) == wallpaper && !glowShows(); }))
        << "black where the desktop was: " << std::hex << rootPixel(d, 640, 400);
    screenshot(d, "real-desktop-picom-gone.png");

    ASSERT_TRUE(desktop.start(DesktopPart::picom(picomArguments))) << "again: " << desktop.failure();
    EXPECT_TRUE(settle(loopScope.loop(), [&] { return glowShows() && rootPixel(d, 640, 400) == wallpaper; }))
        << std::hex << rootPixel(d, 640, 400);
    manager.reset();
    loopScope.loop().runUntilIdle();
}

namespace {

// Reads strips of the screen (one pixel high) on a connection of its own, as fast as the server
// answers, and keeps the phases of the test in which a read showed a dark pixel; the first dark
// read is kept as a PNG of the whole screen.
class DarkPixelWatch {
public:
    DarkPixelWatch(const std::string& displayName, std::vector<Box> strips, std::function<bool(std::uint32_t)> dark, std::string shotName)
        : strips_(std::move(strips)),
          dark_(std::move(dark)),
          shotName_(std::move(shotName)),
          display_(XOpenDisplay(displayName.c_str())) {
        if (display_) thread_ = std::thread([this] { watch(); });
    }
    ~DarkPixelWatch() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool isWatching() const { return display_ != nullptr; }
    // 2i while the i-th start goes on, 2i + 1 while its stop does.
    void setPhase(int phase) { phase_ = phase; }
    long reads() const { return reads_; }
    std::set<int> darkPhases() {
        std::lock_guard<std::mutex> lock(mutex_);
        return darkPhases_;
    }

private:
    void watch() {
        while (!stop_) {
            for (const Box& strip : strips_) {
                const int asked = phase_;
                XImage* row =
                    XGetImage(display_, DefaultRootWindow(display_), strip.x, strip.y, unsigned(strip.width), 1, AllPlanes, ZPixmap);
                // The server read the screen some time between the question and the answer: when
                // a stop began or ended meanwhile, the read counts for the stop.
                const int answered = phase_;
                const int phase = asked == answered || asked % 2 == 1 ? asked : answered;
                if (!row) continue;
                bool dark = false;
                for (int x = 0; x < strip.width && !dark; ++x) dark = dark_(std::uint32_t(XGetPixel(row, x, 0)) & 0xffffff);
                XDestroyImage(row);
                ++reads_;
                if (dark) seen(phase);
            }
        }
    }
    void seen(int phase) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool first = darkPhases_.empty();
            darkPhases_.insert(phase);
            if (!first) return;
        }
        screenshot(display_, shotName_);
    }

    std::vector<Box> strips_;
    std::function<bool(std::uint32_t)> dark_;
    std::string shotName_;
    Display* display_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> phase_{0};
    std::atomic<long> reads_{0};
    std::mutex mutex_;
    std::set<int> darkPhases_;
};

std::string phaseNames(const std::set<int>& phases) {
    std::string names;
    for (const int phase : phases) names += (phase % 2 ? " stop " : " start ") + std::to_string(phase / 2 + 1);
    return names;
}

}  // namespace

// picom takes the compositing-manager selection some 40 ms before it redirects the windows and
// paints; the overlay keeps its shape until then, and never drops it, so a picom that quits (the
// server drops its redirection with its connection, before velmo hears of it) leaves no black
// screen either. Through twenty starts and stops, rows of the screen far from the cursor are read
// all the time and never show black, and during the starts neither does the ring around the
// glyph that only a compositing manager shows as a glow. When picom quits, the ring may show dark
// for the moment velmo takes to hear of it (the reads that see it are counted and printed).
TEST(RealDesktop, PicomStartingAndStoppingUnderTheOverlayNeverShowsABlackScreen) {
    constexpr std::uint32_t wallpaper = 0x3060a0;
    DesktopSession desktop(openboxWith({DesktopPart::wallpaper(wallpaper)}));
    ASSERT_TRUE(desktop.isReady()) << desktop.failure();
    Display* d = desktop.connection();
    desktop.x().movePointer(200, 200);
    LaunchedVelmo velmo(desktop.displayName(),
                        {.defaults = PlistValue::Dictionary{{"hasCompletedOnboarding", true}, {"hasScreenContentPermission", true}},
                         .soundSink = "velmo_compositor_sink"});
    ASSERT_TRUE(velmo.started()) << velmo.failure();
    // The glyph's box once it stands still beside the pointer.
    std::optional<Box> glyph;
    ASSERT_TRUE(velmo.waitFor(
        [&] {
            const Box area{150, 150, 150, 150};
            XImage* image =
                XGetImage(d, DefaultRootWindow(d), area.x, area.y, unsigned(area.width), unsigned(area.height), AllPlanes, ZPixmap);
            if (!image) return false;
            int left = area.width, top = area.height, right = -1, bottom = -1;
            for (int y = 0; y < area.height; ++y)
                for (int x = 0; x < area.width; ++x)
                    if ((XGetPixel(image, x, y) & 0xffffff) == 0x3380ff)
                        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
            XDestroyImage(image);
            std::optional<Box> now;
            if (right >= 0) now = Box{area.x + left, area.y + top, right - left + 1, bottom - top + 1};
            const bool still = now && now == glyph;
            glyph = now;
            return still;
        },
        Seconds(20)))
        << velmo.output();
    // Just left of the glyph: the glow, blended over the wallpaper, only while composited.
    const Box ring{glyph->x - 10, glyph->y + glyph->height / 2, 10, 1};
    auto ringPixels = [&] {
        std::vector<std::uint32_t> pixels;
        for (int x = ring.x; x < ring.x + ring.width; ++x) pixels.push_back(rootPixel(d, x, ring.y));
        return pixels;
    };
    auto glowShows = [&] {
        for (const std::uint32_t p : ringPixels())
            if ((p & 0xff) > (wallpaper & 0xff) + 8) return true;
        return false;
    };
    auto bare = [&] {
        for (const std::uint32_t p : ringPixels())
            if (p != wallpaper) return false;
        return !compositorRuns(d);
    };
    ASSERT_TRUE(bare());

    // Black anywhere along two rows far from the glyph; around the glyph, darker than the
    // wallpaper (the glow's faint pixels as they stand, unblended).
    DarkPixelWatch farRows(
        desktop.displayName(), {{0, 400, screenWidth, 1}, {0, 700, screenWidth, 1}}, [](std::uint32_t p) { return (p & 0xf0f0f0) == 0; },
        "real-desktop-compositor-black.png");
    DarkPixelWatch aroundGlyph(
        desktop.displayName(),
        {{glyph->x - 12, ring.y - 4, glyph->width + 24, 1},
         {glyph->x - 12, ring.y, glyph->width + 24, 1},
         {glyph->x - 12, ring.y + 4, glyph->width + 24, 1}},
        [](std::uint32_t p) { return (p >> 16) < 0x20 && ((p >> 8) & 0xff) < 0x40; }, "real-desktop-compositor-dark-ring.png");
    ASSERT_TRUE(farRows.isWatching() && aroundGlyph.isWatching());
    constexpr int starts = 20;
    for (int i = 0; i < starts; ++i) {
        SCOPED_TRACE(i);
        farRows.setPhase(2 * i);
        aroundGlyph.setPhase(2 * i);
        ASSERT_TRUE(desktop.start(DesktopPart::picom(picomArguments))) << desktop.failure();
        if (i == 0) screenshot(d, "real-desktop-compositor-starting.png");  // it owns the selection
        ASSERT_TRUE(velmo.waitFor(glowShows, Seconds(20))) << velmo.output();
        if (i == 0) screenshot(d, "real-desktop-compositor-started.png");
        farRows.setPhase(2 * i + 1);
        aroundGlyph.setPhase(2 * i + 1);
        desktop.program("picom")->signal(SIGTERM);
        ASSERT_NE(desktop.program("picom")->waitForExit(10s), -1);
        ASSERT_TRUE(velmo.waitFor(bare, Seconds(20))) << velmo.output();
    }
    const std::set<int> black = farRows.darkPhases(), dark = aroundGlyph.darkPhases();
    const auto darkStops = std::count_if(dark.begin(), dark.end(), [](int phase) { return phase % 2 == 1; });
    std::printf("%ld reads of the screen through %d starts and stops of picom; the ring around the glyph showed dark during %ld stops\n",
                farRows.reads() + aroundGlyph.reads(), starts, long(darkStops));
    EXPECT_TRUE(black.empty()) << "black during" << phaseNames(black);
    EXPECT_EQ(darkStops, long(dark.size())) << "dark around the glyph during" << phaseNames(dark);
    stopVelmo(velmo);
}

// Without a compositing manager the room around the panel's card shows the wallpaper, not a
// black frame; under picom the card's shadow darkens the wallpaper below it and fades out
// inside that room.
TEST(RealDesktop, ThePanelsShadowShowsUnderPicomAndItsRoomShowsTheWallpaperWithoutACompositor) {
    constexpr std::uint32_t wallpaper = 0xd8dce0;
    DesktopSession desktop(openboxWith({DesktopPart::wallpaper(wallpaper)}));
    ASSERT_TRUE(desktop.isReady()) << desktop.failure();
    Display* d = desktop.connection();

    VirtualMainLoopScope loopScope;
    auto panel = std::make_unique<PanelOnDesktop>(desktop.displayName());
    ASSERT_TRUE(panel->platform);
    const PanelMargins m = panel->margins;
    panel->manager->showPanel();  // no tray: at the top-right
    std::optional<Box> card;
    ASSERT_TRUE(settle(loopScope.loop(), [&] {
        card = findPanel(d);
        return card && rootPixel(d, card->x + card->width / 2, card->y + card->height / 2) != wallpaper;
    }));
    const int midX = card->x + card->width / 2, below = card->y + card->height, leftOf = card->x - 1, midY = card->y + card->height / 2;
    EXPECT_EQ(rootPixel(d, midX, below + 4), wallpaper);
    EXPECT_EQ(rootPixel(d, midX, below + int(m.bottom) - 1), wallpaper);
    EXPECT_EQ(rootPixel(d, leftOf - 4, midY), wallpaper);
    screenshot(d, "real-desktop-panel-no-compositor.png");

    ASSERT_TRUE(desktop.start(DesktopPart::picom(picomArguments))) << desktop.failure();
    const auto green = [&](int x, int y) { return int((rootPixel(d, x, y) >> 8) & 0xff); };
    const int wallpaperGreen = int((wallpaper >> 8) & 0xff);
    EXPECT_TRUE(
        settle(loopScope.loop(),
               [&] { return rootPixel(d, midX, below + int(m.bottom) - 1) == wallpaper && green(midX, below + 4) < wallpaperGreen - 20; }))
        << std::hex << rootPixel(d, midX, below + 4) << " " << rootPixel(d, midX, below + int(m.bottom) - 1);
    // Darkest next to the card, lighter outwards, the wallpaper at the window's edge.
    EXPECT_LT(green(midX, below + 4), green(midX, below + 14));
    EXPECT_LT(green(midX, below + 14), wallpaperGreen);
    EXPECT_LT(green(leftOf - 2, midY), green(leftOf - 12, midY));
    EXPECT_EQ(rootPixel(d, midX, below + int(m.bottom) - 1), wallpaper);
    EXPECT_EQ(rootPixel(d, card->x - int(m.left), midY), wallpaper);
    screenshot(d, "real-desktop-panel-picom.png");

    panel.reset();
    loopScope.loop().runUntilIdle();
}

// The panel as the launch shows it: the velmo executable beside trayer, first with no
// compositing manager, then with picom already running. The screen's own pixels are read (a
// grab that reads each window's contents by its rectangle, as xwd does, shows the shaped-out
// room black).
TEST(RealDesktop, TheLaunchedPanelsRoomShowsTheWallpaperBesideATrayAndItsShadowUnderAPicomStartedFirst) {
    for (const bool picomFirst : {false, true}) {
        SCOPED_TRACE(picomFirst ? "picom started first" : "no compositing manager");
        constexpr std::uint32_t wallpaper = 0x96aac8;
        std::vector<DesktopPart> parts{DesktopPart::wallpaper(wallpaper)};
        if (picomFirst) parts.push_back(DesktopPart::picom(picomArguments));
        parts.push_back(DesktopPart::trayer({"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}));
        DesktopSession desktop(openboxWith(parts));
        ASSERT_TRUE(desktop.isReady()) << desktop.failure();
        Display* d = desktop.connection();
        LaunchedVelmo velmo(desktop.displayName());
        std::optional<Box> card, window;
        ASSERT_TRUE(waitFor([&] {
            for (Window w : velmo::test::rootChildren(d)) {
                WindowFacts f = factsOf(d, w);
                auto input = velmo::test::shapeOf(d, w, ShapeInput);
                if (!f.viewable || !f.overrideRedirect || input.size() != 1 || input[0].width != 320) continue;
                card = Box{f.x + input[0].x, f.y + input[0].y, input[0].width, input[0].height};
                window = Box{f.x, f.y, f.width, f.height};
            }
            return card && rootPixel(d, card->x + card->width / 2, card->y + card->height / 2) != wallpaper;
        })) << velmo.output();
        ASSERT_GT(window->width, card->width);
        std::this_thread::sleep_for(500ms);
        const int midX = card->x + card->width / 2, midY = card->y + card->height / 2, below = card->y + card->height;
        const int windowBottom = window->y + window->height - 1;
        const auto green = [&](int x, int y) { return int((rootPixel(d, x, y) >> 8) & 0xff); };
        const int wallpaperGreen = int((wallpaper >> 8) & 0xff);
        if (picomFirst) {
            EXPECT_TRUE(waitFor([&] { return green(midX, below + 4) < wallpaperGreen - 20; })) << std::hex << rootPixel(d, midX, below + 4);
            EXPECT_LT(green(card->x - 2, midY), green(card->x - 12, midY));
            EXPECT_GT(green(card->x - 2, midY), 0x20) << "black beside the card";
        } else {
            EXPECT_EQ(rootPixel(d, midX, below + 4), wallpaper);
            EXPECT_EQ(rootPixel(d, card->x - 10, midY), wallpaper);
        }
        EXPECT_EQ(rootPixel(d, midX, windowBottom), wallpaper);
        EXPECT_EQ(rootPixel(d, window->x, midY), wallpaper);
        screenshot(d, picomFirst ? "real-desktop-launched-panel-picom.png" : "real-desktop-launched-panel.png");
        stopVelmo(velmo);
    }
}

// Under xfce4-panel at the bottom, serving the item as a StatusNotifierItem, the panel of the
// first launch opens above the bar at the right, as clicks on the item open it later, though
// the item's place is not known before a first click.
TEST(RealDesktop, UnderABottomXfcePanelTheFirstLaunchPanelOpensAboveTheBar) {
    DesktopSession desktop(openboxWith({DesktopPart::xfcePanel("p=8;x=0;y=0")}));
    ASSERT_TRUE(desktop.isReady()) << desktop.failure();
    Display* d = desktop.connection();
    const Box area = *workArea(d);
    ASSERT_EQ(area.y, 0) << area;
    const Box bar{0, area.height, screenWidth, screenHeight - area.height};
    ASSERT_GT(bar.height, 0);
    LaunchedVelmo velmo(desktop.displayName(), {.sessionBus = desktop.sessionBusAddress()});
    const std::optional<Box> icon = itemButton(d, bar);
    ASSERT_TRUE(icon) << "no item in the panel\n" << velmo.output();
    ASSERT_TRUE(waitFor([&] { return findPanel(d).has_value(); })) << "no first-launch panel\n" << velmo.output();
    const Box panel = *findPanel(d);
    std::this_thread::sleep_for(300ms);
    screenshot(d, "real-desktop-xfce-bottom-first-launch.png");
    EXPECT_TRUE(panel.inside(area)) << panel << " in " << area;
    EXPECT_LE(area.y + area.height - (panel.y + panel.height), 12) << panel << " far above the bar at " << bar;
    EXPECT_GT(panel.x + panel.width, screenWidth - 12) << panel << " not at the right";
    checkPanelUnderIcon(desktop, *icon, "real-desktop-xfce-bottom-sni.png");
    stopVelmo(velmo);
}

namespace {

// The viewable top-level windows near the top-left corner, small ones: an icon a tray let go
// of, or a window manager's frame around it.
std::vector<Box> smallWindowsAtTheTopLeft(Display* d) {
    std::vector<Box> found;
    for (Window w : velmo::test::rootChildren(d)) {
        WindowFacts f = factsOf(d, w);
        const Box b{f.x, f.y, f.width, f.height};
        if (f.viewable && b.overlaps({0, 0, 60, 60}) && b.width < 200 && b.height < 200) found.push_back(b);
    }
    return found;
}

// Whether the XEmbed icon shows inside the tray: viewable, and not a window of the root's.
bool iconDocked(Display* d) {
    if (!findIcon(d, DefaultRootWindow(d))) return false;
    for (Window w : velmo::test::rootChildren(d)) {
        char* name = nullptr;
        const bool isIcon = XFetchName(d, w, &name) && name && std::string(name) == "Velmo";
        if (name) XFree(name);
        if (isIcon) return false;
    }
    return true;
}

}  // namespace

// IceWM's restart lets go of the tray's icons and takes them back (the server maps an icon it
// lets go of at the root): through six restarts nothing stays at the top-left, neither the icon
// nor a frame around it, and the icon docks again.
TEST(RealDesktop, ThroughIceWMRestartsNothingStaysAtTheTopLeftAndTheIconDocksAgain) {
    DesktopSession desktop(
        {.screen = std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24", .parts = {DesktopPart::icewm()}});
    ASSERT_TRUE(desktop.isReady()) << desktop.failure();
    Display* d = desktop.connection();
    IgnoredXErrors ignored;
    LaunchedVelmo velmo(desktop.displayName());
    ASSERT_TRUE(velmo.waitFor([&] { return iconDocked(d); }, Seconds(20))) << velmo.output();
    ASSERT_TRUE(smallWindowsAtTheTopLeft(d).empty());
    for (int restart = 1; restart <= 6; ++restart) {
        SCOPED_TRACE(restart);
        RunningProgram ask("icewm", {"icewm", "-r"}, desktop.environment());
        ask.waitForExit(10s);
        // While the tray is away and until well after it is back: the icon the server maps may
        // flash up until velmo hears of it (a slow machine takes a moment), nothing stays.
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + 4s;
        Clock::time_point since = Clock::now();
        bool showing = false;
        double longest = 0;
        Box seen;
        while (Clock::now() < until) {
            const std::vector<Box> now = smallWindowsAtTheTopLeft(d);
            if (!now.empty() && !showing) since = Clock::now();
            showing = !now.empty();
            const double shown = std::chrono::duration<double>(Clock::now() - since).count();
            if (showing && shown > longest) longest = shown, seen = now.front();
        }
        EXPECT_LT(longest, 1.0) << seen << " stayed at the top-left for " << longest << " s";
        EXPECT_TRUE(velmo.waitFor([&] { return iconDocked(d); }, Seconds(20))) << velmo.output();
    }
    screenshot(d, "real-desktop-icewm-restarted.png");
    EXPECT_TRUE(smallWindowsAtTheTopLeft(d).empty());
    stopVelmo(velmo);
}

// picom with its own window shadows (-c) leaves the panel's window alone: the card draws its
// shadow inside the window, and just past the window's edges the wallpaper shows.
TEST(RealDesktop, PicomsOwnShadowsLeaveThePanelsWindowAlone) {
    constexpr std::uint32_t wallpaper = 0xd8dce0;
    DesktopSession desktop(
        openboxWith({DesktopPart::wallpaper(wallpaper), DesktopPart::picom({"--backend", "xrender", "--no-fading-openclose", "-c"})}));
    ASSERT_TRUE(desktop.isReady()) << desktop.failure();
    Display* d = desktop.connection();

    VirtualMainLoopScope loopScope;
    auto panel = std::make_unique<PanelOnDesktop>(desktop.displayName());
    ASSERT_TRUE(panel->platform);
    const PanelMargins m = panel->margins;
    panel->manager->showPanel();  // no tray: at the top-right
    std::optional<Box> card;
    const auto green = [&](int x, int y) { return int((rootPixel(d, x, y) >> 8) & 0xff); };
    const int wallpaperGreen = int((wallpaper >> 8) & 0xff);
    // Drawn, with the card's own shadow below it.
    ASSERT_TRUE(settle(loopScope.loop(), [&] {
        card = findPanel(d);
        return card && green(card->x + card->width / 2, card->y + card->height + 4) < wallpaperGreen - 20;
    }));
    loopScope.loop().runUntil([] { return false; }, 0.5s);
    const Box window{card->x - int(m.left), card->y - int(m.top), card->width + int(m.left + m.right),
                     card->height + int(m.top + m.bottom)};
    const int midX = window.x + window.width / 2, midY = window.y + window.height / 2;
    screenshot(d, "real-desktop-panel-picom-shadows.png");
    for (const int out : {2, 8, 20}) {
        SCOPED_TRACE(out);
        EXPECT_EQ(rootPixel(d, window.x - out, midY), wallpaper);
        EXPECT_EQ(rootPixel(d, midX, window.y + window.height - 1 + out), wallpaper);
        if (window.y - out >= 0) {
            EXPECT_EQ(rootPixel(d, midX, window.y - out), wallpaper);
        }
        if (window.x + window.width - 1 + out < screenWidth) {
            EXPECT_EQ(rootPixel(d, window.x + window.width - 1 + out, midY), wallpaper);
        }
    }
    panel.reset();
    loopScope.loop().runUntilIdle();
}

namespace {

constexpr std::uint32_t kCursorBlue = 0x3380ff;
constexpr std::uint32_t kBehindCursor = 0x5b50a0;

// velmo as a user who finished onboarding, on two 1920 x 1080 monitors side by side without a
// compositing manager, over a window of one colour: its cursor overlay follows the pointer.
struct CursorDesktop {
    X11TestDesktop x{"3840x1080x24"};
    std::unique_ptr<LaunchedVelmo> velmo;

    // Ready once the cursor is drawn beside the pointer at (600, 400).
    bool start() {
        if (!x.isReady()) return false;
        if (!x.setMonitors({{"left", 0, 0, 1920, 1080}, {"right", 1920, 0, 1920, 1080}})) return false;
        x.createWindow(0, 0, 3840, 1080, kBehindCursor);
        x.movePointer(600, 400);
        velmo = std::make_unique<LaunchedVelmo>(
            x.displayName(),
            VelmoLaunch{.defaults = PlistValue::Dictionary{{"hasCompletedOnboarding", true}, {"hasScreenContentPermission", true}},
                        .soundSink = "velmo_real_cursor_sink"});
        if (!velmo->started()) return false;
        return waitFor([&] { return glyph().has_value(); });
    }
    // The cursor's glyph on screen: the box of its blue pixels near the pointer.
    std::optional<Box> glyph() {
        Window root = 0, child = 0;
        int px = 0, py = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(x.connection(), DefaultRootWindow(x.connection()), &root, &child, &px, &py, &wx, &wy, &mask);
        return blueBox(around(px + 35, py + 25));
    }
    static Box around(int x, int y) {
        const int left = std::clamp(x - 40, 0, 3840 - 80), top = std::clamp(y - 40, 0, 1080 - 80);
        return {left, top, 80, 80};
    }
    std::optional<Box> blueBox(const Box& area) {
        Display* d = x.connection();
        XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, unsigned(area.width), unsigned(area.height), AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        int left = area.width, top = area.height, right = -1, bottom = -1;
        for (int y = 0; y < area.height; ++y)
            for (int x = 0; x < area.width; ++x)
                if ((XGetPixel(image, x, y) & 0xffffff) == kCursorBlue)
                    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
        XDestroyImage(image);
        if (right < 0) return std::nullopt;
        return Box{area.x + left, area.y + top, right - left + 1, bottom - top + 1};
    }
    // The glyph once it stopped moving: the same for half a second (the follow spring settles
    // in well under a second, its last sub-pixel steps included).
    std::optional<Box> settledGlyph() {
        std::optional<Box> last;
        int same = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            std::optional<Box> now = glyph();
            same = now && now == last ? same + 1 : 0;
            if (same == 5) return now;
            last = now;
        }
        return std::nullopt;
    }
};

}  // namespace

// A program that warps the pointer (xdotool, as remote desktops and mouse sharing do) makes no
// raw motion; the cursor, at rest by then, still follows at once.
TEST(RealDesktop, ACursorAtRestFollowsAPointerWarpedByXdotool) {
    CursorDesktop desktop;
    ASSERT_TRUE(desktop.start()) << desktop.x.failure() << (desktop.velmo ? desktop.velmo->failure() + desktop.velmo->output() : "");
    const std::optional<Box> before = desktop.settledGlyph();
    ASSERT_TRUE(before);
    std::this_thread::sleep_for(2s);  // at rest: the follow timer sleeps
    const auto start = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    RunningProgram xdotool("xdotool", {"xdotool", "mousemove", "1400", "700"}, {{"DISPLAY", desktop.x.displayName()}});
    // It sets off at once and springs to the new place.
    const bool left = waitFor([&] { return desktop.blueBox(CursorDesktop::around(635, 425)) != before; }, 3s);
    const double setOff = since();
    const Box expected{before->x + 800, before->y + 300, before->width, before->height};
    const bool arrived = waitFor([&] { return desktop.blueBox(CursorDesktop::around(1435, 725)) == expected; }, 3s);
    const double there = since();
    std::printf("after xdotool's warp the cursor set off in %.3f s and was there in %.3f s\n", setOff, there);
    EXPECT_EQ(xdotool.waitForExit(10s), 0);
    EXPECT_TRUE(left && setOff < 0.5) << "still in place after " << setOff << " s";
    EXPECT_TRUE(arrived && there < 2.0) << "not there after " << there << " s";
}

// Pushed against the right edge, the bottom and the bottom beside the seam, the cursor keeps its
// whole size and stands where the pointer puts it, held just inside the edge with no screen
// beyond, so it moves on evenly.
TEST(RealDesktop, AtTheScreensEdgesAndBesideTheSeamTheCursorStaysWholeAndMovesEvenly) {
    CursorDesktop desktop;
    ASSERT_TRUE(desktop.start()) << desktop.x.failure() << (desktop.velmo ? desktop.velmo->failure() + desktop.velmo->output() : "");
    desktop.x.movePointer(1000, 500);
    const std::optional<Box> reference = desktop.settledGlyph();
    ASSERT_TRUE(reference);
    // Where its box stands for a glyph centred on (x, y).
    auto boxAt = [&](int x, int y) { return Box{reference->x + x - 1035, reference->y + y - 525, reference->width, reference->height}; };
    struct Case {
        int pointerX, pointerY;
        int glyphX, glyphY;
    };
    // Held, its centre stands on the eleventh pixel from the edge.
    const Case cases[] = {
        {3790, 540, 3825, 565},   {3797, 540, 3829, 565},   {3800, 540, 3829, 565},   {3804, 540, 3829, 565},   {3820, 540, 3829, 565},
        {1000, 1040, 1035, 1065}, {1000, 1045, 1035, 1069}, {1000, 1050, 1035, 1069}, {1000, 1079, 1035, 1069}, {1916, 1040, 1951, 1065},
        {1916, 1046, 1951, 1069}, {1916, 1060, 1951, 1069}, {1916, 1079, 1951, 1069},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.pointerX) + "," + std::to_string(k.pointerY));
        desktop.x.movePointer(k.pointerX, k.pointerY);
        std::optional<Box> glyph = desktop.settledGlyph();
        ASSERT_TRUE(glyph);
        EXPECT_EQ(*glyph, boxAt(k.glyphX, k.glyphY)) << *glyph << " for " << boxAt(k.glyphX, k.glyphY);
        if (k.pointerX == 3804 || (k.pointerX == 1916 && k.pointerY == 1079))
            screenshot(desktop.x.connection(),
                       "real-desktop-cursor-" + std::to_string(k.pointerX) + "-" + std::to_string(k.pointerY) + ".png",
                       CursorDesktop::around(k.glyphX, k.glyphY));
    }
}

// Without a compositing manager the server shows no alpha: every pixel of the cursor shows its
// blue, the colour beneath, or a mix of the two, never anything darker.
TEST(RealDesktop, WithoutACompositorTheCursorsEdgePixelsAreNeverDarkerThanItsBlueAndWhatIsBeneath) {
    CursorDesktop desktop;
    ASSERT_TRUE(desktop.start()) << desktop.x.failure() << (desktop.velmo ? desktop.velmo->failure() + desktop.velmo->output() : "");
    const std::optional<Box> glyph = desktop.settledGlyph();
    ASSERT_TRUE(glyph);
    Display* d = desktop.x.connection();
    const Box area{glyph->x - 6, glyph->y - 6, glyph->width + 12, glyph->height + 12};
    screenshot(d, "real-desktop-cursor-edges.png", area);
    XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, unsigned(area.width), unsigned(area.height), AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    int darker = 0, blue = 0;
    std::uint32_t example = 0;
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
            const std::uint32_t p = std::uint32_t(XGetPixel(image, x, y)) & 0xffffff;
            blue += p == kCursorBlue;
            for (int shift : {16, 8, 0}) {
                const int c = int(p >> shift) & 0xff, a = int(kCursorBlue >> shift) & 0xff, b = int(kBehindCursor >> shift) & 0xff;
                if (c < std::min(a, b) - 3 || c > std::max(a, b) + 3) {
                    ++darker;
                    example = p;
                    break;
                }
            }
        }
    XDestroyImage(image);
    EXPECT_GT(blue, 60);
    EXPECT_EQ(darker, 0) << "such as #" << std::hex << example;
}
