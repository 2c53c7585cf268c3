// The calls of the bad-call crasher, built apart so that each crasher gets them compiled its own
// way (with frame pointers, or -O2 without them as distributions build): three calls deep, the
// last through a function pointer that is null or the address of data. Each call is followed by
// work, so that none of them becomes a jump.
extern "C" {

volatile int zvcrash_bad_call_sink = 0;
void (*volatile zvcrash_bad_call_pointer)() = nullptr;
// Bytes in .data, which is never executable (a return instruction, had it been code).
alignas(16) unsigned char zvcrash_bad_call_data[64] = {0xc3};

__attribute__((noinline)) void zvcrash_bad_call_makes_the_call() {
    zvcrash_bad_call_pointer();
    zvcrash_bad_call_sink = zvcrash_bad_call_sink + 1;
}

__attribute__((noinline)) void zvcrash_bad_call_middle() {
    zvcrash_bad_call_makes_the_call();
    zvcrash_bad_call_sink = zvcrash_bad_call_sink + 1;
}

__attribute__((noinline)) void zvcrash_bad_call_outer(bool intoData) {
    zvcrash_bad_call_pointer = intoData ? reinterpret_cast<void (*)()>(zvcrash_bad_call_data) : nullptr;
    zvcrash_bad_call_middle();
    zvcrash_bad_call_sink = zvcrash_bad_call_sink + 1;
}
}
