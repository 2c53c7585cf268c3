// Enables the crash reporter, then starts a thread that installs an alternate signal stack of its
// own (as many C programs and language runtimes give each thread) and crashes on it: a store
// through a null pointer three calls deep, a stack overflow, or two such threads storing at once.
// The crash tests run it in forked children and under a debugger, to compare the two. It writes
// "stack LOW HIGH" (the crashing thread's stack, its guard included) to standard output first.
// Usage: host_stack_crasher ALTERNATE_STACK_BYTES null|overflow|twice REPORT_FOLDER
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crashreporter/ZVCrashReporter.h"

extern "C" {
volatile int zvcrash_host_stack_sink = 0;

// Two threads may fault here at once: ThreadSanitizer is not to report the faulting stores as a
// data race, which with halt_on_error ends the process before the crash does.
__attribute__((noinline, no_sanitize("thread"))) void zvcrash_host_stack_f3() {
    int* volatile target = reinterpret_cast<int*>(0x10);
    *target = 1;
    zvcrash_host_stack_sink = zvcrash_host_stack_sink + 1;
}
__attribute__((noinline)) void zvcrash_host_stack_f2() {
    zvcrash_host_stack_f3();
    zvcrash_host_stack_sink = zvcrash_host_stack_sink + 1;
}
__attribute__((noinline)) void zvcrash_host_stack_f1() {
    zvcrash_host_stack_f2();
    zvcrash_host_stack_sink = zvcrash_host_stack_sink + 1;
}
__attribute__((noinline)) int zvcrash_host_stack_recurses(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    // Never false, but the compiler cannot know.
    if (zvcrash_host_stack_sink >= 0) return zvcrash_host_stack_recurses(depth + 1) + frame[0];
    return frame[0];
}
}

namespace {

size_t alternateStackBytes = 0;
bool overflow = false;
std::atomic<int> arrived{0};
int crashers = 1;

// The thread's own alternate stack, with a guard page below it: a handler that ran past its end
// would fault there at once instead of writing over whatever lies below.
void installOwnAlternateStack() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* mapping =
        static_cast<char*>(mmap(nullptr, page + alternateStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mapping == MAP_FAILED || mprotect(mapping, page, PROT_NONE) != 0) _exit(6);
    stack_t own = {};
    own.ss_sp = mapping + page;
    own.ss_size = alternateStackBytes;
    if (sigaltstack(&own, nullptr) != 0) _exit(7);
}

}  // namespace

extern "C" __attribute__((noinline)) void* zvcrash_host_stack_thread(void*) {
    installOwnAlternateStack();
    pthread_attr_t attributes;
    void* low = nullptr;
    size_t size = 0, guard = 0;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_getguardsize(&attributes, &guard);
    pthread_attr_destroy(&attributes);
    std::printf("stack %lu %lu\n", reinterpret_cast<unsigned long>(low) - guard, reinterpret_cast<unsigned long>(low) + size);
    std::fflush(stdout);
    // All crash together.
    arrived.fetch_add(1);
    while (arrived.load() < crashers) {
    }
    if (overflow) {
        zvcrash_host_stack_sink = zvcrash_host_stack_recurses(0);
    } else {
        zvcrash_host_stack_f1();
    }
    return nullptr;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    alternateStackBytes = std::strtoul(argv[1], nullptr, 10);
    overflow = std::strcmp(argv[2], "overflow") == 0;
    crashers = std::strcmp(argv[2], "twice") == 0 ? 2 : 1;
    if (alternateStackBytes == 0 || (!overflow && std::strcmp(argv[2], "null") != 0 && crashers != 2)) return 2;
    zvcrash::ZVCrashReporter reporter("app.velmo.hoststack", "1", "1.0",
                                      zvcrash::ZVCrashReporterConfig(0, zvcrash::ZVCrashReporterSymbolicationStrategySymbolTable, argv[3]));
    reporter.setCustomData(std::vector<uint8_t>{'e', 'n', 'd'});
    if (!reporter.enableCrashReporter()) return 3;
    // A small stack of its own, so that an overflow comes soon.
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 256 * 1024);
    pthread_t threads[2];
    for (int i = 0; i < crashers; ++i) {
        if (pthread_create(&threads[i], &small, zvcrash_host_stack_thread, nullptr) != 0) return 4;
    }
    for (int i = 0; i < crashers; ++i) pthread_join(threads[i], nullptr);
    return 0;
}
