#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "platform/base/LogCapture.h"
#include "platform/desktop/X11StatusBarDesktop.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/X11TestDesktop.h"

using namespace std::chrono_literals;
using namespace velmo;

namespace {

// Another program warps the pointer, through the core protocol and through XInput 2; XTest
// motion comes from a device and is pointer motion, not a warp.
TEST(X11PointerWarps, AnotherProgramsWarpsAreAnnouncedWhileObservedAndXTestMotionIsNoWarp) {
    VirtualMainLoopScope loopScope;
    VirtualMainLoop& loop = loopScope.loop();
    velmo::test::X11TestDesktop x("1280x800x24");
    ASSERT_TRUE(x.isReady()) << x.failure();
    Display* d = x.connection();
    auto desktop = X11StatusBarDesktop::open(x.displayName());
    ASSERT_TRUE(desktop);
    EXPECT_FALSE(desktop->announcesPointerWarps());
    int warps = 0;
    Cancellable observed = desktop->observePointerWarps([&] { ++warps; });
    // Nothing was waited for: the server's answers are read on the loop.
    EXPECT_FALSE(desktop->announcesPointerWarps());
    ASSERT_TRUE(loop.runUntil([&] { return desktop->announcesPointerWarps(); }));

    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 300, 200);
    XSync(d, False);
    EXPECT_TRUE(loop.runUntil([&] { return warps == 1; }));
    int deviceId = 0;
    XIGetClientPointer(d, 0, &deviceId);
    XIWarpPointer(d, deviceId, 0, DefaultRootWindow(d), 0, 0, 0, 0, 500, 400);
    XSync(d, False);
    EXPECT_TRUE(loop.runUntil([&] { return warps == 2; }));
    x.movePointer(700, 600);
    loop.runUntil([] { return false; }, 0.3s);
    EXPECT_EQ(warps, 2);

    observed.cancel();
    EXPECT_FALSE(desktop->announcesPointerWarps());
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 100, 100);
    XSync(d, False);
    loop.runUntil([] { return false; }, 0.3s);
    EXPECT_EQ(warps, 2);
}

// A server without the RECORD extension: nothing is announced, and velmo says once that the
// pointer is followed by polling, however often observing starts again.
TEST(X11PointerWarps, WithoutTheRecordExtensionNothingIsAnnouncedAndPollingIsSaidOnce) {
    VirtualMainLoopScope loopScope;
    VirtualMainLoop& loop = loopScope.loop();
    LogCapture log;
    velmo::test::X11TestDesktop x("1280x800x24", {"-extension", "RECORD"});
    ASSERT_TRUE(x.isReady()) << x.failure();
    auto desktop = X11StatusBarDesktop::open(x.displayName());
    ASSERT_TRUE(desktop);
    const std::string line = "⚠️ Velmo: The X11 display has no RECORD extension; the cursor follows the pointer by polling";
    int warps = 0;
    for (int round = 0; round < 3; ++round) {
        Cancellable observed = desktop->observePointerWarps([&] { ++warps; });
        if (round == 0) {
            EXPECT_TRUE(loop.runUntil([&] { return log.contains(line); }));
        }
        XWarpPointer(x.connection(), 0, DefaultRootWindow(x.connection()), 0, 0, 0, 0, 300 + round, 200);
        XSync(x.connection(), False);
        loop.runUntil([] { return false; }, 0.2s);
        EXPECT_FALSE(desktop->announcesPointerWarps());
    }
    EXPECT_EQ(warps, 0);
    EXPECT_EQ(log.linesStartingWith("⚠️ Velmo: The X11 display has no RECORD"), std::vector<std::string>{line});
}

}  // namespace
