// A host program's SIGEV_THREAD timers, which the crash reporter makes itself: under an
// allocator that has run out, and in a child forked while another thread makes and deletes
// them. Each case runs in a forked child.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/async/testing/NoAllocationTesting.h"

namespace zvcrash {
namespace {

using testing::ChildOutcome;
using testing::runInChild;
using testing::writeText;

// ThreadSanitizer cannot run a SIGEV_THREAD timer's function: the C library starts its thread out
// of the runtime's sight.
#if defined(__SANITIZE_THREAD__)
constexpr bool timerFunctionsRun = false;
#else
constexpr bool timerFunctionsRun = true;
#endif

// The POSIX timers of this process, as the kernel lists them.
size_t kernelTimers() {
    std::ifstream in("/proc/self/timers");
    size_t count = 0;
    std::string line;
    while (std::getline(in, line)) count += line.rfind("ID:", 0) == 0 ? 1 : 0;
    return count;
}

std::atomic<int> timerCalls{0};
void countCall(sigval) { timerCalls.fetch_add(1); }

sigevent onAThread() {
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = countCall;
    return event;
}

TEST(ZVCrashReporterTimers, WhileOperatorNewFailsTimerCreateAnswersEagainAndLeavesNoTimerBehind) {
    ChildOutcome outcome = runInChild([](int out) {
        const size_t before = kernelTimers();
        // Timers are made until one is refused: the reporter's table for them grows now and then.
        constexpr int most = 4096;
        std::vector<timer_t> made;
        made.reserve(most);
        int refusal = 0;
        size_t timersAtRefusal = 0;
        for (int i = 0; i < most && refusal == 0; ++i) {
            sigevent event = onAThread();
            timer_t timer;
            testing::setOperatorNewFailing(true);
            errno = 0;
            const int result = timer_create(CLOCK_MONOTONIC, &event, &timer);
            const int error = errno;
            testing::setOperatorNewFailing(false);
            if (result == 0) {
                made.push_back(timer);
                continue;
            }
            refusal = error;
            timersAtRefusal = kernelTimers();
        }
        std::string said = "made " + std::to_string(made.size()) + "; ";
        said += refusal == 0 ? std::string("never refused; ") : std::string("refused with ") + strerrorname_np(refusal) + "; ";
        said += "left by the refusal " + std::to_string(timersAtRefusal - before - made.size()) + "; ";
        for (timer_t timer : made) {
            if (timer_delete(timer) != 0) said += "delete failed; ";
        }
        said += "left after deleting " + std::to_string(kernelTimers() - before) + "; ";
        // Once memory is back, timers are made and run as before.
        sigevent event = onAThread();
        timer_t timer;
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
            said += "no timer afterwards; ";
        } else if (timerFunctionsRun) {
            const itimerspec soon = {{0, 0}, {0, 1'000'000}};
            timer_settime(timer, 0, &soon, nullptr);
            while (timerCalls.load() == 0) std::this_thread::yield();
            said += "called; ";
            timer_delete(timer);
        }
        writeText(out, said.c_str());
    });
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe() << " " << outcome.output;
    EXPECT_NE(outcome.output.find("refused with EAGAIN; left by the refusal 0; left after deleting 0; "), std::string::npos)
        << outcome.output;
    if (timerFunctionsRun) {
        EXPECT_NE(outcome.output.find("called; "), std::string::npos) << outcome.output;
    }
}

TEST(ZVCrashReporterTimers, AChildForkedWhileAnotherThreadMakesAndDeletesTimersMakesAndDeletesItsOwn) {
    ChildOutcome outcome = runInChild(
        [](int out) {
            static std::atomic<bool> stop{false};
            static std::atomic<long> rounds{0};
            std::thread churning([] {
                while (!stop.load()) {
                    sigevent event = onAThread();
                    timer_t timer;
                    if (timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) timer_delete(timer);
                    rounds.fetch_add(1);
                }
            });
            while (rounds.load() < 100) std::this_thread::yield();
            int hung = 0, failed = 0;
            constexpr int forks = 30;
            for (int i = 0; i < forks; ++i) {
                const long at = rounds.load();
                const pid_t child = fork();
                if (child == 0) {
                    alarm(3);
                    sigevent event = onAThread();
                    timer_t timer;
                    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) _exit(2);
                    if (timer_delete(timer) != 0) _exit(3);
                    _exit(0);
                }
                int status = 0;
                if (child < 0 || waitpid(child, &status, 0) != child) _exit(4);
                if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
                    ++hung;
                } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    ++failed;
                }
                // The next fork finds the other thread elsewhere in its round.
                while (rounds.load() == at) std::this_thread::yield();
            }
            stop = true;
            churning.join();
            writeText(out, ("hung " + std::to_string(hung) + "; failed " + std::to_string(failed) + ";").c_str());
        },
        120);
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe() << " " << outcome.output;
    EXPECT_EQ(outcome.output, "hung 0; failed 0;");
}

}  // namespace
}  // namespace zvcrash
