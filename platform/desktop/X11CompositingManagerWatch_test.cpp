#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/X11CompositingManagerWatch.h"
#include "platform/desktop/X11Connection.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/X11TestDesktop.h"

using namespace std::chrono_literals;
using namespace velmo;

namespace {

// What a compositing manager does that the watch can see, on a connection of its own.
enum class Step {
    takeSelection,  // _NET_WM_CM_S0 on a window of its own
    letGoOfSelection,  // that window destroyed
    getOverlay,  // the Composite overlay window, which the server makes and maps for the first to ask
    unmapOverlay,
    mapOverlay,
    quit,  // its connection closed: the server ends everything of it at once
    settle,  // the virtual clock a little past the watch's wait
};

struct Manager {
    Display* d = nullptr;
    Window owner = 0;
    Window overlay = 0;

    explicit Manager(const std::string& display)
        : d(XOpenDisplay(display.c_str())) {}
    ~Manager() {
        if (d) XCloseDisplay(d);
    }
    void apply(Step step) {
        if (step == Step::settle) return;  // nothing of the manager's
        const Window root = DefaultRootWindow(d);
        switch (step) {
            case Step::takeSelection:
                owner = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
                XSetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False), owner, CurrentTime);
                break;
            case Step::letGoOfSelection:
                XDestroyWindow(d, owner);
                break;
            case Step::getOverlay:
                overlay = XCompositeGetOverlayWindow(d, root);
                break;
            case Step::unmapOverlay:
                XUnmapWindow(d, overlay);
                break;
            case Step::mapOverlay:
                XMapWindow(d, overlay);
                break;
            case Step::quit:
                XCloseDisplay(d);
                d = nullptr;
                return;
            case Step::settle:
                break;
        }
        XSync(d, False);
    }
};

struct Case {
    const char* name;
    std::vector<Step> before;  // done before the watch starts
    std::vector<std::pair<Step, bool>> steps;  // and whether the screen counts as composited after each
};

}  // namespace

// The screen counts as composited while a manager that owns the selection holds its overlay
// window mapped: not while it only owns the selection, not from the mapping the server makes as
// it makes the window until that has stood a while, and not after the window went, whether or
// not the manager still owns the selection.
TEST(X11CompositingManagerWatch, TheScreenIsCompositedWhileAManagerHoldsItsOverlayWindowUp) {
    using S = Step;
    const Case cases[] = {
        {"picom starts: the window made mapped is taken down until the windows are redirected",
         {},
         {{S::takeSelection, false}, {S::getOverlay, false}, {S::unmapOverlay, false}, {S::settle, false}, {S::mapOverlay, true}}},
        {"a manager that keeps the window up as it was made", {}, {{S::takeSelection, false}, {S::getOverlay, false}, {S::settle, true}}},
        {"a manager that quits", {}, {{S::takeSelection, false}, {S::getOverlay, false}, {S::settle, true}, {S::quit, false}}},
        {"a manager that lets go of the selection before it stops drawing",
         {},
         {{S::takeSelection, false},
          {S::getOverlay, false},
          {S::settle, true},
          {S::letGoOfSelection, true},
          {S::unmapOverlay, false},
          {S::settle, false}}},
        {"a manager that lets go of the selection and goes on drawing stops counting a while later",
         {},
         {{S::takeSelection, false}, {S::getOverlay, false}, {S::settle, true}, {S::letGoOfSelection, true}, {S::settle, false}}},
        {"a manager that stops drawing and starts again, keeping the selection",
         {},
         {{S::takeSelection, false},
          {S::getOverlay, false},
          {S::settle, true},
          {S::unmapOverlay, false},
          {S::mapOverlay, true},
          {S::unmapOverlay, false}}},
        {"a selection owner that never draws", {}, {{S::takeSelection, false}, {S::settle, false}}},
        {"the server's window up with no manager", {}, {{S::getOverlay, false}, {S::settle, false}, {S::takeSelection, false}}},
        {"a manager running before the watch, that stops drawing and starts again",
         {S::takeSelection, S::getOverlay},
         {{S::settle, true}, {S::unmapOverlay, false}, {S::settle, false}, {S::mapOverlay, true}, {S::quit, false}}},
        {"a manager without an overlay window, running before the watch and quitting",
         {S::takeSelection},
         {{S::settle, true}, {S::quit, true}, {S::settle, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualMainLoopScope loopScope;
        VirtualMainLoop& loop = loopScope.loop();
        velmo::test::X11TestDesktop x("640x480x24");
        ASSERT_TRUE(x.isReady()) << x.failure();
        Manager manager(x.displayName());
        ASSERT_TRUE(manager.d);
        for (const Step step : c.before) manager.apply(step);
        auto connection = X11Connection::open(x.displayName());
        ASSERT_TRUE(connection);
        X11CompositingManagerWatch watch(connection);
        std::vector<bool> heard;
        watch.onChange([&] { heard.push_back(watch.composites()); });
        std::vector<bool> expectedHeard;
        bool last = watch.composites();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto [step, composited] = c.steps[i];
            manager.apply(step);
            // Everything the step made the server send has been read.
            XSync(connection->display(), False);
            connection->readEvents();
            loop.runUntilIdle();
            if (step == Step::settle) loop.advance(X11CompositingManagerWatch::kMappingSettles + 0.1s);
            EXPECT_EQ(watch.composites(), composited);
            if (composited != last) expectedHeard.push_back(composited);
            last = composited;
        }
        EXPECT_EQ(heard, expectedHeard);
    }
}
