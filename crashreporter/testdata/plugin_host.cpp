// A host program with no crash reporter of its own: it opens a plugin that has one, enables it
// through the plugin, closes the plugin, and then faults three calls deep on its main thread or on
// a thread it starts after. The crash tests run it in forked children and under gdb.
// Usage: plugin_host PLUGIN REPORT_FOLDER IDENTIFIER main|thread
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern "C" {
volatile int zvcrash_plugin_host_sink = 0;

// The sanitizer's null check would end the process before the fault.
__attribute__((noinline, no_sanitize("null"))) void zvcrash_plugin_host_f3() {
    volatile int* volatile target = nullptr;
    *target = 1;
    zvcrash_plugin_host_sink = zvcrash_plugin_host_sink + 1;
}
__attribute__((noinline)) void zvcrash_plugin_host_f2() {
    zvcrash_plugin_host_f3();
    zvcrash_plugin_host_sink = zvcrash_plugin_host_sink + 1;
}
__attribute__((noinline)) void zvcrash_plugin_host_f1() {
    zvcrash_plugin_host_f2();
    zvcrash_plugin_host_sink = zvcrash_plugin_host_sink + 1;
}
__attribute__((noinline)) void* zvcrash_plugin_host_thread(void*) {
    zvcrash_plugin_host_f1();
    zvcrash_plugin_host_sink = zvcrash_plugin_host_sink + 1;
    return nullptr;
}
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    using Enable = long (*)(const char*, const char*, char*, size_t);
    auto enable = reinterpret_cast<Enable>(dlsym(plugin, "zvcrash_reporter_plugin_enable"));
    char error[256] = "";
    if (enable == nullptr || enable(argv[2], argv[3], error, sizeof error) != 0) {
        std::fprintf(stderr, "enable failed: %s\n", error);
        return 4;
    }
    if (dlclose(plugin) != 0) return 5;
    // Still there: what the reporter installed points into it.
    void* again = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    if (again == nullptr) return 6;
    dlclose(again);
    if (std::strcmp(argv[4], "thread") == 0) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, zvcrash_plugin_host_thread, nullptr) != 0) return 7;
        pthread_join(thread, nullptr);
        return 8;
    }
    zvcrash_plugin_host_f1();
    return 9;
}
