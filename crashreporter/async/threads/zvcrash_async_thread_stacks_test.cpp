#include "crashreporter/async/threads/zvcrash_async_thread_stacks.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace {

// A kilobyte figure of /proc/self/status ("VmRSS", "VmSize").
long statusKilobytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

void* coveredOnThread(void*) { return reinterpret_cast<void*>(zvcrash_async_thread_stacks_covered() ? 1 : 0); }

bool coveredOnANewThread() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, coveredOnThread, nullptr) != 0) return false;
    void* result = nullptr;
    pthread_join(thread, &result);
    return result != nullptr;
}

TEST(ZVCrashThreadStacks, ThreadsAliveAtStartAndThreadsStartedLaterEachHaveOne) {
    std::atomic<int> phase{0};
    std::atomic<bool> parkedCovered{false};
    // Alive before the start, it is asked through the reserved signal while it sleeps.
    std::thread parked([&] {
        phase = 1;
        while (phase != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        parkedCovered = zvcrash_async_thread_stacks_covered();
    });
    while (phase != 1) std::this_thread::yield();
    ASSERT_EQ(zvcrash_async_thread_stacks_start(nullptr), ZVCRASH_OK);
    phase = 2;
    parked.join();
    EXPECT_TRUE(parkedCovered);
    // Started later, by pthread_create directly and through the C++ library's threads.
    EXPECT_TRUE(coveredOnANewThread());
    bool covered = false;
    std::thread([&] { covered = zvcrash_async_thread_stacks_covered(); }).join();
    EXPECT_TRUE(covered);
    EXPECT_EQ(zvcrash_async_thread_stacks_start(nullptr), ZVCRASH_OK) << "a second start changes nothing";
}

std::atomic<int> handledOnTheStack{0};

void touchTheAlternateStack(int, siginfo_t*, void*) {
    // The kernel's frame and these pages are the stack's resident part.
    volatile char pages[16384];
    for (size_t i = 0; i < sizeof pages; i += 4096) pages[i] = 1;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0) handledOnTheStack.fetch_add(1);
}

void* raiseOnTheStack(void*) {
    raise(SIGUSR2);
    return nullptr;
}

TEST(ZVCrashThreadStacks, TenThousandShortThreadsLeaveMemoryFlat) {
    ASSERT_EQ(zvcrash_async_thread_stacks_start(nullptr), ZVCRASH_OK);
    struct sigaction action = {};
    action.sa_sigaction = touchTheAlternateStack;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, nullptr), 0);
    auto run = [](int count) {
        for (int i = 0; i < count; ++i) {
            pthread_t thread;
            ASSERT_EQ(pthread_create(&thread, nullptr, raiseOnTheStack, nullptr), 0);
            pthread_join(thread, nullptr);
        }
    };
    // The C library's stack cache and the allocator settle first.
    run(500);
    const long rssBefore = statusKilobytes("VmRSS"), sizeBefore = statusKilobytes("VmSize");
    run(10000);
    const long rssAfter = statusKilobytes("VmRSS"), sizeAfter = statusKilobytes("VmSize");
    std::printf("10000 threads: VmRSS %ld -> %ld kB, VmSize %ld -> %ld kB\n", rssBefore, rssAfter, sizeBefore, sizeAfter);
    EXPECT_EQ(handledOnTheStack.load(), 10500);
    // Kept, each thread's stack would add 20 kB resident and 68 kB mapped.
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer keeps about 5 kB resident of its own for every thread that ended.)
    EXPECT_LT(rssAfter - rssBefore, 8192);
#endif
    EXPECT_LT(sizeAfter - sizeBefore, 8192);
}

}  // namespace
