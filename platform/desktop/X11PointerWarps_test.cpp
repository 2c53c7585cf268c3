#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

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
    EXPECT_TRUE(desktop->announcesPointerWarps());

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

}  // namespace
