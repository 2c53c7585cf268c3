// A small library that the image tests open and close while an image list watches.
extern "C" __attribute__((visibility("default"), noinline)) int zvcrash_image_test_function(int value) { return value * 3 + 1; }

extern "C" __attribute__((visibility("default"), noinline)) int zvcrash_image_test_other(int value) { return value ^ 0x55; }

// Internal linkage: only the file's .symtab names it.
static __attribute__((noinline)) int zvcrash_image_test_internal(int value) { return value - 9; }

extern "C" __attribute__((visibility("default"), noinline)) void* zvcrash_image_test_internal_address() {
    return reinterpret_cast<void*>(&zvcrash_image_test_internal);
}

// Unloaded bytes after everything the loader maps, as a real library's debug sections are, so
// that .symtab and .strtab lie on pages of their own past the loaded ones.
asm(R"(
    .section .zvcrash_unloaded, "", @progbits
    .fill 8192, 1, 0
    .previous
)");
