// A plugin with the crash reporter linked into it, which a host opens, enables the reporter
// through, and may close again. Its entry points are plain C, as a host finds them with dlsym.
#include <pthread.h>

#include <cstring>
#include <optional>

#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/async/threads/zvcrash_async_thread_stacks.h"

namespace {
void* tellsWhetherItHasAStack(void*) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(zvcrash_async_thread_stacks_covered() ? 1 : 0));
}
}  // namespace

extern "C" {

volatile int zvcrash_reporter_plugin_sink = 0;

// Enables a reporter of identifier whose reports go under base, with the frames named from the
// symbol tables. Returns 0, or the error's code and its description in error (of errorSize
// bytes). The reporter is kept for the process's life.
__attribute__((visibility("default"))) long zvcrash_reporter_plugin_enable(const char* base, const char* identifier, char* error,
                                                                           size_t errorSize) {
    auto* reporter = new zvcrash::ZVCrashReporter(
        identifier, "7", "1.0", zvcrash::ZVCrashReporterConfig(0, zvcrash::ZVCrashReporterSymbolicationStrategySymbolTable, base));
    std::optional<zvcrash::ZVCrashReporterError> failure;
    if (reporter->enableCrashReporter(&failure)) return 0;
    const std::string description = failure ? failure->description() : std::string("no error");
    if (errorSize > 0) {
        std::strncpy(error, description.c_str(), errorSize - 1);
        error[errorSize - 1] = '\0';
    }
    return failure ? failure->code() : -1;
}

// The sanitizer's null check would end the process before the fault.
__attribute__((visibility("default"), noinline, no_sanitize("null"))) void zvcrash_reporter_plugin_f3() {
    volatile int* volatile target = nullptr;
    *target = 1;
    zvcrash_reporter_plugin_sink = zvcrash_reporter_plugin_sink + 1;
}
__attribute__((visibility("default"), noinline)) void zvcrash_reporter_plugin_f2() {
    zvcrash_reporter_plugin_f3();
    zvcrash_reporter_plugin_sink = zvcrash_reporter_plugin_sink + 1;
}
// A null store three calls deep inside the plugin.
__attribute__((visibility("default"), noinline)) void zvcrash_reporter_plugin_crash() {
    zvcrash_reporter_plugin_f2();
    zvcrash_reporter_plugin_sink = zvcrash_reporter_plugin_sink + 1;
}

// Whether a thread the plugin starts with pthread_create has an alternate signal stack as large as
// the reporter gives: 1 or 0, -1 when it cannot start one.
__attribute__((visibility("default"))) int zvcrash_reporter_plugin_thread_has_a_stack() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, tellsWhetherItHasAStack, nullptr) != 0) return -1;
    void* result = nullptr;
    if (pthread_join(thread, &result) != 0) return -1;
    return static_cast<int>(reinterpret_cast<intptr_t>(result));
}
}
