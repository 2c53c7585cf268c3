/*
 * Drives captureAllDisplays against an X server with two XRandR monitors and checks each returned
 * record: its order, label, cursor flag, frame, scaled size and decoded JPEG pixels. The desktop,
 * screen layer and bundle are set up first. The capture task then runs on the virtual main loop
 * until its probe reports done, and the records are compared with a table of expected values. A
 * final block checks that a window of the running bundle is left out of the image while another
 * application's window beneath it shows.
 */
#include <gtest/gtest.h>

#include "companion/CompanionScreenCapture.h"
#include "platform/desktop/X11ScreenLayer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/TestDirectory.h"
#include "platform/base/Error.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/JpegTestImage.h"
#include "testing/TaskProbe.h"
#include "testing/X11TestDesktop.h"

using namespace std::chrono_literals;

using namespace velmo;
using velmo::test::TaskProbe;
using velmo::test::X11TestDesktop;

// Two XRandR monitors on a private Xvfb: LEFT 1512x982 (primary) and RIGHT 1080x1920 beside
// it, each painted in four colours; the mouse on RIGHT; an own window and another
// application's window on LEFT.
TEST(CompanionScreenCaptureOnX11, EveryMonitorInOrderAtItsSizeWithItsPixels) {
    X11TestDesktop desktop("2592x1920x24");
    ASSERT_TRUE(desktop.isReady()) << desktop.failure();
    const std::vector<X11TestDesktop::Monitor> monitors{{"LEFT", 0, 0, 1512, 982}, {"RIGHT", 1512, 0, 1080, 1920}};
    ASSERT_TRUE(desktop.setMonitors(monitors));
    const std::uint32_t colours[2][4] = {{0xd02020, 0x20c040, 0x2040e0, 0xe0e040}, {0x30d0d0, 0xc030c0, 0xf08020, 0x606060}};
    desktop.fillQuadrants(monitors[0], colours[0]);
    desktop.fillQuadrants(monitors[1], colours[1]);

    VirtualMainLoopScope loop;
    auto layer = std::make_shared<X11ScreenLayer>(X11ScreenLayer::Options{desktop.displayName(), true});
    ASSERT_TRUE(layer->isConnected()) << layer->failure();
    velmo::test::TestDirectory folder;
    // The bundle identifier written here is the one given to the second window below, which is
    // what makes that window count as the application's own.
    folder.write("Velmo.app/Contents/Info.plist", PropertyList::toXML(PlistValue::Dictionary{{"CFBundleIdentifier", "com.velmo.app"}}));
    Bundle::Scope bundle(folder / "Velmo.app");

    // Another application's window over LEFT's top-right quadrant, the own one above it.
    desktop.createWindow(1000, 100, 400, 300, 0x8040c0, std::nullopt, std::string("Editor"));
    desktop.createWindow(1100, 150, 200, 200, 0xffffff, std::string("com.velmo.app"));
    // Point 2000,1500 lies inside RIGHT, which covers x 1512 to 2591, so RIGHT is the cursor
    // screen and is expected first among the records.
    desktop.movePointer(2000, 1500);

    auto outcome = TaskProbe(captureAllDisplays(layer));
    // The 30 seconds bound the wait, so a capture that never finishes fails the test instead of
    // blocking it.
    ASSERT_TRUE(loop.loop().runUntil([&] { return outcome.done(); }, 30.0s));
    ASSERT_TRUE(outcome.value()) << describeException(outcome.error());
    const auto& records = *outcome.value();
    ASSERT_EQ(records.size(), 2u);

    struct Expected {
        int monitor;
        const char* label;
        bool cursor;
        Rect frame;
        int width, height;
    };
    // Frames use a bottom-left origin at the primary screen, so RIGHT's y is 982 - (0 + 1920) =
    // -938. Pixel sizes cap the longer side at 1280: RIGHT 1080x1920 times 1280/1920 gives
    // 720x1280, and LEFT 1512x982 times 1280/1512 gives 1280x831.
    const Expected expected[] = {
        {1, "screen 1 of 2 \u2014 cursor is on this screen (primary focus)", true, {1512, 982 - 1920, 1080, 1920}, 720, 1280},
        {0, "screen 2 of 2 \u2014 secondary screen", false, {0, 0, 1512, 982}, 1280, 831},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        const CompanionScreenCapture& r = records[i];
        const Expected& e = expected[i];
        EXPECT_EQ(r.label, e.label);
        EXPECT_EQ(r.isCursorScreen, e.cursor);
        EXPECT_EQ(r.displayFrame, e.frame);
        EXPECT_EQ(r.displayWidthInPoints, std::int64_t(e.frame.width));
        EXPECT_EQ(r.screenshotWidthInPixels, e.width);
        EXPECT_EQ(r.screenshotHeightInPixels, e.height);
        auto decoded = velmo::test::decodeJpeg(r.imageData);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, e.width);
        EXPECT_EQ(decoded->height, e.height);
        // Probes sit an eighth in from each edge, in the order top-left, top-right, bottom-left,
        // bottom-right, matching the order of each colour row; on RIGHT they are 90,160, 630,160,
        // 90,1120 and 630,1120.
        const int probes[4][2] = {{e.width / 8, e.height / 8},
                                  {e.width - e.width / 8, e.height / 8},
                                  {e.width / 8, e.height - e.height / 8},
                                  {e.width - e.width / 8, e.height - e.height / 8}};
        for (int q = 0; q < 4; ++q) {
            if (e.monitor == 0 && q == 1) continue;  // under the windows, checked below
            // The tolerance of 12 allows for JPEG compression error.
            EXPECT_TRUE(velmo::test::colourNear(decoded->pixel(probes[q][0], probes[q][1]), colours[e.monitor][q], 12))
                << "monitor " << e.monitor << " quadrant " << q << " got " << std::hex << decoded->pixel(probes[q][0], probes[q][1]);
        }
    }
    // On LEFT (scale 1280/1512) the own window is gone and the editor's window shows instead.
    auto left = velmo::test::decodeJpeg(records[1].imageData);
    ASSERT_TRUE(left);
    const double scale = 1280.0 / 1512;
    // Maps a LEFT desktop point to an image pixel; (1200, 250) lies inside the own window (1100 to
    // 1299, 150 to 349) and lands on pixel (1015, 211).
    auto at = [&](int x, int y) { return left->pixel(int(x * scale), int(y * scale)); };
    EXPECT_TRUE(velmo::test::colourNear(at(1200, 250), 0x8040c0, 12)) << std::hex << at(1200, 250);
    // This point is inside the editor but below the own window, and the next one is right of and
    // above the editor, in LEFT's top-right quadrant.
    EXPECT_TRUE(velmo::test::colourNear(at(1050, 380), 0x8040c0, 12));
    EXPECT_TRUE(velmo::test::colourNear(at(1450, 50), colours[0][1], 12));
}
