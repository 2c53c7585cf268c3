#include "crashreporter/CrashChainTesting.h"

extern "C" {
volatile int zvcrash_chain_sink = 0;

// Two threads may fault here at once: ThreadSanitizer is not to report the faulting stores as a
// data race, which with halt_on_error ends the process before the crash does.
__attribute__((noinline, no_sanitize("thread"))) void zvcrash_chain_f3() {
    int* volatile target = reinterpret_cast<int*>(0x10);
    *target = 1;
    zvcrash_chain_sink = zvcrash_chain_sink + 1;
}
__attribute__((noinline)) void zvcrash_chain_f2() {
    zvcrash_chain_f3();
    zvcrash_chain_sink = zvcrash_chain_sink + 1;
}
__attribute__((noinline)) void zvcrash_chain_f1() {
    zvcrash_chain_f2();
    zvcrash_chain_sink = zvcrash_chain_sink + 1;
}
}
