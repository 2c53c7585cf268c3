// System calls made directly, for the code that may not call the C library: the first steps of
// the signal handler on a host thread's small alternate stack, a child that shares our memory
// (whose errno is its parent's), and the tracer's helper process (which shares the caller's
// thread pointer, so that nothing a sanitizer instruments may run on it). Always inlined, so that
// they take no stack of their own and carry the attributes of the function they are written in.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>

#if defined(__x86_64__)

// System call number with up to six arguments: the kernel's result, a negative error number on
// failure. No errno is written and it is no cancellation point. Safe at crash time.
__attribute__((always_inline)) inline long zvcrash_async_raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                                                                     long e = 0, long f = 0) {
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9) : "rcx", "r11", "memory");
    return result;
}

// Whether the /proc stat file at path ("ID (NAME) STATE ...") says its task has ended: a zombie or
// dead, as a main thread ended with pthread_exit stays listed until the process ends. False when
// it cannot be read. The name is at most 15 bytes, so the first 64 bytes hold the state, and it
// may hold anything, so the state is the letter after the last ") ". Safe at crash time.
__attribute__((always_inline)) inline bool zvcrash_async_raw_stat_says_ended(const char* path) {
    const long fd = zvcrash_async_raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[64];
    const long got = zvcrash_async_raw_syscall(SYS_read, fd, reinterpret_cast<long>(head), sizeof head);
    zvcrash_async_raw_syscall(SYS_close, fd);
    for (long i = got - 1; i > 0; --i) {
        if (head[i] == ')') return i + 2 < got && head[i + 1] == ' ' && (head[i + 2] == 'Z' || head[i + 2] == 'X');
    }
    return false;
}

#endif
