// What enabling does to the threads of a host program, and crashes on the threads it does not
// start itself: forked children enable a reporter for real; the parent reads what was left.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreporter/CrashChainTesting.h"
#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/CrashReportTesting.h"
#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/async/testing/ParkedThreadsTesting.h"
#include "crashreporter/async/threads/zvcrash_async_thread_rendezvous.h"
#include "crashreporter/async/threads/zvcrash_async_thread_stacks.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "crashreporter/report/ZVCrashReportTextFormatter.h"
#include "platform/foundation/TestDirectory.h"

// The functions the reports must show, found by name through the executable's dynamic symbols.
extern "C" {
// Volatile, so every read and write of it really happens: the recursion's test cannot be dropped,
// and the stores after each call keep the call from being the function's last act.
volatile int zvcrash_threads_sink = 0;

// Each call makes a 256-byte volatile frame and calls itself again. The sink is never negative in
// these tests, so the depth grows until the stack's guard is hit, which is the stack overflow the
// tests expect, with this function at frame 0 or 1.
__attribute__((noinline)) int zvcrash_threads_recurses(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    // Never false, but the compiler cannot know.
    if (zvcrash_threads_sink >= 0) return zvcrash_threads_recurses(depth + 1) + frame[0];
    return frame[0];
}
// A timer's function that faults through zvcrash_chain_f1. The store after the call keeps this
// frame on the stack, where the reports must show it just under f3, f2 and f1.
__attribute__((noinline)) void zvcrash_threads_timer_faults(sigval) {
    zvcrash_chain_f1();
    zvcrash_threads_sink = zvcrash_threads_sink + 1;
}
// A timer's function that overflows its thread's stack; the later store again keeps the call from
// being a tail call.
__attribute__((noinline)) void zvcrash_threads_timer_overflows(sigval) {
    zvcrash_threads_sink = zvcrash_threads_recurses(0);
    zvcrash_threads_sink = zvcrash_threads_sink + 1;
}
// Parks a thread for good once it has said so through the flag: pause returns only after a signal
// handler has run, and the loop goes straight back to it. Reports look for this name among a
// helper thread's frames.
__attribute__((noinline)) void* zvcrash_threads_parked(void* ready) {
    static_cast<std::atomic<bool>*>(ready)->store(true);
    for (;;) pause();
    return nullptr;
}
// Same as above, but each thread adds one to a shared counter, so that one caller can wait for
// many threads to park.
__attribute__((noinline)) void* zvcrash_threads_parked_counting(void* parked) {
    static_cast<std::atomic<int>*>(parked)->fetch_add(1);
    for (;;) pause();
    return nullptr;
}
}

namespace zvcrash {
namespace {

using testing::callOf;
using testing::ChildOutcome;
using testing::commandOutput;
using testing::indexOf;
using testing::joined;
using testing::LogToOutput;
using testing::reportIn;
using testing::runInChild;
using testing::symbolsOf;
using testing::theCrashedThread;
using testing::writeText;
using velmo::test::TestDirectory;

// The identifier every child's reporter writes under; reportIn finds the report by it in the test
// directory.
const std::string identifier = "app.velmo.threads";

// Nanoseconds on the monotonic clock, which wall-clock changes do not move: 2 s and 5 ns give
// 2'000'000'005.
uint64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

// In the child: a reporter over base, enabled; ends the child when enabling fails.
ZVCrashReporter& enable(const std::string& base, int out) {
    // Static, so the reporter and its log sink live on after this returns, for the rest of the
    // child; emplace on a later call replaces the earlier one.
    static std::optional<ZVCrashReporter> reporter;
    static std::optional<LogToOutput> logs;
    // The log sink is set up before the reporter, so that what enabling logs reaches out, where
    // tests later look for the reporter's log lines.
    logs.emplace(out);
    reporter.emplace(identifier, "7", "1.0", ZVCrashReporterConfig(0, 0, base));
    std::optional<ZVCrashReporterError> error;
    // On failure the child says why and exits with status 3, so the parent's exited(0) or signaled
    // checks fail and show that text.
    if (!reporter->enableCrashReporter(&error)) {
        writeText(out, ("enable failed: " + (error ? error->description() : std::string())).c_str());
        _exit(3);
    }
    return *reporter;
}

// Searches the thread's registers by name, such as "rsp"; nullopt when the report holds no
// register of that name.
std::optional<uint64_t> registerValue(const ZVCrashReportThreadInfo& thread, const std::string& name) {
    for (const auto& reg : thread.registers()) {
        if (reg.registerName() == name) return reg.registerValue();
    }
    return std::nullopt;
}

// ---- Enabling disturbs no thread.

// How a thread alive at enable waits.
enum class Wait { Sleep, Nanosleep, AbsoluteSleep, Poll, EpollFinite, EpollForever, Select, Ppoll, Mutex, Condition, PipeRead };

// One way a thread can wait, the label the child writes for it, and whether the wait has no time
// of its own.
struct WaitCase {
    Wait wait;
    const char* name;
    bool released;  // ends when the child lets it go, not after a time
};

// The five released waits (epoll without a time-out, mutex, condition, pipe read) end only when
// the child writes to the eventfd or pipe, unlocks, or notifies; the others time out after
// waitSeconds.
const WaitCase waitCases[] = {
    {Wait::Sleep, "sleep", false},
    {Wait::Nanosleep, "nanosleep", false},
    {Wait::AbsoluteSleep, "clock_nanosleep absolute", false},
    {Wait::Poll, "poll", false},
    {Wait::EpollFinite, "epoll_wait with a time-out", false},
    {Wait::EpollForever, "epoll_wait without a time-out", true},
    {Wait::Select, "select", false},
    {Wait::Ppoll, "ppoll", false},
    {Wait::Mutex, "mutex", true},
    {Wait::Condition, "condition", true},
    {Wait::PipeRead, "read on a pipe", true},
};

// How long each timed wait lasts, and how long the child holds each released wait before letting
// it go.
constexpr int waitSeconds = 2;

// What the child shares with its waiting threads.
struct Waiting {
    // Nothing is written here until the timed waits are over, so poll, select, ppoll and a finite
    // epoll_wait on it must time out, while an endless epoll_wait wakes on the write.
    int eventFd = -1;
    // The released pipe read waits on pipe[0] until the child writes one byte to pipe[1].
    int pipe[2] = {-1, -1};
    // Locked by the child before any thread starts, so the mutex wait blocks in the kernel until
    // the child unlocks it.
    std::mutex mutex;
    std::mutex conditionMutex;
    std::condition_variable condition;
    // Guards the condition wait against wakeups that come without the child's notify.
    bool go = false;
    // Each waiting thread adds one just before it enters its wait; the child waits for all of them
    // before checking with the kernel.
    std::atomic<int> ready{0};
};

// Waits as asked; "ok" when the wait ended as it would have without the reporter, else what went
// wrong. Runs on a thread alive at enable.
std::string waitOnce(Wait wait, Waiting& shared) {
    // Taken before the count is raised, so the time measured covers the whole wait.
    const uint64_t start = monotonicNs();
    const uint64_t full = uint64_t{waitSeconds} * 1'000'000'000;
    // To the millisecond: a wait taken up again from the time the kernel wrote back may lose the
    // nanoseconds below its microseconds.
    auto fullTime = [&]() -> std::string {
        // The wait counts as whole if it lasted within one millisecond of full: with full at
        // 2'000'000'000, 1'999'500'000 ns is "ok", while 1'998'000'000 ns gives "short: 1998 ms".
        const uint64_t took = monotonicNs() - start;
        return took + 1'000'000 >= full ? "ok" : "short: " + std::to_string(took / 1'000'000) + " ms";
    };
    // Reads errno at once, so it must be called straight after the call that failed.
    auto failed = [](const char* what) { return std::string(what) + " failed: " + std::strerror(errno); };
    switch (wait) {
        case Wait::Sleep: {
            shared.ready.fetch_add(1);
            // sleep gives back the seconds still left when a signal handler cut it short; any
            // non-zero value means the wait was interrupted.
            const unsigned left = sleep(waitSeconds);
            return left != 0 ? "sleep left " + std::to_string(left) + " s" : fullTime();
        }
        case Wait::Nanosleep: {
            timespec request{waitSeconds, 0}, left{};
            shared.ready.fetch_add(1);
            // nanosleep returns non-zero when it fails, with errno set, for example EINTR after a
            // handler ran.
            return nanosleep(&request, &left) != 0 ? failed("nanosleep") : fullTime();
        }
        case Wait::AbsoluteSleep: {
            timespec deadline;
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += waitSeconds;
            shared.ready.fetch_add(1);
            // clock_nanosleep returns its error number itself and leaves errno alone, so strerror
            // is given result; an absolute deadline cannot be stretched by taking the wait up
            // again.
            const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
            return result != 0 ? std::string("clock_nanosleep: ") + std::strerror(result) : fullTime();
        }
        case Wait::Poll: {
            pollfd never = {shared.eventFd, POLLIN, 0};
            shared.ready.fetch_add(1);
            // The eventfd stays unreadable during the wait, so 0 (time-out) is what is expected; 1
            // would mean it woke early.
            const int result = poll(&never, 1, waitSeconds * 1000);
            return result != 0 ? (result < 0 ? failed("poll") : "poll woke") : fullTime();
        }
        case Wait::EpollFinite:
        case Wait::EpollForever: {
            const int epoll = epoll_create1(EPOLL_CLOEXEC);
            epoll_event event = {};
            event.events = EPOLLIN;
            epoll_ctl(epoll, EPOLL_CTL_ADD, shared.eventFd, &event);
            shared.ready.fetch_add(1);
            const bool forever = wait == Wait::EpollForever;
            // -1 blocks with no end, until the child's eventfd write; otherwise the wait is 2000
            // ms.
            const int result = epoll_wait(epoll, &event, 1, forever ? -1 : waitSeconds * 1000);
            // close may change errno, so epoll_wait's errno is kept and put back for failed().
            const int saved = errno;
            close(epoll);
            errno = saved;
            if (result < 0) return failed("epoll_wait");
            // The endless wait must end with exactly one event, the child's write, and only after
            // the child has held it as long as a timed wait.
            if (forever) return result == 1 ? fullTime() : "epoll_wait gave " + std::to_string(result);
            // For the finite wait any event is an early wake, since nothing is written until it
            // has timed out.
            return result != 0 ? "epoll_wait woke" : fullTime();
        }
        case Wait::Select: {
            timeval timeout{waitSeconds, 0};
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(shared.eventFd, &readable);
            shared.ready.fetch_add(1);
            // The first argument is one more than the highest descriptor in the set, as select
            // requires.
            const int result = select(shared.eventFd + 1, &readable, nullptr, nullptr, &timeout);
            return result != 0 ? (result < 0 ? failed("select") : "select woke") : fullTime();
        }
        case Wait::Ppoll: {
            pollfd never = {shared.eventFd, POLLIN, 0};
            const timespec timeout{waitSeconds, 0};
            shared.ready.fetch_add(1);
            const int result = ppoll(&never, 1, &timeout, nullptr);
            return result != 0 ? (result < 0 ? failed("ppoll") : "ppoll woke") : fullTime();
        }
        case Wait::Mutex: {
            shared.ready.fetch_add(1);
            // Blocks until the child unlocks the mutex it has held since before this thread
            // started.
            std::lock_guard<std::mutex> hold(shared.mutex);
            return fullTime();
        }
        case Wait::PipeRead: {
            char byte = 0;
            shared.ready.fetch_add(1);
            // Blocks until the child writes its one byte; 0 would mean end of file, and a negative
            // result a failure.
            const ssize_t result = read(shared.pipe[0], &byte, 1);
            return result != 1 ? (result < 0 ? failed("read") : "read gave " + std::to_string(result)) : fullTime();
        }
        case Wait::Condition: {
            // The lock is held from before the ready count until the wait gives it up, so the
            // child cannot set go and notify before this thread is waiting: no wakeup is lost.
            std::unique_lock<std::mutex> hold(shared.conditionMutex);
            shared.ready.fetch_add(1);
            shared.condition.wait(hold, [&] { return shared.go; });
            return fullTime();
        }
    }
    // Reached by none of the listed waits, as each case returns.
    return "unknown wait";
}

// Runs until the thread has an alternate stack, at most limit; whether it has one.
bool runUntilCovered(uint64_t limit) {
    // Spins without sleeping, so the thread stays runnable, until its alternate stack is in place
    // or limit nanoseconds have passed.
    const uint64_t end = monotonicNs() + limit;
    while (!zvcrash_async_thread_stacks_covered()) {
        if (monotonicNs() >= end) return false;
    }
    return true;
}

// Waits until the thread waits in one of the calls (the child's alarm bounds it).
void awaitCall(pid_t thread, const std::vector<long>& calls) {
    while (std::find(calls.begin(), calls.end(), callOf(thread)) == calls.end()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The calls a wait may be made with, whatever the C library or a sanitizer's interceptor chooses.
std::vector<long> callsOf(Wait wait) {
    // awaitCall compares the thread's current system call with these numbers; an unknown wait
    // gives an empty list, with which awaitCall would loop until the child is stopped.
    switch (wait) {
        case Wait::Sleep:
        case Wait::Nanosleep:
        case Wait::AbsoluteSleep:
            return {SYS_clock_nanosleep, SYS_nanosleep};
        case Wait::Poll:
            return {SYS_poll, SYS_ppoll};
        case Wait::EpollFinite:
        case Wait::EpollForever:
            return {SYS_epoll_wait, SYS_epoll_pwait};
        case Wait::Select:
            return {SYS_select, SYS_pselect6};
        case Wait::Ppoll:
            return {SYS_ppoll};
        case Wait::Mutex:
        case Wait::Condition:
            return {SYS_futex};
        case Wait::PipeRead:
            return {SYS_read};
    }
    return {};
}

// The kernel's id of the calling thread, used in /proc/self/task paths and by callOf.
pid_t currentThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Eleven threads, one per wait in the table, are each inside their wait when the reporter is
// enabled; each must wait its full time and then get its alternate stack.
TEST(ZVCrashReporterThreads, EnableCutsShortNoWaitOfAThreadAliveThenAndEachThreadGetsItsStack) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild(
        [&](int out) {
            static Waiting shared;
            shared.eventFd = eventfd(0, EFD_CLOEXEC);
            if (pipe(shared.pipe) != 0) _exit(4);
            // Taken before any thread starts, so the mutex wait surely blocks.
            shared.mutex.lock();
            std::vector<std::thread> threads;
            std::vector<std::string> results(std::size(waitCases));
            // char rather than bool: std::vector<bool> packs elements into shared words, so
            // threads writing their own element at once would race.
            std::vector<char> covered(std::size(waitCases));
            // Atomic, as each thread writes its own id and start while the child's main thread
            // reads them.
            std::vector<std::atomic<pid_t>> ids(std::size(waitCases));
            std::vector<std::atomic<uint64_t>> starts(std::size(waitCases));
            // How many timed waits have ended; the child lets the released ones go only after all
            // timed ones are over.
            std::atomic<size_t> timedOver{0};
            for (size_t i = 0; i < std::size(waitCases); ++i) {
                threads.emplace_back([&, i] {
                    ids[i] = currentThread();
                    starts[i] = monotonicNs();
                    results[i] = waitOnce(waitCases[i].wait, shared);
                    // Only timed waits are counted; the released ones end because the child let
                    // them go.
                    if (!waitCases[i].released) timedOver.fetch_add(1);
                    // After its wait, each thread spins up to 15 s for its alternate stack.
                    covered[i] = runUntilCovered(15'000'000'000);
                });
            }
            while (shared.ready.load() < static_cast<int>(std::size(waitCases))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Inside their waits, as the kernel shows.
            size_t timed = 0;
            // The latest moment at which any released wait has been held for waitSeconds since its
            // thread started.
            uint64_t releasable = 0;
            for (size_t i = 0; i < std::size(waitCases); ++i) {
                // The ready count is raised just before each call, so this makes sure the kernel
                // shows every thread inside its wait before enabling.
                awaitCall(ids[i], callsOf(waitCases[i].wait));
                if (!waitCases[i].released) ++timed;
                if (waitCases[i].released) releasable = std::max(releasable, starts[i].load() + uint64_t{waitSeconds} * 1'000'000'000);
            }
            // Enabling with every waiting thread inside its system call is the point of the test:
            // none of the waits may end early or fail.
            enable(dir.path(), out);
            // The timed waits end by themselves; the others are let go once they have waited as long.
            while (timedOver.load() < timed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (monotonicNs() < releasable) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // An eventfd write adds an 8-byte counter value; one is enough to make it readable.
            const uint64_t one = 1;
            // Written only after the timed waits have ended, so only the endless epoll_wait sees
            // it; an earlier write would have woken poll, select and ppoll.
            if (write(shared.eventFd, &one, sizeof one) != sizeof one) _exit(4);
            if (write(shared.pipe[1], "x", 1) != 1) _exit(4);
            // Lets the mutex waiter take the lock it has been blocked on.
            shared.mutex.unlock();
            {
                std::lock_guard<std::mutex> hold(shared.conditionMutex);
                shared.go = true;
            }
            shared.condition.notify_all();
            // Each thread ends only after its alternate stack is in place or its 15 s have run
            // out.
            for (auto& thread : threads) thread.join();
            for (size_t i = 0; i < std::size(waitCases); ++i) {
                // One line per wait; the parent looks for "ok, covered;" after each wait's name.
                writeText(
                    out,
                    (std::string("wait ") + waitCases[i].name + ": " + results[i] + (covered[i] ? ", covered;" : ", no stack;")).c_str());
            }
        },
        60);
    // Status 0 means the child got through its steps; status 3 is a failed enable and 4 a failed
    // set-up.
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    // Every wait in the table must have lasted its full time and ended with its thread covered.
    for (const WaitCase& wait : waitCases) {
        EXPECT_NE(outcome.output.find(std::string("wait ") + wait.name + ": ok, covered;"), std::string::npos)
            << wait.name << ": " << outcome.output;
    }
}

// 500 threads, half in nanosleep and half in poll for six seconds, are all in their waits at
// enable; none may be cut short or end before enabling is done.
TEST(ZVCrashReporterThreads, FiveHundredThreadsSleepingOrPollingAtEnableAllWaitTheirFullTimeAndLive) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild(
        [&](int out) {
            constexpr int count = 500;
            // Static, because the thread body is a lambda without captures turned into a plain
            // function pointer, which can reach only statics.
            static std::atomic<bool> go{false};
            static std::atomic<int> ready{0};
            static std::atomic<int> cutShort{0};
            static std::atomic<int> finished{0};
            static std::atomic<pid_t> ids[count];
            std::vector<pthread_t> threads(count);
            pthread_attr_t small;
            pthread_attr_init(&small);
            // 256 KiB stacks keep 500 threads' memory small.
            pthread_attr_setstacksize(&small, 256 * 1024);
            for (int i = 0; i < count; ++i) {
                // The unary plus turns the captureless lambda into a function pointer that
                // pthread_create takes.
                auto body = +[](void* which) -> void* {
                    // All start waiting together, whatever it took to start them.
                    go.wait(false);
                    // The thread's index comes in as its pointer argument.
                    ids[reinterpret_cast<intptr_t>(which)] = currentThread();
                    const uint64_t start = monotonicNs();
                    ready.fetch_add(1);
                    int result;
                    if (reinterpret_cast<intptr_t>(which) % 2 == 0) {
                        timespec request{waitSeconds * 3, 0};
                        result = nanosleep(&request, nullptr);
                    } else {
                        // poll with no descriptors is a plain timed wait of 6000 ms.
                        result = poll(nullptr, 0, waitSeconds * 3 * 1000);
                    }
                    // Counted as cut short when the call failed, for example with EINTR, or
                    // returned before the full six seconds, here with no millisecond of slack.
                    if (result != 0 || monotonicNs() - start < uint64_t{waitSeconds} * 3 * 1'000'000'000) cutShort.fetch_add(1);
                    finished.fetch_add(1);
                    return nullptr;
                };
                if (pthread_create(&threads[i], &small, body, reinterpret_cast<void*>(static_cast<intptr_t>(i))) != 0) _exit(4);
            }
            go = true;
            go.notify_all();
            while (ready.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Even indices must be in nanosleep's calls and odd ones in poll's before enabling.
            for (int i = 0; i < count; ++i) awaitCall(ids[i], callsOf(i % 2 == 0 ? Wait::Nanosleep : Wait::Poll));
            // The time enabling takes with 500 waiting threads is written out for the test log.
            const uint64_t enabling = monotonicNs();
            enable(dir.path(), out);
            const uint64_t enabled = monotonicNs();
            size_t alive = 0;
            // Counts the kernel's entries under /proc/self/task right after enable: the threads
            // still alive.
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) alive += entry.is_directory() ? 1 : 0;
            // Read right after enable: any thread already done by then would have ended its
            // six-second wait early.
            const int finishedAtEnable = finished.load();
            for (pthread_t thread : threads) pthread_join(thread, nullptr);
            writeText(out, ("alive after enable " + std::to_string(alive) + "; finished by then " + std::to_string(finishedAtEnable) +
                            "; cut short " + std::to_string(cutShort.load()) + "; enable took " +
                            std::to_string((enabled - enabling) / 1'000'000) + " ms;")
                               .c_str());
        },
        120);
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    // The child's line, with the time enable took, goes to the test log.
    std::printf("%s\n", outcome.output.c_str());
    EXPECT_NE(outcome.output.find("cut short 0;"), std::string::npos) << outcome.output;
    unsigned alive = 0;
    int finishedAtEnable = -1;
    const auto at = outcome.output.find("alive after enable ");
    ASSERT_NE(at, std::string::npos) << outcome.output;
    // Parses the first two numbers; both must be read.
    ASSERT_EQ(std::sscanf(outcome.output.c_str() + at, "alive after enable %u; finished by then %d", &alive, &finishedAtEnable), 2);
    // Every waiting thread (none of which had finished: enabling takes far less than the six
    // seconds they wait) and the child's own; a short-lived helper of the reporter may add one.
    EXPECT_EQ(finishedAtEnable, 0);
    // 500 waiting threads plus the child's own.
    EXPECT_GE(alive, 501u);
}

// Sets the calling thread's signal mask with the raw call, which unlike pthread_sigmask also
// blocks the C library's own signals; the mask it had goes into *previous.
void setRawMask(uint64_t mask, uint64_t* previous) { syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, previous, sizeof mask); }

// A thread held with every signal blocked, running and never asleep, as at the start of a new
// thread, must have its alternate stack as soon as it unblocks.
TEST(ZVCrashReporterThreads, AThreadStillBeingStartedAtEnableHasItsStackAsSoonAsItLetsSignalsIn) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        // As the C library holds a thread it is starting until its routine: running, never
        // asleep, with every signal blocked, the library's own too. However late it is
        // scheduled, enable may find it so.
        static std::atomic<int> phase{0};
        static std::atomic<pid_t> id{0};
        // -1 until the thread has checked its stack after unblocking.
        static std::atomic<int> coveredOnceLetIn{-1};
        std::thread starting([] {
            uint64_t previous = 0;
            // The raw call, so even the C library's own signals stay blocked; the mask the thread
            // had is kept in previous.
            setRawMask(~uint64_t{0}, &previous);
            id = static_cast<pid_t>(syscall(SYS_gettid));
            phase = 1;
            // A busy loop with an empty body: the thread stays running and never waits, as a
            // thread still being started does.
            while (phase.load() != 2) {
            }
            // Putting back the old mask lets in any signal that came while everything was blocked.
            setRawMask(previous, nullptr);
#if defined(__SANITIZE_THREAD__)
            // ThreadSanitizer runs a handler it held back once the thread next waits through it.
            usleep(1);
#endif
            // Checked straight after letting signals in; the parent expects yes.
            coveredOnceLetIn = zvcrash_async_thread_stacks_covered() ? 1 : 0;
        });
        while (phase.load() != 1) std::this_thread::yield();
        // A runtime's pthread_create may have the new thread wait for it once (ThreadSanitizer's
        // now and then does): such a thread is not one still being started.
        std::ifstream status("/proc/self/task/" + std::to_string(id.load()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // "voluntary_ctxt_switches:" is 24 characters long, so substr(24) is the count, whose
            // leading tab stol skips.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 && std::stol(line.substr(24)) != 0) {
                writeText(out, "it has slept;");
                // The thread must be let go before it is joined, or the join would never return.
                phase = 2;
                starting.join();
                return;
            }
        }
        // Enabled while the thread spins with everything blocked.
        enable(dir.path(), out);
        phase = 2;
        starting.join();
        writeText(out, (std::string("covered once let in: ") + (coveredOnceLetIn.load() == 1 ? "yes" : "no") + ";").c_str());
    });
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe() << " " << outcome.output;
    // On the skip path the child's whole output is exactly this text.
    if (outcome.output == "it has slept;") GTEST_SKIP() << "the runtime's pthread_create had the thread sleep";
    EXPECT_NE(outcome.output.find("covered once let in: yes;"), std::string::npos) << outcome.output;
}

// A thread alive at enable, waiting as asked, that overflows its stack once let go.
TEST(ZVCrashReporterThreads, AThreadWaitingAtEnableThatOverflowsLaterIsReported) {
    // Three waits, each in a child of its own with its own directory: the thread waits through
    // enable, then overflows its stack.
    for (const Wait wait : {Wait::Mutex, Wait::EpollForever, Wait::Nanosleep}) {
        const std::string which = wait == Wait::Mutex ? "mutex" : wait == Wait::EpollForever ? "epoll_wait" : "nanosleep";
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            static Waiting shared;
            shared.eventFd = eventfd(0, EFD_CLOEXEC);
            shared.mutex.lock();
            // The thread's stack, from the bottom of its guard to its top; the parent checks that
            // the fault's stack pointer lies in it.
            static std::atomic<uint64_t> low{0}, high{0};
            static std::atomic<pid_t> id{0};
            std::thread overflowing([wait] {
                id = currentThread();
                pthread_attr_t attributes;
                void* stack = nullptr;
                size_t size = 0, guard = 0;
                pthread_getattr_np(pthread_self(), &attributes);
                pthread_attr_getstack(&attributes, &stack, &size);
                pthread_attr_getguardsize(&attributes, &guard);
                pthread_attr_destroy(&attributes);
                // pthread_attr_getstack gives the lowest usable address, and the guard lies just
                // below it.
                low = reinterpret_cast<uint64_t>(stack) - guard;
                high = reinterpret_cast<uint64_t>(stack) + size;
                switch (wait) {
                    case Wait::Mutex: {
                        shared.ready.fetch_add(1);
                        std::lock_guard<std::mutex> hold(shared.mutex);
                        break;
                    }
                    case Wait::EpollForever:
                        waitOnce(Wait::EpollForever, shared);
                        break;
                    default: {
                        // A one-second sleep ends by itself; the child enables while it lasts.
                        timespec request{1, 0};
                        shared.ready.fetch_add(1);
                        nanosleep(&request, nullptr);
                    }
                }
                // Reached once the wait is over; the recursion runs until the stack overflows.
                zvcrash_threads_sink = zvcrash_threads_recurses(0);
            });
            while (shared.ready.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Enabling waits until the thread is inside its wait's system call.
            awaitCall(id, callsOf(wait));
            enable(dir.path(), out);
            // The bounds are written before the thread is let go, as the process ends in the
            // overflow.
            writeText(out, ("stack " + std::to_string(low.load()) + " " + std::to_string(high.load()) + ";").c_str());
            const uint64_t one = 1;
            // Both releases are made whichever wait the thread uses; only the matching one has an
            // effect.
            if (write(shared.eventFd, &one, sizeof one) != sizeof one) _exit(4);
            shared.mutex.unlock();
            // Does not return: the overflow ends the process with SIGSEGV.
            overflowing.join();
        });
        // The process must end by SIGSEGV, after the reporter has written its report.
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << which << ": " << outcome.describe();
        uint64_t low = 0, high = 0;
        const auto at = outcome.output.find("stack ");
        ASSERT_NE(at, std::string::npos) << which << ": " << outcome.output;
        ASSERT_EQ(std::sscanf(outcome.output.c_str() + at, "stack %lu %lu", &low, &high), 2) << which;
        auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report) << which;
        EXPECT_EQ(report->signalInfo().name(), "SIGSEGV") << which;
        const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
        ASSERT_NE(crashed, nullptr) << which;
        const auto names = symbolsOf(crashed->stackFrames());
        // The overflow may hit inside a sanitizer's check the function calls.
        const long first = indexOf(names, "zvcrash_threads_recurses");
        // Frame 0 may be a sanitizer check the recursion calls, so the function may be at 1.
        EXPECT_TRUE(first == 0 || first == 1) << which << ": " << joined(names);
        // The fault's stack pointer must lie on the thread's own stack, guard included.
        const auto sp = registerValue(*crashed, "rsp");
        ASSERT_TRUE(sp) << which;
        EXPECT_GE(*sp, low) << which;
        EXPECT_LT(*sp, high) << which;
    }
}

// ---- Timer threads.

// ThreadSanitizer cannot run a SIGEV_THREAD timer's function at all: the C library starts its
// thread out of the runtime's sight, and the first instrumented access there faults.
#if defined(__SANITIZE_THREAD__)
constexpr bool timerThreadsRun = false;
#else
// Without ThreadSanitizer, timer functions run on the C library's thread and can be tested.
constexpr bool timerThreadsRun = true;
#endif

// A fault and a stack overflow in a SIGEV_THREAD timer's function, with the timer made before or
// after enable, must each be reported with the function's frames.
TEST(ZVCrashReporterThreads, ACrashInATimersFunctionIsReportedWithItsFrames) {
    if (!timerThreadsRun) GTEST_SKIP() << "ThreadSanitizer cannot run a SIGEV_THREAD timer's function";
    struct Case {
        bool overflow;
        bool madeBeforeEnable;
    };
    // Four cases: fault or overflow, each with the timer made after enable and before it.
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        const std::string which = std::string(c.overflow ? "overflow" : "fault") + (c.madeBeforeEnable ? ", made before enable" : "");
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            sigevent event = {};
            event.sigev_notify = SIGEV_THREAD;
            event.sigev_notify_function = c.overflow ? zvcrash_threads_timer_overflows : zvcrash_threads_timer_faults;
            timer_t timer;
            // Made before enable only in the cases that ask for it; the other cases make it just
            // after.
            if (c.madeBeforeEnable && timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) _exit(4);
            enable(dir.path(), out);
            if (!c.madeBeforeEnable && timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) _exit(4);
            // A one-shot timer: no interval, first expiry after 10'000'000 ns, 10 ms.
            const itimerspec once = {{0, 0}, {0, 10'000'000}};
            if (timer_settime(timer, 0, &once, nullptr) != 0) _exit(5);
            // Waits for the timer's crash to end the process.
            for (;;) pause();
        });
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << which << ": " << outcome.describe();
        auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report) << which;
        EXPECT_EQ(report->signalInfo().name(), "SIGSEGV") << which;
        const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
        ASSERT_NE(crashed, nullptr) << which;
        const auto names = symbolsOf(crashed->stackFrames());
        if (c.overflow) {
            const long first = indexOf(names, "zvcrash_threads_recurses");
            EXPECT_TRUE(first == 0 || first == 1) << which << ": " << joined(names);
            // An overflow of 256-byte frames leaves well over 100 frames on the crashed thread.
            EXPECT_GT(crashed->stackFrames().size(), 100u) << which;
        } else {
            // The fault's chain in order: f3 at 0, up through f2 and f1 to the timer's function at
            // 3.
            EXPECT_EQ(indexOf(names, "zvcrash_chain_f3"), 0) << which << ": " << joined(names);
            EXPECT_EQ(indexOf(names, "zvcrash_chain_f2"), 1) << which << ": " << joined(names);
            EXPECT_EQ(indexOf(names, "zvcrash_chain_f1"), 2) << which << ": " << joined(names);
            EXPECT_EQ(indexOf(names, "zvcrash_threads_timer_faults"), 3) << which << ": " << joined(names);
        }
    }
}

// ---- The debugger's view of a timer function's crash.

// The crasher's reporter writes under this identifier.
const std::string timerCrasherIdentifier = "app.velmo.timercrasher";

// A function name without its argument list: "(anonymous namespace)::f(sigval)" and "f (x=1)"
// both give what comes before the arguments.
std::string withoutArguments(std::string name) {
    // "f (x=1)" is cut at " (" to "f". "(anonymous namespace)::f(sigval)" holds no " (" and ends
    // in ')', so the scan from the end finds the matching '(' and gives "(anonymous
    // namespace)::f".
    if (const auto spaced = name.find(" ("); spaced != std::string::npos) name.resize(spaced);
    if (!name.empty() && name.back() == ')') {
        int depth = 0;
        for (size_t i = name.size(); i-- > 0;) {
            if (name[i] == ')') ++depth;
            // --depth is evaluated only for '(', so depth counts how many ')' seen from the end
            // are still open.
            if (name[i] == '(' && --depth == 0) {
                name.resize(i);
                break;
            }
        }
    }
    return name;
}

// The crashing thread's frames as gdb names them: the crasher run under it stops at the fault,
// and its backtrace is read.
std::vector<std::string> debuggerFrames(const std::string& base) {
    // Runs the crasher under gdb, batch mode, without init files; the listed real-time signals go
    // to the program without stopping gdb, so its first stop is the fault, and bt prints the
    // backtrace there. timeout bounds the whole run to 120 s.
    const std::string command =
        "timeout 120 gdb -batch -nx -ex 'set pagination off' -ex 'set debuginfod enabled off'"
        " -ex 'handle SIG32 SIG33 SIG34 SIG60 SIG61 SIG62 SIG63 SIG64 nostop noprint pass' -ex run -ex bt --args '" +
        std::string(VELMO_TIMER_CRASHER) + "' '" + base + "' 2>&1";
    std::vector<std::string> names;
    std::istringstream lines(commandOutput(command));
    std::string line;
    while (std::getline(lines, line)) {
        // Keeps only frame lines, "#" then a digit.
        if (line.rfind("#", 0) != 0 || line.size() < 2 || !std::isdigit(static_cast<unsigned char>(line[1]))) continue;
        // Drops "#N" and the spaces after it.
        std::string rest = line.substr(line.find(' ') + 1);
        while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        // Frames after the first read "0x... in name (args) at file:line"; what comes after " in "
        // is kept, so "0x4011a2 in f2 () at c.c:5" gives "f2 () at c.c:5", then "f2".
        if (const auto in = rest.find(" in "); rest.rfind("0x", 0) == 0 && in != std::string::npos) rest = rest.substr(in + 4);
        names.push_back(withoutArguments(rest));
    }
    return names;
}

// The name gdb gives each frame of the report, from the image that holds it and the offset in
// it (the first frame at its pc, the others one byte before their return address).
std::vector<std::string> reportedFramesAsTheDebuggerNamesThem(const ZVCrashReport& report, const ZVCrashReportThreadInfo& thread) {
    // For each frame of the report, asks gdb for the symbol at the frame's offset in the image
    // that holds it, so the names can be set against gdb's own backtrace.
    std::vector<std::string> names;
    const auto& frames = thread.stackFrames();
    for (size_t i = 0; i < frames.size(); ++i) {
        // A return address points past the call, maybe into the next function; one byte back lands
        // inside the call instruction. Frame 0 is the fault's own pc.
        const uint64_t pc = frames[i].instructionPointer() - (i == 0 ? 0 : 1);
        const ZVCrashReportBinaryImageInfo* holder = nullptr;
        // The holder is the image with the highest base at or below pc whose file exists, since
        // gdb must open it.
        for (const auto& image : report.images()) {
            if (image.imageBaseAddress() <= pc && (holder == nullptr || image.imageBaseAddress() > holder->imageBaseAddress()) &&
                std::filesystem::exists(image.imageName())) {
                holder = &image;
            }
        }
        if (holder == nullptr) {
            names.push_back("??");
            continue;
        }
        char offset[32];
        // gdb reads the image file unloaded, so it is given the offset from the image's base
        // rather than the process address.
        std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(pc - holder->imageBaseAddress()));
        std::string answer = commandOutput("timeout 60 gdb -batch -nx -ex 'set debuginfod enabled off' -ex 'info symbol " +
                                           std::string(offset) + "' '" + holder->imageName() + "' 2>/dev/null");
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
        if (answer.rfind("No symbol matches", 0) == 0 || answer.empty()) {
            names.push_back("??");
            continue;
        }
        // gdb answers "name + 12 in section .text", or "name in section .text" at a symbol's
        // start; both give "name".
        for (const char* end : {" + ", " in section "}) {
            if (const auto at = answer.find(end); at != std::string::npos) answer.resize(at);
        }
        names.push_back(withoutArguments(answer));
    }
    return names;
}

// The frames the report gives for a timer function's crash must be, name for name, the frames gdb
// shows for the same crash.
TEST(ZVCrashReporterThreads, ATimersFunctionsCrashHasTheFramesTheDebuggerShows) {
    if (!timerThreadsRun) GTEST_SKIP() << "ThreadSanitizer cannot run a SIGEV_THREAD timer's function";
    // The test needs gdb on the path.
    if (commandOutput("command -v gdb").empty()) GTEST_SKIP() << "no gdb";
    TestDirectory debugged;
    const std::vector<std::string> expected = debuggerFrames(debugged.path());
    // The gdb run must have reached the fault, with the faulting function on top.
    ASSERT_GE(expected.size(), 5u) << joined(expected);
    EXPECT_EQ(expected[0], "zvcrash_timer_crasher_f3") << joined(expected);

    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        // The crasher replaces the child and enables its own reporter over dir; the next line runs
        // only if exec failed.
        execl(VELMO_TIMER_CRASHER, VELMO_TIMER_CRASHER, dir.path().c_str(), static_cast<char*>(nullptr));
        writeText(out, "exec failed");
        _exit(4);
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe() << " " << outcome.output;
    auto report = reportIn(dir.path(), timerCrasherIdentifier);
    ASSERT_TRUE(report);
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    const std::vector<std::string> reported = reportedFramesAsTheDebuggerNamesThem(*report, *crashed);
    std::printf("gdb's frames: %s\n", joined(expected).c_str());
    // The whole lists must match, in order.
    EXPECT_EQ(reported, expected) << "report: " << joined(reported) << "\ngdb:    " << joined(expected);
}

// Calls of the first timer's function, and those that saw a value other than the 42 given.
std::atomic<int> timerCalls{0};
std::atomic<int> timerWrongValue{0};

void countTimerCall(sigval value) {
    // 42 is the value given to the timer in the test; any other value is counted as wrong.
    if (value.sival_int != 42) timerWrongValue.fetch_add(1);
    timerCalls.fetch_add(1);
}

// A second timer's calls: the time that passes, as timer calls see it.
std::atomic<int> witnessCalls{0};
void countWitnessCall(sigval) { witnessCalls.fetch_add(1); }

// A timer's function must get the value given at timer_create, and must not run once timer_delete
// has returned.
TEST(ZVCrashReporterThreads, ATimersFunctionGetsItsValueAndIsNotCalledOnceItsTimerIsDeleted) {
    if (!timerThreadsRun) GTEST_SKIP() << "ThreadSanitizer cannot run a SIGEV_THREAD timer's function";
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        enable(dir.path(), out);
        sigevent event = {};
        event.sigev_notify = SIGEV_THREAD;
        event.sigev_notify_function = countTimerCall;
        event.sigev_value.sival_int = 42;
        timer_t timer;
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) _exit(4);
        // Every 5 ms, the first after 5 ms.
        const itimerspec every = {{0, 5'000'000}, {0, 5'000'000}};
        timer_settime(timer, 0, &every, nullptr);
        while (timerCalls.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Deleted after five calls have been seen.
        if (timer_delete(timer) != 0) _exit(5);
        // A timer of the same period goes on: calls of the deleted one already under way finish
        // within a few of its periods, and none starts after, for many more.
        sigevent witnessing = {};
        witnessing.sigev_notify = SIGEV_THREAD;
        witnessing.sigev_notify_function = countWitnessCall;
        timer_t witness;
        if (timer_create(CLOCK_MONOTONIC, &witnessing, &witness) != 0) _exit(4);
        timer_settime(witness, 0, &every, nullptr);
        while (witnessCalls.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Taken after ten witness calls, about 50 ms, by which any call of the deleted timer
        // already under way has ended.
        const int settled = timerCalls.load();
        while (witnessCalls.load() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Forty more witness calls have passed, about 200 ms, with the deleted timer's count to
        // stay unchanged.
        timer_delete(witness);
        writeText(out, ("wrong values " + std::to_string(timerWrongValue.load()) + "; calls after delete " +
                        std::to_string(timerCalls.load() - settled) + ";")
                           .c_str());
        // A timer that only signals passes through unchanged.
        sigevent signalling = {};
        // A timer that notifies no one: creating and deleting it after enable must both work, or
        // the child exits with 6.
        signalling.sigev_notify = SIGEV_NONE;
        timer_t quiet;
        if (timer_create(CLOCK_MONOTONIC, &signalling, &quiet) != 0 || timer_delete(quiet) != 0) _exit(6);
    });
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    // Every call must have had 42, and none may have come after the delete had settled.
    EXPECT_NE(outcome.output.find("wrong values 0; calls after delete 0;"), std::string::npos) << outcome.output;
}

// ---- Signals the reporter no longer owns.

std::atomic<int> programHandlerOutput{-1};

// Had this run, the child would have exited 0 with the text, and not died by SIGSEGV.
void programHandlerThatExits(int) {
    writeText(programHandlerOutput.load(), "program handler ran;");
    _exit(0);
}

// The program takes the rendezvous signal with its own handler after enable; at the crash that
// signal must not be sent, and the other threads are listed with no registers and no frames.
TEST(ZVCrashReporterThreads, ARendezvousSignalTheProgramTookIsNeverSentAndTheThreadsAreListedWithoutRegisters) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        programHandlerOutput = out;
        static std::atomic<bool> parked{false};
        pthread_t helper;
        // A second thread, so the report has one that the rendezvous would have asked.
        pthread_create(&helper, nullptr, zvcrash_threads_parked, &parked);
        while (!parked) std::this_thread::yield();
        enable(dir.path(), out);
        // 0 stands for no rendezvous signal, which ends the child with 4.
        const int taken = zvcrash_async_thread_rendezvous_signal();
        if (taken == 0) _exit(4);
        // The program's handler replaces the reporter's for that signal.
        signal(taken, programHandlerThatExits);
        // The crash that the report must describe.
        zvcrash_chain_f1();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    EXPECT_EQ(outcome.output.find("program handler ran"), std::string::npos) << outcome.output;
    auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(indexOf(symbolsOf(crashed->stackFrames()), "zvcrash_chain_f3"), 0);
    // The parked helper is there, without registers or frames.
    ASSERT_GE(report->threads().size(), 2u);
    for (const auto& thread : report->threads()) {
        if (thread.crashed()) continue;
        // Without the rendezvous signal, no other thread could give its registers, so none are
        // listed.
        EXPECT_TRUE(thread.registers().empty());
        EXPECT_TRUE(thread.stackFrames().empty());
    }
}

std::atomic<int> programStackHandlerCalls{0};

// Counts every call, so the child can report whether the reporter ever sent the signal again.
void programHandlerThatCounts(int) { programStackHandlerCalls.fetch_add(1); }

// After the program takes the stacks signal, a thread in a finite epoll_wait at enable is never
// sent it, its wait is whole, and the log says both.
TEST(ZVCrashReporterThreads, AStacksSignalTheProgramTookIsNeverSentAgainAndThatIsLogged) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild(
        [&](int out) {
            static Waiting shared;
            shared.eventFd = eventfd(0, EFD_CLOEXEC);
            // A finite epoll_wait cannot be asked at enable: the catch-up would ask it later.
            std::string result;
            std::atomic<pid_t> id{0};
            // The thread waits 2 s in epoll_wait with a time-out across enable.
            std::thread waiting([&] {
                id = currentThread();
                result = waitOnce(Wait::EpollFinite, shared);
            });
            while (shared.ready.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            awaitCall(id, callsOf(Wait::EpollFinite));
            enable(dir.path(), out);
            // The program takes the stacks signal with its own counting handler.
            signal(zvcrash_async_thread_stacks_signal(), programHandlerThatCounts);
            // Waits up to 10 s for the catch-up to end; if it has not, the child says so.
            if (!zvcrash_async_thread_stacks_wait_caught_up(10'000'000'000)) writeText(out, "catch-up still running;");
            waiting.join();
            writeText(out,
                      ("wait: " + result + "; program handler calls " + std::to_string(programStackHandlerCalls.load()) + ";").c_str());
        },
        30);
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    // The wait was whole and the program's handler never ran.
    EXPECT_NE(outcome.output.find("wait: ok; program handler calls 0;"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("now runs the program's own handler"), std::string::npos) << outcome.output;
    // The log must say the signal now goes to the program's handler, and count one thread waiting
    // in a call a signal would cut short.
    EXPECT_NE(outcome.output.find("1 waiting in calls a signal would cut short"), std::string::npos) << outcome.output;
}

// ---- Threads that cannot take the rendezvous signal.

std::atomic<int> signalThreadOutput{-1};
// The signal thread's kernel id, 0 until it has started.
std::atomic<pid_t> signalThreadId{0};

// A program's signal thread: every signal blocked, each taken with sigwaitinfo on the full set
// and acted on; here it says which it took and ends the process with status 0.
void* signalThread(void*) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    signalThreadId = static_cast<pid_t>(syscall(SYS_gettid));
    for (;;) {
        // sigwaitinfo returns the signal's number, or -1 when it fails, after which the loop waits
        // again.
        const int taken = sigwaitinfo(&all, nullptr);
        if (taken > 0) {
            writeText(signalThreadOutput.load(), ("signal thread took " + std::to_string(taken) + ";").c_str());
            _exit(0);
        }
    }
    return nullptr;
}

// A thread waiting in sigwaitinfo on every signal, started before or after enable, must never be
// sent the rendezvous signal; the crash is still reported with the other threads.
TEST(ZVCrashReporterThreads, ASignalThreadInSigwaitinfoIsNeverSentASignalAndTheCrashIsReportedWithTheOtherThreads) {
    for (const bool startedBeforeEnable : {true, false}) {
        const std::string which = startedBeforeEnable ? "started before enable" : "started after enable";
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            signalThreadOutput = out;
            static std::atomic<bool> parked{false};
            pthread_t helper, waiting;
            pthread_create(&helper, nullptr, zvcrash_threads_parked, &parked);
            auto startSignalThread = [&] {
                pthread_create(&waiting, nullptr, signalThread, nullptr);
                // Waits until the thread has its id and the kernel shows it in rt_sigtimedwait,
                // the system call sigwaitinfo waits in here.
                while (signalThreadId.load() == 0 || callOf(signalThreadId.load()) != SYS_rt_sigtimedwait) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            };
            // In one case the signal thread is there before enable, in the other it is started
            // after.
            if (startedBeforeEnable) startSignalThread();
            while (!parked) std::this_thread::yield();
            enable(dir.path(), out);
            if (!startedBeforeEnable) startSignalThread();
            // A signal thread alive at enable is looked at again, later: a few of those looks.
            while (startedBeforeEnable && zvcrash_async_thread_stacks_catch_up_looks() < 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The crash comes with the helper parked and the signal thread in its wait.
            zvcrash_chain_f1();
        });
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << which << ": " << outcome.describe() << " " << outcome.output;
        // The signal thread never took a signal.
        EXPECT_EQ(outcome.output.find("signal thread took"), std::string::npos) << which << ": " << outcome.output;
        auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report) << which;
        EXPECT_EQ(report->signalInfo().name(), "SIGSEGV") << which;
        const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
        ASSERT_NE(crashed, nullptr) << which;
        EXPECT_EQ(indexOf(symbolsOf(crashed->stackFrames()), "zvcrash_chain_f3"), 0) << which;
        // The parked helper answered and was walked; the signal thread is listed without frames.
        size_t walkedHelpers = 0, unwalked = 0;
        for (const auto& thread : report->threads()) {
            if (thread.crashed()) continue;
            // Threads with no frames include the signal thread.
            if (thread.stackFrames().empty()) ++unwalked;
            if (indexOf(symbolsOf(thread.stackFrames()), "zvcrash_threads_parked") >= 0) ++walkedHelpers;
        }
        // The parked helper answered and its stack was walked to the function it parks in.
        EXPECT_EQ(walkedHelpers, 1u) << which;
        EXPECT_GE(unwalked, 1u) << which;
    }
}

// Waits until the main thread has ended (a zombie until the process ends). Not for crash time.
void awaitTheMainThreadsEnd() {
    for (;;) {
        std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("State:\tZ", 0) == 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The main thread ends alone, with the reporter enabled before or after; a rendezvous round lists
// it without asking it, and the crash on another thread is reported whole.
TEST(ZVCrashReporterThreads, OnceTheMainThreadHasEndedItIsNotAskedAndTheCrashIsReportedWhole) {
    for (const bool enabledBeforeItEnds : {true, false}) {
        const std::string which = enabledBeforeItEnds ? "enabled before the main thread ended" : "enabled after";
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            // Static, for the captureless lambda run on the crashing thread.
            static int output = out;
            static std::string base = dir.path();
            static std::atomic<bool> parked{false};
            static bool enableLater = !enabledBeforeItEnds;
            pthread_t helper, crashing;
            pthread_create(&helper, nullptr, zvcrash_threads_parked, &parked);
            while (!parked) std::this_thread::yield();
            // Enabled before the main thread ends only in the first case.
            if (!enableLater) enable(base, out);
            pthread_create(
                &crashing, nullptr,
                +[](void*) -> void* {
                    // Waits until the main thread has ended before enabling or crashing.
                    awaitTheMainThreadsEnd();
                    if (enableLater) enable(base, output);
                    // A round lists the ended main thread without asking it.
                    const pid_t main = getpid();
                    std::string seen = "main thread not listed;";
                    // Suspends the other threads in a rendezvous round, reads who was listed and
                    // whether each was asked, then resumes them.
                    if (zvcrash_async_thread_rendezvous_suspend() == ZVCRASH_OK) {
                        for (uint32_t i = 0; i < zvcrash_async_thread_rendezvous_count(); ++i) {
                            // The main thread is found by its id, which is the process id.
                            if (zvcrash_async_thread_rendezvous_thread(i) != main) continue;
                            seen = std::string("main thread asked: ") + (zvcrash_async_thread_rendezvous_asked(i) ? "yes;" : "no;");
                        }
                        // The threads are resumed before the crash's own round.
                        zvcrash_async_thread_rendezvous_resume();
                    }
                    writeText(output, seen.c_str());
                    // The crash whose report is checked.
                    zvcrash_chain_f1();
                    return nullptr;
                },
                nullptr);
            // Ends the main thread alone, as pthread_exit does, without unwinding through the harness.
            syscall(SYS_exit, 0);
        });
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << which << ": " << outcome.describe() << " " << outcome.output;
        // The ended main thread must be listed without being asked.
        EXPECT_NE(outcome.output.find("main thread asked: no;"), std::string::npos) << which << ": " << outcome.output;
        // Enable did not wait for it either, nor count it among the threads without a stack.
        EXPECT_EQ(outcome.output.find("without an alternate signal stack"), std::string::npos) << which << ": " << outcome.output;
        auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report) << which;
        const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
        ASSERT_NE(crashed, nullptr) << which;
        // Memory is still read: the whole stack is walked.
        const auto names = symbolsOf(crashed->stackFrames());
        EXPECT_EQ(indexOf(names, "zvcrash_chain_f3"), 0) << which << ": " << joined(names);
        EXPECT_EQ(indexOf(names, "zvcrash_chain_f2"), 1) << which << ": " << joined(names);
        EXPECT_EQ(indexOf(names, "zvcrash_chain_f1"), 2) << which << ": " << joined(names);
        size_t walkedHelpers = 0;
        for (const auto& thread : report->threads())
            walkedHelpers += indexOf(symbolsOf(thread.stackFrames()), "zvcrash_threads_parked") >= 0;
        // The parked helper was still asked and walked.
        EXPECT_EQ(walkedHelpers, 1u) << which;
    }
}

// ---- Threads the stacks would miss.

TEST(ZVCrashReporterThreads, AThreadBlockingTheSignalAtEnableGetsItsStackOnceItStopsAndItsOverflowIsReported) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        static std::atomic<int> phase{0};
        // Blocks the real-time signals, SIGRTMIN through SIGRTMAX, before enable and lets them in
        // only after.
        std::thread blocking([out] {
            sigset_t realTime;
            sigemptyset(&realTime);
            for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) sigaddset(&realTime, signo);
            pthread_sigmask(SIG_BLOCK, &realTime, nullptr);
            // Set after blocking, so enable finds the thread blocking.
            phase = 1;
            while (phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Unblocked once enable is done.
            pthread_sigmask(SIG_UNBLOCK, &realTime, nullptr);
            // Spins up to 15 s for the alternate stack; without it the child says so and exits
            // with 4.
            if (!runUntilCovered(15'000'000'000)) {
                writeText(out, "never covered;");
                _exit(4);
            }
            // The overflow that, with the stack in place, must be reported.
            zvcrash_threads_sink = zvcrash_threads_recurses(0);
        });
        while (phase.load() != 1) std::this_thread::yield();
        enable(dir.path(), out);
        phase = 2;
        // Does not return: the overflow ends the process.
        blocking.join();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    const auto names = symbolsOf(crashed->stackFrames());
    const long first = indexOf(names, "zvcrash_threads_recurses");
    // Frame 0 may be a sanitizer check, so the function may be at 1.
    EXPECT_TRUE(first == 0 || first == 1) << joined(names);
}

// Holds a thread of this process in a tracing stop from a process of its own, as a debugger does:
// signals sent to the thread wait until the tracer lets it go. held() is false where this process
// cannot be traced. Made in a forked child; closeInTracer is the child's output, which the tracer
// must not keep open.
class HeldByATracer {
public:
    HeldByATracer(pid_t thread, int closeInTracer) {
        int commands[2], answers[2];
        // When a pipe cannot be made, nothing is traced: held() is false and release() does
        // nothing.
        if (pipe(commands) != 0 || pipe(answers) != 0) return;
        // Lets any process trace this one where the kernel would allow only an ancestor; the
        // tracer forked below is a child, not an ancestor.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        tracer_ = fork();
        // The forked tracer: it stops the thread, answers, and waits for the word to let it go.
        if (tracer_ == 0) {
            // A copy of the child's output left open here would keep its write end alive in a
            // second process.
            close(closeInTracer);
            close(commands[1]);
            close(answers[0]);
            char said = 'n';
            int status = 0;
            // PTRACE_SEIZE attaches without stopping, PTRACE_INTERRUPT stops the thread without
            // sending it a signal; __WALL lets waitpid report the thread, which is not a main
            // thread. The answer is 'h' only once the stop is seen.
            if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) == 0 && ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0 &&
                waitpid(thread, &status, __WALL) == thread) {
                said = 'h';
            }
            // One byte tells the constructor whether the thread is held.
            if (write(answers[1], &said, 1) != 1) _exit(1);
            // Until let go, or until the process ends.
            char go = 0;
            // Blocks until 'g' comes or every write end closes, when read returns 0; a read cut
            // short by a signal is tried again.
            while (read(commands[0], &go, 1) < 0 && errno == EINTR) {
            }
            // Signals that came meanwhile are still pending: the thread takes them once running.
            if (said == 'h') ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
            // _exit, so the forked copy runs no exit handler nor flushes buffers it shares with
            // the process.
            _exit(0);
        }
        close(commands[0]);
        close(answers[1]);
        // The write end is kept to send 'g' later.
        toTracer_ = commands[1];
        char said = 'n';
        // held is true only on 'h'; a failed fork or read leaves it false.
        if (tracer_ > 0 && read(answers[0], &said, 1) == 1) held_ = said == 'h';
        close(answers[0]);
    }
    // Lets the thread go when the object ends, if release has not done so.
    ~HeldByATracer() { release(); }
    // Not copyable: a copy would send 'g' and reap the tracer a second time.
    HeldByATracer(const HeldByATracer&) = delete;
    HeldByATracer& operator=(const HeldByATracer&) = delete;

    bool held() const { return held_; }

    // Sends 'g', closes the pipe and reaps the tracer, which has detached by the time waitpid
    // returns. toTracer_ at -1 makes later calls do nothing.
    void release() {
        if (toTracer_ < 0) return;
        // A failed write ends the child with status 6.
        if (write(toTracer_, "g", 1) != 1) _exit(6);
        close(toTracer_);
        toTracer_ = -1;
        int status = 0;
        if (tracer_ > 0) waitpid(tracer_, &status, 0);
    }

private:
    // The tracer's pid, -1 when not forked, 0 never kept past the fork.
    pid_t tracer_ = -1;
    // The write end of the command pipe, -1 once released.
    int toTracer_ = -1;
    bool held_ = false;
};

// The reason given when a test that needs ptrace is skipped.
const char* const cannotTrace = "this process cannot be traced here (ptrace is refused)";

// A thread held by a tracer through enable cannot answer enable's question in time; once let go it
// answers, gets its stack, and is logged neither as silent nor as without a stack.
TEST(ZVCrashReporterThreads, AThreadAskedAtEnableThatAnswersOnlyLaterIsNotLoggedAsWithoutAStack) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild(
        [&](int out) {
            static Waiting shared;
            static std::atomic<pid_t> id{0};
            // -1 until the waiting thread has checked its stack after its wait.
            static std::atomic<int> covered{-1};
            std::thread waiting([] {
                id = currentThread();
                waitOnce(Wait::Condition, shared);
                covered = zvcrash_async_thread_stacks_covered() ? 1 : 0;
            });
            while (shared.ready.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            awaitCall(id, callsOf(Wait::Condition));
            // Sets go under the lock, notifies, and joins, so the waiting thread ends.
            auto letGo = [&] {
                {
                    std::lock_guard<std::mutex> hold(shared.conditionMutex);
                    shared.go = true;
                }
                shared.condition.notify_all();
                waiting.join();
            };
            // Held from before enable.
            HeldByATracer tracer(id, out);
            // Where ptrace is refused, the child says so, lets the thread go, and returns; the
            // parent skips.
            if (!tracer.held()) {
                writeText(out, "cannot trace;");
                tracer.release();
                letGo();
                return;
            }
            // Asked, the held thread cannot answer within enable's wait: it answers once let go.
            // (A sanitizer's own threads, which block every signal, keep the catch-up going to
            // its end.)
            enable(dir.path(), out);
            // Let go after enable: the thread takes the signals that came while it was held.
            tracer.release();
            // Waits the whole catch-up time and 10 s more for the catch-up to end.
            const bool caughtUp = zvcrash_async_thread_stacks_wait_caught_up(ZVCRASH_THREAD_STACKS_CATCH_UP_NS + 10'000'000'000);
            letGo();
            writeText(out,
                      (std::string(caughtUp ? "caught up; " : "still catching up; ") + "covered " + (covered.load() == 1 ? "yes;" : "no;"))
                          .c_str());
        },
        ZVCRASH_THREAD_STACKS_CATCH_UP_NS / 1'000'000'000 + 30);
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    if (outcome.output.find("cannot trace;") != std::string::npos) GTEST_SKIP() << cannotTrace;
    // The catch-up ended and the thread got its stack.
    EXPECT_NE(outcome.output.find("caught up; covered yes;"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("did not answer"), std::string::npos) << outcome.output;
#if !defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer its own threads may still appear in that log line, so it is checked
    // only without it.
    EXPECT_EQ(outcome.output.find("without an alternate signal stack"), std::string::npos) << outcome.output;
#endif
}

// One thread blocking every signal and one held silent during the catch-up must be counted in a
// single log line when the catch-up ends.
TEST(ZVCrashReporterThreads, ThreadsStillWithoutAStackWhenTheCatchUpEndsAreCountedOnceInTheLog) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild(
        [&](int out) {
            static std::atomic<bool> ready{false};
            // Blocks every signal for good, so it can never be given a stack.
            std::thread blocking([] {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
                ready = true;
                for (;;) pause();
            });
            // Detached: it is still running when the child returns.
            blocking.detach();
            // And one asked at enable (its wait on a lock is one a signal leaves alone) that cannot
            // answer until the catch-up has given up on it.
            static std::mutex never;
            // Locked by the main thread and never unlocked, so the asked thread blocks on it
            // forever.
            never.lock();
            static std::atomic<pid_t> held{0};
            std::thread asked([] {
                held = currentThread();
                never.lock();
            });
            asked.detach();
            while (!ready || held.load() == 0) std::this_thread::yield();
            awaitCall(held, callsOf(Wait::Mutex));
            // Held during enable and the catch-up; the tracer is let go when the lambda ends.
            HeldByATracer tracer(held, out);
            // Without a tracer, the silent thread runs free, and the parent skips the last check.
            if (!tracer.held()) writeText(out, "cannot trace;");
            enable(dir.path(), out);
            // Waits the catch-up time and 10 s more; if it has not ended, the child says so.
            if (!zvcrash_async_thread_stacks_wait_caught_up(ZVCRASH_THREAD_STACKS_CATCH_UP_NS + 10'000'000'000)) {
                writeText(out, "catch-up still running;");
            }
        },
        ZVCRASH_THREAD_STACKS_CATCH_UP_NS / 1'000'000'000 + 30);
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    // (A sanitizer's own threads, which block every signal, may be counted with it.)
    const std::string line = "log: [ZVCrashReporter] Threads alive at enable without an alternate signal stack: ";
    const auto at = outcome.output.find(line);
    ASSERT_NE(at, std::string::npos) << outcome.output;
    unsigned blocking = 0;
    char signalNumber[16] = {};
    // %15[0-9] reads at most 15 digits into the 16-byte buffer, leaving room for the terminator.
    EXPECT_EQ(std::sscanf(outcome.output.c_str() + at + line.size(), "%u blocking signal %15[0-9]", &blocking, signalNumber), 2)
        << outcome.output;
    EXPECT_GE(blocking, 1u);
    // The rendezvous took the highest real-time signal, the stacks the next one down.
    EXPECT_EQ(std::string(signalNumber), std::to_string(SIGRTMAX - 1));
    // No second copy of the line after the first.
    EXPECT_EQ(outcome.output.find(line, at + 1), std::string::npos) << "said once: " << outcome.output;
    if (outcome.output.find("cannot trace;") != std::string::npos) GTEST_SKIP() << cannotTrace << ": the silent thread was not held";
    // The thread held by the tracer is counted as not having answered.
    EXPECT_NE(outcome.output.find(", 1 that did not answer; a stack overflow on them ends the process without a report"), std::string::npos)
        << outcome.output;
}

// ---- Every thread, however many.

// The threads of this process, as the kernel lists them.
size_t threadsAlive() {
    // Counts the kernel's entries under /proc/self/task, one per thread.
    size_t alive = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) alive += entry.is_directory() ? 1 : 0;
    return alive;
}

// Starts count threads that park for good, and returns once each has said so.
void startParked(int count, int out) {
    // Static, so it counts across calls; before lets each call wait only for the threads it
    // starts.
    static std::atomic<int> parked{0};
    const int before = parked.load();
    pthread_attr_t small;
    pthread_attr_init(&small);
    // 256 KiB stacks keep thousands of threads' memory small.
    pthread_attr_setstacksize(&small, 256 * 1024);
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        // Each thread adds one to parked as it parks; a failed create is reported with its index
        // and ends the child with 4.
        if (pthread_create(&thread, &small, zvcrash_threads_parked_counting, &parked) != 0) {
            writeText(out, ("pthread_create failed at " + std::to_string(i) + ";").c_str());
            _exit(4);
        }
        // Detached, as no one joins them.
        pthread_detach(thread);
    }
    pthread_attr_destroy(&small);
    while (parked.load() < before + count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The number after "name " in the child's output, or -1.
long long reported(const std::string& output, const std::string& name) {
    // The first "name " in the output, read as a number: with "alive 2001; crashing ..." and name
    // "alive", atoll stops at ';' and gives 2001. -1 when the name is not found.
    const auto at = output.find(name + " ");
    if (at == std::string::npos) return -1;
    return std::atoll(output.c_str() + at + name.size() + 1);
}

TEST(ZVCrashReporterThreads, TwoThousandThreadsAliveAtACrashAreEachListedWithTheFramesTheirRegistersGive) {
    // 2000 threads started after enable, all parked when the crash comes.
    constexpr int count = 2000;
    TestDirectory dir;
    ChildOutcome outcome = runInChild(
        [&](int out) {
            enable(dir.path(), out);
            startParked(count, out);
            // The crash's time on the monotonic clock, which parent and child share, so the parent
            // can time from the fault to the process's end.
            writeText(out, ("alive " + std::to_string(threadsAlive()) + "; crashing " + std::to_string(monotonicNs()) + ";").c_str());
            zvcrash_chain_f1();
        },
        120);
    const uint64_t ended = monotonicNs();
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    const long long alive = reported(outcome.output, "alive");
    // The parked threads plus the child's own.
    ASSERT_GE(alive, count + 1) << outcome.output;
    std::printf("%d parked threads: from the fault to the end of the process %.0f ms\n", count,
                static_cast<double>(ended - static_cast<uint64_t>(reported(outcome.output, "crashing"))) / 1e6);
    auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    // Every thread alive is listed, and none is only counted.
    EXPECT_EQ(report->threads().size(), static_cast<size_t>(alive));
    EXPECT_EQ(report->threadsLeftOut(), 0u);
    // Threads are numbered from 0, in the order they are listed.
    for (size_t i = 0; i < report->threads().size(); ++i) EXPECT_EQ(report->threads()[i].threadNumber(), static_cast<int64_t>(i));
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(indexOf(symbolsOf(crashed->stackFrames()), "zvcrash_chain_f3"), 0) << joined(symbolsOf(crashed->stackFrames()));
    // Each parked thread was stopped and gave its registers: its stack is walked from them to the
    // function it parks in.
    size_t walked = 0;
    for (const auto& thread : report->threads()) {
        if (!thread.crashed() && indexOf(symbolsOf(thread.stackFrames()), "zvcrash_threads_parked_counting") >= 0) ++walked;
    }
    // Every parked thread was walked from its registers to the function it parks in.
    EXPECT_EQ(walked, static_cast<size_t>(count));
}

TEST(ZVCrashReporterThreads, ThreadsPastTheRoomReservedAtEnableAreCountedInTheReport) {
    // The number of other threads the rendezvous is prepared for in this child.
    constexpr uint32_t room = 16;
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        // Room for 16 other threads, where enable reserves it for tens of thousands.
        if (zvcrash_async_thread_rendezvous_prepare(room) != ZVCRASH_OK) _exit(5);
        enable(dir.path(), out);
        // 40 threads, more than the room, plus the child's own.
        startParked(40, out);
        writeText(out, ("alive " + std::to_string(threadsAlive()) + ";").c_str());
        zvcrash_chain_f1();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    const long long alive = reported(outcome.output, "alive");
    ASSERT_GE(alive, 41) << outcome.output;
    auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    // The crashing thread and the 16 the room holds; the others are counted.
    EXPECT_EQ(report->threads().size(), room + 1);
    // The others are counted: with 41 alive, 41 - 17 = 24 are left out.
    EXPECT_EQ(report->threadsLeftOut(), static_cast<uint64_t>(alive) - (room + 1));
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(indexOf(symbolsOf(crashed->stackFrames()), "zvcrash_chain_f3"), 0) << joined(symbolsOf(crashed->stackFrames()));
    // The text report must show the same count, as in "Threads Left Out: 24 (".
    const std::string text =
        ZVCrashReportTextFormatter(ZVCrashReportTextFormat::iOS, ZVCrashReportStringEncoding::UTF8).formatReport(*report);
    EXPECT_NE(text.find("Threads Left Out: " + std::to_string(alive - (room + 1)) + " ("), std::string::npos) << text;
}

}  // namespace
}  // namespace zvcrash
