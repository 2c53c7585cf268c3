#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/TestDirectory.h"
#include "testing/ChildProcess.h"
#include "testing/PrivateSessionBus.h"
#include "testing/RunningProgram.h"
#include "testing/X11TestDesktop.h"

namespace velmo::test {

// One part of a user's desktop session, as Debian ships it, and how a test knows it is up.
struct DesktopPart {
    enum class Kind {
        windowManager,  // names itself on the root (_NET_SUPPORTING_WM_CHECK)
        trayHost,  // owns the screen's tray selection
        compositor,  // owns the compositing-manager selection
        window,  // a client the window manager lists
        rootPixmap,  // a program that puts a wallpaper on the root's pixmap and exits
        solidWallpaper,  // a root pixmap of one colour, made on the desktop's own connection
        xfcePanel,  // xfce4-panel on a session bus of its own: its tray up, its strut in the work area
    };
    Kind kind{};
    std::vector<std::string> command{};  // argv; the program is looked up on PATH
    std::uint32_t rgb = 0;  // solidWallpaper's 0xRRGGBB
    std::string position{};  // xfcePanel's "p=6;x=0;y=0" (p=6 top, p=8 bottom)
    bool centredTray = false;  // xfcePanel's notification area in the middle, else at the right end

    static DesktopPart openbox() { return {Kind::windowManager, {"openbox"}}; }
    // IceWM with its taskbar: up once its tray is.
    static DesktopPart icewm() { return {Kind::trayHost, {"icewm"}}; }
    static DesktopPart trayer(std::vector<std::string> arguments) { return withProgram(Kind::trayHost, "trayer", std::move(arguments)); }
    static DesktopPart picom(std::vector<std::string> arguments) { return withProgram(Kind::compositor, "picom", std::move(arguments)); }
    // A terminal at this X geometry ("90x30+200+150") that stays ten minutes.
    static DesktopPart xterm(const std::string& geometry) { return {Kind::window, {"xterm", "-geometry", geometry, "-e", "sleep 600"}}; }
    static DesktopPart tiledWallpaper(const std::string& png) { return {Kind::rootPixmap, {"feh", "--no-fehbg", "--bg-tile", png}}; }
    static DesktopPart wallpaper(std::uint32_t rgb) { return {Kind::solidWallpaper, {}, rgb}; }
    static DesktopPart xfcePanel(const std::string& position = "p=6;x=0;y=0", bool centredTray = false) {
        return {Kind::xfcePanel, {"xfce4-panel"}, 0, position, centredTray};
    }

private:
    static DesktopPart withProgram(Kind kind, std::string program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), std::move(program));
        return {kind, std::move(arguments)};
    }
};

// A private X desktop with the parts of a session started on it in order, each waited for
// until it shows on the server. The parts' home (HOME, XDG_CONFIG_HOME below it) is a fresh
// folder. What it started is stopped, last first, before the server goes.
class DesktopSession {
public:
    struct Description {
        std::string screen = "1280x800x24";
        std::vector<X11TestDesktop::Monitor> monitors{};  // none: Xvfb's one
        std::vector<DesktopPart> parts{};
        // A session bus from the start, for programs started before xfce4-panel (which then
        // runs on it); else xfce4-panel brings its own.
        bool sessionBus = false;
    };

    explicit DesktopSession(const Description& description);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Whether the server and every part came up; else failure() says what did not.
    bool isReady() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    X11TestDesktop& x() { return x_; }
    Display* connection() const { return x_.connection(); }
    const std::string& displayName() const { return x_.displayName(); }
    const TestDirectory& home() const { return home_; }
    // DISPLAY, HOME, XDG_CONFIG_HOME and DBUS_SESSION_BUS_ADDRESS for a program on this desktop.
    ExecPlan::EnvironmentChanges environment() const;
    // The session bus (the one xfce4-panel runs on), or an address where none is.
    std::string sessionBusAddress() const;

    // Starts one more part and waits up to 20 s for it; false (failure() says why) when it does not show.
    bool start(const DesktopPart& part);
    // The program started last with this name, or null.
    RunningProgram* program(const std::string& name);

private:
    RunningProgram& run(const std::vector<std::string>& command);
    bool startSessionBus();
    bool startXfcePanel(const DesktopPart& part);
    void setSolidWallpaper(std::uint32_t rgb);

    X11TestDesktop x_;
    TestDirectory home_;
    std::unique_ptr<PrivateSessionBus> bus_;
    std::vector<std::pair<std::string, std::unique_ptr<RunningProgram>>> programs_;  // by program name
    std::string failure_;
};

}  // namespace velmo::test
