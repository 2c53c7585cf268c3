#include "crashreporter/async/signals/zvcrash_async_signal_handler.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "crashreporter/async/memory/zvcrash_async_list.h"
#include "crashreporter/async/memory/zvcrash_async_raw_syscall.h"

namespace {

using zvcrash::async::async_list;

struct CallbackEntry {
    zvcrash_signal_handler_callback_func callback;
    void* context;
};

struct PreviousAction {
    int signo;
    struct sigaction action;
};

// Built by the compiler, not on first use: a signal that comes before anything was registered
// must not allocate or take the initialisation guard. Their nodes are never freed at exit, since
// a crash during exit may still walk them.
constinit async_list<CallbackEntry> callbackList;
constinit async_list<PreviousAction> previousActionList;

async_list<CallbackEntry>& callbacks() { return callbackList; }

async_list<PreviousAction>& previousActions() { return previousActionList; }

bool dispatch(int signo, siginfo_t* info, void* uap, const void* current) {
    auto& list = callbacks();
    list.set_reading(true);
    using node = async_list<CallbackEntry>::node;
    const node* entry = current == nullptr ? list.first() : async_list<CallbackEntry>::after(static_cast<const node*>(current));
    bool handled = false;
    if (entry != nullptr) {
        zvcrash_signal_handler_callback next = {dispatch, entry};
        const bool hasNext = async_list<CallbackEntry>::after(entry) != nullptr;
        handled = entry->value.callback(signo, info, uap, entry->value.context, hasNext ? &next : nullptr);
    }
    list.set_reading(false);
    return handled;
}

// The last links of the chain: hands the signal to the action that was installed before ours.
bool forwardToPreviousAction(int signo, siginfo_t* info, void* uap, void*, zvcrash_signal_handler_callback* next) {
    if (next != nullptr && zvcrash_signal_callback_invoke(next, signo, info, uap)) return true;
    auto& list = previousActions();
    list.set_reading(true);
    bool handled = false;
    for (auto* n = list.first(); n != nullptr; n = async_list<PreviousAction>::after(n)) {
        if (n->value.signo != signo) continue;
        const struct sigaction& action = n->value.action;
        if ((action.sa_flags & SA_SIGINFO) != 0) {
            action.sa_sigaction(signo, info, uap);
            handled = true;
        } else if (action.sa_handler == SIG_IGN) {
            handled = true;
        } else if (action.sa_handler == SIG_DFL) {
            handled = false;
        } else {
            action.sa_handler(signo);
            handled = true;
        }
        break;
    }
    list.set_reading(false);
    return handled;
}

// ---- The handler's own stack.

// Words a forked child must not inherit: they sit in a page the kernel hands a forked child
// zeroed, while a child that shares this memory (vfork, clone(CLONE_VM)) sees them as they are.
struct Claims {
    // The process this memory belongs to; 0 in a forked child until it asks.
    int32_t owner;
    // The thread running on the reserved stack; 0: nobody.
    int32_t stackHolder;
};

struct Reserved {
    uintptr_t low;
    uintptr_t top;
    Claims* claims;
};

constexpr size_t kPageSize = 4096;
// Room a waiting thread's stack must have left below it to take a frame of the waiter signal: the
// kernel's frame (AT_MINSIGSTKSZ, 3.6 KiB with the widest vector registers) and a small handler.
constexpr uintptr_t kWaiterRoom = 16 * 1024;
// How often a waiting thread looks whether the holder it waits for is still there.
constexpr long kHolderLookNs = 100'000'000;

// What the trampoline does after asking for the stack: run the entry where it is, or return at once.
constexpr uintptr_t kStay = 0;
constexpr uintptr_t kReturn = 1;

Reserved g_reservedStorage{};
// Null until the stack is in place; then &g_reservedStorage, published with a release store.
Reserved* g_reserved = nullptr;
int g_waiterSignal = 0;

// The kernel's form of a signal action.
struct KernelAction {
    unsigned long handler;
    unsigned long flags;
    unsigned long restorer;
    uint64_t mask;
};

// Puts signo back to its default action in this process's own table and raises it, to be taken
// once the handler has returned: the process ends as it would have without us. Safe at crash time.
__attribute__((no_sanitize("address", "thread", "undefined"))) void endBySignal(int signo, int32_t process) {
    const KernelAction fallback = {0 /* SIG_DFL */, 0, 0, 0};
    zvcrash_async_raw_syscall(SYS_rt_sigaction, signo, reinterpret_cast<long>(&fallback), 0, sizeof(uint64_t));
    zvcrash_async_raw_syscall(SYS_tgkill, process, zvcrash_async_raw_syscall(SYS_gettid), signo);
}

// Whether the stack the caller runs on has room for another signal frame below it. Safe at crash time.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool roomForAFrame() {
    stack_t current = {};
    if (zvcrash_async_raw_syscall(SYS_sigaltstack, 0, reinterpret_cast<long>(&current)) != 0) return false;
    // Not on an alternate stack whose size is known: one disarmed while its handler runs
    // (SS_AUTODISARM) looks like none at all.
    if ((current.ss_flags & SS_ONSTACK) == 0) return false;
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here - reinterpret_cast<uintptr_t>(current.ss_sp) >= kWaiterRoom;
}

// Whether thread is no longer one of process's: gone, or (a main thread ended with pthread_exit,
// which stays listed until the process ends) a zombie. Safe at crash time.
__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) bool threadGone(int32_t process, int32_t thread) {
    if (zvcrash_async_raw_syscall(SYS_tgkill, process, thread, 0) == -ESRCH) return true;
    if (thread != process) return false;
    // The process's own record is its main thread's.
    return zvcrash_async_raw_stat_says_ended("/proc/self/stat");
}

enum class Taken { Claimed, TakenOver, AlreadyHeld };

// Makes self the holder of *word, waiting while a living thread of process holds it; the waiter
// signal (when not 0) is let in while waiting. Safe at crash time.
__attribute__((no_sanitize("address", "thread", "undefined"))) Taken take(int32_t* word, int32_t self, int32_t process, int waiterSignal) {
    uint64_t held = 0;
    bool letIn = false;
    Taken taken = Taken::Claimed;
    for (;;) {
        int32_t holder = 0;
        if (__atomic_compare_exchange_n(word, &holder, self, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
        if (holder == self) {
            taken = Taken::AlreadyHeld;
            break;
        }
        if (waiterSignal != 0 && !letIn && roomForAFrame()) {
            const uint64_t one = uint64_t{1} << (waiterSignal - 1);
            letIn = zvcrash_async_raw_syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, reinterpret_cast<long>(&one), reinterpret_cast<long>(&held),
                                              sizeof(uint64_t)) == 0;
        }
        const timespec look = {0, kHolderLookNs};
        zvcrash_async_raw_syscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT_PRIVATE, holder, reinterpret_cast<long>(&look));
        // A holder that is gone will never let go: it ended inside the handler, or the word is
        // another process's.
        if (__atomic_load_n(word, __ATOMIC_SEQ_CST) == holder && threadGone(process, holder) &&
            __atomic_compare_exchange_n(word, &holder, self, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            taken = Taken::TakenOver;
            break;
        }
    }
    if (letIn) zvcrash_async_raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&held), 0, sizeof(uint64_t));
    return taken;
}

// In a forked child: the words are this process's now. Where the kernel does not zero the page
// on fork, this is what puts them right; where it does, it marks the memory as ours before a
// vfork of this child could see it unclaimed. Not safe at crash time: runs in fork.
void onForkChild() {
    Reserved* reserved = __atomic_load_n(&g_reserved, __ATOMIC_ACQUIRE);
    if (reserved == nullptr) return;
    __atomic_store_n(&reserved->claims->stackHolder, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&reserved->claims->owner, static_cast<int32_t>(getpid()), __ATOMIC_SEQ_CST);
}

// Maps the guard page, the stack and the claims page above it, once. Not safe at crash time: maps.
void reserveStack() {
    static const bool reserved = [] {
        const size_t length = kPageSize + ZVCRASH_SIGNAL_STACK_SIZE + kPageSize;
        void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) return false;
        auto* bytes = static_cast<uint8_t*>(mapping);
        if (mprotect(bytes, kPageSize, PROT_NONE) != 0) {
            munmap(mapping, length);
            return false;
        }
        auto* claims = reinterpret_cast<Claims*>(bytes + kPageSize + ZVCRASH_SIGNAL_STACK_SIZE);
        // Without it (kernels before 4.14) the fork handler alone tells a forked child apart.
        madvise(claims, kPageSize, MADV_WIPEONFORK);
        claims->owner = static_cast<int32_t>(getpid());
        claims->stackHolder = 0;
        if (pthread_atfork(nullptr, nullptr, onForkChild) != 0) {
            munmap(mapping, length);
            return false;
        }
        g_reservedStorage = {reinterpret_cast<uintptr_t>(bytes + kPageSize),
                             reinterpret_cast<uintptr_t>(bytes + kPageSize + ZVCRASH_SIGNAL_STACK_SIZE), claims};
        // A sanitizer's entry points are bound now, not by the loader on a small stack at a crash.
#if defined(__SANITIZE_ADDRESS__)
        __asan_unpoison_memory_region(bytes + kPageSize, ZVCRASH_SIGNAL_STACK_SIZE);
#endif
#if defined(__SANITIZE_THREAD__)
        __tsan_release(&claims->stackHolder);
        __tsan_acquire(&claims->stackHolder);
#endif
        __atomic_store_n(&g_reserved, &g_reservedStorage, __ATOMIC_RELEASE);
        return true;
    }();
    (void)reserved;
}

}  // namespace

// What the trampoline asks first, on the stack the kernel chose: the top of the reserved stack to
// run the entry on, kStay to run it here, or kReturn when the signal has been dealt with. Small
// and uninstrumented: a host's 4 KiB alternate stack has about 460 bytes left under the kernel's
// frame. Safe at crash time.
extern "C" __attribute__((visibility("hidden"), used, noinline, no_sanitize("address", "thread", "undefined"))) uintptr_t
zvcrash_async_signal_stack_claim(int signo, const ucontext_t* uap) {
    const Reserved* reserved = __atomic_load_n(&g_reserved, __ATOMIC_ACQUIRE);
    if (reserved == nullptr) return kStay;
    Claims* claims = reserved->claims;
    const auto process = static_cast<int32_t>(zvcrash_async_raw_syscall(SYS_getpid));
    int32_t owner = __atomic_load_n(&claims->owner, __ATOMIC_SEQ_CST);
    if (owner != process) {
        // Zero: a forked child whose C library ran no fork handlers (a raw fork), whose memory is
        // its own. Anything else: a process that shares this memory with its owner.
        const bool ours =
            owner == 0 &&
            (__atomic_compare_exchange_n(&claims->owner, &owner, process, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) || owner == process);
        if (!ours) {
            endBySignal(signo, process);
            return kReturn;
        }
    }
    const auto self = static_cast<int32_t>(zvcrash_async_raw_syscall(SYS_gettid));
    // Let in while waiting, unless the thread had held it back itself.
    int waiterSignal = __atomic_load_n(&g_waiterSignal, __ATOMIC_RELAXED);
    uint64_t interruptedMask = 0;
    if (uap != nullptr) __builtin_memcpy(&interruptedMask, &uap->uc_sigmask, sizeof interruptedMask);
    if (waiterSignal > 0 && (interruptedMask & (uint64_t{1} << (waiterSignal - 1))) != 0) waiterSignal = 0;
    const Taken taken = take(&claims->stackHolder, self, process, waiterSignal);
    if (taken != Taken::AlreadyHeld) {
#if defined(__SANITIZE_ADDRESS__)
        // The frames of a holder that never returned are still marked as they were.
        if (taken == Taken::TakenOver) __asan_unpoison_memory_region(reinterpret_cast<void*>(reserved->low), ZVCRASH_SIGNAL_STACK_SIZE);
#endif
#if defined(__SANITIZE_THREAD__)
        // The stack's memory passes from the last holder to this one.
        __tsan_acquire(&claims->stackHolder);
#endif
        return reserved->top;
    }
    // Already ours. Interrupted on the reserved stack: a signal inside our own handler (an abort),
    // which ends the process. Elsewhere: a handler left without returning kept it; run here.
    const auto sp = uap != nullptr ? static_cast<uintptr_t>(uap->uc_mcontext.gregs[REG_RSP]) : 0;
    if (sp > reserved->low && sp <= reserved->top) {
        endBySignal(signo, process);
        return kReturn;
    }
    return kStay;
}

// Lets the next thread have the reserved stack, once the trampoline has left it. Safe at crash time.
extern "C" __attribute__((visibility("hidden"), used, noinline, no_sanitize("address", "thread", "undefined"))) void
zvcrash_async_signal_stack_release() {
    Claims* claims = __atomic_load_n(&g_reserved, __ATOMIC_ACQUIRE)->claims;
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&claims->stackHolder);
#endif
    __atomic_store_n(&claims->stackHolder, 0, __ATOMIC_SEQ_CST);
    zvcrash_async_raw_syscall(SYS_futex, reinterpret_cast<long>(&claims->stackHolder), FUTEX_WAKE_PRIVATE, 1);
}

// Entered as the kernel (or a sanitizer's handler) calls an action: signo, info and uap in rdi,
// rsi and rdx, the stack 8 bytes off 16. Its frame is described from rbp, which points into the
// stack it was entered on. While the entry runs on the reserved stack, the frame's CFA is put up
// there (a debugger refuses a caller whose frame lies below its callee's) and the caller's
// registers, return address and stack pointer are found through rbp, so that a debugger or our
// own walk unwinds from the reserved stack through the trampoline to the signal frame.
asm(R"(
    .text
    .p2align 4
    .globl zvcrash_async_signal_handler_trampoline
    .type zvcrash_async_signal_handler_trampoline, @function
zvcrash_async_signal_handler_trampoline:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %r12
    .cfi_offset %r12, -24
    pushq %r13
    .cfi_offset %r13, -32
    pushq %r14
    .cfi_offset %r14, -40
    pushq %r15
    .cfi_offset %r15, -48
    movl %edi, %r12d
    movq %rsi, %r13
    movq %rdx, %r14
    movq %rdx, %rsi
    call zvcrash_async_signal_stack_claim@PLT
    cmpq $1, %rax
    je 3f
    testq %rax, %rax
    jz 2f
    leaq -16(%rax), %rsp
    .cfi_remember_state
    .cfi_def_cfa %rsp, 16
    .cfi_escape 0x10, 0x10, 0x02, 0x76, 0x08  # the return address at rbp+8
    .cfi_escape 0x10, 0x06, 0x02, 0x76, 0x00  # rbp at rbp
    .cfi_escape 0x10, 0x0c, 0x02, 0x76, 0x78  # r12 at rbp-8
    .cfi_escape 0x10, 0x0d, 0x02, 0x76, 0x70  # r13 at rbp-16
    .cfi_escape 0x10, 0x0e, 0x02, 0x76, 0x68  # r14 at rbp-24
    .cfi_escape 0x10, 0x0f, 0x02, 0x76, 0x60  # r15 at rbp-32
    .cfi_escape 0x16, 0x07, 0x02, 0x76, 0x10  # rsp = rbp+16
    movl %r12d, %edi
    movq %r13, %rsi
    movq %r14, %rdx
    call zvcrash_async_signal_handler_entry@PLT
    leaq -32(%rbp), %rsp
    .cfi_restore_state
    call zvcrash_async_signal_stack_release@PLT
    jmp 3f
2:
    movl %r12d, %edi
    movq %r13, %rsi
    movq %r14, %rdx
    call zvcrash_async_signal_handler_entry@PLT
3:
    leaq -32(%rbp), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size zvcrash_async_signal_handler_trampoline, .-zvcrash_async_signal_handler_trampoline
)");

bool zvcrash_signal_callback_invoke(zvcrash_signal_handler_callback* next, int signo, siginfo_t* info, void* uap) {
    if (next == nullptr) return false;
    return next->dispatch(signo, info, uap, next->current);
}

void zvcrash_async_signal_handler_entry(int signo, siginfo_t* info, void* uap) {
    const int savedErrno = errno;
    if (!dispatch(signo, info, uap, nullptr)) {
        // Nobody handled it: let the default action end the process. Raised with our handler
        // still installed, the signal would come straight back here, forever.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signo, &fallback, nullptr);
        raise(signo);
    }
    errno = savedErrno;
}

void zvcrash_async_signal_handler_prepend_callback(zvcrash_signal_handler_callback_func callback, void* context) {
    callbacks().prepend_node(CallbackEntry{callback, context});
}

void zvcrash_async_signal_handler_append_forwarder() { callbacks().append_node(CallbackEntry{forwardToPreviousAction, nullptr}); }

bool zvcrash_async_signal_handler_is_installed(int signo) {
    auto& list = previousActions();
    list.set_reading(true);
    bool found = false;
    for (auto* n = list.first(); n != nullptr && !found; n = async_list<PreviousAction>::after(n)) found = n->value.signo == signo;
    list.set_reading(false);
    return found;
}

bool zvcrash_async_signal_handler_install(int signo) {
    reserveStack();
    struct sigaction action = {};
    action.sa_sigaction = zvcrash_async_signal_handler_trampoline;
    // Nothing else runs on a thread in our handler: no program handler in the middle of a report
    // (nor its frame over ours on the alternate stack), no signal that would end the process first.
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    PreviousAction previous = {signo, {}};
    if (sigaction(signo, &action, &previous.action) != 0) return false;
    previousActions().append_node(previous);
    return true;
}

void zvcrash_async_signal_handler_set_waiter_signal(int signo) { __atomic_store_n(&g_waiterSignal, signo, __ATOMIC_RELAXED); }

bool zvcrash_async_signal_handler_on_reserved_stack() {
    const Reserved* reserved = __atomic_load_n(&g_reserved, __ATOMIC_ACQUIRE);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return reserved != nullptr && here > reserved->low && here <= reserved->top;
}

bool zvcrash_async_signal_claim(int32_t* word) {
    return take(word, static_cast<int32_t>(zvcrash_async_raw_syscall(SYS_gettid)),
                static_cast<int32_t>(zvcrash_async_raw_syscall(SYS_getpid)), 0) != Taken::AlreadyHeld;
}

void zvcrash_async_signal_handler_reset() {
    while (previousActions().remove_first([](const PreviousAction&) { return true; })) {
    }
    while (callbacks().remove_first([](const CallbackEntry&) { return true; })) {
    }
}
