// What a live report does to the threads of a host program: forked children take live reports
// while their threads wait, and tell the parent how each wait ended and what the report holds.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/CrashReportTesting.h"
#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/async/testing/ParkedThreadsTesting.h"
#include "crashreporter/async/testing/SyscallFilterTesting.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "platform/base/Logger.h"
#include "platform/foundation/TestDirectory.h"

namespace {

uint64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

constexpr int waitSeconds = 2;

// How one wait ended: what the call gave, its errno, how long it took.
struct WaitResult {
    long result = 0;
    int error = 0;
    uint64_t tookNs = 0;
};

}  // namespace

// The waiting functions the reports must show, found by name through the executable's dynamic
// symbols.
extern "C" {
__attribute__((noinline)) void zvcrash_live_sleeps(WaitResult* out) {
    const uint64_t start = monotonicNs();
    out->result = sleep(waitSeconds);
    out->error = errno;
    out->tookNs = monotonicNs() - start;
}
__attribute__((noinline)) void zvcrash_live_polls(WaitResult* out) {
    const uint64_t start = monotonicNs();
    out->result = poll(nullptr, 0, waitSeconds * 1000);
    out->error = errno;
    out->tookNs = monotonicNs() - start;
}
__attribute__((noinline)) void zvcrash_live_epoll_waits(WaitResult* out) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    const uint64_t start = monotonicNs();
    out->result = epoll_wait(epoll, &event, 1, waitSeconds * 1000);
    out->error = errno;
    out->tookNs = monotonicNs() - start;
    close(epoll);
}
}

namespace zvcrash {
namespace {

using testing::callOf;
using testing::ChildOutcome;
using testing::FilterAction;
using testing::indexOf;
using testing::installSyscallFilter;
using testing::joined;
using testing::LogToOutput;
using testing::reportAt;
using testing::runInChild;
using testing::symbolsOf;
using testing::theCrashedThread;
using testing::writeText;
using velmo::test::TestDirectory;

const std::string identifier = "app.velmo.live";

// One kind of wait: its function and the system calls it waits in.
struct WaitKind {
    const char* name;
    const char* function;
    void (*wait)(WaitResult*);
    long calls[2];
};

const WaitKind waitKinds[] = {
    {"sleep", "zvcrash_live_sleeps", zvcrash_live_sleeps, {SYS_clock_nanosleep, SYS_nanosleep}},
    {"poll", "zvcrash_live_polls", zvcrash_live_polls, {SYS_poll, SYS_ppoll}},
    {"epoll_wait", "zvcrash_live_epoll_waits", zvcrash_live_epoll_waits, {SYS_epoll_wait, SYS_epoll_pwait}},
};

// Three threads, one in each kind of wait, started at once.
class Waiters {
public:
    Waiters() {
        for (size_t i = 0; i < std::size(waitKinds); ++i) {
            threads_.emplace_back([this, i] {
                tids_[i].store(static_cast<pid_t>(syscall(SYS_gettid)));
                waitKinds[i].wait(&results_[i]);
            });
        }
    }
    ~Waiters() { join(); }

    // Waits until each thread is inside its wait's system call, as the kernel shows it.
    bool inTheirWaits() {
        const uint64_t deadline = monotonicNs() + 10'000'000'000;
        for (size_t i = 0; i < std::size(waitKinds); ++i) {
            for (;;) {
                const pid_t tid = tids_[i].load();
                const long call = tid != 0 ? callOf(tid) : -1;
                if (call == waitKinds[i].calls[0] || call == waitKinds[i].calls[1]) break;
                if (monotonicNs() > deadline) return false;
                std::this_thread::yield();
            }
        }
        return true;
    }

    pid_t tid(size_t index) const { return tids_[index].load(); }

    void join() {
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    // "wait NAME: full;" for a wait that took its whole time and gave what it gives then,
    // "wait NAME: interrupted;" for one a signal cut short, else what it gave.
    std::string outcomes() const {
        std::string text;
        for (size_t i = 0; i < std::size(waitKinds); ++i) {
            const WaitResult& result = results_[i];
            const bool sleepCut = i == 0 && result.result > 0;
            const bool callCut = i != 0 && result.result == -1 && result.error == EINTR;
            // To the millisecond: a wait taken up again from the time the kernel wrote back may
            // lose the nanoseconds below its microseconds.
            const bool full = result.result == 0 && result.tookNs + 1'000'000 >= uint64_t{waitSeconds} * 1'000'000'000;
            text += std::string("wait ") + waitKinds[i].name + ": ";
            if (full) {
                text += "full;";
            } else if (sleepCut || callCut) {
                text += "interrupted after " + std::to_string(result.tookNs / 1'000'000) + " ms;";
            } else {
                text += "result " + std::to_string(result.result) + " errno " + std::to_string(result.error) + " after " +
                        std::to_string(result.tookNs / 1'000'000) + " ms;";
            }
        }
        return text;
    }

private:
    std::vector<std::thread> threads_;
    std::atomic<pid_t> tids_[std::size(waitKinds)] = {};
    WaitResult results_[std::size(waitKinds)];
};

size_t threadsAlive() {
    size_t alive = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) alive += entry.is_directory() ? 1 : 0;
    return alive;
}

void save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Takes the report (of the calling thread, or of another one), saves it at path and says how
// many threads were alive just before and how long it took: "alive before the report: N; the
// report took M ms;", or what failed.
void takeReport(ZVCrashReporter& reporter, std::optional<pid_t> thread, const std::string& path, int out) {
    const size_t alive = threadsAlive();
    std::optional<ZVCrashReporterError> error;
    const uint64_t start = monotonicNs();
    auto bytes = thread ? reporter.generateLiveReportWithThread(*thread, &error) : reporter.generateLiveReport(&error);
    const uint64_t took = monotonicNs() - start;
    if (!bytes) return writeText(out, ("live report failed: " + (error ? error->description() : std::string()) + ";").c_str());
    save(path, *bytes);
    writeText(
        out,
        ("alive before the report: " + std::to_string(alive) + "; the report took " + std::to_string(took / 1'000'000) + " ms;").c_str());
}

size_t threadsBefore(const std::string& output) {
    const std::string said = "alive before the report: ";
    const size_t at = output.find(said);
    return at == std::string::npos ? 0 : std::stoul(output.substr(at + said.size()));
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The first thread of the report whose frames name function, or null.
const ZVCrashReportThreadInfo* threadShowing(const ZVCrashReport& report, const std::string& function) {
    for (const auto& thread : report.threads()) {
        if (indexOf(symbolsOf(thread.stackFrames()), function) >= 0) return &thread;
    }
    return nullptr;
}

std::string everyThread(const ZVCrashReport& report) {
    std::string text;
    for (const auto& thread : report.threads()) {
        text += '[';
        text += joined(symbolsOf(thread.stackFrames()), 12);
        text += "] ";
    }
    return text;
}

// ---- The waits take their whole time, and the report shows where each thread waits; where
// tracing is not permitted the threads are listed without registers, said so once, and left alone.

// A debugger of our own: a process that traces every thread of its parent (without stopping
// them) until told to end through the pipe, passing on every signal a thread receives meanwhile.
// Returns its id once it traces them, or -1.
pid_t attachDebugger(int* stopPipe) {
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return -1;
    const pid_t parent = getpid();
    const pid_t debugger = fork();
    if (debugger != 0) {
        close(ready[1]);
        close(stop[0]);
        char byte = 0;
        const bool attached = read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
        *stopPipe = stop[1];
        return attached ? debugger : -1;
    }
    close(ready[0]);
    close(stop[1]);
    bool attached = true;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
        attached = attached && ptrace(PTRACE_SEIZE, std::stoi(entry.path().filename().string()), nullptr, nullptr) == 0;
    }
    if (write(ready[1], attached ? "y" : "n", 1) != 1) _exit(1);
    for (;;) {
        pollfd told{stop[0], POLLIN, 0};
        if (poll(&told, 1, 1) > 0) _exit(0);
        int status = 0;
        for (pid_t thread; (thread = waitpid(-1, &status, __WALL | WNOHANG)) > 0;) {
            if (WIFSTOPPED(status)) ptrace(PTRACE_CONT, thread, nullptr, (status >> 16) == 0 ? WSTOPSIG(status) : 0);
        }
    }
}

// Makes the process one that only a tracer with CAP_SYS_PTRACE may trace, as a program that
// keeps secrets in memory does: not dumpable, and the capability dropped (the calling thread's, which
// the threads and the helper it starts inherit).
bool notDumpable() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~(1u << CAP_SYS_PTRACE);
    data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
    data[0].inheritable &= ~(1u << CAP_SYS_PTRACE);
    return syscall(SYS_capset, &header, data) == 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

enum class Refusal { None, SeccompDenies, SeccompKills, NotDumpable, Debugger };

struct LiveCase {
    const char* name;
    // Enabled first, as a program that also wants its crashes reported does.
    bool enabled;
    // The report is of the sleeping thread, not of the calling one.
    bool ofAWaitingThread;
    Refusal refusal;
    // What the log line says after "left running: ", {n} standing for the other threads' count.
    const char* said;
};

const LiveCase liveCases[] = {
    {"OfTheCallingThread", false, false, Refusal::None, nullptr},
    {"WhileEnabled", true, false, Refusal::None, nullptr},
    {"OfAWaitingThread", true, true, Refusal::None, nullptr},
    {"UnderASeccompFilterThatDeniesTracing", false, false, Refusal::SeccompDenies,
     "{n} may not be traced (a seccomp filter: Operation not permitted)"},
    {"UnderASeccompFilterThatKillsTracing", false, false, Refusal::SeccompKills, "the helper that stops them was ended by signal 31"},
    {"WhenTheProcessIsNotDumpable", false, false, Refusal::NotDumpable,
     "{n} may not be traced (the process is not dumpable: Operation not permitted)"},
    {"WhileADebuggerTracesEveryThread", false, false, Refusal::Debugger,
     "{n} may not be traced (another process traces them already (TracerPid "},
};

class LiveReportWaits : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveReportWaits, EveryWaitTakesItsWholeTimeAndTheReportListsEveryThread) {
    const LiveCase& live = GetParam();
    TestDirectory dir;
    const std::string path = dir / "live.zvcrash";
    ChildOutcome outcome = runInChild(
        [&](int out) {
            LogToOutput logs(out);
            ZVCrashReporter reporter(identifier, "1", "1.0", ZVCrashReporterConfig(0, 0, dir.path()));
            std::optional<ZVCrashReporterError> error;
            if (live.enabled && !reporter.enableCrashReporter(&error)) return writeText(out, "enable failed;");
            // Tracing denied to the calling thread and to what it starts, as a service's system-call
            // filter that leaves out the debugging calls does.
            if (live.refusal == Refusal::SeccompDenies && !installSyscallFilter({SYS_ptrace}, FilterAction::Eperm, false))
                return writeText(out, "no filter;");
            if (live.refusal == Refusal::SeccompKills && !installSyscallFilter({SYS_ptrace}, FilterAction::Kill, false))
                return writeText(out, "no filter;");
            if (live.refusal == Refusal::NotDumpable && !notDumpable()) return writeText(out, "still dumpable;");
            Waiters waiters;
            if (!waiters.inTheirWaits()) return writeText(out, "the threads never waited;");
            int stopDebugger = -1;
            const pid_t debugger = live.refusal == Refusal::Debugger ? attachDebugger(&stopDebugger) : 0;
            if (debugger < 0) return writeText(out, "no debugger;");
            takeReport(reporter, live.ofAWaitingThread ? std::optional<pid_t>(waiters.tid(0)) : std::nullopt, path, out);
            waiters.join();
            if (debugger > 0) {
                close(stopDebugger);
                int status = 0;
                waitpid(debugger, &status, 0);
            }
            writeText(out, waiters.outcomes().c_str());
        },
        30);
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    for (const WaitKind& kind : waitKinds) {
        EXPECT_NE(outcome.output.find(std::string("wait ") + kind.name + ": full;"), std::string::npos) << outcome.output;
    }
    const size_t alive = threadsBefore(outcome.output);
    ASSERT_GT(alive, 3u) << outcome.output;
    const auto report = reportAt(path);
    ASSERT_TRUE(report) << outcome.output;

    if (live.refusal != Refusal::None) {
        const std::string others = std::to_string(alive - 1);
        std::string said = "log: [ZVCrashReporter] Live report: " + others + " of " + others +
                           " other threads are listed without registers and left running: " + live.said;
        if (const size_t at = said.find("{n}"); at != std::string::npos) said.replace(at, 3, others);
        EXPECT_EQ(countOf(outcome.output, "log: [ZVCrashReporter] Live report: "), 1u) << outcome.output;
        EXPECT_NE(outcome.output.find(said), std::string::npos) << outcome.output;
        ASSERT_EQ(report->threads().size(), alive);
        // The calling thread alone has frames.
        size_t withFrames = 0;
        for (const auto& thread : report->threads()) withFrames += thread.stackFrames().empty() ? 0 : 1;
        EXPECT_EQ(withFrames, 1u) << everyThread(*report);
        return;
    }
    // Every thread could be stopped: nothing to say.
    EXPECT_EQ(outcome.output.find("log: [ZVCrashReporter] Live report"), std::string::npos) << outcome.output;
    // Every thread; a report of another thread leaves the calling one out. An enabled reporter
    // may have a short-lived thread of its own.
    const size_t expected = live.ofAWaitingThread ? alive - 1 : alive;
    if (live.enabled) {
        EXPECT_GE(report->threads().size(), expected) << outcome.output;
    } else {
        EXPECT_EQ(report->threads().size(), expected) << outcome.output;
    }
    for (const WaitKind& kind : waitKinds) {
        EXPECT_NE(threadShowing(*report, kind.function), nullptr) << kind.function << " in " << everyThread(*report);
    }
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    if (live.ofAWaitingThread) {
        EXPECT_EQ(crashed, threadShowing(*report, "zvcrash_live_sleeps")) << everyThread(*report);
        EXPECT_EQ(crashed->registers().size(), 21u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveReportWaits, ::testing::ValuesIn(liveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A real signal still cuts a wait short, and a crash on a held thread is reported.

// The scheduling state letter of one thread of process ("t" while a tracer holds it).
char stateOf(pid_t process, pid_t thread) {
    std::ifstream in("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(") ");
    return close == std::string::npos ? '?' : text[close + 2];
}

// A process of its own that sends signals into a live report: it traces the reporting thread
// through its system calls, and at the first one it makes while every thread of threads is held
// (so that the report cannot let them go meanwhile) sends the first signalled of them the signal,
// writes "held;" to out when each is still held then, and lets the reporting thread go. Returns
// once it traces the reporting thread; the caller reaps it.
pid_t startSender(pid_t reporting, const std::vector<pid_t>& threads, size_t signalled, int signal, int out) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t process = getpid();
    const pid_t sender = fork();
    if (sender != 0) {
        close(ready[1]);
        char byte = 0;
        const bool tracing = read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
        return tracing ? sender : -1;
    }
    close(ready[0]);
    const bool seized = ptrace(PTRACE_SEIZE, reporting, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) == 0 &&
                        ptrace(PTRACE_INTERRUPT, reporting, nullptr, nullptr) == 0;
    if (write(ready[1], seized ? "y" : "n", 1) != 1 || !seized) _exit(0);
    int pass = 0;  // a signal the reporting thread was about to take, passed on
    const uint64_t deadline = monotonicNs() + 20'000'000'000;
    for (;;) {
        int status = 0;
        if (waitpid(reporting, &status, __WALL) != reporting || !WIFSTOPPED(status)) _exit(0);
        const bool atCall = WSTOPSIG(status) == (SIGTRAP | 0x80);
        pass = !atCall && (status >> 16) == 0 ? WSTOPSIG(status) : 0;
        if (atCall && std::all_of(threads.begin(), threads.end(), [&](pid_t thread) { return stateOf(process, thread) == 't'; })) {
            break;
        }
        if (monotonicNs() > deadline) {
            writeText(out, "never held;");
            ptrace(PTRACE_DETACH, reporting, nullptr, nullptr);
            _exit(0);
        }
        ptrace(PTRACE_SYSCALL, reporting, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(pass)));
    }
    for (size_t i = 0; i < signalled; ++i) syscall(SYS_tgkill, process, threads[i], signal);
    const bool held = std::all_of(threads.begin(), threads.end(), [&](pid_t thread) { return stateOf(process, thread) == 't'; });
    writeText(out, held ? "held;" : "not held;");
    ptrace(PTRACE_DETACH, reporting, nullptr, nullptr);
    _exit(0);
}

TEST(ZVCrashReporterLive, ARealSignalDuringTheLiveReportStillCutsEachWaitShort) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild(
        [&](int out) {
            struct sigaction action = {};
            // A handler that runs is what makes a wait fail with EINTR.
            action.sa_handler = [](int) {};
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;  // no SA_RESTART
            sigaction(SIGUSR1, &action, nullptr);
            ZVCrashReporter reporter(identifier, "1", "1.0", ZVCrashReporterConfig(0, 0, dir.path()));
            Waiters waiters;
            if (!waiters.inTheirWaits()) return writeText(out, "the threads never waited;");
            const std::vector<pid_t> threads = {waiters.tid(0), waiters.tid(1), waiters.tid(2)};
            const pid_t sender = startSender(static_cast<pid_t>(syscall(SYS_gettid)), threads, threads.size(), SIGUSR1, out);
            if (sender < 0) return writeText(out, "no sender;");
            takeReport(reporter, std::nullopt, dir / "live.zvcrash", out);
            waiters.join();
            int status = 0;
            waitpid(sender, &status, 0);
            writeText(out, waiters.outcomes().c_str());
        },
        30);
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_NE(outcome.output.find("held;"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("not held;"), std::string::npos) << outcome.output;
    ASSERT_NE(outcome.output.find("alive before the report: "), std::string::npos) << outcome.output;
    for (const WaitKind& kind : waitKinds) {
        EXPECT_NE(outcome.output.find(std::string("wait ") + kind.name + ": interrupted after "), std::string::npos) << outcome.output;
    }
}

TEST(ZVCrashReporterLive, AThreadThatCrashesWhileHeldForALiveReportEndsTheProcessWithAReport) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild(
        [&](int out) {
            ZVCrashReporter reporter(identifier, "1", "1.0", ZVCrashReporterConfig(0, 0, dir.path()));
            std::optional<ZVCrashReporterError> error;
            if (!reporter.enableCrashReporter(&error)) return writeText(out, "enable failed;");
            Waiters waiters;
            if (!waiters.inTheirWaits()) return writeText(out, "the threads never waited;");
            const std::vector<pid_t> threads = {waiters.tid(0), waiters.tid(1), waiters.tid(2)};
            // The sleeping thread faults, as far as its handler can tell.
            const pid_t sender = startSender(static_cast<pid_t>(syscall(SYS_gettid)), threads, 1, SIGSEGV, out);
            if (sender < 0) return writeText(out, "no sender;");
            takeReport(reporter, std::nullopt, dir / "live.zvcrash", out);
            waiters.join();
            writeText(out, "the process went on;");
        },
        30);
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    EXPECT_NE(outcome.output.find("held;"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("not held;"), std::string::npos) << outcome.output;
    const auto report = testing::reportIn(dir.path(), identifier);
    ASSERT_TRUE(report) << outcome.output;
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    EXPECT_GE(indexOf(symbolsOf(crashed->stackFrames()), "zvcrash_live_sleeps"), 0) << everyThread(*report);
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
}

// ---- Two live reports at once.

TEST(ZVCrashReporterLive, TwoLiveReportsAtOnceBothShowEveryWaitingThreadAndCutNoWaitShort) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild(
        [&](int out) {
            ZVCrashReporter reporter(identifier, "1", "1.0", ZVCrashReporterConfig(0, 0, dir.path()));
            Waiters waiters;
            if (!waiters.inTheirWaits()) return writeText(out, "the threads never waited;");
            std::atomic<int> ready{0};
            auto take = [&](const std::string& path) {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                takeReport(reporter, std::nullopt, path, out);
            };
            std::thread first(take, dir / "first.zvcrash");
            std::thread second(take, dir / "second.zvcrash");
            first.join();
            second.join();
            waiters.join();
            writeText(out, waiters.outcomes().c_str());
        },
        30);
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(countOf(outcome.output, "alive before the report: "), 2u) << outcome.output;
    for (const WaitKind& kind : waitKinds) {
        EXPECT_NE(outcome.output.find(std::string("wait ") + kind.name + ": full;"), std::string::npos) << outcome.output;
    }
    for (const char* name : {"first.zvcrash", "second.zvcrash"}) {
        const auto report = reportAt(dir / name);
        ASSERT_TRUE(report) << name;
        for (const WaitKind& kind : waitKinds) {
            EXPECT_NE(threadShowing(*report, kind.function), nullptr) << name << ": " << kind.function << " in " << everyThread(*report);
        }
    }
}

// ---- The helper is nobody's child the program can see.

// Lock-free, so a handler may count on it.
std::atomic<int> childSignals{0};

TEST(ZVCrashReporterLive, TheProgramHearsNothingOfTheHelperAndItsWaitsFindOnlyItsOwnChildren) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild(
        [&](int out) {
            struct sigaction action = {};
            action.sa_handler = [](int) { childSignals.fetch_add(1); };
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(SIGCHLD, &action, nullptr);
            const pid_t own = fork();
            if (own == 0) {
                for (;;) pause();
            }
            // A thread waiting for any child across the report, as a supervisor does.
            std::atomic<pid_t> waited{0};
            std::atomic<pid_t> waiterTid{0};
            std::thread waiter([&] {
                waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
                int status = 0;
                pid_t got;
                while ((got = waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
                }
                waited = got;
            });
            const uint64_t deadline = monotonicNs() + 10'000'000'000;
            while (waiterTid.load() == 0 || callOf(waiterTid.load()) != SYS_wait4) {
                if (monotonicNs() > deadline) return writeText(out, "the waiter never waited;");
                std::this_thread::yield();
            }
            ZVCrashReporter reporter(identifier, "1", "1.0", ZVCrashReporterConfig(0, 0, dir.path()));
            takeReport(reporter, std::nullopt, dir / "live.zvcrash", out);
            int status = 0;
            const pid_t after = waitpid(-1, &status, WNOHANG);
            writeText(out, ("after the report: SIGCHLD " + std::to_string(childSignals.load()) + ", waited " +
                            std::to_string(waited.load()) + ", waitpid " + std::to_string(after) + ";")
                               .c_str());
            kill(own, SIGKILL);
            waiter.join();
            writeText(out, (waited.load() == own ? "the waiter found its own child;" : "the waiter found another;"));
        },
        30);
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_NE(outcome.output.find("alive before the report: "), std::string::npos) << outcome.output;
    // Its own child still runs, so a wait without WNOHANG has nothing yet.
    EXPECT_NE(outcome.output.find("after the report: SIGCHLD 0, waited 0, waitpid 0;"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("the waiter found its own child;"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace zvcrash
