// An alternate signal stack for every thread of the process, so that a stack overflow on any of
// them still runs the crash handler (the kernel gives a new thread none).
//
// The threads alive when it starts are each sent a reserved real-time signal and install, from
// its handler, a stack mapped for them (sigaltstack is a plain system call, and no thread can set
// another's). A signal with a handler cuts short the calls the kernel never restarts (sleeps,
// poll, epoll_wait, select, timed waits), so a thread is asked only when that cannot show:
// /proc/self/task/TID/syscall shows it waiting in a call that restarts under SA_RESTART (a futex
// wait without a time limit, as a mutex, a condition or a join waits; wait4; a read on a pipe or
// on a socket without time-outs; a page fault), or in a wait the handler takes up again from
// where it stood, as the kernel does when no handler runs (a sleep, poll, ppoll, select, pselect,
// a timed futex wait, epoll_wait without a time-out, pause, sigsuspend), or running on two looks
// with no sleep in between. A thread the C library is still starting is asked at once: the signal
// waits, blocked, until the library lets signals in just before the thread's routine. The others
// (a finite epoll_wait, a socket with time-outs, ...), and threads that block the signal or wait
// for it in sigwaitinfo (which would hand it to the program), are looked at again by a
// short-lived thread until they can be asked quietly, and threads asked that have not answered
// yet are waited for by it too; those still without a stack when it gives up are counted, by
// reason, in one log line. A main thread ended with pthread_exit is left alone.
//
// Threads started later get theirs from pthread_create, which this layer defines for the whole
// process: the executable's definition comes first in the dynamic linker's order, so the program,
// its libraries and libraries loaded later all reach it; it hands the call on to the next
// definition (a sanitizer's, the C library's, or in a static program the C library's own) with a
// start routine that maps and installs the thread's stack before the real one runs, and a
// thread-specific destructor that puts the thread's earlier stack back and keeps its own for the
// next thread when the thread ends. Threads the C library starts inside itself, threads made with
// a raw clone, threads started by libraries that bind pthread_create to the C library's own
// (loaded with RTLD_DEEPBIND, or asking dlsym(RTLD_NEXT)) do not go through it and get no stack.
#pragma once

#include <signal.h>

#include <cstddef>

#include "crashreporter/async/memory/zvcrash_async.h"

// The size of each thread's stack, guard page not counted.
constexpr size_t ZVCRASH_THREAD_STACK_SIZE = 65536;

// How long starting waits for the threads it asked to install their stacks.
constexpr uint64_t ZVCRASH_THREAD_STACKS_WAIT_NS = 1000000000;

// How long the threads that could not be asked quietly at start, or did not answer in time, are
// looked after.
constexpr uint64_t ZVCRASH_THREAD_STACKS_CATCH_UP_NS = 30000000000;

// Receives one line for the log: the threads left without a stack, and why. Called outside the
// crash path, on the starting thread, the catch-up thread or a new thread.
using zvcrash_async_thread_stacks_notice = void (*)(const char* text);

// From now on every thread gets a stack: threads pthread_create starts, then every thread alive
// now but the caller (which is given the signal handler's own), as soon as it can be asked
// without disturbing it (see above). A thread that already has an alternate stack of at least
// ZVCRASH_THREAD_STACK_SIZE keeps it. Once per process; later calls return 0.
// ZVCRASH_ERR_INTERNAL when no real-time signal is free or the threads cannot be listed,
// ZVCRASH_ERR_NOMEM when the table cannot be mapped; threads started later get their stacks all
// the same. Not safe at crash time: maps memory, installs a handler, reads /proc, starts a thread.
zvcrash_error_t zvcrash_async_thread_stacks_start(zvcrash_async_thread_stacks_notice notice);

// The real-time signal start reserved, 0 before. Safe at crash time.
int zvcrash_async_thread_stacks_signal();

// Waits at most timeout_ns for the catch-up of the threads that could not be asked at start to
// end; true once it has (or when there was none). Not safe at crash time: sleeps.
bool zvcrash_async_thread_stacks_wait_caught_up(uint64_t timeout_ns);

// How many times the catch-up has looked at the threads it follows so far. Safe at crash time.
uint32_t zvcrash_async_thread_stacks_catch_up_looks();

// Whether the calling thread has an alternate signal stack of at least
// ZVCRASH_THREAD_STACK_SIZE. Safe at crash time.
bool zvcrash_async_thread_stacks_covered();

// A stack lent to the calling thread for the time of a callback the C library runs on a thread
// of its own (a timer's), with the crash signals unblocked for that time.
struct zvcrash_async_thread_stack_loan {
    void* mapping;
    stack_t previous;
    sigset_t mask;
    bool lent;
};

// Once start has run: unblocks the crash signals and the rendezvous signal while it is ours,
// and installs a stack unless the thread has one. Before: does nothing. Not safe at crash time:
// maps memory.
void zvcrash_async_thread_stacks_borrow(zvcrash_async_thread_stack_loan* loan);

// Puts back what borrow changed. Not safe at crash time: may unmap memory.
void zvcrash_async_thread_stacks_give_back(zvcrash_async_thread_stack_loan* loan);
