#include "crashreporter/async/threads/zvcrash_async_thread_list.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace {

// The entries of a getdents64 buffer.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// A folder entry's name as a thread id ("." and ".." are none). Safe at crash time.
bool parseThreadId(const char* name, pid_t* out) {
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

}  // namespace

bool zvcrash_async_thread_list_visit(void (*visit)(pid_t thread, void* context), void* context) {
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0) return false;
    alignas(8) char buffer[2048];
    for (;;) {
        const long filled = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (filled <= 0) break;
        for (long at = 0; at < filled;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
            at += entry->d_reclen;
            pid_t thread;
            if (parseThreadId(entry->d_name, &thread)) visit(thread, context);
        }
    }
    close(fd);
    return true;
}

int zvcrash_async_unused_realtime_signal() {
    for (int candidate = SIGRTMAX; candidate >= SIGRTMIN; --candidate) {
        struct sigaction current;
        if (sigaction(candidate, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) return candidate;
    }
    return 0;
}
