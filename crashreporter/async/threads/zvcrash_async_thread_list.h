// The threads of this process as the kernel lists them, and the real-time signal the crash
// reporter reserves to reach each of them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <climits>
#include <cstdint>

// Calls visit(thread, context) for every thread of this process, the caller's own included, as
// /proc/self/task lists them (read with raw openat and getdents64); false when the folder cannot
// be opened. Safe at crash time.
bool zvcrash_async_thread_list_visit(void (*visit)(pid_t thread, void* context), void* context);

// A task folder's entry name as a thread id: false for "." and "..", and for anything but a whole
// number up to INT_MAX. Always inlined: the tracer's helper, which may run nothing a sanitizer
// instruments, lists threads with it. Safe at crash time.
__attribute__((always_inline)) inline bool zvcrash_async_thread_id_parse(const char* name, pid_t* out) {
    if (*name == '\0') return false;
    uint64_t value = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        if (value > INT_MAX) return false;
    }
    *out = static_cast<pid_t>(value);
    return true;
}

// What a signal sent to a thread now would meet, as /proc/self/task/TID tells.
enum zvcrash_async_thread_reach : int {
    // Its handler would run. Also the answer when the thread cannot be looked at: sending is then
    // all there is to do.
    ZVCRASH_THREAD_REACHED = 0,
    // The thread blocks it: it would stay pending and never be handled.
    ZVCRASH_THREAD_BLOCKS = 1,
    // The thread waits for it in sigwaitinfo or sigtimedwait (a program's signal thread): the
    // program would take it as a signal of its own and act on it.
    ZVCRASH_THREAD_WAITS_FOR = 2,
    // The thread has ended: a main thread gone with pthread_exit stays listed until the process
    // ends, and takes no signal.
    ZVCRASH_THREAD_ENDED = 3,
};

// Looks at the thread's status (SigBlk, State) and at the call it waits in, then at its status
// again: a signal thread between two waits shows its own mask, one inside sigwaitinfo only what
// the wait left blocked. Raw openat, read and close, nothing allocated. Safe at crash time.
zvcrash_async_thread_reach zvcrash_async_thread_reach_of(pid_t thread, int signo);

// Whether the kernel signal set (64 bits) at address, in this process, holds signo; true when it
// cannot be read. Safe at crash time.
bool zvcrash_async_signal_set_holds(uint64_t address, int signo);

// Whether ThreadSanitizer's runtime runs the process: its own handler takes every signal and runs
// ours only once the thread next enters the runtime. Safe at crash time.
bool zvcrash_async_signals_deferred_by_runtime();

// Whether signo's action is still handler, installed with SA_SIGINFO: the program may have taken a
// reserved signal since. False for signal 0 and when the action cannot be read. Safe at crash time.
bool zvcrash_async_signal_runs(int signo, void (*handler)(int, siginfo_t*, void*));

// The highest real-time signal whose action is still the default one, 0 when there is none.
// Not safe at crash time: meant for set-up, before its handler is installed (by one thread).
int zvcrash_async_unused_realtime_signal();
