// A plugin built as distributions build their libraries (-O2, no frame pointers), which the crash
// tests load after the reporter is enabled and crash inside, three calls deep.
extern "C" {

volatile int zvcrash_plugin_sink = 0;

__attribute__((visibility("default"), noinline)) int zvcrash_plugin_crash(int depth) {
    // The frame pointer is a register like any other here: no chain of saved frames leads out,
    // only the unwind tables do.
    asm volatile("xorl %%ebp, %%ebp" ::: "rbp");
    volatile int* volatile target = nullptr;
    *target = depth;
    return zvcrash_plugin_sink + depth;
}

__attribute__((visibility("default"), noinline)) int zvcrash_plugin_middle(int depth) {
    return zvcrash_plugin_crash(depth + 1) + zvcrash_plugin_sink;
}

__attribute__((visibility("default"), noinline)) int zvcrash_plugin_entry(int depth) {
    return zvcrash_plugin_middle(depth + 1) + zvcrash_plugin_sink;
}
}
