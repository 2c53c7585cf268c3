/*
 * Brings up a private X desktop for tests and starts the parts of a session on it one after
 * another, each polled on the X server until it shows. The constructor stops at the first step
 * that fails and leaves the reason in failure_, which isReady() reports, so later parts are not
 * started. Every program starts through run(), which gives it environment() (the display, the
 * fresh home and the session bus address) and keeps it in programs_ in start order. That order
 * lets program() find the newest by name and the destructor drop them newest first. The panel part
 * also writes its settings into the home and starts a session bus when none exists yet.
 */
#include "testing/DesktopSession.h"

#include <X11/Xatom.h>

#include <chrono>
#include <functional>
#include <thread>

#include "testing/EnvironmentVariable.h"
#include "testing/X11WindowInspection.h"

namespace velmo::test {

namespace {

// Polls every 20 ms until the real-time limit passes, then checks once more, so a condition that
// turns true during the final sleep still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A selection counts as owned when its owner is not None (0). The atom is created if the server
// lacks it, and a new atom reads as unowned.
bool ownsSelection(Display* d, const char* selection) { return XGetSelectionOwner(d, XInternAtom(d, selection, False)) != 0; }

// One panel (where `position` puts it): a stretching separator, then the notification area, and
// when it is centred, another stretching separator.
std::string xfcePanelConfig(const std::string& position, bool centredTray) {
    // The placeholders POSITION and PLUGIN3 are replaced below. Plugin 3 is always defined in the
    // plugins channel, but it is placed on the panel only when plugin-ids lists it.
    std::string config = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="true"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="POSITION"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
PLUGIN3      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
    <property name="plugin-3" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
  </property>
</channel>
)";
    // 8 is the length of "POSITION" and 7, below, that of "PLUGIN3". For example, "p=8;x=0;y=0"
    // puts the panel at the bottom.
    config.replace(config.find("POSITION"), 8, position);
    // The last separator shows only when the panel lists it.
    return config.replace(config.find("PLUGIN3"), 7, centredTray ? "        <value type=\"int\" value=\"3\"/>\n" : "");
}

}  // namespace

// Steps run in a fixed order: the server, then the monitor layout (only when monitors are given),
// then the bus (only when asked for), then each part. The first failure returns early, and start()
// and startSessionBus() record their own reasons.
DesktopSession::DesktopSession(const Description& description)
    : x_(description.screen) {
    if (!x_.isReady()) {
        failure_ = x_.failure();
        return;
    }
    if (!description.monitors.empty() && !x_.setMonitors(description.monitors)) {
        failure_ = "xrandr refused the monitors";
        return;
    }
    if (description.sessionBus && !startSessionBus()) return;
    for (const DesktopPart& part : description.parts)
        if (!start(part)) return;
}

// Destroys the programs newest first, the reverse of their start order. The remaining members go
// afterwards in reverse declaration order, which puts the bus before the home and the X server
// last.
DesktopSession::~DesktopSession() {
    while (!programs_.empty()) programs_.pop_back();
}

// Every program started by run() gets these, so each one shares the display, the home and the bus.
ExecPlan::EnvironmentChanges DesktopSession::environment() const {
    return {{"DISPLAY", x_.displayName()},
            {"HOME", home_.path()},
            {"XDG_CONFIG_HOME", home_ / "config"},
            {"DBUS_SESSION_BUS_ADDRESS", sessionBusAddress()}};
}

std::string DesktopSession::sessionBusAddress() const {
    // An empty address, meaning a bus that did not come up, is treated like no bus at all, and the
    // fallback names no bus.
    return bus_ && !bus_->address().empty() ? bus_->address() : "unix:path=/nonexistent/velmo-test-bus";
}

RunningProgram& DesktopSession::run(const std::vector<std::string>& command) {
    // The entry is keyed by argv[0], so program("xterm") finds the program started as "xterm". The
    // command must not be empty.
    programs_.emplace_back(command.front(), std::make_unique<RunningProgram>(command.front(), command, environment()));
    return *programs_.back().second;
}

RunningProgram* DesktopSession::program(const std::string& name) {
    // Searching from the back returns the latest of several programs with the same name.
    for (auto it = programs_.rbegin(); it != programs_.rend(); ++it)
        if (it->first == name) return it->second.get();
    return nullptr;
}

bool DesktopSession::start(const DesktopPart& part) {
    // Without a server nothing can be waited for; failure_ is not changed here.
    if (!x_.isReady()) return false;
    Display* d = x_.connection();
    const Window root = DefaultRootWindow(d);
    // The solid wallpaper has no command, so the failure message needs a name of its own.
    const std::string name = part.command.empty() ? "the wallpaper" : part.command.front();
    bool up = false;
    switch (part.kind) {
        case DesktopPart::Kind::windowManager:
            run(part.command);
            // It takes WM_S0 earlier than that.
            up = waitFor([&] { return cardinalsOf(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).size() == 1; });
            break;
        case DesktopPart::Kind::trayHost:
            run(part.command);
            up = waitFor([&] { return ownsSelection(d, "_NET_SYSTEM_TRAY_S0"); });
            break;
        case DesktopPart::Kind::compositor:
            run(part.command);
            up = waitFor([&] { return ownsSelection(d, "_NET_WM_CM_S0"); });
            break;
        case DesktopPart::Kind::window:
            run(part.command);
            // Any listed client counts, including one started by an earlier part.
            up = waitFor([&] { return !cardinalsOf(d, root, "_NET_CLIENT_LIST", XA_WINDOW).empty(); });
            break;
        case DesktopPart::Kind::rootPixmap:
            // The wallpaper program must exit with status 0 within 20 s and also leave
            // _XROOTPMAP_ID on the root.
            up = run(part.command).waitForExit(Seconds(20)) == 0 && !cardinalsOf(d, root, "_XROOTPMAP_ID", XA_PIXMAP).empty();
            break;
        case DesktopPart::Kind::solidWallpaper:
            // Drawn synchronously on this process's own connection, so it is done when the call
            // returns.
            setSolidWallpaper(part.rgb);
            up = true;
            break;
        case DesktopPart::Kind::xfcePanel:
            // The panel path records its own failure messages.
            return startXfcePanel(part);
    }
    // The output attached is that of the newest program. For every kind that runs a command, that
    // is the one just started.
    if (!up) failure_ = name + " did not start\n" + (programs_.empty() ? "" : programs_.back().second->output());
    return up;
}

bool DesktopSession::startSessionBus() {
    {
        // The bus starts xfconfd, which must read the settings written into this home (before
        // the first program asks for it), and what else it starts belongs on this desktop too.
        EnvironmentVariable config("XDG_CONFIG_HOME", home_ / "config");
        EnvironmentVariable display("DISPLAY", x_.displayName());
        bus_ = std::make_unique<PrivateSessionBus>();
    }
    // An empty address is how a bus that did not come up shows here.
    if (bus_->address().empty()) failure_ = "no session bus";
    // True only if no earlier failure is recorded either.
    return failure_.empty();
}

bool DesktopSession::startXfcePanel(const DesktopPart& part) {
    // Written before the panel runs, since the panel reads its layout when it starts.
    home_.write("config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml", xfcePanelConfig(part.position, part.centredTray));
    // A bus started from the Description is reused. Otherwise one is started now, and every
    // program started afterwards gets its address too.
    if (!bus_ && !startSessionBus()) return false;
    RunningProgram& panel = run(part.command);  // on the bus, as every part started from now on
    Display* d = x_.connection();
    // Owning the tray selection shows the panel is running; its strut is checked after that.
    if (!waitFor([&] { return ownsSelection(d, "_NET_SYSTEM_TRAY_S0"); })) {
        failure_ = "xfce4-panel's tray did not start\n" + panel.output();
        return false;
    }
    // _NET_WORKAREA holds x, y, width and height. A reserved strip shows as y > 0 for a top panel,
    // or as a height below the screen's for a bottom one. For example, on 800 rows a 28-pixel top
    // panel gives y = 28 and a bottom one gives height 772.
    const int height = DisplayHeight(d, DefaultScreen(d));
    const bool strut = waitFor([&] {
        const auto area = cardinalsOf(d, DefaultRootWindow(d), "_NET_WORKAREA", XA_CARDINAL);
        return area.size() >= 4 && (area[1] > 0 || long(area[3]) < height);
    });
    if (!strut) failure_ = "no strut in the work area\n" + panel.output();
    return strut;
}

// A wallpaper as desktops keep it, on a root pixmap the compositing manager paints too.
void DesktopSession::setSolidWallpaper(std::uint32_t rgb) {
    // The pixmap is as large and as deep as the screen.
    Display* d = x_.connection();
    const Window root = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    const Pixmap pixmap =
        XCreatePixmap(d, root, unsigned(DisplayWidth(d, screen)), unsigned(DisplayHeight(d, screen)), unsigned(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    // The 0xRRGGBB value is used directly as the pixel value. That gives the named colour on a
    // 24-bit TrueColor visual such as the default 1280x800x24 screen.
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, pixmap, gc, 0, 0, unsigned(DisplayWidth(d, screen)), unsigned(DisplayHeight(d, screen)));
    XFreeGC(d, gc);
    // The property holds the one pixmap ID as a single 32-bit item, where wallpaper-aware programs
    // and compositors read it.
    XChangeProperty(d, root, XInternAtom(d, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
    XSetWindowBackgroundPixmap(d, root, pixmap);
    XClearWindow(d, root);
    // XSync makes the server apply everything before return, so a test can inspect the root at
    // once.
    XSync(d, False);
}

}  // namespace velmo::test
