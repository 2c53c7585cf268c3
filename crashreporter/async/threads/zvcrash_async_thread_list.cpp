#include "crashreporter/async/threads/zvcrash_async_thread_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/memory/zvcrash_async_descriptors.h"

namespace {

// "/proc/self/task/THREAD/LEAF" into path, which holds 64 bytes. Safe at crash time.
void taskPath(char* path, pid_t thread, const char* leaf) {
    constexpr size_t kSize = 64;
    const char prefix[] = "/proc/self/task/";
    size_t at = 0;
    for (const char* c = prefix; *c != '\0'; ++c) path[at++] = *c;
    at += zvcrash_async_decimal(static_cast<uint32_t>(thread), path + at);
    path[at++] = '/';
    for (const char* c = leaf; *c != '\0' && at < kSize - 1; ++c) path[at++] = *c;
    path[at] = '\0';
}

// The value of a hexadecimal number at text (after an optional "0x"). Safe at crash time.
uint64_t parseHex(const char* text) {
    if (text[0] == '0' && text[1] == 'x') text += 2;
    uint64_t value = 0;
    for (int i = 0; i < 16; ++i, ++text) {
        const char c = *text;
        uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else {
            break;
        }
        value = value << 4 | digit;
    }
    return value;
}

// What a thread's status file says that matters to a signal.
struct ThreadStatus {
    char state;  // 'R', 'S', 'D', 'Z', ...
    uint64_t blocked;  // SigBlk: bit n - 1 for signal n
    bool hasBlocked;
};

// Takes in one line of a status file (at most its first bytes); false once both are known.
// Safe at crash time.
bool statusLine(const char* line, void* context) {
    auto* status = static_cast<ThreadStatus*>(context);
    auto value = [](const char* at) {
        while (*at == ' ' || *at == '\t') ++at;
        return at;
    };
    if (zvcrash_async_strncmp(line, "State:", 6) == 0) {
        status->state = *value(line + 6);
    } else if (zvcrash_async_strncmp(line, "SigBlk:", 7) == 0) {
        status->blocked = parseHex(value(line + 7));
        status->hasBlocked = true;
    }
    return !(status->state != 0 && status->hasBlocked);
}

// Safe at crash time.
bool readStatus(pid_t thread, ThreadStatus* status) {
    char path[64];
    taskPath(path, thread, "status");
    *status = {0, 0, false};
    return zvcrash_async_read_lines(path, statusLine, status) && status->state != 0;
}

// The call the thread waits in and its first argument, from its syscall file: false when it is
// running (or the file cannot be read). Safe at crash time.
bool readCall(pid_t thread, long* number, uint64_t* firstArgument) {
    char path[64];
    taskPath(path, thread, "syscall");
    char text[64];
    const size_t got = zvcrash_async_read_file(path, text, sizeof text - 1);
    if (got == 0) return false;
    text[got] = '\0';
    // "NUMBER 0xARG0 0xARG1 ... 0xSP 0xPC", "-1 0xSP 0xPC" outside a call, or "running".
    const char* at = text;
    const bool negative = *at == '-';
    if (negative) ++at;
    if (*at < '0' || *at > '9') return false;
    long value = 0;
    while (*at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
    *number = negative ? -value : value;
    while (*at == ' ') ++at;
    *firstArgument = parseHex(at);
    return true;
}

// What a signal would meet, from one status. Safe at crash time.
zvcrash_async_thread_reach reachFrom(const ThreadStatus& status, int signo) {
    if (status.state == 'Z' || status.state == 'X') return ZVCRASH_THREAD_ENDED;
    if (status.hasBlocked && ((status.blocked >> (signo - 1)) & 1) != 0) return ZVCRASH_THREAD_BLOCKS;
    return ZVCRASH_THREAD_REACHED;
}

}  // namespace

zvcrash_async_thread_reach zvcrash_async_thread_reach_of(pid_t thread, int signo) {
    if (signo < 1 || signo > 64) return ZVCRASH_THREAD_REACHED;
    ThreadStatus status;
    if (!readStatus(thread, &status)) return ZVCRASH_THREAD_REACHED;
    const zvcrash_async_thread_reach first = reachFrom(status, signo);
    if (first != ZVCRASH_THREAD_REACHED) return first;
    // Inside sigwaitinfo the status shows the thread's mask less the signals it waits for.
    long number = 0;
    uint64_t set = 0;
    if (readCall(thread, &number, &set) && number == SYS_rt_sigtimedwait && zvcrash_async_signal_set_holds(set, signo)) {
        return ZVCRASH_THREAD_WAITS_FOR;
    }
    // Out of its wait since the first look, a signal thread shows its own mask again.
    if (!readStatus(thread, &status)) return ZVCRASH_THREAD_REACHED;
    return reachFrom(status, signo);
}

bool zvcrash_async_signal_set_holds(uint64_t address, int signo) {
    if (signo < 1 || signo > 64) return false;
    uint64_t set = 0;
    // Also asked outside a crash, on threads a system-call filter may have come to since.
    zvcrash_async_task_self_check_filter();
    if (zvcrash_async_task_memcpy(zvcrash_async_task_self(), address, 0, &set, sizeof set) != ZVCRASH_OK) return true;
    return ((set >> (signo - 1)) & 1) != 0;
}

bool zvcrash_async_thread_list_visit(void (*visit)(pid_t thread, void* context), void* context) {
    const int fd = zvcrash_async_open("/proc/self/task", O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return false;
    alignas(8) char buffer[2048];
    for (;;) {
        const long filled = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (filled <= 0) break;
        for (long at = 0; at < filled;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            pid_t thread;
            if (zvcrash_async_thread_id_parse(entry->d_name, &thread)) visit(thread, context);
        }
    }
    zvcrash_async_close(fd);
    return true;
}

bool zvcrash_async_signal_runs(int signo, void (*handler)(int, siginfo_t*, void*)) {
    if (signo == 0) return false;
    struct sigaction current;
    if (sigaction(signo, nullptr, &current) != 0) return false;
    return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == handler;
}

extern "C" void __tsan_init() __attribute__((weak));

bool zvcrash_async_signals_deferred_by_runtime() { return &__tsan_init != nullptr; }

int zvcrash_async_unused_realtime_signal() {
    for (int candidate = SIGRTMAX; candidate >= SIGRTMIN; --candidate) {
        struct sigaction current;
        if (sigaction(candidate, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) return candidate;
    }
    return 0;
}
