// A statically linked program with the crash reporter's crash-time layer, as the static tests
// run it: its threads must start, enabled or not, and its crashes must leave a report. (The
// facade needs libplist, which Debian ships as a shared library only, so the program wires the
// handler to the writer itself, as the facade does.)
//
//   static_program threads                 starts threads without the reporter
//   static_program threads-enabled PATH    the same with the reporter enabled
//   static_program fault PATH              a thread started after enable faults
//   static_program overflow PATH           a thread started after enable overflows its stack
//   static_program timer PATH              a SIGEV_THREAD timer's function faults
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/images/zvcrash_async_image_list.h"
#include "crashreporter/async/memory/zvcrash_async_file.h"
#include "crashreporter/async/signals/zvcrash_async_signal_handler.h"
#include "crashreporter/async/threads/zvcrash_async_thread_stacks.h"
#include "crashreporter/async/threads/zvcrash_async_thread_state.h"
#include "crashreporter/async/writer/zvcrash_log_writer.h"

extern "C" {
volatile int zvcrash_static_sink = 0;

__attribute__((noinline)) void zvcrash_static_f3() {
    int* volatile target = reinterpret_cast<int*>(0x10);
    *target = 1;
    zvcrash_static_sink = zvcrash_static_sink + 1;
}
__attribute__((noinline)) void zvcrash_static_f2() {
    zvcrash_static_f3();
    zvcrash_static_sink = zvcrash_static_sink + 1;
}
__attribute__((noinline)) void zvcrash_static_f1() {
    zvcrash_static_f2();
    zvcrash_static_sink = zvcrash_static_sink + 1;
}
__attribute__((noinline)) int zvcrash_static_recurses(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (zvcrash_static_sink >= 0) return zvcrash_static_recurses(depth + 1) + frame[0];
    return frame[0];
}
// Each call is followed by a store, so that no build turns it into a jump that leaves out the
// caller's frame the tests look for.
__attribute__((noinline)) void* zvcrash_static_faults(void*) {
    zvcrash_static_f1();
    zvcrash_static_sink = zvcrash_static_sink + 1;
    return nullptr;
}
__attribute__((noinline)) void* zvcrash_static_overflows(void*) {
    zvcrash_static_sink = zvcrash_static_recurses(0);
    zvcrash_static_sink = zvcrash_static_sink + 1;
    return nullptr;
}
__attribute__((noinline)) void zvcrash_static_timer_faults(sigval) {
    zvcrash_static_f1();
    zvcrash_static_sink = zvcrash_static_sink + 1;
}
}

namespace {

zvcrash_log_writer_t writer;
zvcrash_async_image_list images;
zvcrash_async_image_feeder feeder;
const char* reportPath = nullptr;
char alternateStack[65536];

void resetCrashSignals() {
    for (const int signo : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP}) signal(signo, SIG_DFL);
}

// Writes the report and lets the signal end the process. Safe at crash time.
bool onCrash(int signo, siginfo_t* info, void* uap, void*, zvcrash_signal_handler_callback*) {
    resetCrashSignals();
    const int fd = open(reportPath, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    zvcrash_async_thread_state state;
    zvcrash_async_thread_state_ucontext_init(&state, static_cast<const ucontext_t*>(uap));
    zvcrash_log_crash_info crash = {};
    crash.signal.signo = signo;
    crash.signal.code = info->si_code;
    crash.signal.address = reinterpret_cast<uint64_t>(info->si_addr);
    zvcrash_async_file file;
    zvcrash_async_file_init(&file, fd, 0);
    zvcrash_async_image_feeder_catch_up(&feeder);
    zvcrash_log_writer_write(&writer, zvcrash_async_current_thread_port(), &images, &file, &crash, &state);
    zvcrash_async_file_close(&file);
    return false;
}

void say(const char* text) {
    if (write(STDOUT_FILENO, text, std::strlen(text)) < 0) _exit(9);
}

void notice(const char* text) {
    say(text);
    say("\n");
}

bool enable() {
    if (zvcrash_log_writer_init(&writer, "app.velmo.static", "1", nullptr, 1, false) != ZVCRASH_OK) return false;
    zvcrash_async_image_list_init(&images, zvcrash_async_task_self());
    zvcrash_async_image_feeder_init(&feeder, &images);
    zvcrash_async_image_feeder_resync(&feeder);
    stack_t own = {};
    own.ss_sp = alternateStack;
    own.ss_size = sizeof alternateStack;
    if (sigaltstack(&own, nullptr) != 0) return false;
    for (const int signo : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP}) {
        zvcrash_async_signal_handler_append_forwarder();
        if (!zvcrash_async_signal_handler_install(signo)) return false;
    }
    zvcrash_async_signal_handler_prepend_callback(onCrash, nullptr);
    return zvcrash_async_thread_stacks_start(notice) == ZVCRASH_OK;
}

void* coveredOnThread(void*) { return reinterpret_cast<void*>(zvcrash_async_thread_stacks_covered() ? 2 : 1); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    reportPath = argc > 2 ? argv[2] : nullptr;
    alarm(20);
    if (mode != "threads" && (reportPath == nullptr || !enable())) {
        say("enable failed\n");
        return 3;
    }
    if (mode == "threads" || mode == "threads-enabled") {
        pthread_t thread;
        const int created = pthread_create(&thread, nullptr, coveredOnThread, nullptr);
        void* covered = nullptr;
        if (created == 0) pthread_join(thread, &covered);
        bool fromStd = false;
        std::thread([&] { fromStd = zvcrash_async_thread_stacks_covered(); }).join();
        char text[128];
        std::snprintf(text, sizeof text, "pthread_create %d, covered %s, std::thread covered %s\n", created,
                      covered == reinterpret_cast<void*>(2) ? "yes" : "no", fromStd ? "yes" : "no");
        say(text);
        return 0;
    }
    if (mode == "fault" || mode == "overflow") {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, mode == "fault" ? zvcrash_static_faults : zvcrash_static_overflows, nullptr) != 0) return 4;
        pthread_join(thread, nullptr);
        return 0;
    }
    if (mode == "timer") {
        sigevent event = {};
        event.sigev_notify = SIGEV_THREAD;
        event.sigev_notify_function = zvcrash_static_timer_faults;
        timer_t timer;
        if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return 5;
        const itimerspec once = {{0, 0}, {0, 10'000'000}};
        timer_settime(timer, 0, &once, nullptr);
        for (;;) pause();
    }
    return 2;
}
