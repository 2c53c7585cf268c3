// A library the crash tests copy, load, cut short or rewrite on disk (as an upgrade in place
// does) and then crash inside. Its entry calls a function that only the file's .symtab names,
// which calls one that .dynsym names too.
extern "C" {

volatile int zvcrash_upgraded_sink = 0;

__attribute__((visibility("default"), noinline)) int zvcrash_upgraded_crash(int depth) {
    volatile int* volatile target = nullptr;
    *target = depth;
    return zvcrash_upgraded_sink + depth;
}
}

static __attribute__((noinline)) int zvcrash_upgraded_internal(int depth) {
    return zvcrash_upgraded_crash(depth + 1) + zvcrash_upgraded_sink;
}

extern "C" __attribute__((visibility("default"), noinline)) int zvcrash_upgraded_entry(int depth) {
    return zvcrash_upgraded_internal(depth + 1) + zvcrash_upgraded_sink;
}

// Unloaded bytes after everything the loader maps, as the debug sections of a real library are,
// so that .symtab and .strtab lie on pages of their own past the loaded ones.
asm(R"(
    .section .zvcrash_unloaded, "", @progbits
    .fill 8192, 1, 0
    .previous
)");
