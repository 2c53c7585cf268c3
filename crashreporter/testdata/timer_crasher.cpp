// Enables the crash reporter, then makes a SIGEV_THREAD timer whose function faults three calls
// deep, on the thread the C library starts for it. The crash tests run it in forked children and
// under a debugger, to compare the two.
// Usage: timer_crasher REPORT_FOLDER
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "crashreporter/ZVCrashReporter.h"

extern "C" {
volatile int zvcrash_timer_crasher_sink = 0;

__attribute__((noinline)) void zvcrash_timer_crasher_f3() {
    int* volatile target = reinterpret_cast<int*>(0x10);
    *target = 1;
    zvcrash_timer_crasher_sink = zvcrash_timer_crasher_sink + 1;
}
__attribute__((noinline)) void zvcrash_timer_crasher_f2() {
    zvcrash_timer_crasher_f3();
    zvcrash_timer_crasher_sink = zvcrash_timer_crasher_sink + 1;
}
__attribute__((noinline)) void zvcrash_timer_crasher_f1() {
    zvcrash_timer_crasher_f2();
    zvcrash_timer_crasher_sink = zvcrash_timer_crasher_sink + 1;
}
__attribute__((noinline)) void zvcrash_timer_crasher_faults(sigval) {
    zvcrash_timer_crasher_f1();
    zvcrash_timer_crasher_sink = zvcrash_timer_crasher_sink + 1;
}
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    zvcrash::ZVCrashReporter reporter("app.velmo.timercrasher", "7", "1.0", zvcrash::ZVCrashReporterConfig(0, 0, argv[1]));
    if (!reporter.enableCrashReporter()) return 3;
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = zvcrash_timer_crasher_faults;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return 4;
    const itimerspec once = {{0, 0}, {0, 10'000'000}};
    if (timer_settime(timer, 0, &once, nullptr) != 0) return 5;
    for (;;) pause();
}
