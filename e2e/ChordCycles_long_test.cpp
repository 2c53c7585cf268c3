// Holds and lets go of the push-to-talk chord on the launched velmo, over and over, while busy
// processes load the machine, and measures how soon after each release velmo says it stopped.
// Long (about 4 s a cycle), so not part of the default test run: run it by hand,
//
//   ./build/dev/e2e/chord_cycles_long_test
//
// with VELMO_CHORD_CYCLES (150), VELMO_CHORD_BUSY (8 processes running `yes`), VELMO_CHORD_HOLD
// (1.5 s) and VELMO_CHORD_BINARY (a velmo other than the one of this build, a Release one say);
// VELMO_CHORD_LOG=1 prints velmo's output at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/LaunchedVelmo.h"
#include "testing/RunningProgram.h"
#include "testing/XvfbServer.h"
// After GoogleTest and the project's headers: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

double setting(const char* name, double fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atof(value) : fallback;
}

std::size_t countLines(const std::string& output, const std::string& prefix) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = output.find('\n', at);
        if (end == std::string::npos) break;
        if (output.compare(at, prefix.size(), prefix) == 0) ++n;
        at = end + 1;
    }
    return n;
}

// Both keys of the chord in one go, as a hand lets go of them.
class ChordKeys {
public:
    explicit ChordKeys(const std::string& display)
        : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        control_ = XKeysymToKeycode(display_, XStringToKeysym("Control_L"));
        option_ = XKeysymToKeycode(display_, XStringToKeysym("Alt_L"));
        shift_ = XKeysymToKeycode(display_, XStringToKeysym("Shift_L"));
    }
    ~ChordKeys() {
        if (display_) XCloseDisplay(display_);
    }
    bool isOpen() const { return display_ && control_ && option_ && shift_; }
    void press() { send({{control_, true}, {option_, true}}); }
    void release() { send({{option_, false}, {control_, false}}); }
    // Any other key: X traffic that wakes a loop which slept on an event it already held.
    void tapShift() { send({{shift_, true}, {shift_, false}}); }

private:
    void send(std::vector<std::pair<KeyCode, bool>> keys) {
        for (auto [code, down] : keys) XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    Display* display_ = nullptr;
    KeyCode control_ = 0, option_ = 0, shift_ = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

TEST(ChordCycles, EachReleaseUnderLoadGivesTheStopLineWithinAFifthOfASecond) {
    const int cycles = int(setting("VELMO_CHORD_CYCLES", 150));
    const int busy = int(setting("VELMO_CHORD_BUSY", 8));
    const double hold = setting("VELMO_CHORD_HOLD", 1.5);
    const char* binary = std::getenv("VELMO_CHORD_BINARY");

    velmo::test::XvfbServer x("1280x800x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    velmo::test::VelmoLaunch launch{
        .defaults = PlistValue::Dictionary{{"hasCompletedOnboarding", true}, {"hasScreenContentPermission", true}},
        .infoPlist = PlistValue::Dictionary{{"CFBundleIdentifier", "com.korvale.velmo"},
                                            {"CFBundleShortVersionString", "1.0.0"},
                                            {"AnalyticsIngestionHost", "http://127.0.0.1:9"}},
        .soundSink = "velmo_chord_sink"};
    // The wrapper's own argument names the program; the built one's path that follows is ignored.
    if (binary && *binary) launch.wrapper = {"sh", "-c", "exec \"$0\"", binary};
    velmo::test::LaunchedVelmo velmo(x.display(), launch);
    ASSERT_TRUE(velmo.started()) << velmo.failure();
    ASSERT_TRUE(velmo.waitForLineStarting("🔑 Velmo start — ")) << velmo.output();
    velmo.waitFor([] { return false; }, Seconds(2));  // settled: the overlay up, the first permission poll done

    std::vector<std::unique_ptr<velmo::test::RunningProgram>> load;
    for (int i = 0; i < busy; ++i)
        load.push_back(std::make_unique<velmo::test::RunningProgram>("sh", std::vector<std::string>{"sh", "-c", "exec yes >/dev/null"},
                                                                     velmo::test::ExecPlan::EnvironmentChanges{}));

    ChordKeys keys(x.display());
    ASSERT_TRUE(keys.isOpen());
    const std::string started = "🎙️ MirrinDictationManager: start requested (keyboardShortcut)";
    const std::string stopped = "🎙️ MirrinDictationManager: stop requested (keyboardShortcut)";
    std::vector<double> toStart, toStop;
    int pressesTaken = 0, releasesTaken = 0, late = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::size_t startsBefore = countLines(velmo.output(), started);
        const std::size_t stopsBefore = countLines(velmo.output(), stopped);
        const auto pressed = Clock::now();
        keys.press();
        if (velmo.waitFor([&] { return countLines(velmo.output(), started) > startsBefore; }, Seconds(3))) {
            ++pressesTaken;
            toStart.push_back(std::chrono::duration<double>(Clock::now() - pressed).count());
        }
        velmo.waitFor([&] { return Clock::now() - pressed >= std::chrono::duration<double>(hold); }, Seconds(hold + 1));
        const auto released = Clock::now();
        keys.release();
        const bool taken = velmo.waitFor([&] { return countLines(velmo.output(), stopped) > stopsBefore; }, Seconds(3));
        if (taken) {
            ++releasesTaken;
            const double seconds = std::chrono::duration<double>(Clock::now() - released).count();
            toStop.push_back(seconds);
            if (seconds > 0.2) ++late;
        } else {
            // Other X traffic hands the held release out; the next cycle starts from rest.
            keys.tapShift();
            velmo.waitFor([&] { return countLines(velmo.output(), stopped) > stopsBefore; }, Seconds(3));
            std::printf("cycle %d: release not taken\n", cycle + 1);
        }
        // The platform recogniser's final transcript, or its 1.8 s fallback, ends the dictation.
        velmo.waitFor([] { return false; }, Seconds(2.2));
    }
    load.clear();

    std::printf("cycles %d, busy processes %d, hold %.2f s\n", cycles, busy, hold);
    std::printf("presses taken %d; press to start: median %.3f s, max %.3f s\n", pressesTaken, median(toStart),
                toStart.empty() ? 0 : *std::max_element(toStart.begin(), toStart.end()));
    std::printf("releases taken %d; release to stop: median %.3f s, max %.3f s; over 0.2 s: %d\n", releasesTaken, median(toStop),
                toStop.empty() ? 0 : *std::max_element(toStop.begin(), toStop.end()), late);
    if (std::getenv("VELMO_CHORD_LOG")) std::fputs(velmo.output().c_str(), stdout);
    EXPECT_EQ(pressesTaken, cycles);
    EXPECT_EQ(releasesTaken, cycles);
    EXPECT_EQ(late, 0);
    velmo.stop();
}
