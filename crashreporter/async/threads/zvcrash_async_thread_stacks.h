// An alternate signal stack for every thread of the process, so that a stack overflow on any of
// them still runs the crash handler (the kernel gives a new thread none).
//
// The threads alive when it starts are each sent a reserved real-time signal and install, from
// its handler, one of a set of stacks mapped ahead (sigaltstack is a plain system call). Threads
// started later get theirs from pthread_create, which this layer defines for the whole process:
// the executable's definition comes first in the dynamic linker's order, so the program, its
// libraries and libraries loaded later all reach it; it hands the call on to the next definition
// (the C library's, or a sanitizer's) with a start routine that maps and installs the thread's
// stack before the real one runs, and a thread-specific destructor that puts the thread's earlier
// stack back and unmaps its own when the thread ends. Threads the C library starts inside itself
// and threads made with a raw clone do not go through pthread_create and get no stack.
#pragma once

#include <cstddef>

#include "crashreporter/async/memory/zvcrash_async.h"

// The size of each thread's stack, guard page not counted.
constexpr size_t ZVCRASH_THREAD_STACK_SIZE = 65536;

// How long starting waits for the threads alive to install their stacks.
constexpr uint64_t ZVCRASH_THREAD_STACKS_WAIT_NS = 1000000000;

// From now on every thread gets a stack: threads pthread_create starts, then every thread alive
// now but the caller (which is given the signal handler's own), unless it blocks the reserved
// signal or does not answer in ZVCRASH_THREAD_STACKS_WAIT_NS. A thread that already has an
// alternate stack of at least ZVCRASH_THREAD_STACK_SIZE keeps it. Once per process; later calls
// return 0. ZVCRASH_ERR_INTERNAL when no real-time signal is free or the threads cannot be
// listed, ZVCRASH_ERR_NOMEM when the stacks cannot be mapped; threads started later get their
// stacks all the same. Not safe at crash time: maps memory, installs a handler, reads /proc.
zvcrash_error_t zvcrash_async_thread_stacks_start();

// Whether the calling thread has an alternate signal stack of at least
// ZVCRASH_THREAD_STACK_SIZE. Safe at crash time.
bool zvcrash_async_thread_stacks_covered();
