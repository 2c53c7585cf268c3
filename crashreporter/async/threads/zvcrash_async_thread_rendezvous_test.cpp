#include "crashreporter/async/threads/zvcrash_async_thread_rendezvous.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crashreporter/async/testing/ParkedThreadsTesting.h"
#include "crashreporter/async/threads/zvcrash_async_thread_state.h"

namespace {

using zvcrash::testing::ParkedThreads;

// Releases the threads of a round however the test ends (resuming twice does nothing).
struct ResumeAtEnd {
    ~ResumeAtEnd() { zvcrash_async_thread_rendezvous_resume(); }
};

class ZVCrashThreadRendezvous : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_prepare(0)); }

    // The index of thread in the last round's list, or -1.
    static int indexOf(pid_t thread) {
        for (uint32_t i = 0; i < zvcrash_async_thread_rendezvous_count(); ++i)
            if (zvcrash_async_thread_rendezvous_thread(i) == thread) return static_cast<int>(i);
        return -1;
    }
};

TEST_F(ZVCrashThreadRendezvous, ReservesARealTimeSignalOnce) {
    const int signal = zvcrash_async_thread_rendezvous_signal();
    EXPECT_GE(signal, SIGRTMIN);
    EXPECT_LE(signal, SIGRTMAX);
    EXPECT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_prepare(0));
    EXPECT_EQ(signal, zvcrash_async_thread_rendezvous_signal());
}

TEST_F(ZVCrashThreadRendezvous, AParkedThreadGivesItsRegisters) {
    ParkedThreads threads(1);
    ResumeAtEnd resume;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_suspend());
    const int index = indexOf(threads.id(0));
    ASSERT_GE(index, 0);
    EXPECT_TRUE(zvcrash_async_thread_rendezvous_answered(index));

    zvcrash_async_thread_state state;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_state_mach_thread_init(&state, threads.id(0)));
    zvcrash_async_thread_rendezvous_resume();
    // The stack pointer lies on that thread's own stack.
    const uint64_t sp = zvcrash_async_thread_state_get_reg(&state, ZVCRASH_REG_SP);
    EXPECT_GE(sp, threads.stackLow(0));
    EXPECT_LT(sp, threads.stackHigh(0));
    EXPECT_TRUE(zvcrash_async_thread_state_has_reg(&state, ZVCRASH_REG_IP));

    // Once released, nothing more can be read; an unknown thread never could.
    EXPECT_EQ(ZVCRASH_ERR_INTERNAL, zvcrash_async_thread_state_mach_thread_init(&state, threads.id(0)));
    EXPECT_EQ(ZVCRASH_ERR_INTERNAL, zvcrash_async_thread_state_mach_thread_init(&state, 0x7ffffff0));
    EXPECT_TRUE(threads.releaseAndJoin());
}

TEST_F(ZVCrashThreadRendezvous, SixteenThreadsStopAndAllGo) {
    ParkedThreads threads(16);
    for (int round = 0; round < 3; ++round) {
        ResumeAtEnd resume;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_suspend());
        // A second round cannot start while one is under way.
        EXPECT_EQ(ZVCRASH_ERR_INTERNAL, zvcrash_async_thread_rendezvous_suspend());
        for (size_t i = 0; i < threads.size(); ++i) {
            const int index = indexOf(threads.id(i));
            ASSERT_GE(index, 0) << i;
            EXPECT_TRUE(zvcrash_async_thread_rendezvous_answered(index)) << i;
        }
        EXPECT_EQ(-1, indexOf(static_cast<pid_t>(syscall(SYS_gettid))));
        // Stopped: each waits in its handler (a futex, not its pipe), where a poke does not reach it.
        for (size_t i = 0; i < threads.size(); ++i) {
            while (zvcrash::testing::callOf(threads.id(i)) != SYS_futex) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const uint64_t before = threads.wakeups();
        threads.poke();
        for (size_t i = 0; i < threads.size(); ++i) EXPECT_EQ(SYS_futex, zvcrash::testing::callOf(threads.id(i))) << i;
        EXPECT_EQ(before, threads.wakeups());
        zvcrash_async_thread_rendezvous_resume();
        threads.waitForWakeups(before + threads.size());
    }
    // Every thread left its handler: all of them finish.
    EXPECT_TRUE(threads.releaseAndJoin());
}

// Whether signo is pending on the thread, as its status says.
bool pendingOn(pid_t thread, int signo) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigPnd:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1) != 0;
    }
    ADD_FAILURE() << "no SigPnd for " << thread;
    return false;
}

TEST_F(ZVCrashThreadRendezvous, AThreadBlockingTheSignalIsNeverSentItAndIsListedWithoutRegisters) {
    const int signal = zvcrash_async_thread_rendezvous_signal();
    ParkedThreads answering(2);
    ParkedThreads blocking(1, signal);
    {
        ResumeAtEnd resume;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_suspend());
        const int index = indexOf(blocking.id(0));
        ASSERT_GE(index, 0);
        // Not asked, so not waited for: it would never have answered.
        EXPECT_FALSE(zvcrash_async_thread_rendezvous_asked(index));
        EXPECT_FALSE(zvcrash_async_thread_rendezvous_answered(index));
        zvcrash_async_thread_state state;
        EXPECT_EQ(ZVCRASH_ERR_INTERNAL, zvcrash_async_thread_state_mach_thread_init(&state, blocking.id(0)));
        for (size_t i = 0; i < answering.size(); ++i) {
            const int other = indexOf(answering.id(i));
            ASSERT_GE(other, 0) << i;
            EXPECT_TRUE(zvcrash_async_thread_rendezvous_asked(other)) << i;
            EXPECT_EQ(ZVCRASH_OK, zvcrash_async_thread_state_mach_thread_init(&state, answering.id(i))) << i;
        }
    }
    // Nothing was left pending on it for later.
    EXPECT_FALSE(pendingOn(blocking.id(0), signal));
    EXPECT_TRUE(blocking.releaseAndJoin());
    EXPECT_TRUE(answering.releaseAndJoin());
}

// A program's signal thread: every signal blocked, taken one at a time with sigwaitinfo on a set
// until SIGUSR1 comes. The first signal it took is kept.
class SignalThread {
public:
    explicit SignalThread(bool waitsForEverySignal)
        : thread_([this, waitsForEverySignal] {
              sigset_t all;
              sigfillset(&all);
              pthread_sigmask(SIG_BLOCK, &all, nullptr);
              sigset_t waited;
              if (waitsForEverySignal) {
                  sigfillset(&waited);
              } else {
                  // Waits for SIGUSR1 alone, with the others unblocked again.
                  sigemptyset(&waited);
                  sigaddset(&waited, SIGUSR1);
                  sigset_t others;
                  sigfillset(&others);
                  sigdelset(&others, SIGUSR1);
                  pthread_sigmask(SIG_UNBLOCK, &others, nullptr);
              }
              id_ = static_cast<pid_t>(syscall(SYS_gettid));
              for (;;) {
                  const int taken = sigwaitinfo(&waited, nullptr);
                  if (taken < 0) {
                      interrupted_.fetch_add(1);
                      continue;
                  }
                  int none = 0;
                  first_.compare_exchange_strong(none, taken);
                  if (taken == SIGUSR1) return;
              }
          }) {
        // In its wait, as far as the machine allows.
        while (id_.load() == 0 || !waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SignalThread() {
        if (thread_.joinable()) stop();
    }
    pid_t id() const { return id_.load(); }
    // Ends it; the first signal it took.
    int stop() {
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
        return first_.load();
    }
    int interruptions() const { return interrupted_.load(); }

private:
    bool waiting() const { return zvcrash::testing::callOf(id_.load()) == SYS_rt_sigtimedwait; }

    std::atomic<pid_t> id_{0};
    std::atomic<int> first_{0};
    std::atomic<int> interrupted_{0};
    std::thread thread_;
};

TEST_F(ZVCrashThreadRendezvous, AThreadWaitingForTheSignalInSigwaitinfoIsNeverSentIt) {
    ParkedThreads answering(1);
    SignalThread waiting(true);
    {
        ResumeAtEnd resume;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_suspend());
        const int index = indexOf(waiting.id());
        ASSERT_GE(index, 0);
        EXPECT_FALSE(zvcrash_async_thread_rendezvous_asked(index));
        const int other = indexOf(answering.id(0));
        ASSERT_GE(other, 0);
        EXPECT_TRUE(zvcrash_async_thread_rendezvous_answered(other));
    }
    // Had the signal been sent, its wait would have taken it before SIGUSR1.
    EXPECT_EQ(SIGUSR1, waiting.stop());
    EXPECT_TRUE(answering.releaseAndJoin());
}

TEST_F(ZVCrashThreadRendezvous, AThreadWaitingForOtherSignalsInSigwaitinfoAnswers) {
    SignalThread waiting(false);
    {
        ResumeAtEnd resume;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_suspend());
        const int index = indexOf(waiting.id());
        ASSERT_GE(index, 0);
        EXPECT_TRUE(zvcrash_async_thread_rendezvous_asked(index));
        EXPECT_TRUE(zvcrash_async_thread_rendezvous_answered(index));
    }
    EXPECT_EQ(SIGUSR1, waiting.stop());
}

std::atomic<int> programHandlerRuns{0};
void programHandler(int) { programHandlerRuns.fetch_add(1); }

TEST_F(ZVCrashThreadRendezvous, OnceTheProgramHasTakenTheSignalASuspendOnlyListsTheThreads) {
    ParkedThreads threads(3);
    const int signal = zvcrash_async_thread_rendezvous_signal();
    struct sigaction ours;
    ASSERT_EQ(0, sigaction(signal, nullptr, &ours));
    EXPECT_TRUE(zvcrash_async_thread_rendezvous_owned());
    struct sigaction theirs = {};
    theirs.sa_handler = programHandler;
    sigemptyset(&theirs.sa_mask);
    ASSERT_EQ(0, sigaction(signal, &theirs, nullptr));
    EXPECT_FALSE(zvcrash_async_thread_rendezvous_owned());
    {
        ResumeAtEnd resume;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_suspend());
        for (size_t i = 0; i < threads.size(); ++i) {
            const int index = indexOf(threads.id(i));
            ASSERT_GE(index, 0) << i;
            EXPECT_FALSE(zvcrash_async_thread_rendezvous_answered(index)) << i;
            zvcrash_async_thread_state state;
            EXPECT_EQ(ZVCRASH_ERR_INTERNAL, zvcrash_async_thread_state_mach_thread_init(&state, threads.id(i))) << i;
        }
        // Not stopped: they go on answering pokes while the round is open.
        const uint64_t before = threads.wakeups();
        threads.poke();
        EXPECT_TRUE(threads.waitForWakeups(before + threads.size()));
    }
    EXPECT_EQ(programHandlerRuns.load(), 0);
    // Given back, the signal is sent again.
    ASSERT_EQ(0, sigaction(signal, &ours, nullptr));
    EXPECT_TRUE(zvcrash_async_thread_rendezvous_owned());
    {
        ResumeAtEnd resume;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_suspend());
        const int index = indexOf(threads.id(0));
        ASSERT_GE(index, 0);
        EXPECT_TRUE(zvcrash_async_thread_rendezvous_answered(index));
    }
    EXPECT_TRUE(threads.releaseAndJoin());
}

}  // namespace
