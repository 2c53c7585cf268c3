#include "crashreporter/async/threads/zvcrash_async_thread_stacks.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <threads.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "crashreporter/async/memory/zvcrash_async_atomic.h"
#include "crashreporter/async/memory/zvcrash_async_descriptors.h"
#include "crashreporter/async/memory/zvcrash_async_raw_syscall.h"
#include "crashreporter/async/threads/zvcrash_async_thread_list.h"
#include "crashreporter/async/threads/zvcrash_async_thread_rendezvous.h"
#include "crashreporter/async/threads/zvcrash_async_thread_timers.h"

namespace {

constexpr size_t kGuardSize = 4096;
constexpr size_t kMappedStackSize = kGuardSize + ZVCRASH_THREAD_STACK_SIZE;
// How long to wait for answers before looking at the silent threads again: a runtime that defers
// signals (a sanitizer's) can hold one back until the thread next enters it.
constexpr uint64_t kResendNs = 5'000'000;
// The pause between the two looks that tell a thread running on from one that only passes by.
constexpr uint64_t kSecondLookNs = 2'000'000;
// How long enable goes on looking at threads that run on between looks or are still starting.
constexpr uint64_t kLookAgainNs = 250'000'000;
// The catch-up looks again after this, twice as long each time up to the cap.
constexpr uint64_t kCatchUpFirstNs = 10'000'000;
constexpr uint64_t kCatchUpCapNs = 1'000'000'000;
// Threads the table can follow: one page holds 128, pages are touched only as threads come.
constexpr uint32_t kMaxSlots = 32768;

constexpr int kCrashSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};

enum SlotState : uint32_t {
    SLOT_WAITING = 1,  // listed, not asked yet
    SLOT_ASKED = 2,
    SLOT_CLAIMED = 3,
    SLOT_ANSWERED = 4,
    SLOT_GONE = 5,  // ended before it answered
};

// Why a thread is still waiting to be asked.
enum Reason : uint32_t {
    REASON_NONE = 0,
    REASON_CUT_SHORT,  // in a call a signal would cut short
    REASON_BLOCKS,  // blocks the signal
    REASON_NO_MEMORY,  // its stack could not be mapped
    REASON_UNREADABLE,  // its state could not be read
};

// How the handler takes up a wait the signal cut short.
enum Resume : uint32_t {
    RESUME_NONE = 0,  // nothing to take up: running, or in a call that restarts by itself
    RESUME_RESTART = 1,  // restart_syscall: the kernel kept where the wait stood (a relative sleep, poll, a timed futex wait)
    RESUME_REPEAT = 2,  // the same call again: its deadline is absolute, it has none, or the kernel wrote back what is left
};

// The call a thread was seen waiting in: number, arguments and the address after it.
struct Call {
    long number;
    unsigned long args[6];
    unsigned long pc;
    uint32_t resume;
};

// One thread alive at start. thread, state, mapping and call are read by the handler (call is
// written only before the thread is asked); the rest only by the thread that asks (the starting
// one, then the catch-up).
struct Slot {
    pid_t thread;
    uint32_t state;
    void* mapping;
    Call call;
    uint64_t switches;  // voluntary context switches at the last look
    uint32_t reason;
    bool runningBefore;  // running at the last look
};

// Set by start before the handler is installed; the handler only reads them.
Slot* g_slots = nullptr;
uint32_t g_count = 0;
uint32_t g_answers = 0;  // futex word
int g_signal = 0;
bool g_wrapping = false;
pthread_key_t g_threadKey;
zvcrash_async_thread_stacks_notice g_notice = nullptr;
uint32_t g_caughtUp = 0;  // futex word: 1 once nothing is left to catch up
uint32_t g_catchUpLooks = 0;  // the catch-up's passes over the table so far
uint32_t g_mappingNoticed = 0;

using zvcrash::async::load;
using zvcrash::async::store;

// Not safe at crash time: the notice logs.
void notice(const std::string& text) {
    if (zvcrash_async_thread_stacks_notice to = load(&g_notice)) to(text.c_str());
}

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

// When the signal cut short the very wait the thread was seen in (it stands at the address after
// that call with the same arguments, and the call answers EINTR), waits on from here as the
// kernel would have without a handler, and puts the wait's own result where the call's goes.
// Only on the live signal frame, which the kernel puts between this frame and the interrupted
// stack pointer: a runtime that defers handlers (ThreadSanitizer's) hands over a copy once the
// call has returned, whose arguments may point into frames that are gone. Safe at crash time.
void resumeCutShortWait(const Call& call, ucontext_t* context) {
#if defined(__x86_64__)
    if (call.resume == RESUME_NONE) return;
    greg_t* registers = context->uc_mcontext.gregs;
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto frame = reinterpret_cast<uintptr_t>(context);
    const auto interrupted = static_cast<uintptr_t>(registers[REG_RSP]);
    if (!(here < frame && frame < interrupted && interrupted - here < (uintptr_t{1} << 20))) return;
    if (static_cast<unsigned long>(registers[REG_RIP]) != call.pc || registers[REG_RAX] != -EINTR) return;
    const int argumentRegisters[6] = {REG_RDI, REG_RSI, REG_RDX, REG_R10, REG_R8, REG_R9};
    for (int i = 0; i < 6; ++i) {
        if (static_cast<unsigned long>(registers[argumentRegisters[i]]) != call.args[i]) return;
    }
    const auto arg = [&](int i) { return static_cast<long>(call.args[i]); };
    registers[REG_RAX] = call.resume == RESUME_RESTART
                             ? zvcrash_async_raw_syscall(SYS_restart_syscall)
                             : zvcrash_async_raw_syscall(call.number, arg(0), arg(1), arg(2), arg(3), arg(4), arg(5));
#else
    (void)call;
    (void)context;
#endif
}

// Runs on each thread asked. Safe at crash time.
void onStackSignal(int, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (info->si_code == SI_TKILL && info->si_pid == getpid()) {
        const pid_t self = zvcrash_async_current_thread_port();
        const uint32_t count = load(&g_count);
        for (uint32_t i = 0; i < count; ++i) {
            Slot* slot = &g_slots[i];
            if (load(&slot->thread) != self) continue;
            uint32_t asked = SLOT_ASKED;
            // A repeated signal finds the slot taken and does nothing.
            if (!__atomic_compare_exchange_n(&slot->state, &asked, SLOT_CLAIMED, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) continue;
            installStack(static_cast<uint8_t*>(load(&slot->mapping)) + kGuardSize, nullptr, static_cast<ucontext_t*>(context));
            store(&slot->state, uint32_t{SLOT_ANSWERED});
            __atomic_fetch_add(&g_answers, 1, __ATOMIC_SEQ_CST);
            zvcrash_async_futex_wake(&g_answers);
            // Last: the wait may go on for long, and the stack is in place already.
            resumeCutShortWait(slot->call, static_cast<ucontext_t*>(context));
            break;
        }
    }
    errno = savedErrno;
}

// Whether the reserved signal still runs our handler: the program may have taken it since.
// Safe at crash time.
bool signalStillOurs() { return zvcrash_async_signal_runs(load(&g_signal), onStackSignal); }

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

// Puts the stack the thread had before back when ours is still installed. Not safe at crash time.
// False when ours is in use now (the thread ends from a handler running on it) and must stay.
bool uninstallStack(const void* mapping, const stack_t& previous) {
    const void* ours = static_cast<const uint8_t*>(mapping) + kGuardSize;
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0) return false;
    if (current.ss_sp == ours) {
        stack_t back = previous;
        if ((back.ss_flags & SS_DISABLE) != 0) back = {nullptr, SS_DISABLE, 0};
        if (sigaltstack(&back, nullptr) != 0) return false;
    }
    return true;
}

// At the end of a thread that was given a stack: the stack it had before comes back, and ours
// goes back to the cache. Not safe at crash time: frees memory; runs as the thread ends.
void releaseThreadStack(void* value) {
    auto* start = static_cast<ThreadStart*>(value);
    if (uninstallStack(start->mapping, start->previous)) returnMapping(start->mapping);
    std::free(start);
}

// Says once that a thread goes without a stack for want of memory. Not safe at crash time.
void noticeNoMemory() {
    uint32_t never = 0;
    if (__atomic_compare_exchange_n(&g_mappingNoticed, &never, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        notice("A thread has no alternate signal stack: its stack could not be mapped (" + std::string(std::strerror(ENOMEM)) +
               "); a stack overflow on it ends the process without a report");
    }
}

// The new thread's start: its stack first, then the routine it was made for. Not safe at crash
// time: maps memory.
void* startWithAStack(void* raw) {
    auto* start = static_cast<ThreadStart*>(raw);
    void* (*const routine)(void*) = start->routine;
    void* const argument = start->argument;
    start->mapping = takeMapping();
    if (start->mapping == nullptr) noticeNoMemory();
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
// The static C library's own thread start, under the name its other parts call it by. A static
// program has no dynamic lookup to find it, and ours has taken the public name.
extern "C" int __pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) __attribute__((weak));

namespace {

// Makes a static link bring in the C library's thread start, which nothing else asks for once
// ours defines pthread_create: the C11 thread start calls it. In a dynamic program it names a
// function the C library exports.
[[maybe_unused]] __attribute__((used)) int (*const g_bringsInThreadStart)(thrd_t*, thrd_start_t, void*) = thrd_create;

// The definition after ours: a sanitizer's, else the C library's. Not safe at crash time: the
// first call looks it up.
CreateFunction nextCreate() {
    static CreateFunction next = [] {
        if (&__interceptor_pthread_create != nullptr) return &__interceptor_pthread_create;
        if (auto found = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"))) return found;
        return &__pthread_create != nullptr ? &__pthread_create : static_cast<CreateFunction>(nullptr);
    }();
    return next;
}

// Not safe at crash time: sleeps.
void sleepNs(uint64_t ns) {
    timespec pause{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The first bytes of a small /proc file, NUL-terminated; false when it cannot be read.
// Not safe at crash time.
bool readProcFile(const char* path, char* buffer, size_t size) {
    const size_t filled = zvcrash_async_read_file(path, buffer, size - 1);
    buffer[filled] = '\0';
    return filled > 0;
}

// What one look at a thread saw.
enum class Seen { Gone, Unreadable, Blocks, Starting, Running, Quiet, CutShort };

// One look: what was seen, the voluntary context switches, and the call it waits in.
struct Look {
    Seen seen;
    uint64_t switches;
    Call call;
    bool runnable;  // blocking the signal, but in no wait
};

// Whether a read on fd waits in a way a signal under SA_RESTART does not cut short: a pipe, or a
// socket without time-outs (with one the kernel answers EINTR). Not safe at crash time.
bool quietDescriptor(long fd) {
    struct stat info;
    if (fd < 0 || fd > INT_MAX || fstat(static_cast<int>(fd), &info) != 0) return false;
    if (S_ISFIFO(info.st_mode)) return true;
    if (!S_ISSOCK(info.st_mode)) return false;
    for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval timeout{};
        socklen_t length = sizeof timeout;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, option, &timeout, &length) != 0) return false;
        if (timeout.tv_sec != 0 || timeout.tv_usec != 0) return false;
    }
    return true;
}

// Under ThreadSanitizer (zvcrash_async_signals_deferred_by_runtime) our handler runs at once only
// while the thread is in one of the runtime's blocking interceptors; otherwise later, once the
// cut-short call has returned to the program.
// Whether a wait the handler would take up is one that ThreadSanitizer's blocking interceptors
// make (sleep, usleep and nanosleep sleep on CLOCK_REALTIME, relative; poll; epoll_wait without a
// time-out), so that our handler runs while the call is still live. Not safe at crash time.
bool liveUnderDeferringRuntime(long nr, const unsigned long* args) {
    switch (nr) {
#if defined(__x86_64__)
        case SYS_clock_nanosleep:
            return args[0] == CLOCK_REALTIME && args[1] == 0;
        case SYS_nanosleep:
        case SYS_poll:
        case SYS_epoll_wait:
        case SYS_epoll_pwait:
            return true;
#endif
        default:
            return false;
    }
}

// Whether a thread waiting in the call number nr with these arguments goes on waiting after our
// handler has run: the kernel restarts it under SA_RESTART, or it is no call at all but a page
// fault (RESUME_NONE), or the handler takes the wait up again as the kernel would have without a
// handler (*resume says how). Anything else (a finite epoll_wait, whose time already waited
// nobody kept; a socket with time-outs; a timed signal wait; System V waits) is cut short.
// Not safe at crash time.
bool quietCall(long nr, const unsigned long* args, uint32_t* resume) {
    *resume = RESUME_NONE;
    switch (nr) {
        case -1:
            return true;
        case SYS_futex: {
            const unsigned long command = args[1] & ~static_cast<unsigned long>(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
            if (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET) {
                *resume = args[3] == 0 ? RESUME_NONE : RESUME_RESTART;
                return true;
            }
            return command == FUTEX_LOCK_PI || command == 13;  // FUTEX_LOCK_PI2
        }
        case SYS_wait4:
        case SYS_waitid:
            return true;
#if defined(__x86_64__)
        case SYS_nanosleep:
        case SYS_poll:
            *resume = RESUME_RESTART;
            return true;
        case SYS_clock_nanosleep:
            *resume = (args[1] & TIMER_ABSTIME) != 0 ? RESUME_REPEAT : RESUME_RESTART;
            return true;
        case SYS_ppoll:
        case SYS_select:
        case SYS_pselect6:
        case SYS_pause:
        case SYS_rt_sigsuspend:
            *resume = RESUME_REPEAT;
            return true;
        case SYS_epoll_wait:
        case SYS_epoll_pwait:
            *resume = RESUME_REPEAT;
            return static_cast<int>(args[3]) < 0;
        case SYS_epoll_pwait2:
        case SYS_rt_sigtimedwait:
            *resume = RESUME_REPEAT;
            return args[SYS_epoll_pwait2 == nr ? 3 : 2] == 0;
#endif
        // Reads only: a write the signal interrupts after part of its bytes went through
        // returns the part, and so does a receive that waits for all it asked.
        case SYS_read:
        case SYS_readv:
        case SYS_accept:
        case SYS_accept4:
            return quietDescriptor(static_cast<long>(args[0]));
        case SYS_recvfrom:
            if ((args[3] & MSG_WAITALL) != 0) return false;
            return quietDescriptor(static_cast<long>(args[0]));
        case SYS_recvmsg:
            if ((args[2] & MSG_WAITALL) != 0) return false;
            return quietDescriptor(static_cast<long>(args[0]));
        default:
            return false;
    }
}

// One look at a thread: whether it blocks signo, its voluntary context switches, and what it is
// doing, from its status and syscall files. Not safe at crash time: reads /proc.
Look lookAt(pid_t thread, int signo) {
    Look look = {};
    char path[64];
    char text[2048];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(thread));
    if (!readProcFile(path, text, sizeof text)) {
        look.seen = access(path, F_OK) == 0 ? Seen::Unreadable : Seen::Gone;
        return look;
    }
    const char* blocked = std::strstr(text, "\nSigBlk:");
    const char* voluntary = std::strstr(text, "\nvoluntary_ctxt_switches:");
    const char* state = std::strstr(text, "\nState:");
    if (blocked == nullptr || voluntary == nullptr || state == nullptr) {
        look.seen = Seen::Unreadable;
        return look;
    }
    // A main thread ended with pthread_exit stays listed, and takes no signal.
    state += 7;
    while (*state == ' ' || *state == '\t') ++state;
    if (*state == 'Z' || *state == 'X') {
        look.seen = Seen::Gone;
        return look;
    }
    const unsigned long long mask = std::strtoull(blocked + 8, nullptr, 16);
    look.switches = std::strtoull(voluntary + 25, nullptr, 10);
    if (((mask >> (signo - 1)) & 1) != 0) {
        // A thread the C library is still starting runs with every signal blocked, the library's
        // own two below SIGRTMIN too (which no program can block), and has never slept. It
        // unblocks them just before its routine: a signal sent now waits until then, and its
        // handler installs the stack before the routine runs, however late the thread is
        // scheduled.
        constexpr unsigned long long kLibraryOwn = (1ull << (32 - 1)) | (1ull << (33 - 1));
        if ((mask & kLibraryOwn) == kLibraryOwn && look.switches == 0) {
            look.seen = Seen::Starting;
            return look;
        }
        look.seen = Seen::Blocks;
        // It may also be in another short stretch with every signal blocked: seen running, it
        // is worth another look soon.
        std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
        look.runnable = readProcFile(path, text, sizeof text) && std::strncmp(text, "running", 7) == 0;
        return look;
    }

    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
    if (!readProcFile(path, text, sizeof text)) {
        look.seen = access(path, F_OK) == 0 ? Seen::Unreadable : Seen::Gone;
        return look;
    }
    if (std::strncmp(text, "running", 7) == 0) {
        look.seen = Seen::Running;
        return look;
    }
    // "number arg0 ... arg5 sp pc"
    char* at = text;
    look.call.number = std::strtol(at, &at, 10);
    for (unsigned long& arg : look.call.args) arg = std::strtoul(at, &at, 16);
    std::strtoul(at, &at, 16);
    look.call.pc = std::strtoul(at, &at, 16);
    // Inside sigwaitinfo the status shows the thread's mask less the signals it waits for; the
    // wait would take ours as the program's own.
    if (look.call.number == SYS_rt_sigtimedwait && zvcrash_async_signal_set_holds(look.call.args[0], signo)) {
        look.seen = Seen::Blocks;
        return look;
    }
    bool quiet = quietCall(look.call.number, look.call.args, &look.call.resume);
    if (quiet && look.call.resume != RESUME_NONE && zvcrash_async_signals_deferred_by_runtime()) {
        quiet = liveUnderDeferringRuntime(look.call.number, look.call.args);
    }
    look.seen = quiet ? Seen::Quiet : Seen::CutShort;
    return look;
}

// Not safe at crash time (meant for the asking side).
bool sameCall(const Call& a, const Call& b) {
    return a.number == b.number && a.pc == b.pc && a.resume == b.resume && std::memcmp(a.args, b.args, sizeof a.args) == 0;
}

// Whether a look allows the signal now: waiting in a call that goes on waiting, still being
// started, or running on both looks with no sleep in between (a thread that only passes through
// user code between two waits would likely be in the next one when the signal lands). Updates
// what the slot remembers; the call seen goes into *call. Not safe at crash time: reads /proc.
bool quietNow(Slot* slot, Call* call) {
    const Look look = lookAt(slot->thread, g_signal);
    const bool runningBefore = slot->runningBefore;
    const uint64_t switchesBefore = slot->switches;
    const uint64_t switches = look.switches;
    slot->runningBefore = look.seen == Seen::Running;
    slot->switches = switches;
    *call = look.call;
    switch (look.seen) {
        case Seen::Gone:
            store(&slot->state, uint32_t{SLOT_GONE});
            return false;
        case Seen::Unreadable:
            slot->reason = REASON_UNREADABLE;
            return false;
        case Seen::Blocks:
            slot->reason = REASON_BLOCKS;
            slot->runningBefore = look.runnable;
            return false;
        case Seen::Starting:
            return true;
        case Seen::CutShort:
            slot->reason = REASON_CUT_SHORT;
            return false;
        case Seen::Running:
            slot->reason = REASON_CUT_SHORT;
            return runningBefore && switches == switchesBefore;
        case Seen::Quiet:
            return true;
    }
    return false;
}

// Maps the slot's stack and sends the signal. Not safe at crash time: maps memory.
void ask(Slot* slot) {
    if (load(&slot->mapping) == nullptr) {
        void* mapping = takeMapping();
        if (mapping == nullptr) {
            slot->reason = REASON_NO_MEMORY;
            return;
        }
        store(&slot->mapping, mapping);
    }
    store(&slot->state, uint32_t{SLOT_ASKED});
    // A thread gone since the look has no answer to give.
    if (syscall(SYS_tgkill, getpid(), slot->thread, g_signal) != 0) store(&slot->state, uint32_t{SLOT_GONE});
}

// Adds the threads not in the table yet, as waiting. Not safe at crash time: allocates.
void addThreads(const std::vector<pid_t>& threads) {
    for (const pid_t thread : threads) {
        const uint32_t count = load(&g_count);
        bool known = false;
        for (uint32_t i = 0; i < count && !known; ++i) known = g_slots[i].thread == thread;
        if (known) continue;
        if (count == kMaxSlots) {
            notice("More threads than " + std::to_string(kMaxSlots) + " at enable: the rest have no alternate signal stack");
            return;
        }
        g_slots[count] = {thread, SLOT_WAITING, nullptr, {}, 0, REASON_NONE, false};
        store(&g_count, count + 1);
    }
}

// What one pass over the table left.
struct Examined {
    uint32_t open;  // still waiting or asked
    uint32_t running;  // waiting, and running at this look: a second look may let it be asked
};

// Looks at every waiting thread (unless told not to) and asks those that can be asked quietly.
// Under a runtime that
// defers signals (which may still hold one back), also repeats the signal to asked ones that
// have not answered, under the same rule; the kernel itself never loses one. Not safe at crash
// time: reads /proc.
Examined examine(bool waiting = true) {
    Examined examined = {0, 0};
    const bool repeat = zvcrash_async_signals_deferred_by_runtime();
    const uint32_t count = load(&g_count);
    for (uint32_t i = 0; i < count; ++i) {
        Slot* slot = &g_slots[i];
        const uint32_t state = load(&slot->state);
        if (state == SLOT_ASKED && !repeat) {
            ++examined.open;
            continue;
        }
        if (state != SLOT_WAITING && state != SLOT_ASKED) continue;
        if (state == SLOT_WAITING && !waiting) {
            ++examined.open;
            continue;
        }
        if (!signalStillOurs()) {
            ++examined.open;
            return examined;
        }
        Call call = {};
        if (quietNow(slot, &call)) {
            if (state == SLOT_WAITING) {
                slot->call = call;
                ask(slot);
            } else if (sameCall(call, slot->call) && load(&slot->state) == SLOT_ASKED &&
                       syscall(SYS_tgkill, getpid(), slot->thread, g_signal) != 0) {
                // Repeated only while the thread waits as it did when asked: the handler takes
                // up that wait and no other.
                store(&slot->state, uint32_t{SLOT_GONE});
            }
        }
        const uint32_t now = load(&slot->state);
        if (now == SLOT_WAITING || now == SLOT_ASKED) ++examined.open;
        if (now == SLOT_WAITING && slot->runningBefore) ++examined.running;
    }
    return examined;
}

// Waits (bounded) for the asked threads to answer; under a runtime that defers signals, looks
// again at the silent ones between slices (the waiting ones are the catch-up's). Not safe at
// crash time: reads /proc.
void settle(uint64_t deadline) {
    for (;;) {
        uint32_t asked = 0;
        const uint32_t count = load(&g_count);
        for (uint32_t i = 0; i < count; ++i) asked += load(&g_slots[i].state) == SLOT_ASKED ? 1 : 0;
        if (asked == 0 || zvcrash_async_monotonic_ns() >= deadline) return;
        const uint32_t seen = load(&g_answers);
        zvcrash_async_futex_wait(&g_answers, seen, kResendNs);
        if (zvcrash_async_signals_deferred_by_runtime()) examine(false);
    }
}

// The threads of this process but the caller; false when they cannot be listed. Not safe at
// crash time: allocates.
void keepThread(pid_t thread, void* threads) { static_cast<std::vector<pid_t>*>(threads)->push_back(thread); }
bool listThreads(std::vector<pid_t>* out) {
    if (!zvcrash_async_thread_list_visit(keepThread, out)) return false;
    std::erase(*out, zvcrash_async_current_thread_port());
    return true;
}

// Says which threads are left without a stack, and why. Not safe at crash time.
void noticeLeftOver(bool signalTaken) {
    uint32_t byReason[5] = {};
    uint32_t silent = 0;
    const uint32_t count = load(&g_count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t state = load(&g_slots[i].state);
        if (state == SLOT_WAITING) ++byReason[g_slots[i].reason < 5 ? g_slots[i].reason : REASON_UNREADABLE];
        if (state == SLOT_ASKED) ++silent;
    }
    std::string parts;
    auto add = [&](uint32_t n, const std::string& what) {
        if (n == 0) return;
        parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(byReason[REASON_CUT_SHORT] + byReason[REASON_NONE], "waiting in calls a signal would cut short");
    add(byReason[REASON_BLOCKS], "blocking signal " + std::to_string(g_signal));
    add(byReason[REASON_NO_MEMORY], "whose stack could not be mapped");
    add(byReason[REASON_UNREADABLE], "whose state could not be read");
    add(silent, "that did not answer");
    if (parts.empty()) return;
    const std::string why = signalTaken ? " (signal " + std::to_string(g_signal) + " now runs the program's own handler)" : "";
    notice("Threads alive at enable without an alternate signal stack" + why + ": " + parts +
           "; a stack overflow on them ends the process without a report");
}

// The catch-up: looks at the threads left at start, more and more seldom, until each has its
// stack or ZVCRASH_THREAD_STACKS_CATCH_UP_NS have passed. Not safe at crash time: reads /proc.
void* catchUp(void*) {
    const uint64_t deadline = zvcrash_async_monotonic_ns() + ZVCRASH_THREAD_STACKS_CATCH_UP_NS;
    uint64_t interval = kCatchUpFirstNs;
    bool signalTaken = false;
    for (;;) {
        sleepNs(interval);
        interval = interval * 2 < kCatchUpCapNs ? interval * 2 : kCatchUpCapNs;
        if (!signalStillOurs()) {
            signalTaken = true;
            break;
        }
        const bool done = examine().open == 0;
        __atomic_fetch_add(&g_catchUpLooks, 1, __ATOMIC_SEQ_CST);
        if (done || zvcrash_async_monotonic_ns() >= deadline) break;
    }
    noticeLeftOver(signalTaken);
    store(&g_caughtUp, 1u);
    zvcrash_async_futex_wake(&g_caughtUp);
    return nullptr;
}

}  // namespace

// Every pthread_create of the process. Not safe at crash time: allocates.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                                     void* (*routine)(void*), void* argument) noexcept {
    const CreateFunction next = nextCreate();
    if (next == nullptr) return EAGAIN;
    if (!load(&g_wrapping)) return next(thread, attributes, routine, argument);
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return next(thread, attributes, routine, argument);
    *start = {routine, argument, nullptr, {}};
    const int result = next(thread, attributes, startWithAStack, start);
    if (result != 0) std::free(start);
    return result;
}

zvcrash_error_t zvcrash_async_thread_stacks_start(zvcrash_async_thread_stacks_notice noticeTo) {
    static std::mutex starting;
    static bool started = false;
    std::lock_guard<std::mutex> hold(starting);
    if (started) return ZVCRASH_OK;
    started = true;
    store(&g_notice, noticeTo);
    zvcrash_async_thread_timers_link();

    if (pthread_key_create(&g_threadKey, releaseThreadStack) != 0) return ZVCRASH_ERR_INTERNAL;
    if (nextCreate() == nullptr) return ZVCRASH_ERR_INTERNAL;
    store(&g_wrapping, true);

    const int chosen = zvcrash_async_unused_realtime_signal();
    if (chosen == 0) return ZVCRASH_ERR_INTERNAL;
    void* slots = mmap(nullptr, kMaxSlots * sizeof(Slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (slots == MAP_FAILED) return ZVCRASH_ERR_NOMEM;
    g_slots = static_cast<Slot*>(slots);

    struct sigaction action = {};
    action.sa_sigaction = onStackSignal;
    // Restarted under SA_RESTART: the waits we interrupt go on as if nothing had happened.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(chosen, &action, nullptr) != 0) return ZVCRASH_ERR_INTERNAL;
    store(&g_signal, chosen);

    std::vector<pid_t> threads;
    if (!listThreads(&threads)) {
        store(&g_caughtUp, 1u);
        return ZVCRASH_ERR_INTERNAL;
    }
    // Looks a moment apart: what runs on is asked after the second. A thread seen running that
    // slept in between (a loop of short sleeps), or one running with every signal blocked for a
    // moment, is looked at again for a while, so that it has its stack when enable returns
    // rather than from the catch-up later. Then a second listing: a thread whose pthread_create
    // began before the wrapping may appear after the first.
    const uint64_t deadline = zvcrash_async_monotonic_ns() + ZVCRASH_THREAD_STACKS_WAIT_NS;
    const uint64_t looking = zvcrash_async_monotonic_ns() + kLookAgainNs;
    for (int listing = 0; listing < 2; ++listing) {
        addThreads(threads);
        while (examine().running != 0 && zvcrash_async_monotonic_ns() < looking) sleepNs(kSecondLookNs);
        settle(deadline);
        threads.clear();
        if (!listThreads(&threads)) break;
    }

    // Threads asked that have not answered yet are the catch-up's too: on a loaded machine, or
    // with thousands of threads, answers keep coming after the wait above, and a thread is said
    // to be without a stack only once the catch-up has given up on it.
    uint32_t open = 0;
    for (uint32_t i = 0; i < load(&g_count); ++i) {
        const uint32_t state = load(&g_slots[i].state);
        open += state == SLOT_WAITING || state == SLOT_ASKED ? 1 : 0;
    }
    pthread_t catching;
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    if (open == 0 || pthread_create(&catching, &detached, catchUp, nullptr) != 0) {
        noticeLeftOver(!signalStillOurs());
        store(&g_caughtUp, 1u);
    }
    pthread_attr_destroy(&detached);
    return ZVCRASH_OK;
}

int zvcrash_async_thread_stacks_signal() { return load(&g_signal); }

bool zvcrash_async_thread_stacks_wait_caught_up(uint64_t timeout_ns) {
    const uint64_t deadline = zvcrash_async_monotonic_ns() + timeout_ns;
    for (;;) {
        if (load(&g_caughtUp) != 0) return true;
        const uint64_t now = zvcrash_async_monotonic_ns();
        if (now >= deadline) return false;
        zvcrash_async_futex_wait(&g_caughtUp, 0u, deadline - now < kCatchUpCapNs ? deadline - now : kCatchUpCapNs);
    }
}

uint32_t zvcrash_async_thread_stacks_catch_up_looks() { return load(&g_catchUpLooks); }

bool zvcrash_async_thread_stacks_covered() {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0) return false;
    return (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= ZVCRASH_THREAD_STACK_SIZE;
}

void zvcrash_async_thread_stacks_borrow(zvcrash_async_thread_stack_loan* loan) {
    loan->mapping = nullptr;
    loan->lent = false;
    if (!load(&g_wrapping)) return;
    sigset_t unblock;
    sigemptyset(&unblock);
    for (const int signo : kCrashSignals) sigaddset(&unblock, signo);
    // Answering the rendezvous gives the report this thread's registers.
    if (zvcrash_async_thread_rendezvous_owned()) sigaddset(&unblock, zvcrash_async_thread_rendezvous_signal());
    if (pthread_sigmask(SIG_UNBLOCK, &unblock, &loan->mask) != 0) return;
    loan->lent = true;
    if (zvcrash_async_thread_stacks_covered()) return;
    void* mapping = takeMapping();
    if (mapping == nullptr) {
        noticeNoMemory();
        return;
    }
    if (installStack(static_cast<uint8_t*>(mapping) + kGuardSize, &loan->previous, nullptr)) {
        loan->mapping = mapping;
    } else {
        returnMapping(mapping);
    }
}

void zvcrash_async_thread_stacks_give_back(zvcrash_async_thread_stack_loan* loan) {
    if (loan->mapping != nullptr && uninstallStack(loan->mapping, loan->previous)) returnMapping(loan->mapping);
    loan->mapping = nullptr;
    if (loan->lent) pthread_sigmask(SIG_SETMASK, &loan->mask, nullptr);
    loan->lent = false;
}
