#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/X11KeyEventTap.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/XTestKeyboard.h"
#include "testing/XvfbServer.h"
#include "voice/GlobalPushToTalkShortcutMonitor.h"

using namespace std::chrono_literals;

using namespace velmo;
using velmo::test::XTestKeyboard;
using velmo::test::XvfbServer;

namespace {

// A monitor on a private X server, with the transitions it sends.
struct MonitorOnXvfb {
    VirtualMainLoopScope scope;
    XvfbServer xvfb{"640x480x24"};
    XTestKeyboard keyboard{xvfb.display()};
    GlobalPushToTalkShortcutMonitor monitor{std::make_shared<X11KeyEventTapFactory>(xvfb.display())};
    std::vector<ShortcutTransition> heard;
    Cancellable subscription =
        monitor.shortcutTransitionPublisher.publisher().receiveOnMain().sink([this](const ShortcutTransition& t) { heard.push_back(t); });

    bool waitForTransitions(std::size_t count) {
        return scope.loop().runUntil([&] { return heard.size() >= count; }, 10.0s);
    }
};

}  // namespace

TEST(GlobalPushToTalkShortcutMonitorOnX11, TheChordHeldOnTheKeyboardPressesAndLettingGoReleases) {
    struct Case {
        const char* control;
        const char* option;
        const char* releasedFirst;
    };
    for (const Case& c : {Case{"Control_L", "Alt_L", "Alt_L"}, Case{"Control_R", "Alt_R", "Control_R"}}) {
        SCOPED_TRACE(std::string(c.control) + " + " + c.option);
        MonitorOnXvfb m;
        ASSERT_TRUE(m.xvfb.isRunning()) << m.xvfb.failure();
        ASSERT_TRUE(m.keyboard.isOpen());
        m.monitor.start();
        ASSERT_TRUE(m.monitor.globalEventTap());

        ASSERT_TRUE(m.keyboard.press(c.control));
        ASSERT_TRUE(m.keyboard.press(c.option));
        ASSERT_TRUE(m.waitForTransitions(1));
        EXPECT_EQ(m.heard, std::vector<ShortcutTransition>{ShortcutTransition::pressed});
        EXPECT_TRUE(m.monitor.isShortcutCurrentlyPressed.get());

        ASSERT_TRUE(m.keyboard.release(c.releasedFirst));
        ASSERT_TRUE(m.waitForTransitions(2));
        EXPECT_EQ(m.heard, (std::vector<ShortcutTransition>{ShortcutTransition::pressed, ShortcutTransition::released}));
        EXPECT_FALSE(m.monitor.isShortcutCurrentlyPressed.get());
        m.monitor.stop();
    }
}

// Control and right Alt held, the layout switched to one where right Alt is AltGr, both let go:
// the chord is up, and Control alone does not press it, in that layout or back in the first;
// the chord itself still works with either Alt key where it is one.
TEST(GlobalPushToTalkShortcutMonitorOnX11, ALayoutSwitchedWhileTheChordIsHeldLeavesNothingHeld) {
    for (const bool rightAltLetGoFirst : {true, false}) {
        SCOPED_TRACE(rightAltLetGoFirst ? "right Alt let go first" : "Control let go first");
        MonitorOnXvfb m;
        ASSERT_TRUE(m.xvfb.isRunning()) << m.xvfb.failure();
        XTestKeyboard& keyboard = m.keyboard;
        ASSERT_TRUE(keyboard.isOpen());
        const int rightAlt = keyboard.keycodeOf("Alt_R");  // in the us layout Xvfb starts with
        ASSERT_NE(rightAlt, 0);
        m.monitor.start();
        ASSERT_TRUE(m.monitor.globalEventTap());

        ASSERT_TRUE(keyboard.press("Control_L"));
        ASSERT_TRUE(keyboard.pressCode(rightAlt));
        ASSERT_TRUE(m.waitForTransitions(1));
        ASSERT_EQ(m.xvfb.run("setxkbmap de"), 0);
        if (rightAltLetGoFirst) {
            ASSERT_TRUE(keyboard.releaseCode(rightAlt));
            ASSERT_TRUE(keyboard.release("Control_L"));
        } else {
            ASSERT_TRUE(keyboard.release("Control_L"));
            ASSERT_TRUE(keyboard.releaseCode(rightAlt));
        }
        ASSERT_TRUE(m.waitForTransitions(2));
        EXPECT_FALSE(m.monitor.isShortcutCurrentlyPressed.get());

        // Control alone, in de and back in us, then the chord: had Control alone pressed it, the
        // transitions of the chord would come after two more.
        ASSERT_TRUE(keyboard.press("Control_L"));
        ASSERT_TRUE(keyboard.release("Control_L"));
        ASSERT_EQ(m.xvfb.run("setxkbmap us"), 0);
        ASSERT_TRUE(keyboard.press("Control_L"));
        ASSERT_TRUE(keyboard.release("Control_L"));
        ASSERT_TRUE(keyboard.press("Control_L"));
        ASSERT_TRUE(keyboard.press("Alt_L"));
        ASSERT_TRUE(m.waitForTransitions(3));
        EXPECT_TRUE(m.monitor.isShortcutCurrentlyPressed.get());
        ASSERT_TRUE(keyboard.release("Alt_L"));
        ASSERT_TRUE(keyboard.release("Control_L"));
        ASSERT_TRUE(keyboard.press("Control_R"));
        ASSERT_TRUE(keyboard.pressCode(rightAlt));
        ASSERT_TRUE(keyboard.releaseCode(rightAlt));
        ASSERT_TRUE(keyboard.release("Control_R"));
        m.waitForTransitions(6);
        EXPECT_EQ(m.heard, (std::vector<ShortcutTransition>{ShortcutTransition::pressed, ShortcutTransition::released,
                                                            ShortcutTransition::pressed, ShortcutTransition::released,
                                                            ShortcutTransition::pressed, ShortcutTransition::released}));
        EXPECT_FALSE(m.monitor.isShortcutCurrentlyPressed.get());
        m.monitor.stop();
    }
}
