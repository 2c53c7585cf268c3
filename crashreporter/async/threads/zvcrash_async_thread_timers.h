// Timer callbacks, reported like any other thread's crash.
//
// The C library runs the function of a SIGEV_THREAD timer on a thread it starts itself, with
// every signal blocked and no alternate stack: a fault there ends the process at once, without a
// report. This layer defines timer_create and timer_delete for the whole process (exported by the
// executable, as pthread_create is): a SIGEV_THREAD timer is made with a function of ours that
// unblocks the crash signals and lends the thread a stack for the time of the program's function.
// The program's function and value are kept in a table under a generation, so that a callback
// already under way when its timer is deleted finds its entry gone and does nothing (what a
// deleted timer's late notification does is unspecified). When that table cannot grow (memory is
// short) the timer is not made, -1 with EAGAIN as the C library answers for want of resources;
// nothing is left behind. A fork waits until no other thread is inside the table or the C
// library's calls it wraps, and the child starts with the table empty. Other timers pass through
// unchanged.
//
// A static program reaches the C library's own timer_create only when its link brings it in:
// with -Wl,-u,___timer_create -Wl,-u,___timer_delete. Without them a SIGEV_THREAD timer cannot be
// made there (EAGAIN); other timers are made with the system call.
#pragma once

// Makes sure the wrappers are part of every program that links the crash reporter. Not safe at
// crash time (it does nothing at all).
void zvcrash_async_thread_timers_link();
