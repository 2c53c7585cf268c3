// The crash reporter linked into a plugin: a forked child opens the plugin, enables the reporter
// through it, closes the plugin and crashes; the parent reads what was left.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crashreporter/CrashChainTesting.h"
#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/CrashReportTesting.h"
#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/async/threads/zvcrash_async_thread_stacks.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "platform/foundation/TestDirectory.h"

// The host's own thread, which the reports must show under the chain of calls that crash.
extern "C" {
volatile int zvcrash_plugin_e2e_sink = 0;

__attribute__((noinline)) void* zvcrash_plugin_e2e_thread(void*) {
    zvcrash_chain_f1();
    zvcrash_plugin_e2e_sink = zvcrash_plugin_e2e_sink + 1;
    return nullptr;
}
}

namespace zvcrash {
namespace {

using testing::ChildOutcome;
using testing::commandOutput;
using testing::crashedThreadNames;
using testing::debuggerFrames;
using testing::debuggerRuns;
using testing::joined;
using testing::reportedNames;
using testing::reportIn;
using testing::runInChild;
using testing::runProgramInChild;
using testing::theCrashedThread;
using testing::writeText;
using velmo::test::TestDirectory;

const std::string identifier = "app.velmo.plugin";

// The two builds of the plugin: linked plainly (the reporter's symbols are the plugin's too), and
// with the reporter's symbols kept inside it (--exclude-libs).
struct PluginBuild {
    const char* name;
    const char* path;
};
const PluginBuild plain = {"plain", VELMO_REPORTER_PLUGIN};
const PluginBuild keptInside = {"kept inside", VELMO_REPORTER_PLUGIN_KEPT_INSIDE};

// The plugin's entry points, found with dlsym.
struct Plugin {
    void* handle = nullptr;
    long (*enable)(const char* base, const char* identifier, char* error, size_t errorSize) = nullptr;
    void (*crash)() = nullptr;
    int (*threadHasAStack)() = nullptr;
};

// In the child: the plugin opened with mode; ends the child when it cannot be opened.
Plugin openPlugin(const std::string& path, int mode, int out) {
    Plugin plugin;
    plugin.handle = dlopen(path.c_str(), RTLD_NOW | mode);
    if (plugin.handle != nullptr) {
        plugin.enable = reinterpret_cast<decltype(plugin.enable)>(dlsym(plugin.handle, "zvcrash_reporter_plugin_enable"));
        plugin.crash = reinterpret_cast<decltype(plugin.crash)>(dlsym(plugin.handle, "zvcrash_reporter_plugin_crash"));
        plugin.threadHasAStack =
            reinterpret_cast<decltype(plugin.threadHasAStack)>(dlsym(plugin.handle, "zvcrash_reporter_plugin_thread_has_a_stack"));
    }
    if (plugin.enable == nullptr || plugin.crash == nullptr || plugin.threadHasAStack == nullptr) {
        const char* why = dlerror();
        writeText(out, (std::string("cannot open ") + path + ": " + (why != nullptr ? why : "no entry point")).c_str());
        _exit(3);
    }
    return plugin;
}

// In the child: the reporter of identifier over base enabled through the plugin; "refused: code"
// written to out when the plugin's reporter refuses; the child ends when enabling fails otherwise.
bool enableThrough(const Plugin& plugin, const std::string& base, const std::string& name, int out) {
    char error[512] = "";
    const long code = plugin.enable(base.c_str(), name.c_str(), error, sizeof error);
    if (code == 0) return true;
    if (code == 3) {
        writeText(out, "refused: 3 ");
        return false;
    }
    writeText(out, (std::string("enable failed: ") + error).c_str());
    _exit(4);
}

// Whether the loader still has the object at path, and whether the process still maps it.
std::string whetherLoadedAndMapped(const std::string& path) {
    void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (again != nullptr) dlclose(again);
    std::ifstream maps("/proc/self/maps");
    bool mapped = false;
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) mapped = true;
    }
    return std::string(again != nullptr ? "loaded" : "unloaded") + (mapped ? " mapped" : " unmapped");
}

// In the child: a null store three calls deep, on this thread or on a thread started now.
[[noreturn]] void crashOnMain() {
    zvcrash_chain_f1();
    _exit(5);
}
[[noreturn]] void crashOnANewThread() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, zvcrash_plugin_e2e_thread, nullptr) != 0) _exit(6);
    pthread_join(thread, nullptr);
    _exit(5);
}

const std::vector<std::string> hostFrames = {"zvcrash_chain_f3", "zvcrash_chain_f2", "zvcrash_chain_f1"};
const std::vector<std::string> pluginFrames = {"zvcrash_reporter_plugin_f3", "zvcrash_reporter_plugin_f2", "zvcrash_reporter_plugin_crash"};

// The report under base for name: a whole SIGSEGV report whose crashed thread starts with frames,
// and that lists the plugins among the images mapped at the crash.
void expectReport(const std::string& base, const std::string& name, const std::vector<std::string>& frames,
                  const std::vector<std::string>& plugins, const std::string& what) {
    const auto report = reportIn(base, name);
    ASSERT_TRUE(report) << what;
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV") << what;
    for (const std::string& plugin : plugins) {
        const auto& images = report->images();
        EXPECT_TRUE(std::any_of(images.begin(), images.end(), [&](const auto& image) { return image.imageName() == plugin; }))
            << what << ": " << plugin << " is not listed";
    }
    const auto names = crashedThreadNames(*report);
    ASSERT_GE(names.size(), frames.size()) << what << ": " << joined(names);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(frames.size())), frames)
        << what << ": " << joined(names);
}

std::string modeName(int mode) { return mode == RTLD_GLOBAL ? "RTLD_GLOBAL" : "RTLD_LOCAL"; }

TEST(ZVCrashReporterPlugin, ClosedAfterEnablingTheReporterStaysLoadedAndReportsTheCrashesThatFollow) {
    enum class Crash { OnMain, OnAThreadStartedAfter, InsideThePluginLeftOpen };
    for (const PluginBuild& build : {plain, keptInside}) {
        for (int mode : {RTLD_LOCAL, RTLD_GLOBAL}) {
            for (Crash crash : {Crash::OnMain, Crash::OnAThreadStartedAfter, Crash::InsideThePluginLeftOpen}) {
                const std::string what = std::string(build.name) + ", " + modeName(mode) + ", crash " +
                                         (crash == Crash::OnMain                  ? "on main"
                                          : crash == Crash::OnAThreadStartedAfter ? "on a thread started after"
                                                                                  : "inside the plugin");
                TestDirectory dir;
                const ChildOutcome outcome = runInChild([&](int out) {
                    const Plugin plugin = openPlugin(build.path, mode, out);
                    if (!enableThrough(plugin, dir.path(), identifier, out)) _exit(4);
                    if (crash == Crash::InsideThePluginLeftOpen) plugin.crash();
                    dlclose(plugin.handle);
                    writeText(out, whetherLoadedAndMapped(build.path).c_str());
                    if (crash == Crash::OnMain) crashOnMain();
                    crashOnANewThread();
                });
                ASSERT_TRUE(outcome.signaled(SIGSEGV)) << what << ": " << outcome.describe();
                if (crash != Crash::InsideThePluginLeftOpen) {
                    EXPECT_EQ(outcome.output, "loaded mapped") << what;
                }
                std::vector<std::string> frames = crash == Crash::InsideThePluginLeftOpen ? pluginFrames : hostFrames;
                if (crash == Crash::OnAThreadStartedAfter) frames.push_back("zvcrash_plugin_e2e_thread");
                expectReport(dir.path(), identifier, frames, {build.path}, what);
            }
        }
    }
}

TEST(ZVCrashReporterPlugin, APluginClosedWithoutEnablingIsUnloaded) {
    // Only the build that keeps the reporter's symbols inside: the plain one exports statics of the
    // standard library's templates as unique symbols, which make the loader keep it.
    const ChildOutcome outcome = runInChild([&](int out) {
        const Plugin plugin = openPlugin(keptInside.path, RTLD_LOCAL, out);
        dlclose(plugin.handle);
        writeText(out, whetherLoadedAndMapped(keptInside.path).c_str());
    });
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(outcome.output, "unloaded unmapped");
}

// Which threads have the reporter's alternate signal stack (so that an overflow on them is
// reported) when the reporter is in a plugin: the threads alive at enable, and those the plugin
// starts itself when it keeps the reporter's symbols inside. The plugin's pthread_create comes
// after the program's in every lookup (the C library's, a sanitizer's, or as here a copy of the
// reporter the program links and never enables), so the threads the program starts later have
// none.
TEST(ZVCrashReporterPlugin, ThreadsAliveAtEnableAndThoseThePluginStartsHaveAnAlternateStack) {
    struct Case {
        PluginBuild build;
        int mode;
        const char* expected;
    };
    const Case cases[] = {
        {plain, RTLD_LOCAL, "alive at enable 1, started by the plugin 0, started by the program 0"},
        {plain, RTLD_GLOBAL, "alive at enable 1, started by the plugin 0, started by the program 0"},
        {keptInside, RTLD_LOCAL, "alive at enable 1, started by the plugin 1, started by the program 0"},
        {keptInside, RTLD_GLOBAL, "alive at enable 1, started by the plugin 1, started by the program 0"},
    };
    for (const Case& c : cases) {
        TestDirectory dir;
        const ChildOutcome outcome = runInChild([&](int out) {
            static std::atomic<int> stage{0};
            static std::atomic<int> aliveCovered{-1};
            stage = 0;
            pthread_t alive;
            auto asksLater = [](void*) -> void* {
                stage = 1;
                while (stage.load() != 2) usleep(1000);
                // It may be given its stack after enable returns: looked at until it has one.
                for (int tries = 0; tries < 10000; ++tries) {
                    aliveCovered = zvcrash_async_thread_stacks_covered();
                    if (aliveCovered.load() == 1) break;
                    usleep(1000);
                }
                return nullptr;
            };
            if (pthread_create(&alive, nullptr, asksLater, nullptr) != 0) _exit(6);
            while (stage.load() != 1) usleep(1000);
            const Plugin plugin = openPlugin(c.build.path, c.mode, out);
            if (!enableThrough(plugin, dir.path(), identifier, out)) _exit(4);
            const int startedByThePlugin = plugin.threadHasAStack();
            auto tells = [](void*) -> void* {
                return reinterpret_cast<void*>(static_cast<intptr_t>(zvcrash_async_thread_stacks_covered()));
            };
            pthread_t later;
            void* startedByTheProgram = nullptr;
            if (pthread_create(&later, nullptr, tells, nullptr) != 0 || pthread_join(later, &startedByTheProgram) != 0) _exit(6);
            stage = 2;
            pthread_join(alive, nullptr);
            writeText(out, ("alive at enable " + std::to_string(aliveCovered.load()) + ", started by the plugin " +
                            std::to_string(startedByThePlugin) + ", started by the program " +
                            std::to_string(reinterpret_cast<intptr_t>(startedByTheProgram)))
                               .c_str());
        });
        ASSERT_TRUE(outcome.exited(0)) << c.build.name << ", " << modeName(c.mode) << ": " << outcome.describe();
        EXPECT_EQ(outcome.output, c.expected) << c.build.name << ", " << modeName(c.mode);
    }
}

// In a child: two copies of the build (two files: the loader would take a second name of the
// same file for the first), each opened with mode, enabled over a folder of its own and closed,
// then a crash on main. The copy whose folder gets the report is the second when secondEnables,
// else the first; the other's gets none.
void expectOneReportOfTwoCopies(const PluginBuild& build, int mode, bool secondEnables) {
    const std::string what = std::string(build.name) + ", " + modeName(mode);
    TestDirectory dir;
    const std::string paths[2] = {dir / "libfirst.so", dir / "libsecond.so"};
    const std::string names[2] = {"app.velmo.first", "app.velmo.second"};
    const std::string bases[2] = {dir / "first", dir / "second"};
    for (const std::string& path : paths) std::filesystem::copy_file(build.path, path);
    const ChildOutcome outcome = runInChild([&](int out) {
        for (int i = 0; i < 2; ++i) {
            const Plugin plugin = openPlugin(paths[i], mode, out);
            const bool enabled = enableThrough(plugin, bases[i], names[i], out);
            dlclose(plugin.handle);
            if (enabled) writeText(out, (whetherLoadedAndMapped(paths[i]) + "; ").c_str());
        }
        crashOnMain();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << what << ": " << outcome.describe();
    EXPECT_EQ(outcome.output, secondEnables ? "loaded mapped; loaded mapped; " : "loaded mapped; refused: 3 ") << what;
    const int reporting = secondEnables ? 1 : 0;
    // A plugin whose reporter was refused may be gone: nothing points into it.
    expectReport(bases[reporting], names[reporting], hostFrames,
                 secondEnables ? std::vector<std::string>{paths[0], paths[1]} : std::vector<std::string>{paths[0]}, what);
    const ZVCrashReporter silent(names[1 - reporting], "7", "1.0", ZVCrashReporterConfig(0, 0, bases[1 - reporting]));
    EXPECT_FALSE(silent.hasPendingCrashReport()) << what;
}

// Two plugins, each with its own copy of the reporter and so of its once-per-process state. Where
// each copy keeps to its plugin (kept inside, or opened with RTLD_LOCAL) both enables succeed,
// and the handlers of the one enabled last take the crash: it alone writes a report.
TEST(ZVCrashReporterPlugin, TwoPluginsWithAReporterEachBothEnableAndTheLastOneReportsTheCrash) {
    expectOneReportOfTwoCopies(keptInside, RTLD_LOCAL, true);
    expectOneReportOfTwoCopies(keptInside, RTLD_GLOBAL, true);
    expectOneReportOfTwoCopies(plain, RTLD_LOCAL, true);
}

// Plain copies opened with RTLD_GLOBAL are one: the second plugin's calls bind to the first's
// definitions, so its enable is refused and the first reports.
TEST(ZVCrashReporterPlugin, TwoPluginsWithAPlainCopyEachOpenedGloballyShareTheFirstReporter) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends a process in which two objects define the same global (an odr-violation), as two plain "
                    "copies opened with RTLD_GLOBAL do";
#endif
    expectOneReportOfTwoCopies(plain, RTLD_GLOBAL, false);
}

// ---- The debugger's view of a crash after the plugin was closed, in a host program with no
// reporter of its own.

TEST(ZVCrashReporterPlugin, TheFramesOfACrashAfterThePluginWasClosedAreTheDebuggers) {
    if (!debuggerRuns()) GTEST_SKIP() << "gdb cannot run here";
    for (const PluginBuild& build : {plain, keptInside}) {
        for (const std::string crash : {"main", "thread"}) {
            const std::string what = std::string(build.name) + ", crash on " + crash;
            TestDirectory dir;
            const ChildOutcome outcome = runProgramInChild(VELMO_PLUGIN_HOST, {build.path, dir.path(), identifier, crash});
            ASSERT_TRUE(outcome.signaled(SIGSEGV)) << what << ": " << outcome.describe();
            const auto report = reportIn(dir.path(), identifier);
            ASSERT_TRUE(report) << what;
            const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
            ASSERT_NE(crashed, nullptr) << what;
            const auto names = reportedNames(crashed->stackFrames());
            EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + std::min<long>(3, static_cast<long>(names.size()))),
                      (std::vector<std::string>{"zvcrash_plugin_host_f3", "zvcrash_plugin_host_f2", "zvcrash_plugin_host_f1"}))
                << what << ": " << joined(names);

            TestDirectory scratch;
            const testing::DebuggerFrames debugger = debuggerFrames({VELMO_PLUGIN_HOST, build.path, scratch.path(), identifier, crash});
            const std::vector<uint64_t>& pcs = debugger.pcs;
            const std::string& output = debugger.output;
            ASSERT_GE(pcs.size(), 4u) << what << "\n" << output;
            const auto& frames = crashed->stackFrames();
            ASSERT_GE(frames.size(), pcs.size()) << what << ": " << joined(names);
            for (size_t i = 0; i < pcs.size(); ++i)
                EXPECT_EQ(frames[i].instructionPointer(), pcs[i]) << what << ", frame " << i << "\n" << output;
        }
    }
}

}  // namespace
}  // namespace zvcrash
