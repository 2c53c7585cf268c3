/*
 * Tests the overlay manager against a simulated window layer and a virtual main loop: one window
 * per screen, cursor pixels beside the mouse, replacement and hiding, frame and sampling rates,
 * and flights to a published target. The fixture's mouseLocation reads a mutable point and counts
 * its samples. A seeded random source and a fixed reference time make drawings repeat. Time moves
 * only when a test advances the loop, so every check on pixels or counts follows an explicit
 * advance.
 */
#include "companion/CompanionManagerTesting.h"
#include "interface/OverlayWindow.h"

#include <gtest/gtest.h>

#include "companion/CompanionTestDoubles.h"
#include "platform/desktop/SimulatedScreenLayer.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/SimulatedOverlayWindowLayer.h"

using namespace std::chrono_literals;

namespace velmo {
namespace {

using test::SimulatedOverlayWindow;
using test::SimulatedOverlayWindowLayer;

const Screen kLeft{{0, 0, 1440, 900}, "left", {}};
const Screen kRight{{1440, 0, 1000, 800}, "right", {}};
constexpr std::uint32_t kBlue = 0xff3380ffu;  // #3380FF, opaque

struct OverlayTest : testing::Test {
    VirtualMainLoopScope loopScope;
    std::shared_ptr<CompanionManager> companion = CompanionManager::create(velmo::test::simulatedCompanionDependencies());
    std::shared_ptr<SimulatedOverlayWindowLayer> layer = std::make_shared<SimulatedOverlayWindowLayer>();
    // Global y runs up from the bottom, so 800 on the 900-high kLeft is 100 from its top.
    Point mouse{100, 800};  // global; (100, 100) on kLeft
    int pointerSamples = 0;
    // Declared after layer, so the layer already exists when it is passed in.
    OverlayWindowManager manager{layer, environment()};

    VirtualMainLoop& loop() { return loopScope.loop(); }
    BlueCursorView::Environment environment() {
        BlueCursorView::Environment e;
        e.mouseLocation = [this] {
            ++pointerSamples;
            return mouse;
        };
        // Seeded so the views' random choices repeat across runs.
        e.random = std::make_shared<SeededCursorRandomSource>(7);
        e.referenceDateSeconds = [] { return 0.0; };
        return e;
    }
    // Windows are indexed in creation order across all showings, so after a second showing the new
    // ones are 2 and 3.
    SimulatedOverlayWindow& window(std::size_t i) { return *layer->windows.at(i); }
    std::size_t visibleWindows() const {
        std::size_t n = 0;
        for (const auto& w : layer->windows) n += w->isVisible();
        return n;
    }
};

TEST_F(OverlayTest, ShowsOneFrontWindowPerScreenInOrderEachDrawingItsCursorBesideTheMouse) {
    manager.setHasShownOverlayBefore(true);
    manager.showOverlay({kLeft, kRight}, *companion);
    loop().advance(1.0s);
    ASSERT_EQ(layer->windows.size(), 2u);
    ASSERT_EQ(manager.overlayWindows().size(), 2u);
    EXPECT_EQ(window(0).frame(), kLeft.frame);
    EXPECT_EQ(window(1).frame(), kRight.frame);
    EXPECT_EQ(window(0).orderFrontCount, 1);
    EXPECT_EQ(visibleWindows(), 2u);
    EXPECT_FALSE(OverlayWindow::canBecomeKeyWindow());
    EXPECT_FALSE(OverlayWindow::canBecomeMainWindow());
    EXPECT_EQ(window(0).width, 1440);
    EXPECT_EQ(window(1).height, 800);
    // The glyph is checked 35 right and 25 below the local pointer: (100, 100) gives (135, 125).
    EXPECT_EQ(window(0).pixel(135, 125), kBlue);
    EXPECT_FALSE(window(1).shows(0x3380ff));
    // What a desktop without blending keeps: the glyph's box, not the whole screen.
    ASSERT_FALSE(window(0).drawn.empty());
    // Each box must be under a quarter of 1440 by 900, i.e. 324000 pixels, so the faint
    // full-screen backdrop is not counted as drawn.
    for (const auto& box : window(0).drawn) EXPECT_LT(box.width * box.height, 1440 * 900 / 4);

    // 1540 - 1440 gives x 100, and 800 - 700 gives y 100 from the top.
    mouse = {1540, 700};  // (100, 100) on kRight
    loop().advance(0.5s);
    EXPECT_EQ(window(1).pixel(135, 125), kBlue);
    EXPECT_FALSE(window(0).shows(0x3380ff));
    // 900 - 500 gives y 400 from the top, so the glyph is at (435, 425).
    mouse = {400, 500};  // (400, 400) on kLeft
    loop().advance(0.5s);
    EXPECT_EQ(window(0).pixel(435, 425), kBlue);
    EXPECT_FALSE(window(1).shows(0x3380ff));
}

TEST_F(OverlayTest, OnePointerSampleServesEveryScreenEachTick) {
    manager.setHasShownOverlayBefore(true);
    manager.showOverlay({kLeft, kRight}, *companion);
    loop().advance(1.0s);
    pointerSamples = 0;
    loop().advance(1.6s);  // 100 ticks of 16 ms
    // A count near 100 with two screens means one sample per tick shared by both views; one sample
    // per view would give about 200.
    EXPECT_GE(pointerSamples, 99);
    EXPECT_LE(pointerSamples, 101);
}

TEST_F(OverlayTest, ShowingAgainReplacesEveryWindowAndOnlyTheFirstShowingPlaysTheWelcome) {
    EXPECT_FALSE(manager.hasShownOverlayBefore());
    manager.showOverlay({kLeft, kRight}, *companion);
    EXPECT_TRUE(manager.hasShownOverlayBefore());
    loop().advance(3.0s);
    // The flag starts false, so this first showing plays the welcome.
    EXPECT_EQ(manager.cursorViews()->views()[0]->state().welcomeText, "hey! i'm velmo");

    // The flag is now set: the old windows 0 and 1 are ordered out, new windows 2 and 3 are made,
    // and no welcome plays.
    manager.showOverlay({kLeft, kRight}, *companion);
    loop().advance(3.0s);
    ASSERT_EQ(layer->windows.size(), 4u);
    EXPECT_FALSE(window(0).isVisible());
    EXPECT_FALSE(window(1).isVisible());
    EXPECT_TRUE(window(2).isVisible());
    EXPECT_TRUE(window(3).isVisible());
    ASSERT_EQ(manager.cursorViews()->views().size(), 2u);
    EXPECT_TRUE(manager.cursorViews()->views()[0]->state().welcomeText.empty());
    EXPECT_EQ(window(2).pixel(135, 125), kBlue);
}

struct FlagCase {
    bool before;
    std::vector<Screen> screens;
};

TEST_F(OverlayTest, AnyShowingSetsTheFlagEvenWithNoScreensAndHidesWhatWasShown) {
    for (const FlagCase& k : {FlagCase{false, {}}, FlagCase{true, {}}, FlagCase{false, {kRight}}, FlagCase{true, {kLeft, kRight}}}) {
        SCOPED_TRACE(k.screens.size());
        // Each case first shows on kLeft alone, so the last window made is the one the second
        // showing must hide.
        manager.showOverlay({kLeft}, *companion);
        const std::size_t made = layer->windows.size();
        manager.setHasShownOverlayBefore(k.before);
        manager.showOverlay(k.screens, *companion);
        loop().runUntilIdle();
        EXPECT_TRUE(manager.hasShownOverlayBefore());
        EXPECT_FALSE(window(made - 1).isVisible());
        // An empty screen list makes no windows and leaves cursorViews null.
        EXPECT_EQ(layer->windows.size(), made + k.screens.size());
        EXPECT_EQ(visibleWindows(), k.screens.size());
        EXPECT_EQ(manager.overlayWindows().size(), k.screens.size());
        EXPECT_EQ(manager.cursorViews() != nullptr, !k.screens.empty());
    }
}

TEST_F(OverlayTest, HidingTakesEveryWindowDownDropsTheViewsAndKeepsTheFlag) {
    manager.showOverlay({kLeft, kRight}, *companion);
    loop().advance(0.5s);
    manager.hideOverlay();
    EXPECT_EQ(visibleWindows(), 0u);
    EXPECT_TRUE(manager.overlayWindows().empty());
    EXPECT_EQ(manager.cursorViews(), nullptr);
    EXPECT_TRUE(manager.hasShownOverlayBefore());
    // Taken after hiding; five more seconds must not change it, because content goes with the
    // windows.
    const int frames = window(0).framesPresented;
    loop().advance(5.0s);
    EXPECT_EQ(window(0).framesPresented, frames);  // nothing draws into a window taken down

    manager.showOverlay({kLeft}, *companion);
    loop().advance(3.0s);
    // The flag survived the hide, so no welcome plays.
    EXPECT_TRUE(manager.cursorViews()->views()[0]->state().welcomeText.empty());
    manager.hideOverlay();
    manager.hideOverlay();  // twice is harmless
    EXPECT_EQ(visibleWindows(), 0u);
}

TEST_F(OverlayTest, AStillMousePresentsNoFramesOnceTheCursorSettlesAndAMovePresentsOnlyWhatChanged) {
    manager.setHasShownOverlayBefore(true);
    manager.showOverlay({kLeft, kRight}, *companion);
    loop().advance(2.0s);
    const int left = window(0).framesPresented, right = window(1).framesPresented;
    EXPECT_GT(left, 0);
    // Thirty seconds of a still mouse present nothing once the cursor has settled.
    loop().advance(30.0s);
    EXPECT_EQ(window(0).framesPresented, left);
    EXPECT_EQ(window(1).framesPresented, right);
    mouse = {110, 800};
    loop().advance(0.1s);
    EXPECT_GT(window(0).framesPresented, left);
    // Damage from a 10-point move stays under a quarter of the screen.
    for (const auto& r : window(0).lastDamage) EXPECT_LT(r.width * r.height, 1440 * 900 / 4);
}

TEST_F(OverlayTest, AMovingPointerPresentsAtMostOneFramePerTickOnEachWindow) {
    manager.setHasShownOverlayBefore(true);
    manager.showOverlay({kLeft, kRight}, *companion);
    loop().advance(2.0s);
    const int before = window(0).framesPresented;
    // A move every 20 ms for two seconds: the follow ticks and the spring's frames between them.
    for (int i = 0; i < 100; ++i) {
        mouse.x += 3;
        loop().advance(0.02s);
    }
    const int frames = window(0).framesPresented - before;
    // More than 90 of the 100 moves lead to a frame.
    EXPECT_GT(frames, 90);
    // 2.0 / 0.016 + 1 is 126: at most one frame per 16 ms tick over the two seconds, plus one.
    EXPECT_LE(frames, 2.0 / 0.016 + 1);
}

TEST_F(OverlayTest, AStillPointerLeavesTheOverlayAtRestUntilAMoveIsAnnounced) {
    auto pointer = std::make_shared<SimulatedScreenLayer>();
    pointer->setAnnouncesPointerMotion(true);
    pointer->setMouseLocation(mouse);
    BlueCursorView::Environment e = environment();
    // With mouseLocation given, showOverlay neither installs the layer as the warp announcer nor
    // reads pointerMotion for the location.
    e.mouseLocation = [this, pointer] {
        ++pointerSamples;
        return pointer->mouseLocation();
    };
    e.pointerMotion = pointer;
    OverlayWindowManager resting{layer, e};
    resting.setHasShownOverlayBefore(true);
    resting.showOverlay({kLeft, kRight}, *companion);
    loop().advance(2.0s);
    pointerSamples = 0;
    const int frames = window(0).framesPresented;
    loop().advance(30.0s);
    // Zero samples in thirty still seconds: with motion announced, the views do not poll the
    // pointer.
    EXPECT_EQ(pointerSamples, 0);
    EXPECT_EQ(window(0).framesPresented, frames);
    pointer->setMouseLocation({400, 500});  // (400, 400) on kLeft
    // One 17 ms step, just over a 16 ms tick, is enough for the announced move to be sampled.
    loop().advance(0.017s);
    EXPECT_GT(pointerSamples, 0);
    loop().advance(1.0s);
    EXPECT_EQ(window(0).pixel(435, 425), kBlue);
    resting.hideOverlay();
}

// A published element in kRight's local coordinates and where the glyph lands: 8 right of and
// 12 below it, kept 20 points inside the screen.
struct TargetCase {
    const char* name;
    double elementX, elementY;
    int glyphX, glyphY;
};

TEST_F(OverlayTest, APublishedTargetIsFlownToOnItsScreensWindowAndTheCursorComesBack) {
    manager.setHasShownOverlayBefore(true);
    mouse = {1540, 700};  // (100, 100) on kRight
    manager.showOverlay({kLeft, kRight}, *companion);
    loop().advance(1.0s);
    int clears = 0;
    // Counts clears of the published location; each case expects one, when the cursor comes back.
    Cancellable watch = companion->detectedElementScreenLocation().publisher().sink([&](const std::optional<Point>& p) { clears += !p; });
    // Past the corner: (995, 795) plus 8 and 12 gives (1003, 807), held 20 inside 1000 by 800 as
    // (980, 780). At the top-left, (10, 15) is raised to (20, 20).
    for (const TargetCase& k : {TargetCase{"inside", 500, 400, 508, 412}, TargetCase{"past the bottom-right corner", 995, 795, 980, 780},
                                TargetCase{"at the top-left corner", 2, 3, 20, 20}}) {
        SCOPED_TRACE(k.name);
        clears = 0;
        velmo::test::writable(*companion).detectedElementScreenLocation =
            Point{kRight.frame.x + k.elementX, kRight.frame.maxY() - k.elementY};
        velmo::test::writable(*companion).detectedElementDisplayFrame = kRight.frame;
        loop().advance(1.5s);
        EXPECT_EQ(window(1).pixel(k.glyphX, k.glyphY), kBlue);
        EXPECT_NE(window(1).pixel(135, 125), kBlue);
        // After the hold the cursor is back beside the mouse at (135, 125).
        loop().advance(15.0s);
        EXPECT_EQ(window(1).pixel(135, 125), kBlue);
        EXPECT_NE(window(1).pixel(k.glyphX, k.glyphY), kBlue);
        EXPECT_EQ(clears, 1);
        // The left window never shows blue while both the pointer and the target are on kRight.
        EXPECT_FALSE(window(0).shows(0x3380ff));
    }
}

}  // namespace
}  // namespace velmo
