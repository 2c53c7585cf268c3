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
#include <unistd.h>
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

// The machine's one-minute load average, which the figures depend on.
std::string loadAverage() {
    double load = 0;
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "unknown";
    const bool read = std::fscanf(f, "%lf", &load) == 1;
    std::fclose(f);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", load);
    return read ? text : "unknown";
}

// What a process's main thread is doing now: its scheduler state and the system call it is in
// ("R running", "S epoll_wait": a loop asleep on an event it already holds, "S poll": a round trip).
std::string mainThreadActivity(pid_t pid, double* cpuSeconds) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/";
    char state = '?';
    if (std::FILE* f = std::fopen((task + "stat").c_str(), "r")) {
        char comm[64];
        int ignored = 0;
        unsigned long long user = 0, system = 0;
        if (std::fscanf(f, "%d (%63[^)]) %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ignored, comm, &state, &user, &system) !=
            5)
            state = '?';
        else
            *cpuSeconds = double(user + system) / double(sysconf(_SC_CLK_TCK));
        std::fclose(f);
    }
    std::string call = "?";
    if (std::FILE* f = std::fopen((task + "syscall").c_str(), "r")) {
        char first[32] = {};
        if (std::fscanf(f, "%31s", first) == 1) call = first;
        std::fclose(f);
    }
    static const std::vector<std::pair<std::string, std::string>> names{
        {"0", "read"},         {"1", "write"},     {"7", "poll"},          {"20", "writev"},          {"35", "nanosleep"},
        {"44", "sendto"},      {"45", "recvfrom"}, {"46", "sendmsg"},      {"47", "recvmsg"},         {"202", "futex"},
        {"232", "epoll_wait"}, {"271", "ppoll"},   {"281", "epoll_pwait"}, {"230", "clock_nanosleep"}};
    for (const auto& [number, name] : names)
        if (call == number) call = name;
    return std::string(1, state) + " " + call;
}

// How often each activity was seen, in the order first seen, and the processor time the thread
// had from the first sample to the last.
struct ActivityTrail {
    std::vector<std::pair<std::string, int>> seen;
    double firstCpu = -1, lastCpu = -1;
    void sample(pid_t pid) {
        double cpu = -1;
        const std::string now = mainThreadActivity(pid, &cpu);
        if (cpu >= 0) {
            if (firstCpu < 0) firstCpu = cpu;
            lastCpu = cpu;
        }
        for (auto& [activity, count] : seen)
            if (activity == now) {
                ++count;
                return;
            }
        seen.emplace_back(now, 1);
    }
    std::string text() const {
        std::string out;
        for (const auto& [activity, count] : seen) out += (out.empty() ? "" : ", ") + activity + " x" + std::to_string(count);
        char cpu[64];
        std::snprintf(cpu, sizeof cpu, "; %.2f s of processor time", lastCpu - firstCpu);
        return out + cpu;
    }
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

    const std::string loadBefore = loadAverage();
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
        ActivityTrail pressTrail;
        const auto startedYet = [&] {
            if (Clock::now() - pressed > std::chrono::milliseconds(100)) pressTrail.sample(velmo.pid());
            return countLines(velmo.output(), started) > startsBefore;
        };
        if (velmo.waitFor(startedYet, Seconds(3))) {
            ++pressesTaken;
            toStart.push_back(std::chrono::duration<double>(Clock::now() - pressed).count());
            if (toStart.back() > 0.2)
                std::printf("cycle %d: press to start %.3f s; velmo's main thread meanwhile: %s\n", cycle + 1, toStart.back(),
                            pressTrail.text().c_str());
        }
        velmo.waitFor([&] { return Clock::now() - pressed >= std::chrono::duration<double>(hold); }, Seconds(hold + 1));
        const auto released = Clock::now();
        keys.release();
        ActivityTrail releaseTrail;
        const bool taken = velmo.waitFor(
            [&] {
                if (Clock::now() - released > std::chrono::milliseconds(100)) releaseTrail.sample(velmo.pid());
                return countLines(velmo.output(), stopped) > stopsBefore;
            },
            Seconds(3));
        if (taken) {
            ++releasesTaken;
            const double seconds = std::chrono::duration<double>(Clock::now() - released).count();
            toStop.push_back(seconds);
            if (seconds > 0.2) {
                ++late;
                std::printf("cycle %d: release to stop %.3f s; velmo's main thread meanwhile: %s\n", cycle + 1, seconds,
                            releaseTrail.text().c_str());
            }
        } else {
            // Other X traffic hands the held release out; the next cycle starts from rest.
            keys.tapShift();
            velmo.waitFor([&] { return countLines(velmo.output(), stopped) > stopsBefore; }, Seconds(3));
            std::printf("cycle %d: release not taken; velmo's main thread meanwhile: %s\n", cycle + 1, releaseTrail.text().c_str());
        }
        // The platform recogniser's final transcript, or its 1.8 s fallback, ends the dictation.
        velmo.waitFor([] { return false; }, Seconds(2.2));
    }
    load.clear();

    std::printf("cycles %d, busy processes %d, hold %.2f s; load average before %s, after %s\n", cycles, busy, hold, loadBefore.c_str(),
                loadAverage().c_str());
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
