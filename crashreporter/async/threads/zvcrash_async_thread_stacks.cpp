#include "crashreporter/async/threads/zvcrash_async_thread_stacks.h"

#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "crashreporter/async/threads/zvcrash_async_thread_list.h"

namespace {

constexpr size_t kGuardSize = 4096;
constexpr size_t kMappedStackSize = kGuardSize + ZVCRASH_THREAD_STACK_SIZE;
// How long to wait for answers before asking the silent threads again: a runtime that defers
// signals (a sanitizer's) can hold one back while the thread sleeps in a system call.
constexpr uint64_t kResendNs = 5'000'000;
// Threads found by a second listing (started while the first was asked) beyond the first ones.
constexpr size_t kSpareSlots = 64;

enum SlotState : uint32_t { SLOT_ASKED = 1, SLOT_CLAIMED = 2, SLOT_ANSWERED = 3 };

// One thread alive at start, and the stack kept for it.
struct Slot {
    pid_t thread;
    uint32_t state;
};

// Set once by start; the handler only reads them.
Slot* g_slots = nullptr;
uint8_t* g_stacks = nullptr;
uint32_t g_capacity = 0;
uint32_t g_count = 0;
uint32_t g_answers = 0;  // futex word
int g_signal = 0;
bool g_wrapping = false;
pthread_key_t g_threadKey;

// Makes [base, base + ZVCRASH_THREAD_STACK_SIZE) the calling thread's alternate stack unless it
// has one at least as large or runs on its own now; the one it had goes into previous. From a
// signal handler, context is the handler's: the kernel puts the stack saved there back when the
// handler returns, so the new one is written there too. Safe at crash time.
bool installStack(void* base, stack_t* previous, ucontext_t* context) {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0) return false;
    if ((current.ss_flags & SS_ONSTACK) != 0) return false;
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= ZVCRASH_THREAD_STACK_SIZE) return false;
    stack_t mine = {};
    mine.ss_sp = base;
    mine.ss_size = ZVCRASH_THREAD_STACK_SIZE;
    if (sigaltstack(&mine, nullptr) != 0) return false;
    if (context != nullptr) context->uc_stack = mine;
    if (previous != nullptr) *previous = current;
    return true;
}

// Safe at crash time.
void futexWake(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

// Runs on each thread asked at start. Safe at crash time.
void onStackSignal(int, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (info->si_code == SI_TKILL && info->si_pid == getpid()) {
        const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        const uint32_t count = __atomic_load_n(&g_count, __ATOMIC_SEQ_CST);
        for (uint32_t i = 0; i < count; ++i) {
            if (__atomic_load_n(&g_slots[i].thread, __ATOMIC_SEQ_CST) != self) continue;
            uint32_t asked = SLOT_ASKED;
            // A repeated signal finds the slot taken and does nothing.
            if (!__atomic_compare_exchange_n(&g_slots[i].state, &asked, SLOT_CLAIMED, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
            installStack(g_stacks + size_t{i} * kMappedStackSize + kGuardSize, nullptr, static_cast<ucontext_t*>(context));
            __atomic_store_n(&g_slots[i].state, uint32_t{SLOT_ANSWERED}, __ATOMIC_SEQ_CST);
            __atomic_fetch_add(&g_answers, 1, __ATOMIC_SEQ_CST);
            futexWake(&g_answers);
            break;
        }
    }
    errno = savedErrno;
}

// What pthread_create hands the new thread; it lives until the thread ends when the thread was
// given a stack. Allocated by the creating thread, so the new one starts no allocator arena.
struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
    void* mapping;
    stack_t previous;
};

// Stacks of ended threads, kept for the next ones: unmapping memory that was used makes the kernel
// interrupt every processor running a thread of the process, far dearer than the rest of a
// thread's start and end.
constexpr size_t kCachedStacks = 16;
void* g_cached[kCachedStacks] = {};

// A stack mapping with its guard page: a cached one, else a new one; null when none can be had.
// Not safe at crash time: maps memory.
void* takeMapping() {
    for (void*& cached : g_cached) {
        if (void* mapping = __atomic_exchange_n(&cached, nullptr, __ATOMIC_SEQ_CST)) return mapping;
    }
    void* mapping = mmap(nullptr, kMappedStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    // An overflow of the handler itself meets the guard, not the memory below.
    mprotect(mapping, kGuardSize, PROT_NONE);
    return mapping;
}

// Keeps the mapping for a later thread, or unmaps it when the cache is full. Not safe at crash
// time: unmaps memory.
void returnMapping(void* mapping) {
    for (void*& cached : g_cached) {
        void* empty = nullptr;
        if (__atomic_compare_exchange_n(&cached, &empty, mapping, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
    }
    munmap(mapping, kMappedStackSize);
}

// At the end of a thread that was given a stack: the stack it had before comes back, and ours
// goes back to the cache. Not safe at crash time: frees memory; runs as the thread ends.
void releaseThreadStack(void* value) {
    auto* start = static_cast<ThreadStart*>(value);
    const void* ours = static_cast<uint8_t*>(start->mapping) + kGuardSize;
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0) {
        // Ending from a handler that runs on it: it cannot go now, so it stays mapped.
        std::free(start);
        return;
    }
    if (current.ss_sp == ours) {
        stack_t back = start->previous;
        if ((back.ss_flags & SS_DISABLE) != 0) back = {nullptr, SS_DISABLE, 0};
        if (sigaltstack(&back, nullptr) != 0) {
            std::free(start);
            return;
        }
    }
    returnMapping(start->mapping);
    std::free(start);
}

// The new thread's start: its stack first, then the routine it was made for. Not safe at crash
// time: maps memory.
void* startWithAStack(void* raw) {
    auto* start = static_cast<ThreadStart*>(raw);
    void* (*const routine)(void*) = start->routine;
    void* const argument = start->argument;
    start->mapping = takeMapping();
    const bool installed =
        start->mapping != nullptr && installStack(static_cast<uint8_t*>(start->mapping) + kGuardSize, &start->previous, nullptr);
    if (!installed || pthread_setspecific(g_threadKey, start) != 0) {
        if (installed) sigaltstack(&start->previous, nullptr);
        if (start->mapping != nullptr) returnMapping(start->mapping);
        std::free(start);
    }
    return routine(argument);
}

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

// A sanitizer's own pthread_create, when one runs in the process. A runtime linked into the
// executable (clang's) defines pthread_create weakly there, so ours replaces it and the lookup
// after ours finds the C library's: threads would start unknown to the sanitizer, whose leak check
// then misses what their stacks hold.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) __attribute__((weak));

namespace {

// The definition after ours: a sanitizer's, else the C library's. Not safe at crash time: the
// first call looks it up.
CreateFunction nextCreate() {
    static CreateFunction next = &__interceptor_pthread_create != nullptr
                                     ? &__interceptor_pthread_create
                                     : reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

// Safe at crash time.
uint64_t nowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

// Whether the thread blocks signo, from the SigBlk mask of its status file; a thread whose file
// cannot be read counts as blocking (it has ended, or cannot be asked). Not safe at crash time.
bool blocks(pid_t thread, int signo) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        return (mask >> (signo - 1)) & 1;
    }
    return true;
}

// Not safe at crash time: allocates.
void keepThread(pid_t thread, void* threads) { static_cast<std::vector<pid_t>*>(threads)->push_back(thread); }

// The threads of this process but the caller; false when they cannot be listed. Not safe at
// crash time: allocates.
bool listThreads(std::vector<pid_t>* out) {
    if (!zvcrash_async_thread_list_visit(keepThread, out)) return false;
    std::erase(*out, static_cast<pid_t>(syscall(SYS_gettid)));
    return true;
}

// Asks the threads not asked yet, then waits (bounded) for every asked one to answer, asking the
// silent ones again. Not safe at crash time: reads /proc.
void askAndWait(const std::vector<pid_t>& threads) {
    const pid_t process = getpid();
    for (const pid_t thread : threads) {
        bool known = false;
        for (uint32_t i = 0; i < g_count && !known; ++i) known = g_slots[i].thread == thread;
        if (known || g_count == g_capacity || blocks(thread, g_signal)) continue;
        const uint32_t index = g_count;
        g_slots[index] = {thread, SLOT_ASKED};
        __atomic_store_n(&g_count, index + 1, __ATOMIC_SEQ_CST);
        // A thread gone since the listing has no answer to give.
        if (syscall(SYS_tgkill, process, thread, g_signal) != 0) {
            __atomic_store_n(&g_slots[index].state, uint32_t{SLOT_ANSWERED}, __ATOMIC_SEQ_CST);
        }
    }
    const uint64_t deadline = nowNs() + ZVCRASH_THREAD_STACKS_WAIT_NS;
    for (;;) {
        uint32_t silent = 0;
        for (uint32_t i = 0; i < g_count; ++i) silent += __atomic_load_n(&g_slots[i].state, __ATOMIC_SEQ_CST) != SLOT_ANSWERED ? 1 : 0;
        const uint64_t now = nowNs();
        if (silent == 0 || now >= deadline) return;
        const uint32_t seen = __atomic_load_n(&g_answers, __ATOMIC_SEQ_CST);
        const timespec slice{0, static_cast<long>(kResendNs)};
        syscall(SYS_futex, &g_answers, FUTEX_WAIT_PRIVATE, seen, &slice, nullptr, 0);
        for (uint32_t i = 0; i < g_count; ++i) {
            if (__atomic_load_n(&g_slots[i].state, __ATOMIC_SEQ_CST) != SLOT_ASKED) continue;
            if (syscall(SYS_tgkill, process, g_slots[i].thread, g_signal) != 0) {
                __atomic_store_n(&g_slots[i].state, uint32_t{SLOT_ANSWERED}, __ATOMIC_SEQ_CST);
            }
        }
    }
}

}  // namespace

// Every pthread_create of the process. Not safe at crash time: allocates.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                                     void* (*routine)(void*), void* argument) noexcept {
    const CreateFunction next = nextCreate();
    if (next == nullptr) return EAGAIN;
    if (!__atomic_load_n(&g_wrapping, __ATOMIC_SEQ_CST)) return next(thread, attributes, routine, argument);
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return next(thread, attributes, routine, argument);
    *start = {routine, argument, nullptr, {}};
    const int result = next(thread, attributes, startWithAStack, start);
    if (result != 0) std::free(start);
    return result;
}

zvcrash_error_t zvcrash_async_thread_stacks_start() {
    static std::mutex starting;
    static bool started = false;
    std::lock_guard<std::mutex> hold(starting);
    if (started) return ZVCRASH_OK;
    started = true;

    if (pthread_key_create(&g_threadKey, releaseThreadStack) != 0) return ZVCRASH_ERR_INTERNAL;
    nextCreate();
    __atomic_store_n(&g_wrapping, true, __ATOMIC_SEQ_CST);

    const int chosen = zvcrash_async_unused_realtime_signal();
    if (chosen == 0) return ZVCRASH_ERR_INTERNAL;
    std::vector<pid_t> threads;
    if (!listThreads(&threads)) return ZVCRASH_ERR_INTERNAL;

    const size_t capacity = threads.size() + kSpareSlots;
    void* stacks = mmap(nullptr, capacity * kMappedStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void* slots = mmap(nullptr, capacity * sizeof(Slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stacks == MAP_FAILED || slots == MAP_FAILED) {
        if (stacks != MAP_FAILED) munmap(stacks, capacity * kMappedStackSize);
        if (slots != MAP_FAILED) munmap(slots, capacity * sizeof(Slot));
        return ZVCRASH_ERR_NOMEM;
    }
    for (size_t i = 0; i < capacity; ++i) mprotect(static_cast<uint8_t*>(stacks) + i * kMappedStackSize, kGuardSize, PROT_NONE);
    g_stacks = static_cast<uint8_t*>(stacks);
    g_slots = static_cast<Slot*>(slots);
    g_capacity = static_cast<uint32_t>(capacity);

    struct sigaction action = {};
    action.sa_sigaction = onStackSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(chosen, &action, nullptr) != 0) return ZVCRASH_ERR_INTERNAL;
    g_signal = chosen;

    // A thread whose pthread_create began before the wrapping may appear after the first listing.
    askAndWait(threads);
    threads.clear();
    if (listThreads(&threads)) askAndWait(threads);
    return ZVCRASH_OK;
}

bool zvcrash_async_thread_stacks_covered() {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0) return false;
    return (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= ZVCRASH_THREAD_STACK_SIZE;
}
