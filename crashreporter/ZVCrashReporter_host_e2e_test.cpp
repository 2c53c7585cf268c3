// Crashes in host programs of the kinds real software is: a worker that crashes while the main
// thread waits, children that share the parent's memory, a thread whose writer of the report
// leaves without ending the process, threads with small alternate stacks of their own, and a
// forked child of a forked child. Forked children enable a reporter and crash for real; the
// parent reads what was left.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreporter/CrashChainTesting.h"
#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/CrashReportTesting.h"
#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/async/testing/ParkedThreadsTesting.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "platform/foundation/TestDirectory.h"

// The functions the reports must show, found by name through the executable's dynamic symbols.
extern "C" {
volatile int zvcrash_host_sink = 0;

__attribute__((noinline)) void zvcrash_host_second_crashes() {
    int* volatile target = reinterpret_cast<int*>(0x20);
    *target = 1;
    zvcrash_host_sink = zvcrash_host_sink + 1;
}
}

namespace zvcrash {
namespace {

using testing::callOf;
using testing::ChildOutcome;
using testing::DebuggerFrames;
using testing::debuggerRuns;
using testing::indexOf;
using testing::joined;
using testing::reportedNames;
using testing::reportIn;
using testing::runInChild;
using testing::symbolsOf;
using testing::theCrashedThread;
using testing::writeText;
using velmo::test::TestDirectory;

const std::string identifier = "app.velmo.host";
const std::vector<uint8_t> customData = {'l', 'a', 's', 't'};

// In the child: a reporter over base with custom data (the report's last field), enabled; ends
// the child when enabling fails.
ZVCrashReporter& enable(const std::string& base, int out, const ZVCrashReporterCallbacks* callbacks = nullptr) {
    static std::optional<ZVCrashReporter> reporter;
    reporter.emplace(identifier, "7", "1.0", ZVCrashReporterConfig(0, 0, base));
    reporter->setCustomData(customData);
    if (callbacks != nullptr) reporter->setCrashCallbacks(*callbacks);
    std::optional<ZVCrashReporterError> error;
    if (!reporter->enableCrashReporter(&error)) {
        writeText(out, ("enable failed: " + (error ? error->description() : std::string())).c_str());
        _exit(3);
    }
    return *reporter;
}

// Waits until the thread waits in one of the calls, at most ten seconds; whether it does.
bool awaitCall(pid_t thread, const std::vector<long>& calls) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (std::find(calls.begin(), calls.end(), callOf(thread)) != calls.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// ThreadSanitizer cannot run a SIGEV_THREAD timer's function at all: the C library starts its
// thread out of the runtime's sight, and the first instrumented access there faults.
#if defined(__SANITIZE_THREAD__)
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif

// ---- A worker's crash while the main thread waits.

enum class MainWait { Sleep, Poll, EpollWait, Join, SleepWhileATimerFires };

struct MainWaitCase {
    MainWait wait;
    const char* name;
    // The calls the main thread is seen waiting in.
    std::vector<long> calls;
};

const MainWaitCase mainWaits[] = {
    {MainWait::Sleep, "sleep(5)", {SYS_clock_nanosleep, SYS_nanosleep}},
    {MainWait::Poll, "poll(-1)", {SYS_poll, SYS_ppoll}},
    {MainWait::EpollWait, "epoll_wait(-1)", {SYS_epoll_wait, SYS_epoll_pwait, SYS_epoll_pwait2}},
    {MainWait::Join, "pthread_join", {SYS_futex}},
    {MainWait::SleepWhileATimerFires, "sleep(5) while a SIGEV_THREAD timer's function crashes", {SYS_clock_nanosleep, SYS_nanosleep}},
};

// What the crashing thread waits for, set before it starts.
pid_t mainThread = 0;
const std::vector<long>* mainCalls = nullptr;

__attribute__((noinline)) void crashOnceMainWaits() {
    if (!awaitCall(mainThread, *mainCalls)) _exit(5);
    zvcrash_chain_f1();
}

extern "C" __attribute__((noinline)) void zvcrash_host_timer_faults(sigval) {
    crashOnceMainWaits();
    zvcrash_host_sink = zvcrash_host_sink + 1;
}

// The child of one run: the main thread waits as asked while another thread crashes, and says
// so should its wait ever return.
void waitWhileAWorkerCrashes(const MainWaitCase& c, const std::string& base, int out) {
    enable(base, out);
    mainThread = static_cast<pid_t>(syscall(SYS_gettid));
    mainCalls = &c.calls;
    pthread_t worker{};
    if (c.wait == MainWait::SleepWhileATimerFires) {
        sigevent event = {};
        event.sigev_notify = SIGEV_THREAD;
        event.sigev_notify_function = zvcrash_host_timer_faults;
        timer_t timer;
        const itimerspec once = {{0, 0}, {0, 1'000'000}};
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 || timer_settime(timer, 0, &once, nullptr) != 0) _exit(4);
    } else if (pthread_create(
                   &worker, nullptr,
                   +[](void*) -> void* {
                       crashOnceMainWaits();
                       return nullptr;
                   },
                   nullptr) != 0) {
        _exit(4);
    }
    switch (c.wait) {
        case MainWait::Sleep:
        case MainWait::SleepWhileATimerFires:
            sleep(5);
            break;
        case MainWait::Poll: {
            pollfd never = {eventfd(0, EFD_CLOEXEC), POLLIN, 0};
            poll(&never, 1, -1);
            break;
        }
        case MainWait::EpollWait: {
            const int epoll = epoll_create1(EPOLL_CLOEXEC);
            epoll_event event = {};
            event.events = EPOLLIN;
            epoll_ctl(epoll, EPOLL_CTL_ADD, eventfd(0, EFD_CLOEXEC), &event);
            epoll_wait(epoll, &event, 1, -1);
            break;
        }
        case MainWait::Join:
            pthread_join(worker, nullptr);
            break;
    }
    writeText(out, "main ran on;");
    _exit(0);
}

class ZVCrashReporterMainWaits : public ::testing::TestWithParam<MainWaitCase> {};

void PrintTo(const MainWaitCase& c, std::ostream* out) { *out << c.name; }

TEST_P(ZVCrashReporterMainWaits, AWorkersCrashEndsTheProcessByItsSignalWithAWholeReportAndTheMainThreadNeverRunsOn) {
    const MainWaitCase& c = GetParam();
    if (c.wait == MainWait::SleepWhileATimerFires && underThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer cannot run a SIGEV_THREAD timer's function";
    }
    constexpr int runs = 20;
    // All at once, each in a folder of its own.
    std::vector<std::unique_ptr<TestDirectory>> dirs;
    std::vector<testing::StartedChild> children;
    for (int run = 0; run < runs; ++run) {
        dirs.push_back(std::make_unique<TestDirectory>());
        const std::string base = dirs.back()->path();
        children.push_back(testing::startChild([&c, base](int out) { waitWhileAWorkerCrashes(c, base, out); }, 60));
    }
    int whole = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const ChildOutcome outcome = testing::finishChild(children[run]);
        EXPECT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
        EXPECT_EQ(outcome.output.find("main ran on"), std::string::npos) << outcome.output;
        const auto report = reportIn(dirs[run]->path(), identifier);
        if (!report) continue;
        EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
        // The last field: the report was written to its end.
        EXPECT_EQ(report->customData(), customData);
        const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
        if (crashed == nullptr) continue;
        const auto names = symbolsOf(crashed->stackFrames());
        EXPECT_EQ(indexOf(names, "zvcrash_chain_f3"), 0) << joined(names);
        EXPECT_EQ(indexOf(names, "zvcrash_chain_f2"), 1) << joined(names);
        EXPECT_EQ(indexOf(names, "zvcrash_chain_f1"), 2) << joined(names);
        // The main thread was stopped in its wait and walked.
        bool mainWalked = false;
        for (const auto& thread : report->threads()) {
            mainWalked |= !thread.crashed() && indexOf(symbolsOf(thread.stackFrames()), "main") >= 0;
        }
        EXPECT_TRUE(mainWalked);
        whole += outcome.signaled(SIGSEGV) && outcome.output.find("main ran on") == std::string::npos &&
                 report->customData() == customData && indexOf(names, "zvcrash_chain_f1") == 2 && mainWalked;
    }
    std::printf("%s: %d of %d runs ended by SIGSEGV with a whole report, the main thread never running on\n", c.name, whole, runs);
}

std::string mainWaitName(const ::testing::TestParamInfo<MainWaitCase>& info) {
    switch (info.param.wait) {
        case MainWait::Sleep:
            return "Sleep";
        case MainWait::Poll:
            return "Poll";
        case MainWait::EpollWait:
            return "EpollWait";
        case MainWait::Join:
            return "Join";
        case MainWait::SleepWhileATimerFires:
            return "SleepWhileATimersFunctionCrashes";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(EachWait, ZVCrashReporterMainWaits, ::testing::ValuesIn(mainWaits), mainWaitName);

// ---- Children that share the parent's memory.

// A vfork child that faults before it could exec. Safe to call only as the parent's last act
// before it waits for the child.
__attribute__((noinline)) pid_t vforkAChildThatCrashes() {
    const pid_t child = vfork();
    if (child == 0) {
        zvcrash_chain_f3();
        _exit(9);
    }
    return child;
}

int crashInTheClone(void*) {
    zvcrash_chain_f3();
    return 9;
}

enum class Sharing { Vfork, CloneVm };

class ZVCrashReporterSharedMemoryChild : public ::testing::TestWithParam<Sharing> {};

TEST_P(ZVCrashReporterSharedMemoryChild, DiesOfItsCrashChangingNothingAndTheParentsOwnCrashIsThenReported) {
    const Sharing sharing = GetParam();
    if (sharing == Sharing::Vfork && underThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer turns vfork into fork";
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        ZVCrashReporter& reporter = enable(dir.path(), out);
        writeText(out, ("pid " + std::to_string(getpid()) + ";").c_str());
        pid_t child;
        if (sharing == Sharing::Vfork) {
            child = vforkAChildThatCrashes();
        } else {
            constexpr size_t size = 256 * 1024;
            auto* stack = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (stack == MAP_FAILED) _exit(4);
            child = clone(crashInTheClone, stack + size, CLONE_VM | SIGCHLD, nullptr);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) _exit(5);
        writeText(out, WIFSIGNALED(status) ? ("child signal " + std::to_string(WTERMSIG(status)) + ";").c_str() : "child exited;");
        writeText(out, access(reporter.crashReportPath().c_str(), F_OK) == 0 ? "report after the child;" : "no report after the child;");
        zvcrash_chain_f1();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    EXPECT_NE(outcome.output.find("child signal 11;"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("no report after the child;"), std::string::npos) << outcome.output;
    int pid = 0;
    ASSERT_EQ(std::sscanf(outcome.output.c_str(), "pid %d;", &pid), 1) << outcome.output;
    const auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->processInfo());
    EXPECT_EQ(report->processInfo()->processID(), static_cast<uint64_t>(pid));
    EXPECT_EQ(report->customData(), customData);
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    const auto names = symbolsOf(crashed->stackFrames());
    EXPECT_EQ(indexOf(names, "zvcrash_chain_f3"), 0) << joined(names);
    EXPECT_EQ(indexOf(names, "zvcrash_chain_f1"), 2) << joined(names);
}

void PrintTo(Sharing sharing, std::ostream* out) { *out << (sharing == Sharing::Vfork ? "vfork" : "clone(CLONE_VM)"); }

INSTANTIATE_TEST_SUITE_P(VforkAndClone, ZVCrashReporterSharedMemoryChild, ::testing::Values(Sharing::Vfork, Sharing::CloneVm),
                         [](const ::testing::TestParamInfo<Sharing>& info) {
                             return std::string(info.param == Sharing::Vfork ? "Vfork" : "CloneVm");
                         });

// ---- The thread writing the report leaves without ending the process.

std::atomic<int> secondMayCrash{0};
std::atomic<pid_t> secondThread{0};
std::atomic<int> callbackCalls{0};

// The program's crash callback, on the thread that wrote the report: the first time, it lets the
// second thread crash, waits until that thread waits in our handler, and ends its own thread.
void endTheWritersThread(siginfo_t*, ucontext_t*, void*) {
    if (callbackCalls.fetch_add(1) != 0) return;
    secondMayCrash = 1;
    while (callOf(secondThread.load()) != SYS_futex) {
    }
    syscall(SYS_exit, 0);
}

void* secondCrasher(void*) {
    // Out of the rendezvous's reach: it runs on while the first report is written.
    sigset_t realTime;
    sigemptyset(&realTime);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) sigaddset(&realTime, signo);
    pthread_sigmask(SIG_BLOCK, &realTime, nullptr);
    secondThread = static_cast<pid_t>(syscall(SYS_gettid));
    while (secondMayCrash.load() == 0) {
    }
    zvcrash_host_second_crashes();
    return nullptr;
}

TEST(ZVCrashReporterHost, AThreadWaitingForTheReportWritesItsOwnWhenTheWritersThreadEndsWithoutEndingTheProcess) {
    if (underThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer takes the handler's stack, left by a thread that ended without letting it go, for memory "
                        "two threads race over";
    }
    for (const bool writerIsMain : {true, false}) {
        const std::string which = writerIsMain ? "the main thread writes first" : "a worker writes first";
        SCOPED_TRACE(which);
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            static const ZVCrashReporterCallbacks callbacks = {0, nullptr, endTheWritersThread};
            enable(dir.path(), out, &callbacks);
            pthread_t second;
            if (pthread_create(&second, nullptr, secondCrasher, nullptr) != 0) _exit(4);
            while (secondThread.load() == 0) std::this_thread::yield();
            if (writerIsMain) zvcrash_chain_f1();
            std::thread([] { zvcrash_chain_f1(); }).join();
        });
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
        const auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->signalInfo().address(), 0x20u);
        EXPECT_EQ(report->customData(), customData);
        const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
        ASSERT_NE(crashed, nullptr);
        const auto names = symbolsOf(crashed->stackFrames());
        EXPECT_EQ(indexOf(names, "zvcrash_host_second_crashes"), 0) << joined(names);
    }
}

// ---- A forked child of a forked child.

TEST(ZVCrashReporterHost, AForkedChildsCrashNamesItsOwnProcessItsParentAndItsStart) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        prctl(PR_SET_NAME, "zvhost-parent");
        enable(dir.path(), out);
        const time_t before = time(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_NAME, "zvhost-child");
            zvcrash_chain_f1();
            _exit(9);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) _exit(5);
        const time_t after = time(nullptr);
        writeText(out,
                  ("parent " + std::to_string(getpid()) + " child " + std::to_string(child) + " from " + std::to_string(before) + " to " +
                   std::to_string(after) + (WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status)) : " exit") + ";")
                      .c_str());
    });
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    int parent = 0, child = 0, signal = 0;
    long before = 0, after = 0;
    ASSERT_EQ(
        std::sscanf(outcome.output.c_str(), "parent %d child %d from %ld to %ld signal %d;", &parent, &child, &before, &after, &signal), 5)
        << outcome.output;
    EXPECT_EQ(signal, SIGSEGV);
    const auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->processInfo());
    const ZVCrashReportProcessInfo& process = *report->processInfo();
    EXPECT_EQ(process.processID(), static_cast<uint64_t>(child));
    EXPECT_EQ(process.parentProcessID(), static_cast<uint64_t>(parent));
    EXPECT_EQ(process.processName(), std::optional<std::string>("zvhost-child"));
    EXPECT_EQ(process.parentProcessName(), std::optional<std::string>("zvhost-parent"));
    ASSERT_TRUE(process.processStartTime());
    const auto start = std::chrono::duration_cast<std::chrono::seconds>(process.processStartTime()->time_since_epoch()).count();
    // Whole seconds, counted from a boot time the kernel gives to the second.
    EXPECT_GE(start, before - 1);
    EXPECT_LE(start, after + 1);
    const auto names = symbolsOf(theCrashedThread(*report)->stackFrames());
    EXPECT_EQ(indexOf(names, "zvcrash_chain_f3"), 0) << joined(names);
}

// ---- A host thread's own small alternate stack.

// The crasher's own identifier, which names the folder its report is written to.
const std::string stackCrasherIdentifier = "app.velmo.hoststack";

struct StackCase {
    const char* bytes;
    const char* mode;
};

std::string describe(const StackCase& c) { return std::string(c.bytes) + "-byte stack, " + c.mode; }

// Runs the crasher in a forked child, at the addresses a debugger runs it at, its standard output
// into the outcome.
ChildOutcome runStackCrasher(const StackCase& c, const std::string& base) {
    return testing::runProgramInChild(VELMO_HOST_STACK_CRASHER, {c.bytes, c.mode, base});
}

// The frames gdb shows after running the crasher with the commands given, and the pcs of the
// first pcCount.
DebuggerFrames debuggerFrames(const StackCase& c, const std::string& base, const std::string& commands, size_t pcCount) {
    return testing::debuggerFrames({VELMO_HOST_STACK_CRASHER, c.bytes, c.mode, base}, commands, pcCount);
}

const StackCase stackCases[] = {{"8192", "null"}, {"8192", "overflow"}, {"4096", "null"}, {"4096", "overflow"}, {"4096", "twice"}};

class ZVCrashReporterHostStack : public ::testing::TestWithParam<StackCase> {
protected:
    void SetUp() override {
        if (underThreadSanitizer && std::string(GetParam().bytes) == "4096") {
            GTEST_SKIP() << "ThreadSanitizer's own handler runs first, on the thread's alternate stack, and needs more than the few "
                            "hundred bytes a 4 KiB stack has left under the kernel's frame";
        }
    }
};

void PrintTo(const StackCase& c, std::ostream* out) { *out << describe(c); }

TEST_P(ZVCrashReporterHostStack, TheCrashIsReportedWholeWithItsFramesAndRegisters) {
    const StackCase& c = GetParam();
    TestDirectory dir;
    const ChildOutcome outcome = runStackCrasher(c, dir.path());
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    const auto report = reportIn(dir.path(), stackCrasherIdentifier);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
    EXPECT_EQ(report->customData(), (std::vector<uint8_t>{'e', 'n', 'd'}));
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    const auto names = reportedNames(crashed->stackFrames());
    if (std::string(c.mode) == "overflow") {
        const long first = indexOf(names, "zvcrash_host_stack_recurses");
        // The overflow may hit inside a sanitizer's check the function calls.
        EXPECT_TRUE(first == 0 || first == 1) << joined(names);
        EXPECT_GT(crashed->stackFrames().size(), 100u);
    } else {
        EXPECT_EQ(indexOf(names, "zvcrash_host_stack_f3"), 0) << joined(names);
        EXPECT_EQ(indexOf(names, "zvcrash_host_stack_f2"), 1) << joined(names);
        EXPECT_EQ(indexOf(names, "zvcrash_host_stack_f1"), 2) << joined(names);
        EXPECT_EQ(indexOf(names, "zvcrash_host_stack_thread"), 3) << joined(names);
    }
    // The registers are the crashing thread's, on its own stack.
    std::optional<uint64_t> sp;
    for (const auto& reg : crashed->registers()) {
        if (reg.registerName() == "rsp") sp = reg.registerValue();
    }
    ASSERT_TRUE(sp);
    bool onACrashersStack = false;
    std::istringstream lines(outcome.output);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long low = 0, high = 0;
        if (std::sscanf(line.c_str(), "stack %lu %lu", &low, &high) == 2) onACrashersStack |= *sp >= low && *sp < high;
    }
    EXPECT_TRUE(onACrashersStack) << *sp << " " << outcome.output;
}

// One crashing thread each: with two, the debugger stops at whichever faults first.
class ZVCrashReporterHostStackDebugged : public ZVCrashReporterHostStack {};

TEST_P(ZVCrashReporterHostStackDebugged, TheFramesAreTheOnesTheDebuggerShows) {
    const StackCase& c = GetParam();
    if (!debuggerRuns()) GTEST_SKIP() << "gdb cannot run here";
    TestDirectory dir;
    const ChildOutcome outcome = runStackCrasher(c, dir.path());
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    const auto report = reportIn(dir.path(), stackCrasherIdentifier);
    ASSERT_TRUE(report);
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);

    // Up to the thread's own function (the C library's frames below it have no names here), or
    // the first eight frames of an overflow.
    const size_t compared = std::string(c.mode) == "overflow" ? 8 : 4;
    TestDirectory scratch;
    const DebuggerFrames gdb = debuggerFrames(c, scratch.path(), "-ex run -ex 'bt " + std::to_string(compared) + "'", compared);
    ASSERT_EQ(gdb.pcs.size(), compared) << gdb.output;
    ASSERT_GE(gdb.names.size(), compared) << gdb.output;
    const auto& frames = crashed->stackFrames();
    const auto names = reportedNames(frames);
    ASSERT_GE(frames.size(), compared) << joined(names);
    for (size_t i = 0; i < compared; ++i) {
        EXPECT_EQ(frames[i].instructionPointer(), gdb.pcs[i]) << "frame " << i << "\n" << gdb.output;
        EXPECT_EQ(names[i], gdb.names[i]) << "frame " << i << "\n" << gdb.output;
    }
}

// Stopped inside our handler, which runs on the reserved stack, the debugger still finds its way
// back through the trampoline and the kernel's frame to the crash.
class ZVCrashReporterHostStackHandler : public ZVCrashReporterHostStack {};

TEST_P(ZVCrashReporterHostStackHandler, TheDebuggerBacktracesFromOurHandlerToTheCrash) {
    const StackCase& c = GetParam();
    if (underThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer's handler calls ours as a plain frame on the thread's alternate stack, and gdb stops "
                        "there whenever that stack lies below the handler's own";
    }
    if (!debuggerRuns()) GTEST_SKIP() << "gdb cannot run here";
    TestDirectory scratch;
    const DebuggerFrames gdb = debuggerFrames(
        c, scratch.path(), "-ex 'handle SIGSEGV nostop noprint pass' -ex 'break zvcrash_async_signal_handler_entry' -ex run -ex bt", 1);
    const auto& names = gdb.names;
    ASSERT_GE(names.size(), 6u) << gdb.output;
    EXPECT_EQ(names[0], "zvcrash_async_signal_handler_entry") << gdb.output;
    EXPECT_EQ(names[1], "zvcrash_async_signal_handler_trampoline") << gdb.output;
    // A sanitizer's handler may stand between the kernel's frame and ours.
    const long kernel = indexOf(names, "<signal handler called>");
    ASSERT_GE(kernel, 2) << gdb.output;
    EXPECT_EQ(indexOf(names, "zvcrash_host_stack_f3"), kernel + 1) << gdb.output;
    EXPECT_EQ(indexOf(names, "zvcrash_host_stack_f2"), kernel + 2) << gdb.output;
    EXPECT_EQ(indexOf(names, "zvcrash_host_stack_f1"), kernel + 3) << gdb.output;
}

std::string stackCaseName(const ::testing::TestParamInfo<StackCase>& info) {
    std::string mode = info.param.mode;
    mode[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mode[0])));
    return std::string("Stack") + info.param.bytes + mode;
}

INSTANTIATE_TEST_SUITE_P(EightAndFourKiB, ZVCrashReporterHostStack, ::testing::ValuesIn(stackCases), stackCaseName);
INSTANTIATE_TEST_SUITE_P(EightAndFourKiB, ZVCrashReporterHostStackDebugged,
                         ::testing::Values(StackCase{"8192", "null"}, StackCase{"8192", "overflow"}, StackCase{"4096", "null"},
                                           StackCase{"4096", "overflow"}),
                         stackCaseName);
INSTANTIATE_TEST_SUITE_P(EightAndFourKiB, ZVCrashReporterHostStackHandler,
                         ::testing::Values(StackCase{"8192", "null"}, StackCase{"4096", "null"}), stackCaseName);

}  // namespace
}  // namespace zvcrash
