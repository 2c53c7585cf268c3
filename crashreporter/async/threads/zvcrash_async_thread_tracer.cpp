#include "crashreporter/async/threads/zvcrash_async_thread_tracer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>

#include "crashreporter/async/memory/zvcrash_async_raw_syscall.h"
#include "crashreporter/async/threads/zvcrash_async_thread_list.h"

// What the caller and the helper share. The helper writes everything but release; the caller
// reads it once the helper holds the threads (or has ended).
struct zvcrash_async_thread_trace_block {
    // The helper's phase, a futex word: running, then holding; the kernel clears it and wakes
    // the caller when the helper ends (CLONE_CHILD_CLEARTID).
    uint32_t phase;
    // Set by the caller to let the threads go, a futex word.
    uint32_t release;
    pid_t process;
    pid_t caller;
    uint32_t capacity;
    uint32_t count;
    // The helper found more threads than the table holds: it let them all go.
    uint32_t overflow;
    // Seized threads not yet stopped or ended (the helper's own count).
    uint32_t seized;
    // "/proc/PID/task", NUL-terminated.
    char task_path[32];
    zvcrash_async_thread_trace_entry* entries;
    // Indexes of the listed entries in thread id order, made by the caller; listed of them.
    uint32_t* order;
    uint32_t listed;
};

namespace {

// The helper's phases; 0 once it has ended.
constexpr uint32_t kHelperRunning = 1;
constexpr uint32_t kHelperHolding = 2;

// The kernel's "restart unless a handler runs" result, which user space never sees.
constexpr int64_t kRestartNoHandler = -514;

constexpr size_t kPage = 4096;
constexpr size_t kHelperStack = 64 * 1024;
// Listings of the threads until one finds no new thread: a thread that is not stopped may start
// more meanwhile.
constexpr int kMaxPasses = 16;
// How long the caller waits for the helper beyond the helper's own bound, before it gives up on it.
constexpr uint64_t kHelperSlackNs = 4'000'000'000;

// ---- The helper. It shares the caller's memory, descriptors and thread pointer, runs on its own
// stack with every signal blocked, and calls nothing but the system: nothing here may be
// instrumented by a sanitizer or touch errno, and no function of the C library is called.

#define ZVCRASH_HELPER __attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector, noinline))
#define ZVCRASH_HELPER_INLINE __attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector, always_inline)) inline

// Safe at crash time.
ZVCRASH_HELPER_INLINE long rawPtrace(long request, pid_t thread, long address, long data) {
    return zvcrash_async_raw_syscall(SYS_ptrace, request, thread, address, data);
}

// Safe at crash time.
ZVCRASH_HELPER uint64_t helperNowNs() {
    struct timespec now = {0, 0};
    zvcrash_async_raw_syscall(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now));
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

// The entry of thread, or null. Safe at crash time.
ZVCRASH_HELPER zvcrash_async_thread_trace_entry* helperEntryOf(zvcrash_async_thread_trace_block* block, pid_t thread) {
    for (uint32_t i = 0; i < block->count; ++i) {
        if (block->entries[i].thread == thread) return &block->entries[i];
    }
    return nullptr;
}

// Appends text at out[*at]. Safe at crash time.
ZVCRASH_HELPER void helperAppend(char* out, size_t* at, const char* text) {
    for (const char* c = text; *c != '\0'; ++c) out[(*at)++] = *c;
    out[*at] = '\0';
}

// Whether the thread has ended but stays listed (a main thread gone with pthread_exit), as the
// state letter of /proc/PID/task/TID/stat says. Safe at crash time.
ZVCRASH_HELPER bool helperThreadEnded(const zvcrash_async_thread_trace_block* block, pid_t thread) {
    char path[sizeof block->task_path + 1 + ZVCRASH_ASYNC_DECIMAL_SIZE + 5];
    size_t at = 0;
    helperAppend(path, &at, block->task_path);
    helperAppend(path, &at, "/");
    at += zvcrash_async_decimal(static_cast<uint32_t>(thread), path + at);
    helperAppend(path, &at, "/stat");
    return zvcrash_async_raw_stat_says_ended(path);
}

// Seizes a newly listed thread and asks it to stop. Safe at crash time.
ZVCRASH_HELPER void helperSeize(zvcrash_async_thread_trace_block* block, pid_t thread) {
    if (block->count == block->capacity) {
        block->overflow = 1;
        return;
    }
    zvcrash_async_thread_trace_entry* entry = &block->entries[block->count];
    entry->thread = thread;
    entry->signal = 0;
    entry->error = 0;
    // No options: the threads it starts are not traced, and none is killed when the helper ends.
    const long seized = rawPtrace(PTRACE_SEIZE, thread, 0, 0);
    if (seized == -ESRCH) return;  // gone since the listing
    ++block->count;
    if (seized != 0) {
        // Tracing a thread that has ended is refused too: that is no refusal.
        const bool ended = seized == -EPERM && helperThreadEnded(block, thread);
        entry->outcome = ended ? ZVCRASH_THREAD_TRACE_ENDED : ZVCRASH_THREAD_TRACE_REFUSED;
        entry->error = static_cast<int32_t>(-seized);
        return;
    }
    entry->outcome = ZVCRASH_THREAD_TRACE_SEIZED;
    ++block->seized;
    // A thread that ended meanwhile reports its end to the wait.
    rawPtrace(PTRACE_INTERRUPT, thread, 0, 0);
}

// Lists the process's threads and seizes those not seen yet: how many were new, -1 when the
// list cannot be read. Safe at crash time.
ZVCRASH_HELPER int helperListPass(zvcrash_async_thread_trace_block* block) {
    const long fd =
        zvcrash_async_raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(block->task_path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int added = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = zvcrash_async_raw_syscall(SYS_getdents64, fd, reinterpret_cast<long>(buffer), sizeof buffer);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            pid_t thread;
            if (!zvcrash_async_thread_id_parse(entry->d_name, &thread)) continue;
            if (thread == block->caller || helperEntryOf(block, thread) != nullptr) continue;
            const uint32_t before = block->count;
            helperSeize(block, thread);
            if (block->count != before) ++added;
        }
    }
    zvcrash_async_raw_syscall(SYS_close, fd);
    return added;
}

// Records what the wait said of one thread. Safe at crash time.
ZVCRASH_HELPER void helperNoteStatus(zvcrash_async_thread_trace_block* block, pid_t thread, int status) {
    zvcrash_async_thread_trace_entry* entry = helperEntryOf(block, thread);
    if (entry == nullptr || entry->outcome != ZVCRASH_THREAD_TRACE_SEIZED) return;
    --block->seized;
    if (!WIFSTOPPED(status)) {
        entry->outcome = ZVCRASH_THREAD_TRACE_GONE;
        return;
    }
    // A stop with no event is a signal about to be taken: it stays held, and is given back when
    // the thread goes on. Otherwise it is our interrupt (or a group stop, which goes on by itself).
    if ((status >> 16) == 0) entry->signal = WSTOPSIG(status);
    const long read = rawPtrace(PTRACE_GETREGS, thread, 0, reinterpret_cast<long>(&entry->registers));
    entry->outcome = read == 0 ? ZVCRASH_THREAD_TRACE_STOPPED : ZVCRASH_THREAD_TRACE_GONE;
}

// Waits until every seized thread has stopped (or ended), at most until deadline; with a zero
// deadline only takes what is already there. Every stop sends the helper SIGCHLD, which it
// blocks and waits for between rounds of taking the stops. Safe at crash time.
ZVCRASH_HELPER void helperWaitForStops(zvcrash_async_thread_trace_block* block, uint64_t deadline) {
    const uint64_t childSignal = uint64_t{1} << (SIGCHLD - 1);
    while (block->seized > 0) {
        int status = 0;
        const long thread = zvcrash_async_raw_syscall(SYS_wait4, -1, reinterpret_cast<long>(&status), __WALL | WNOHANG, 0);
        if (thread > 0) {
            helperNoteStatus(block, static_cast<pid_t>(thread), status);
            continue;
        }
        if (thread < 0 || deadline == 0) return;
        const uint64_t now = helperNowNs();
        if (now >= deadline) return;
        const uint64_t left = deadline - now;
        struct timespec timeout = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        zvcrash_async_raw_syscall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&childSignal), 0, reinterpret_cast<long>(&timeout),
                                  sizeof childSignal);
    }
}

// Whether a stopped thread's EINTR came from the stop itself: it was on its way out of a call
// that the kernel fails with EINTR after any stop, where without the stop it would still wait.
// Safe at crash time.
ZVCRASH_HELPER bool helperRestartable(const user_regs_struct* registers) {
    const auto number = static_cast<int64_t>(registers->orig_rax);
    if (number < 0 || static_cast<int64_t>(registers->rax) != -EINTR) return false;
    switch (number) {
        case SYS_epoll_wait:
        case SYS_epoll_pwait:
        case SYS_epoll_pwait2:
        case SYS_semop:
        case SYS_semtimedop:
        case SYS_rt_sigtimedwait:
        case SYS_io_getevents:
        case SYS_io_pgetevents:
        // Sockets with a receive or send timeout.
        case SYS_accept:
        case SYS_accept4:
        case SYS_connect:
        case SYS_recvfrom:
        case SYS_recvmsg:
        case SYS_recvmmsg:
        case SYS_sendto:
        case SYS_sendmsg:
        case SYS_sendmmsg:
        case SYS_read:
        case SYS_readv:
        case SYS_write:
        case SYS_writev:
            return true;
        default:
            return false;
    }
}

// Lets one stopped thread go on as if it had not stopped. The kernel restarts a call the stop
// interrupted, or fails it with EINTR when a handler is due to run; for the calls it would fail
// after any stop, the stop's EINTR becomes the result that restarts unless a handler runs, so a
// real signal still cuts the wait short. A held signal is given back. Safe at crash time.
ZVCRASH_HELPER void helperLetGo(zvcrash_async_thread_trace_entry* entry) {
    if (entry->outcome != ZVCRASH_THREAD_TRACE_STOPPED) return;
    if (entry->signal == 0 && helperRestartable(&entry->registers)) {
        rawPtrace(PTRACE_POKEUSER, entry->thread, offsetof(user_regs_struct, rax), kRestartNoHandler);
    }
    rawPtrace(PTRACE_DETACH, entry->thread, 0, entry->signal);
}

// Lets every thread go: late stops first, so that they too go on untouched. A thread that has
// still not stopped is let go by the helper's end, which drops the stop it was asked for.
// Safe at crash time.
ZVCRASH_HELPER void helperLetAllGo(zvcrash_async_thread_trace_block* block) {
    helperWaitForStops(block, 0);
    for (uint32_t i = 0; i < block->count; ++i) helperLetGo(&block->entries[i]);
}

// Safe at crash time.
ZVCRASH_HELPER_INLINE void helperWake(uint32_t* word) {
    zvcrash_async_raw_syscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE, INT_MAX);
}

// The helper's whole life. Safe at crash time.
ZVCRASH_HELPER int helperMain(void* raw) {
    auto* block = static_cast<zvcrash_async_thread_trace_block*>(raw);
    // Ends with the thread that started it, so that no thread stays held after a crash.
    zvcrash_async_raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (zvcrash_async_raw_syscall(SYS_getppid) != block->process) return 1;
    // A fatal signal here must not dump the memory it shares with the program.
    struct rlimit noCore = {0, 0};
    zvcrash_async_raw_syscall(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(&noCore), 0);
    // The stops are told by SIGCHLD, which the program may ignore: the helper has its own copy of
    // the program's actions.
    struct {
        unsigned long handler;
        unsigned long flags;
        unsigned long restorer;
        uint64_t mask;
    } childDefault = {0, 0, 0, 0};
    zvcrash_async_raw_syscall(SYS_rt_sigaction, SIGCHLD, reinterpret_cast<long>(&childDefault), 0, sizeof childDefault.mask);

    const uint64_t deadline = helperNowNs() + ZVCRASH_THREAD_TRACER_STOP_WAIT_NS;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const int added = helperListPass(block);
        if (added < 0 && pass == 0) return 2;
        if (block->overflow != 0) break;
        helperWaitForStops(block, deadline);
        if (added <= 0) break;
    }
    if (block->overflow != 0) {
        helperLetAllGo(block);
        return 3;
    }

    __atomic_store_n(&block->phase, kHelperHolding, __ATOMIC_SEQ_CST);
    helperWake(&block->phase);
    const uint64_t hold = helperNowNs() + ZVCRASH_THREAD_TRACER_HOLD_NS;
    while (__atomic_load_n(&block->release, __ATOMIC_SEQ_CST) == 0) {
        const uint64_t now = helperNowNs();
        if (now >= hold) break;
        const uint64_t left = hold - now;
        struct timespec timeout = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        zvcrash_async_raw_syscall(SYS_futex, reinterpret_cast<long>(&block->release), FUTEX_WAIT, 0, reinterpret_cast<long>(&timeout));
    }
    helperLetAllGo(block);
    return 0;
}

}  // namespace

#if defined(__CET__)
#define ZVCRASH_TRACER_ENDBR "endbr64\n"
#else
#define ZVCRASH_TRACER_ENDBR ""
#endif

// long zvcrash_async_thread_tracer_clone(unsigned long flags, void* stack_top, uint32_t* clear_word,
//                                        int (*entry)(void*), void* argument)
// A process started with clone on its own stack that runs entry(argument) and exits with its
// result; the parent gets the new process's id or the kernel's negative error. The C library's
// clone is not used: a sanitizer's runtime may stand in front of it. Not safe at crash time.
extern "C" long zvcrash_async_thread_tracer_clone(unsigned long flags, void* stack_top, uint32_t* clear_word, int (*entry)(void*),
                                                  void* argument);
__asm__(
    ".pushsection .text\n"
    ".globl zvcrash_async_thread_tracer_clone\n"
    ".hidden zvcrash_async_thread_tracer_clone\n"
    ".type zvcrash_async_thread_tracer_clone, @function\n"
    ".p2align 4\n"
    "zvcrash_async_thread_tracer_clone:\n"
    ".cfi_startproc\n" ZVCRASH_TRACER_ENDBR
    // The child finds entry and argument on its new stack.
    "andq $-16, %rsi\n"
    "subq $16, %rsi\n"
    "movq %rcx, 0(%rsi)\n"
    "movq %r8, 8(%rsi)\n"
    "movq %rdx, %r10\n"
    "xorl %edx, %edx\n"
    "xorl %r8d, %r8d\n"
    "movl $56, %eax\n"  // clone(flags, stack, parent_tid, child_tid, tls)
    "syscall\n"
    "testq %rax, %rax\n"
    "jnz 1f\n"
    ".cfi_remember_state\n"
    ".cfi_undefined %rip\n"
    "xorl %ebp, %ebp\n"
    "popq %rax\n"
    "popq %rdi\n"
    "call *%rax\n"
    "movl %eax, %edi\n"
    "movl $60, %eax\n"  // exit
    "syscall\n"
    "hlt\n"
    "1:\n"
    ".cfi_restore_state\n"
    "ret\n"
    ".cfi_endproc\n"
    ".size zvcrash_async_thread_tracer_clone, .-zvcrash_async_thread_tracer_clone\n"
    ".popsection\n");

namespace {

// One suspend at a time: two would trace each other's callers. The holder is known by process
// and thread, so that a child forked while another thread held it does not wait for a thread
// it does not have.
std::atomic<uint64_t> g_suspender{0};
// Counts the releases, a futex word the waiters sleep on.
uint32_t g_suspenderReleases = 0;

// Not safe at crash time: waits for another live report.
void lockSuspending() {
    const auto process = static_cast<uint32_t>(getpid());
    const uint64_t mine = uint64_t{process} << 32 | static_cast<uint32_t>(zvcrash_async_current_thread_port());
    for (;;) {
        const uint32_t releases = __atomic_load_n(&g_suspenderReleases, __ATOMIC_SEQ_CST);
        uint64_t seen = g_suspender.load();
        if (seen == 0 || seen >> 32 != process) {
            if (g_suspender.compare_exchange_strong(seen, mine)) return;
            continue;
        }
        // Bounded, in case a release is missed between the two loads.
        zvcrash_async_futex_wait(&g_suspenderReleases, releases, 100'000'000);
    }
}

// Safe at crash time.
void unlockSuspending() {
    g_suspender.store(0);
    __atomic_fetch_add(&g_suspenderReleases, 1u, __ATOMIC_SEQ_CST);
    zvcrash_async_futex_wake(&g_suspenderReleases);
}

// Waits while *word == value, until deadline; whether it changed. Not a private futex: the
// kernel's wake at the helper's end is not one. Safe at crash time.
bool callerWaitWhile(uint32_t* word, uint32_t value, uint64_t deadline) {
    for (;;) {
        if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != value) return true;
        const uint64_t now = zvcrash_async_monotonic_ns();
        if (now >= deadline) return false;
        zvcrash_async_futex_wait(word, value, deadline - now, true);
    }
}

// Safe at crash time.
void countThread(pid_t, void* context) { ++*static_cast<uint32_t*>(context); }

struct Listing {
    zvcrash_async_thread_trace_block* block;
    pid_t caller;
};

// A thread listed without a helper. Safe at crash time.
void listThread(pid_t thread, void* context) {
    auto* listing = static_cast<Listing*>(context);
    zvcrash_async_thread_trace_block* block = listing->block;
    if (thread == listing->caller) return;
    if (block->count == block->capacity) {
        block->overflow = 1;
        return;
    }
    zvcrash_async_thread_trace_entry* entry = &block->entries[block->count++];
    *entry = {};
    entry->thread = thread;
    entry->outcome = ZVCRASH_THREAD_TRACE_LISTED;
}

// Maps a block for capacity threads, with the helper's stack (a guard page below it) in front.
// Not safe at crash time: maps memory.
zvcrash_async_thread_trace_block* mapBlock(uint32_t capacity, size_t* length) {
    const size_t entries = size_t{capacity} * sizeof(zvcrash_async_thread_trace_entry);
    const size_t order = size_t{capacity} * sizeof(uint32_t);
    const size_t shared = (sizeof(zvcrash_async_thread_trace_block) + 63) / 64 * 64 + entries + order;
    *length = kPage + kHelperStack + (shared + kPage - 1) / kPage * kPage;
    void* mapped = mmap(nullptr, *length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* base = static_cast<char*>(mapped);
    mprotect(base, kPage, PROT_NONE);
    auto* block = reinterpret_cast<zvcrash_async_thread_trace_block*>(base + kPage + kHelperStack);
    char* after = reinterpret_cast<char*>(block) + (sizeof(zvcrash_async_thread_trace_block) + 63) / 64 * 64;
    block->entries = reinterpret_cast<zvcrash_async_thread_trace_entry*>(after);
    block->order = reinterpret_cast<uint32_t*>(after + entries);
    block->capacity = capacity;
    return block;
}

// Not safe at crash time: unmaps memory.
void unmapBlock(zvcrash_async_thread_tracer* tracer) {
    if (tracer->block == nullptr) return;
    munmap(reinterpret_cast<char*>(tracer->block) - kHelperStack - kPage, tracer->block_length);
    tracer->block = nullptr;
    tracer->block_length = 0;
}

// Starts the helper on the block and waits until it holds the threads or has ended. Whether it
// holds them; otherwise tracer->helper_error, tracer->helper_status and the block say why.
// Not safe at crash time: starts a process.
bool runHelper(zvcrash_async_thread_tracer* tracer) {
    zvcrash_async_thread_trace_block* block = tracer->block;
    __atomic_store_n(&block->phase, kHelperRunning, __ATOMIC_SEQ_CST);
    // Every signal blocked from its first instruction: the helper has copies of the program's
    // handlers, which must never run on it, and stopping threads sends it SIGCHLD.
    uint64_t all = ~uint64_t{0};
    uint64_t previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof all);
    // No exit signal: the program hears nothing of the helper's end, and its waits without __WALL
    // never see it.
    const long started = zvcrash_async_thread_tracer_clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED | CLONE_CHILD_CLEARTID,
                                                           reinterpret_cast<char*>(block), &block->phase, helperMain, block);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
    if (started < 0) {
        tracer->helper_error = static_cast<int>(-started);
        return false;
    }
    tracer->helper = static_cast<pid_t>(started);
    const uint64_t deadline = zvcrash_async_monotonic_ns() + ZVCRASH_THREAD_TRACER_STOP_WAIT_NS + kHelperSlackNs;
    if (!callerWaitWhile(&block->phase, kHelperRunning, deadline)) {
        // Stuck: its end lets every thread it holds go.
        kill(tracer->helper, SIGKILL);
    } else if (__atomic_load_n(&block->phase, __ATOMIC_SEQ_CST) == kHelperHolding) {
        return true;
    }
    int status = 0;
    while (waitpid(tracer->helper, &status, __WALL) < 0 && errno == EINTR) {
    }
    tracer->helper = 0;
    tracer->helper_status = status;
    return false;
}

// Lists the threads with no helper: none is stopped. Safe at crash time.
bool listWithoutHelper(zvcrash_async_thread_tracer* tracer, pid_t caller) {
    zvcrash_async_thread_trace_block* block = tracer->block;
    block->count = 0;
    block->overflow = 0;
    Listing listing = {block, caller};
    return zvcrash_async_thread_list_visit(listThread, &listing);
}

// The listed entries in thread id order. The kernel lists them in that order but a later
// listing appends the threads it adds, so an insertion sort has little to do. Safe at crash time.
void sortListed(zvcrash_async_thread_trace_block* block) {
    uint32_t listed = 0;
    for (uint32_t i = 0; i < block->count; ++i) {
        if (block->entries[i].outcome == ZVCRASH_THREAD_TRACE_GONE) continue;
        uint32_t at = listed++;
        while (at > 0 && block->entries[block->order[at - 1]].thread > block->entries[i].thread) {
            block->order[at] = block->order[at - 1];
            --at;
        }
        block->order[at] = i;
    }
    block->listed = listed;
}

}  // namespace

void zvcrash_async_thread_tracer_init(zvcrash_async_thread_tracer* tracer) { *tracer = {}; }

zvcrash_error_t zvcrash_async_thread_tracer_suspend(zvcrash_async_thread_tracer* tracer) {
    if (!tracer->holding_lock) {
        lockSuspending();
        tracer->holding_lock = true;
    }
    unmapBlock(tracer);
    tracer->helper_error = 0;
    tracer->helper_status = 0;
    const pid_t caller = zvcrash_async_current_thread_port();
    uint32_t alive = 0;
    if (!zvcrash_async_thread_list_visit(countThread, &alive)) return ZVCRASH_ERR_INTERNAL;

    // Room for the threads started while the helper stops the others; more only when they
    // outrun it, which it says.
    uint32_t capacity = alive + alive / 2 + 64;
    for (int attempt = 0; attempt < 4; ++attempt, capacity *= 2) {
        unmapBlock(tracer);
        tracer->block = mapBlock(capacity, &tracer->block_length);
        if (tracer->block == nullptr) return ZVCRASH_ERR_NOMEM;
        zvcrash_async_thread_trace_block* block = tracer->block;
        block->process = getpid();
        block->caller = caller;
        size_t at = 0;
        helperAppend(block->task_path, &at, "/proc/");
        at += zvcrash_async_decimal(static_cast<uint32_t>(block->process), block->task_path + at);
        helperAppend(block->task_path, &at, "/task");
        if (runHelper(tracer)) {
            sortListed(block);
            return ZVCRASH_OK;
        }
        if (block->overflow == 0) break;
    }
    // No helper holds the threads: list them, and leave them alone.
    for (int attempt = 0; attempt < 4; ++attempt, capacity *= 2) {
        if (attempt > 0) {
            unmapBlock(tracer);
            tracer->block = mapBlock(capacity, &tracer->block_length);
            if (tracer->block == nullptr) return ZVCRASH_ERR_NOMEM;
        }
        if (!listWithoutHelper(tracer, caller)) return ZVCRASH_ERR_INTERNAL;
        if (tracer->block->overflow == 0) break;
    }
    sortListed(tracer->block);
    return ZVCRASH_OK;
}

uint32_t zvcrash_async_thread_tracer_count(const zvcrash_async_thread_tracer* tracer) {
    return tracer->block != nullptr ? tracer->block->listed : 0;
}

const zvcrash_async_thread_trace_entry* zvcrash_async_thread_tracer_entry(const zvcrash_async_thread_tracer* tracer, uint32_t index) {
    if (index >= zvcrash_async_thread_tracer_count(tracer)) return nullptr;
    return &tracer->block->entries[tracer->block->order[index]];
}

pid_t zvcrash_async_thread_tracer_thread(const zvcrash_async_thread_tracer* tracer, uint32_t index) {
    const zvcrash_async_thread_trace_entry* entry = zvcrash_async_thread_tracer_entry(tracer, index);
    return entry != nullptr ? entry->thread : 0;
}

zvcrash_error_t zvcrash_async_thread_tracer_registers(const zvcrash_async_thread_tracer* tracer, pid_t thread,
                                                      zvcrash_async_thread_state* state) {
    const uint32_t count = zvcrash_async_thread_tracer_count(tracer);
    for (uint32_t i = 0; i < count; ++i) {
        const zvcrash_async_thread_trace_entry* entry = zvcrash_async_thread_tracer_entry(tracer, i);
        if (entry->thread != thread) continue;
        if (entry->outcome != ZVCRASH_THREAD_TRACE_STOPPED) return ZVCRASH_ERR_ACCESS;
        zvcrash_async_thread_state_ptrace_init(state, &entry->registers);
        return ZVCRASH_OK;
    }
    return ZVCRASH_ERR_NOTFOUND;
}

void zvcrash_async_thread_state_ptrace_init(zvcrash_async_thread_state* state, const user_regs_struct* registers) {
    zvcrash_async_thread_state_init(state, ZVCRASH_THREAD_STATE_CPU_X86_64);
    const struct {
        zvcrash_async_regnum regnum;
        unsigned long long value;
    } values[] = {
        {ZVCRASH_X86_64_RIP, registers->rip}, {ZVCRASH_X86_64_RBP, registers->rbp}, {ZVCRASH_X86_64_RSP, registers->rsp},
        {ZVCRASH_X86_64_RAX, registers->rax}, {ZVCRASH_X86_64_RBX, registers->rbx}, {ZVCRASH_X86_64_RCX, registers->rcx},
        {ZVCRASH_X86_64_RDX, registers->rdx}, {ZVCRASH_X86_64_RDI, registers->rdi}, {ZVCRASH_X86_64_RSI, registers->rsi},
        {ZVCRASH_X86_64_R8, registers->r8},   {ZVCRASH_X86_64_R9, registers->r9},   {ZVCRASH_X86_64_R10, registers->r10},
        {ZVCRASH_X86_64_R11, registers->r11}, {ZVCRASH_X86_64_R12, registers->r12}, {ZVCRASH_X86_64_R13, registers->r13},
        {ZVCRASH_X86_64_R14, registers->r14}, {ZVCRASH_X86_64_R15, registers->r15}, {ZVCRASH_X86_64_RFLAGS, registers->eflags},
        {ZVCRASH_X86_64_CS, registers->cs},   {ZVCRASH_X86_64_FS, registers->fs},   {ZVCRASH_X86_64_GS, registers->gs},
    };
    for (const auto& value : values) zvcrash_async_thread_state_set_reg(state, value.regnum, value.value);
}

void zvcrash_async_thread_tracer_resume(zvcrash_async_thread_tracer* tracer) {
    if (tracer->helper != 0 && tracer->block != nullptr) {
        zvcrash_async_thread_trace_block* block = tracer->block;
        __atomic_store_n(&block->release, 1u, __ATOMIC_SEQ_CST);
        zvcrash_async_futex_wake(&block->release, true);
        if (!callerWaitWhile(&block->phase, kHelperHolding, zvcrash_async_monotonic_ns() + kHelperSlackNs)) kill(tracer->helper, SIGKILL);
        int status = 0;
        while (waitpid(tracer->helper, &status, __WALL) < 0 && errno == EINTR) {
        }
        tracer->helper = 0;
    }
    if (tracer->holding_lock) {
        tracer->holding_lock = false;
        unlockSuspending();
    }
}

void zvcrash_async_thread_tracer_free(zvcrash_async_thread_tracer* tracer) {
    zvcrash_async_thread_tracer_resume(tracer);
    unmapBlock(tracer);
}
