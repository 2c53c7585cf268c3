// Stopping the other threads of this process for a live report without their noticing.
//
// A signal run on each thread (the rendezvous) cuts short the waits the kernel does not restart
// after a handler: sleep returns early, poll and epoll_wait fail with EINTR. A tracer's stop does
// not: the kernel restarts a wait after it as if nothing had happened, with its time left, except
// for the calls it fails with EINTR after any stop (epoll_wait, semtimedop, sigtimedwait, socket
// calls with a timeout), which the tracer marks to be restarted unless a real signal's handler
// is due to run. A thread group cannot trace its own threads, so a helper process does it: a
// clone that shares our memory (it writes the registers straight into the table), reports its
// end to nobody (no SIGCHLD, invisible to waitpid(-1) without __WALL) and dies with the caller.
// It runs on a stack of its own and shares the caller's thread pointer, so it calls nothing of
// the C library and nothing a sanitizer instruments: raw system calls only.
//
// Where tracing is refused (a debugger already traces the thread, Yama, a seccomp filter, a
// process that is not dumpable) the threads are listed without registers and left alone.
//
// Not crash-time code: a suspend maps memory and starts a process. It serves live reports only;
// the crash path keeps the rendezvous and nothing here touches what the crash path reads.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/threads/zvcrash_async_thread_state.h"

// How long the helper waits, in all, for the threads it asked to stop: a thread stops on its way
// back to user space, so one that does not within this is in an uninterruptible sleep.
constexpr uint64_t ZVCRASH_THREAD_TRACER_STOP_WAIT_NS = 1'000'000'000;

// How long the helper holds the threads at most when the caller does not let them go: a caller
// that blocks on something a stopped thread holds is freed, and its walks read running threads.
constexpr uint64_t ZVCRASH_THREAD_TRACER_HOLD_NS = 10'000'000'000;

// What became of one listed thread.
enum zvcrash_async_thread_trace_outcome : int32_t {
    // Seized, not (yet) stopped: at the end, a thread that did not stop in time.
    ZVCRASH_THREAD_TRACE_SEIZED = 0,
    // Stopped, its registers read.
    ZVCRASH_THREAD_TRACE_STOPPED = 1,
    // Tracing it was refused; the entry's error says how.
    ZVCRASH_THREAD_TRACE_REFUSED = 2,
    // Ended: gone since the listing, or a main thread that has ended and stays listed.
    ZVCRASH_THREAD_TRACE_ENDED = 3,
    // Only listed: no helper ran.
    ZVCRASH_THREAD_TRACE_LISTED = 4,
    // Ended while being stopped: no longer listed.
    ZVCRASH_THREAD_TRACE_GONE = 5,
};

// One listed thread, as the helper leaves it.
struct zvcrash_async_thread_trace_entry {
    pid_t thread;
    int32_t outcome;
    // The signal the thread was about to take when it stopped, given back when it is let go.
    int32_t signal;
    // The error of a refused seize.
    int32_t error;
    user_regs_struct registers;
};

// The memory the caller and the helper share for one suspend.
struct zvcrash_async_thread_trace_block;

struct zvcrash_async_thread_tracer {
    zvcrash_async_thread_trace_block* block;
    size_t block_length;
    // The helper's process id while it runs (0 when none).
    pid_t helper;
    // errno of a helper that could not be started, else 0.
    int helper_error;
    // How a helper that ended before it held the threads ended (a wait status), else 0.
    int helper_status;
    bool holding_lock;
};

// A tracer that has suspended nothing. Not safe at crash time: meant for live reports.
void zvcrash_async_thread_tracer_init(zvcrash_async_thread_tracer* tracer);

// Lists the threads of this process other than the caller and has the helper stop every one it
// may trace and read its registers. Threads it may not trace, or all of them when no helper can
// run, are listed and left running. One suspend at a time in the process: a second caller waits
// for the first one's resume. ZVCRASH_ERR_INTERNAL when the threads cannot even be listed,
// ZVCRASH_ERR_NOMEM when no table can be mapped. Not safe at crash time: maps memory and starts
// a process.
zvcrash_error_t zvcrash_async_thread_tracer_suspend(zvcrash_async_thread_tracer* tracer);

// The threads listed by the last suspend, in thread id order, and what became of each. Valid
// until free. Safe at crash time (all three), but the tracer is not crash-time code.
uint32_t zvcrash_async_thread_tracer_count(const zvcrash_async_thread_tracer* tracer);
const zvcrash_async_thread_trace_entry* zvcrash_async_thread_tracer_entry(const zvcrash_async_thread_tracer* tracer, uint32_t index);
pid_t zvcrash_async_thread_tracer_thread(const zvcrash_async_thread_tracer* tracer, uint32_t index);

// The registers of a stopped thread: ZVCRASH_ERR_NOTFOUND for a thread not listed,
// ZVCRASH_ERR_ACCESS for one the helper could not stop. Safe at crash time.
zvcrash_error_t zvcrash_async_thread_tracer_registers(const zvcrash_async_thread_tracer* tracer, pid_t thread,
                                                      zvcrash_async_thread_state* state);

// The registers the kernel gives a tracer, as a thread state: every register known. Safe at crash
// time.
void zvcrash_async_thread_state_ptrace_init(zvcrash_async_thread_state* state, const user_regs_struct* registers);

// Lets every stopped thread go on as if it had never stopped, and waits for the helper to end.
// What the last suspend listed stays readable. Not safe at crash time: waits for a process.
void zvcrash_async_thread_tracer_resume(zvcrash_async_thread_tracer* tracer);

// Resumes if still suspended and unmaps the table. Not safe at crash time: unmaps memory.
void zvcrash_async_thread_tracer_free(zvcrash_async_thread_tracer* tracer);
