// Enables the crash reporter under the system-call filter it is given, as a service manager hands
// a service its filter, then stores to an unmapped address three calls deep. The crash tests run
// it in forked children and under a debugger, to compare the two.
// Usage: sandbox_crasher FILTER before|after main|thread REPORT_FOLDER
//   FILTER: a file of filter instructions as the kernel takes them;
//   before, after: the filter is installed before enabling, or after it;
//   main: the filter is on every thread and main crashes; thread: a thread crashes, and with
//   "after" the filter is on that thread alone.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crashreporter/ZVCrashReporter.h"

extern "C" {

volatile int zvcrash_sandbox_sink = 0;

__attribute__((noinline)) void zvcrash_sandbox_faults() {
    int* volatile target = reinterpret_cast<int*>(0x10);
    *target = 1;
    zvcrash_sandbox_sink = zvcrash_sandbox_sink + 1;
}

__attribute__((noinline)) void zvcrash_sandbox_middle() {
    zvcrash_sandbox_faults();
    zvcrash_sandbox_sink = zvcrash_sandbox_sink + 1;
}

__attribute__((noinline)) void zvcrash_sandbox_outer() {
    zvcrash_sandbox_middle();
    zvcrash_sandbox_sink = zvcrash_sandbox_sink + 1;
}
}

namespace {

std::vector<sock_filter> g_program;

bool sandbox(bool allThreads) {
    sock_fprog filter = {static_cast<unsigned short>(g_program.size()), g_program.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, allThreads ? SECCOMP_FILTER_FLAG_TSYNC : 0, &filter) == 0;
}

// Until the main thread waits in its join, so that the report finds it there and walks it.
void awaitTheJoin() {
    const std::string path = "/proc/self/task/" + std::to_string(getpid()) + "/syscall";
    for (;;) {
        std::ifstream in(path);
        long number = -1;
        if (in >> number && number == SYS_futex) return;
        sched_yield();
    }
}

}  // namespace

extern "C" __attribute__((noinline)) void* zvcrash_sandbox_worker(void* filterHere) {
    if (filterHere != nullptr && !sandbox(false)) _exit(5);
    awaitTheJoin();
    zvcrash_sandbox_outer();
    zvcrash_sandbox_sink = zvcrash_sandbox_sink + 1;
    return nullptr;
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() % sizeof(sock_filter) != 0) return 2;
    g_program.resize(bytes.size() / sizeof(sock_filter));
    std::memcpy(g_program.data(), bytes.data(), bytes.size());
    const bool after = std::strcmp(argv[2], "after") == 0;
    const bool onThread = std::strcmp(argv[3], "thread") == 0;
    if (!after && !sandbox(true)) return 5;
    zvcrash::ZVCrashReporter reporter("app.velmo.sandbox", "1", "1.0",
                                      zvcrash::ZVCrashReporterConfig(0, zvcrash::ZVCrashReporterSymbolicationStrategySymbolTable, argv[4]));
    if (!reporter.enableCrashReporter()) return 3;
    if (!onThread) {
        if (after && !sandbox(true)) return 5;
        zvcrash_sandbox_outer();
        return 0;
    }
    pthread_t worker;
    static int filterHere = 1;
    if (pthread_create(&worker, nullptr, zvcrash_sandbox_worker, after ? &filterHere : nullptr) != 0) return 4;
    pthread_join(worker, nullptr);
    return 0;
}
