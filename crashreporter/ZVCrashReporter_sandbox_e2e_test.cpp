// Crashes of host programs that a sandbox or a descriptor leak leaves short of what the reporter
// uses: a system-call filter that refuses process_vm_readv (or ends the process on it), and a
// descriptor table with nothing free, or whose numbers the host closed and used again. Forked
// children crash for real; the parent reads what was left, and compares it with gdb's view.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreporter/CrashChainTesting.h"
#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/CrashReportTesting.h"
#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/testing/SyscallFilterTesting.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "platform/foundation/TestDirectory.h"

// The functions the reports must show, found by name through the executable's dynamic symbols.
extern "C" {
volatile int zvcrash_nofd_sink = 0;

// Parks until the process ends.
__attribute__((noinline)) void* zvcrash_nofd_parked(void* parked) {
    static_cast<std::atomic<int>*>(parked)->fetch_add(1);
    for (;;) pause();
    return nullptr;
}
// What the crashing thread is told and tells.
struct zvcrash_nofd_crash_signal {
    std::atomic<bool> running{false};
    std::atomic<bool> go{false};
};
// Crashes once told to.
__attribute__((noinline)) void* zvcrash_nofd_crashes(void* raw) {
    auto* signal = static_cast<zvcrash_nofd_crash_signal*>(raw);
    signal->running.store(true);
    while (!signal->go.load()) std::this_thread::yield();
    zvcrash_chain_f1();
    zvcrash_nofd_sink = zvcrash_nofd_sink + 1;
    return nullptr;
}
}

namespace zvcrash {
namespace {

using testing::ChildOutcome;
using testing::debuggerFrames;
using testing::DebuggerFrames;
using testing::debuggerRuns;
using testing::fillDescriptorTable;
using testing::FilterAction;
using testing::indexOf;
using testing::installSyscallFilter;
using testing::joined;
using testing::reportedNames;
using testing::reportIn;
using testing::runInChild;
using testing::runProgramInChild;
using testing::symbolsOf;
using testing::theCrashedThread;
using testing::writeSyscallFilter;
using testing::writeText;
using velmo::test::TestDirectory;

// ---- A system-call filter that leaves out process_vm_readv and mincore.

const std::string crasherIdentifier = "app.velmo.sandbox";

struct Sandbox {
    FilterAction action;
    const char* when;  // before or after enabling
    const char* where;  // main, thread
};

const char* actionName(FilterAction action) {
    switch (action) {
        case FilterAction::Eperm:
            return "eperm";
        case FilterAction::Enosys:
            return "enosys";
        case FilterAction::Kill:
            return "kill";
    }
    return "?";
}

void PrintTo(const Sandbox& sandbox, std::ostream* out) {
    *out << actionName(sandbox.action) << ", filter " << sandbox.when << " enable, crash on " << sandbox.where;
}

std::string sandboxName(const ::testing::TestParamInfo<Sandbox>& info) {
    return std::string(actionName(info.param.action)) + "_" + info.param.when + "_" + info.param.where;
}

class ZVCrashReporterSandbox : public ::testing::TestWithParam<Sandbox> {};

TEST_P(ZVCrashReporterSandbox, TheReportHasTheFramesAndNamesTheDebuggerShows) {
    const Sandbox& sandbox = GetParam();
    const bool onThread = std::string(sandbox.where) == "thread";
    TestDirectory dir;
    // The filter of a service that leaves out the calls debuggers use.
    const std::string filter = dir.path() + "/filter";
    ASSERT_TRUE(writeSyscallFilter(filter, {SYS_process_vm_readv, SYS_mincore}, sandbox.action));
    const std::string base = dir.path() + "/reports";
    const std::vector<std::string> arguments = {VELMO_SANDBOX_CRASHER, filter, sandbox.when, sandbox.where, base};
    // At the addresses gdb runs it at, so that the two compare address for address.
    ChildOutcome outcome = runProgramInChild(VELMO_SANDBOX_CRASHER, {filter, sandbox.when, sandbox.where, base});
    // A filter that kills would end it by SIGSYS had the reporter called what it leaves out.
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    auto report = reportIn(base, crasherIdentifier);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    const auto& frames = crashed->stackFrames();
    const auto names = reportedNames(frames);
    const std::vector<std::string> expected = {"zvcrash_sandbox_faults", "zvcrash_sandbox_middle", "zvcrash_sandbox_outer",
                                               onThread ? "zvcrash_sandbox_worker" : "main"};
    ASSERT_GE(names.size(), expected.size()) << joined(names);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(names[i], expected[i]) << "frame " << i << ": " << joined(names);
    // The other thread is walked too.
    if (onThread) {
        size_t walked = 0;
        for (const auto& thread : report->threads())
            walked += !thread.crashed() && indexOf(reportedNames(thread.stackFrames()), "main") >= 0;
        EXPECT_EQ(walked, 1u);
    }

    if (!debuggerRuns()) GTEST_SKIP() << "gdb cannot run here: the frames were checked by name only";
    TestDirectory scratch;
    std::vector<std::string> debugged = arguments;
    debugged.back() = scratch.path();
    const DebuggerFrames gdb = debuggerFrames(debugged);
    ASSERT_EQ(gdb.pcs.size(), gdb.names.size()) << gdb.output;
    ASSERT_GE(gdb.pcs.size(), expected.size()) << gdb.output;
    ASSERT_GE(frames.size(), gdb.pcs.size()) << joined(names);
    for (size_t i = 0; i < gdb.pcs.size(); ++i) {
        EXPECT_EQ(frames[i].instructionPointer(), gdb.pcs[i]) << "frame " << i << "\n" << gdb.output;
        if (i < expected.size()) {
            EXPECT_EQ(names[i], gdb.names[i]) << "frame " << i << "\n" << gdb.output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, ZVCrashReporterSandbox,
                         ::testing::Values(Sandbox{FilterAction::Eperm, "after", "main"}, Sandbox{FilterAction::Enosys, "before", "main"},
                                           Sandbox{FilterAction::Kill, "after", "main"}, Sandbox{FilterAction::Kill, "before", "thread"},
                                           Sandbox{FilterAction::Kill, "after", "thread"}, Sandbox{FilterAction::Eperm, "after", "thread"}),
                         sandboxName);

// ---- No free descriptor at the crash.

const std::string identifier = "app.velmo.nofd";

// In the child: a reporter over base, enabled; ends the child when enabling fails.
ZVCrashReporter& enable(const std::string& base, int out) {
    static std::optional<ZVCrashReporter> reporter;
    reporter.emplace(identifier, "1", "1.0", ZVCrashReporterConfig(0, ZVCrashReporterSymbolicationStrategySymbolTable, base));
    if (!reporter->enableCrashReporter()) {
        writeText(out, "enable failed;");
        _exit(3);
    }
    return *reporter;
}

// "threads N; unreachable M;": the threads of the calling process, and how many of them block
// every signal (a sanitizer's own threads do), which a report lists without registers or frames.
std::string threadCensus() {
    size_t threads = 0;
    size_t unreachable = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++threads;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            // The reporter's signals are the highest real-time ones.
            unreachable += (std::stoull(line.substr(7), nullptr, 16) >> (SIGRTMAX - 1)) & 1;
        }
    }
    return "threads " + std::to_string(threads) + "; unreachable " + std::to_string(unreachable) + ";";
}

constexpr int parkedThreads = 3;

// Threads that park, and one that crashes once go is set.
struct Workers {
    std::atomic<int> parked{0};
    zvcrash_nofd_crash_signal crashing;

    void start() {
        pthread_t thread;
        for (int i = 0; i < parkedThreads; ++i) pthread_create(&thread, nullptr, zvcrash_nofd_parked, &parked);
        pthread_create(&thread, nullptr, zvcrash_nofd_crashes, &crashing);
        // Each in its own code, past its start, with the signal mask it keeps.
        while (parked.load() < parkedThreads || !crashing.running.load()) std::this_thread::yield();
    }
    [[noreturn]] void crash() {
        crashing.go.store(true);
        for (;;) pause();
    }
};

// What the child said of its threads before the crash.
struct Census {
    size_t threads;
    size_t unreachable;
};

// Every thread listed, and walked but those that block every signal; the crashed one through the
// calls that faulted, and parked the threads parked in zvcrash_nofd_parked.
void expectWholeReport(const ZVCrashReport& report, const Census& census, size_t parked, const std::string& which) {
    EXPECT_EQ(report.threads().size(), census.threads) << which;
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(report);
    ASSERT_NE(crashed, nullptr) << which;
    const auto names = symbolsOf(crashed->stackFrames());
    EXPECT_EQ(indexOf(names, "zvcrash_chain_f3"), 0) << which << ": " << joined(names);
    EXPECT_EQ(indexOf(names, "zvcrash_chain_f2"), 1) << which << ": " << joined(names);
    EXPECT_EQ(indexOf(names, "zvcrash_chain_f1"), 2) << which << ": " << joined(names);
    size_t walked = 0;
    size_t parkedSeen = 0;
    for (const auto& thread : report.threads()) {
        walked += thread.stackFrames().empty() ? 0 : 1;
        parkedSeen += indexOf(symbolsOf(thread.stackFrames()), "zvcrash_nofd_parked") >= 0 ? 1 : 0;
    }
    EXPECT_EQ(walked, census.threads - census.unreachable) << which;
    EXPECT_EQ(parkedSeen, parked) << which;
}

// The census in the child's output.
std::optional<Census> censusSaid(const std::string& output) {
    const size_t threads = output.find("threads ");
    const size_t unreachable = output.find("unreachable ");
    if (threads == std::string::npos || unreachable == std::string::npos) return std::nullopt;
    return Census{std::stoul(output.substr(threads + 8)), std::stoul(output.substr(unreachable + 12))};
}

TEST(ZVCrashReporterNoDescriptor, ACrashWithTheTableFullLeavesAWholeReportListingEveryThread) {
    struct Case {
        const char* name;
        // A filter that ends the process on process_vm_readv, after enabling: the crash reads
        // memory through a pipe, whose two descriptors come from the reserve too.
        bool sandboxed;
        // The crash comes on the main thread of a child forked after enabling, which shares its
        // parent's pipes and makes its own.
        bool forked;
    };
    const Case cases[] = {
        {"full table", false, false},
        {"full table in a sandbox", true, false},
        {"full table in a sandbox, in a child forked after enabling", true, true},
    };
    for (const Case& c : cases) {
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            enable(dir.path(), out);
            if (c.forked) {
                const pid_t child = fork();
                if (child != 0) {
                    int status = 0;
                    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
                    }
                    ChildOutcome grandchild{status, ""};
                    writeText(out, ("forked child: " + grandchild.describe() + ";").c_str());
                    _exit(0);
                }
            }
            // A forked child starts no thread: a sanitizer may refuse it there.
            static Workers workers;
            if (!c.forked) workers.start();
            if (c.sandboxed && !installSyscallFilter({SYS_process_vm_readv, SYS_mincore}, FilterAction::Kill, true)) _exit(5);
            writeText(out, threadCensus().c_str());
            fillDescriptorTable(64);
            if (open("/dev/null", O_RDONLY) >= 0 || errno != EMFILE) _exit(6);
            writeText(out, "table full;");
            if (c.forked) zvcrash_chain_f1();
            workers.crash();
        });
        if (c.forked) {
            ASSERT_TRUE(outcome.exited(0)) << c.name << ": " << outcome.describe();
            EXPECT_NE(outcome.output.find("forked child: signal 11"), std::string::npos) << c.name << ": " << outcome.output;
        } else {
            ASSERT_TRUE(outcome.signaled(SIGSEGV)) << c.name << ": " << outcome.describe();
        }
        ASSERT_NE(outcome.output.find("table full;"), std::string::npos) << c.name << ": " << outcome.output;
        const std::optional<Census> census = censusSaid(outcome.output);
        ASSERT_TRUE(census) << outcome.output;
        auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report) << c.name;
        expectWholeReport(*report, *census, c.forked ? 0 : parkedThreads, c.name);
    }
}

TEST(ZVCrashReporterNoDescriptor, EnablingLeavesNoFileTheNextLaunchWouldTakeForAPendingReport) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        enable(dir.path(), out);
        fillDescriptorTable(64);
        _exit(0);
    });
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    ZVCrashReporter reporter(identifier, "1", "1.0", ZVCrashReporterConfig(0, 0, dir.path()));
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(reporter.crashReportDirectory())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"queued_reports"});
}

TEST(ZVCrashReporterNoDescriptor, NumbersTheHostClosedAndOpenedAgainAreNeverWrittenTo) {
    TestDirectory dir;
    // A pipe of the parent's: the child puts copies of its ends on the numbers it frees, and
    // whatever lands in it is read here after the crash.
    int watched[2];
    ASSERT_EQ(pipe2(watched, O_NONBLOCK), 0);
    const std::string own = dir.path() + "/own";
    std::filesystem::create_directory(own);
    constexpr int ownFiles = 8;
    ChildOutcome outcome = runInChild([&](int out) {
        enable(dir.path(), out);
        static Workers workers;
        workers.start();
        // A sandbox, so that memory is read through a pipe, which the first read makes.
        if (!installSyscallFilter({SYS_process_vm_readv}, FilterAction::Eperm, true)) _exit(5);
        int probe = 0;
        int copy = 1;
        if (zvcrash_async_task_memcpy(zvcrash_async_task_self(), reinterpret_cast<uint64_t>(&probe), 0, &copy, sizeof copy) != ZVCRASH_OK ||
            !zvcrash_async_task_self_reads_through_pipe())
            _exit(6);
        writeText(out, threadCensus().c_str());
        // Every descriptor above 2 closed but the output and the watched pipe, and the numbers
        // taken again: copies of the watched pipe's ends, and files of the child's own.
        std::vector<unsigned> keep = {static_cast<unsigned>(out), static_cast<unsigned>(watched[0]), static_cast<unsigned>(watched[1])};
        std::sort(keep.begin(), keep.end());
        unsigned from = 3;
        for (const unsigned fd : keep) {
            if (fd > from) syscall(SYS_close_range, from, fd - 1, 0u);
            from = std::max(from, fd + 1);
        }
        syscall(SYS_close_range, from, ~0u, 0u);
        for (int i = 0; i < ownFiles; ++i) {
            if (dup(watched[i % 2]) < 0) _exit(7);
            const int file = open((own + "/" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (file < 0 || write(file, "own", 3) != 3) _exit(7);
        }
        workers.crash();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    char byte;
    EXPECT_EQ(read(watched[0], &byte, 1), -1) << "bytes landed in the host's pipe";
    EXPECT_EQ(errno, EAGAIN);
    close(watched[0]);
    close(watched[1]);
    for (int i = 0; i < ownFiles; ++i) {
        std::ifstream in(own + "/" + std::to_string(i));
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), "own") << "file " << i;
    }
    const std::optional<Census> census = censusSaid(outcome.output);
    ASSERT_TRUE(census) << outcome.output;
    auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    expectWholeReport(*report, *census, parkedThreads, "numbers taken again");
}

}  // namespace
}  // namespace zvcrash
