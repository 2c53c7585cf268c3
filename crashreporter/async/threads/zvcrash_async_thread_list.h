// The threads of this process as the kernel lists them, and the real-time signal the crash
// reporter reserves to reach each of them.
#pragma once

#include <sys/types.h>

// Calls visit(thread, context) for every thread of this process, the caller's own included, as
// /proc/self/task lists them (read with raw openat and getdents64); false when the folder cannot
// be opened. Safe at crash time.
bool zvcrash_async_thread_list_visit(void (*visit)(pid_t thread, void* context), void* context);

// The highest real-time signal whose action is still the default one, 0 when there is none.
// Not safe at crash time: meant for set-up, before its handler is installed (by one thread).
int zvcrash_async_unused_realtime_signal();
