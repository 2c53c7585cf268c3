#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/EnvironmentVariable.h"
#include "testing/PrivateSessionBus.h"
#include "testing/PulseAudioServer.h"
#include "testing/XvfbServer.h"

using namespace velmo::test;

TEST(XvfbServer, StartsOnItsOwnDisplayAndAnswersClients) {
    XvfbServer x("640x480x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    EXPECT_EQ(x.display().front(), ':');
    EXPECT_EQ(x.run("xrandr --query >/dev/null 2>&1"), 0);
}

// As parallel tests start theirs: no two share a display number, and a client of each display
// reaches the server started for it (told apart by their screen widths).
TEST(XvfbServer, ServersStartedAtOnceTakeADisplayEachAndAnswerOnIt) {
    constexpr int count = 8;
    std::vector<std::unique_ptr<XvfbServer>> servers(count);
    std::latch started(count);
    std::latch checked(1);  // a server ends with the thread that started it: they wait for the checks
    std::vector<std::jthread> starters;
    for (int i = 0; i < count; ++i)
        starters.emplace_back([&, i] {
            servers[i] = std::make_unique<XvfbServer>(std::to_string(640 + 16 * i) + "x480x24");
            started.count_down();
            checked.wait();
        });
    started.wait();
    std::set<std::string> displays;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(servers[i]->isRunning()) << servers[i]->failure();
        if (!servers[i]->isRunning()) continue;
        EXPECT_TRUE(displays.insert(servers[i]->display()).second) << servers[i]->display() << " taken twice";
        Display* d = XOpenDisplay(servers[i]->display().c_str());
        EXPECT_NE(d, nullptr) << servers[i]->display();
        if (!d) continue;
        EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 640 + 16 * i) << servers[i]->display();
        XCloseDisplay(d);
    }
    checked.count_down();
}

TEST(XvfbServer, ThatCannotStartSaysWhatXvfbSaid) {
    XvfbServer x("640x480x24", {"-no-such-option"});
    EXPECT_FALSE(x.isRunning());
    EXPECT_NE(x.failure().find("Xvfb ended before reporting a display"), std::string::npos) << x.failure();
    EXPECT_NE(x.failure().find("Unrecognized option: -no-such-option"), std::string::npos) << x.failure();
}

TEST(PulseAudioServer, StartsWithItsNullSink) {
    PulseAudioServer pulse("velmo_probe");
    ASSERT_TRUE(pulse.isRunning()) << pulse.failure();
    std::string cmd = "PULSE_SERVER=" + pulse.serverAddress() + " pactl list short sinks | grep -q velmo_probe";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Run from a desktop session, the tests inherit its bus: servers started side by side on it
// would claim the same names there, and all but the first would give up.
TEST(PulseAudioServer, ServersStartedSideBySideUnderASessionBusAllRun) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    EnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    PulseAudioServer first("velmo_first");
    PulseAudioServer second("velmo_second");
    ASSERT_TRUE(first.isRunning()) << first.failure();
    ASSERT_TRUE(second.isRunning()) << second.failure();
    for (const PulseAudioServer* pulse : {&first, &second}) {
        const std::string cmd = "PULSE_SERVER=" + pulse->serverAddress() + " pactl list short sinks | grep -q " + pulse->sinkName();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << pulse->sinkName();
    }
}
