// Real crashes of forked children, each with a reporter enabled; the parent reads what was left.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/CrashReportTesting.h"
#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "crashreporter/report/zvcrash.pb-c.h"
#include "platform/foundation/TestDirectory.h"

// The functions the reports must show, found by name through the executable's dynamic symbols.
extern "C" {
// Stored after each call below, so no call is the last thing its caller does: none can become a
// tail call, and every function keeps a frame of its own for the reports to show. volatile keeps
// the compiler from dropping these stores.
volatile int zvcrash_e2e_sink = 0;
// Stays -1 until the stack-overflow test sets it to the child's output descriptor, through which
// zvcrash_e2e_overflows reports its stack bounds.
int zvcrash_e2e_sink_fd = -1;

// Two threads may fault here at once: ThreadSanitizer is not to report the faulting stores as a
// data race, which with halt_on_error (as the test presets set it) ends the process before the
// crash does.
__attribute__((noinline, no_sanitize("thread"))) void zvcrash_e2e_f3() {
    // A volatile pointer, so the compiler must emit the store instead of treating it as known
    // undefined behaviour; the fault address the tests expect, 0x10, lies in the unmapped lowest
    // page, hence SEGV_MAPERR.
    int* volatile target = reinterpret_cast<int*>(0x10);
    *target = 1;
    zvcrash_e2e_sink = zvcrash_e2e_sink + 1;
}
// The second frame of the expected backtrace: f3 at index 0, this at 1, f1 at 2.
__attribute__((noinline)) void zvcrash_e2e_f2() {
    zvcrash_e2e_f3();
    zvcrash_e2e_sink = zvcrash_e2e_sink + 1;
}
__attribute__((noinline)) void zvcrash_e2e_f1() {
    zvcrash_e2e_f2();
    zvcrash_e2e_sink = zvcrash_e2e_sink + 1;
}
// abort raises SIGABRT; the store after it is never reached and only keeps this call from being a
// tail call.
__attribute__((noinline)) void zvcrash_e2e_calls_abort() {
    abort();
    zvcrash_e2e_sink = zvcrash_e2e_sink + 1;
}
// Thrown on a thread with no handler, so it reaches std::terminate; the test expects this function
// at the top of the exception's backtrace.
__attribute__((noinline)) void zvcrash_e2e_throws() {
    throw std::runtime_error("boom");
    zvcrash_e2e_sink = zvcrash_e2e_sink + 1;
}
// Each level keeps 256 volatile bytes plus a frame, and adds frame[0] after the call returns, so
// the recursion cannot be turned into a loop and every level consumes stack until the guard page
// is hit.
__attribute__((noinline)) int zvcrash_e2e_recurses(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    // Never false, but the compiler cannot know.
    if (zvcrash_e2e_sink >= 0) return zvcrash_e2e_recurses(depth + 1) + frame[0];
    // Not reached while the condition above holds.
    return frame[0];
}
// Waits for the go, tells the parent where its stack and guard lie, then recurses without end.
__attribute__((noinline)) void* zvcrash_e2e_overflows(void* go) {
    while (!static_cast<std::atomic<bool>*>(go)->load()) usleep(1000);
    // If pthread_getattr_np fails, low, size and guard stay zero, the printed range is empty and
    // the parent's stack-pointer check fails.
    pthread_attr_t attributes;
    void* low = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &low, &size);
        pthread_attr_getguardsize(&attributes, &guard);
        pthread_attr_destroy(&attributes);
    }
    // The overflow leaves the stack pointer in the guard below the stack.
    char text[64];
    // Prints the range that covers the guard and the stack together, in hex: with low
    // 0x7f0000101000, guard 0x1000 and size 0x800000 it writes "7f0000100000 801000", which the
    // parent reads back with sscanf.
    const int length =
        snprintf(text, sizeof text, "%lx %lx", reinterpret_cast<unsigned long>(low) - guard, static_cast<unsigned long>(size + guard));
    // A short write ends the child with exit status 5 instead of SIGSEGV, so the parent's signaled
    // check fails and shows it.
    if (write(zvcrash_e2e_sink_fd, text, static_cast<size_t>(length)) != length) _exit(5);
    // The assignment never completes: the recursion ends in the fault.
    zvcrash_e2e_sink = zvcrash_e2e_recurses(0);
    return nullptr;
}
// The parked helper: it signals that it has started, then sleeps in pause forever, so the report
// has one thread not crashed whose stack holds this function.
__attribute__((noinline)) void* zvcrash_e2e_parked(void* ready) {
    static_cast<std::atomic<bool>*>(ready)->store(true);
    // pause returns after any handled signal; the loop sends it back to sleep.
    for (;;) pause();
    return nullptr;
}

// Side by side: the first ends in a call that never returns, so the byte before the second is
// the first's; the second faults on its first instruction.
void zvcrash_e2e_traps();
// before_trap moves rsp by 8 so its call is aligned as the ABI expects and calls abort, which
// never returns, so its last byte lies right before zvcrash_e2e_traps. traps runs ud2 as its first
// instruction, raising SIGILL; its ret is never reached. An unwinder that looks up the interrupted
// pc minus one would land in before_trap; the test checks it never appears.
asm(R"(
    .text
    .p2align 4
    .globl zvcrash_e2e_before_trap
    .type zvcrash_e2e_before_trap, @function
zvcrash_e2e_before_trap:
    .cfi_startproc
    subq $8, %rsp
    .cfi_def_cfa_offset 16
    call abort@PLT
    .cfi_endproc
    .size zvcrash_e2e_before_trap, .-zvcrash_e2e_before_trap
    .globl zvcrash_e2e_traps
    .type zvcrash_e2e_traps, @function
zvcrash_e2e_traps:
    .cfi_startproc
    ud2
    ret
    .cfi_endproc
    .size zvcrash_e2e_traps, .-zvcrash_e2e_traps
)");
// The caller of the trapping function; the test expects it right after zvcrash_e2e_traps in the
// backtrace.
__attribute__((noinline)) void zvcrash_e2e_calls_trap() {
    zvcrash_e2e_traps();
    zvcrash_e2e_sink = zvcrash_e2e_sink + 1;
}
// The program's own SIGILL handler: it faults in turn, so the crash happens inside a signal frame
// and the backtrace must cross the frame the kernel built back to the ud2.
__attribute__((noinline)) void zvcrash_e2e_on_sigill(int) {
    // A sanitizer may run handlers with every signal blocked, which would let the kernel end the
    // process at the fault below without a handler.
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    // Unblocks only SIGSEGV, the signal the fault below raises, so the reporter's handler can run
    // for it.
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    // Faults at address 0x10 through f2 and f3, above the handler's own frame.
    zvcrash_e2e_f1();
    zvcrash_e2e_sink = zvcrash_e2e_sink + 1;
}
}

// Internal linkage: no dynamic symbol names it, only the executable's own .symtab.
__attribute__((noinline)) static int zvcrash_e2e_internal_calls(int (*entry)(int)) {
    // Static, so its frame can only be named from the executable's .symtab; the tests expect its
    // mangled name "_ZL26zvcrash_e2e_internal_callsPFiiE" right below the plugin's frames.
    const int result = entry(zvcrash_e2e_sink + 1);
    zvcrash_e2e_sink = zvcrash_e2e_sink + 1;
    return result;
}

namespace zvcrash {
namespace {

using testing::ChildOutcome;
using testing::commandOutput;
using testing::crashedThread;
using testing::crashedThreadNames;
using testing::indexOf;
using testing::joined;
using testing::reportedNames;
using testing::reportIn;
using testing::runInChild;
using testing::symbolsOf;
using testing::writeText;
using velmo::test::TestDirectory;

// Also names the folder under the base where reportIn looks for the report.
const std::string identifier = "app.velmo.e2e";
// Custom data every enabled reporter here carries; tests compare the report's custom data with
// these bytes.
const std::string customJSON = "{\"distinct_id\":\"u1\"}";

// The text's bytes with no terminating zero.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// In the child: a reporter over base with the custom data, a helper thread parked in
// zvcrash_e2e_parked, and the handlers installed. Ends the child when enabling fails.
ZVCrashReporter& enabledReporter(const std::string& base, int out, uint64_t symbolication = ZVCrashReporterSymbolicationStrategyNone) {
    // Static, so the reporter outlives this call and the returned reference stays valid until the
    // child ends; emplace destroys any reporter held before building the new one.
    static std::optional<ZVCrashReporter> reporter;
    reporter.emplace(identifier, "7", "1.0", ZVCrashReporterConfig(0, symbolication, base));
    reporter->setCustomData(bytesOf(customJSON));
    // Static so the helper thread may still use it after this function returns.
    static std::atomic<bool> parked{false};
    pthread_t helper;
    // The helper is started and waited for before enabling, so it is alive and parked when any
    // test crashes.
    pthread_create(&helper, nullptr, zvcrash_e2e_parked, &parked);
    while (!parked) std::this_thread::yield();
    std::optional<ZVCrashReporterError> error;
    // On failure the reason goes to the parent and the child exits with status 3 instead of a
    // signal, so the parent's signaled check fails and describe() shows the reason.
    if (!reporter->enableCrashReporter(&error)) {
        writeText(out, ("enable failed: " + (error ? error->description() : std::string())).c_str());
        _exit(3);
    }
    return *reporter;
}

// Symbolication strategy 0 and no custom data. Construction creates nothing on disk, so the parent
// can use it just to find, read or purge what a child left under base.
ZVCrashReporter reporterAt(const std::string& base) { return ZVCrashReporter(identifier, "7", "1.0", ZVCrashReporterConfig(0, 0, base)); }

// The executable's full path, as the report lists images by path.
std::string executablePath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The text after "Build ID: " in readelf's note dump, up to the end of its line; empty when
// readelf fails or prints no build id, which then fails the callers' size checks.
std::string readelfBuildId(const std::string& path) {
    const std::string output = commandOutput("readelf -n '" + path + "' 2>/dev/null");
    const auto at = output.find("Build ID: ");
    if (at == std::string::npos) return {};
    // 10 is the length of "Build ID: ".
    return output.substr(at + 10, output.find_first_of("\r\n", at + 10) - (at + 10));
}

// Exact path match over the report's images; nullptr when none matches.
const ZVCrashReportBinaryImageInfo* imageNamed(const ZVCrashReport& report, const std::string& path) {
    for (const auto& image : report.images()) {
        if (image.imageName() == path) return &image;
    }
    return nullptr;
}

// The path is put in single quotes so the shell takes it as one argument.
std::string runCrashlog(const std::string& path) { return commandOutput(std::string(VELMO_CRASHLOG) + " '" + path + "'"); }

TEST(ZVCrashReporterEndToEnd, NullStoreIsReportedWithItsFramesThreadsImagesAndCustomData) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        enabledReporter(dir.path(), out);
        zvcrash_e2e_f1();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    const auto left = reportIn(dir.path(), identifier);
    ASSERT_TRUE(left);
    const ZVCrashReport& report = *left;

    EXPECT_EQ(report.signalInfo().name(), "SIGSEGV");
    EXPECT_EQ(report.signalInfo().code(), "SEGV_MAPERR");
    // The address of the store in zvcrash_e2e_f3.
    EXPECT_EQ(report.signalInfo().address(), 0x10u);

    size_t crashedCount = 0;
    const ZVCrashReportThreadInfo* crashed = crashedThread(report, &crashedCount);
    // Exactly one thread may be marked crashed.
    ASSERT_EQ(crashedCount, 1u);
    const auto names = symbolsOf(crashed->stackFrames());
    const long f3 = indexOf(names, "zvcrash_e2e_f3");
    // The fault is in f3 itself, so it is the first frame, with its callers directly under it.
    EXPECT_EQ(f3, 0) << joined(names);
    EXPECT_EQ(indexOf(names, "zvcrash_e2e_f2"), f3 + 1) << joined(names);
    EXPECT_EQ(indexOf(names, "zvcrash_e2e_f1"), f3 + 2) << joined(names);
    EXPECT_FALSE(crashed->registers().empty());

    bool helperSeen = false;
    for (const auto& thread : report.threads()) {
        if (!thread.crashed() && indexOf(symbolsOf(thread.stackFrames()), "zvcrash_e2e_parked") >= 0) helperSeen = true;
    }
    EXPECT_TRUE(helperSeen) << report.threads().size() << " threads";

    bool executable = false, libc = false;
    for (const auto& image : report.images()) {
        if (image.imageName() == executablePath()) executable = true;
        // A file name prefix, so versioned names such as libc.so.6 count.
        if (std::filesystem::path(image.imageName()).filename().string().rfind("libc.so", 0) == 0) libc = true;
    }
    EXPECT_TRUE(executable);
    EXPECT_TRUE(libc);
    EXPECT_EQ(report.customData(), bytesOf(customJSON));
    EXPECT_EQ(report.applicationInfo().applicationIdentifier(), identifier);

    // Built in the parent after the child has ended, over the same base, to reach the report it
    // left.
    ZVCrashReporter reporter = reporterAt(dir.path());
    struct stat info = {};
    ASSERT_EQ(stat(reporter.crashReportPath().c_str(), &info), 0);
    // The pending report file is created with mode 0644.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // The crashlog tool's text for the report; note the two spaces after the colon.
    EXPECT_NE(runCrashlog(reporter.crashReportPath()).find("Exception Type:  SIGSEGV"), std::string::npos);

    // Purging removes the file: after it neither the reporter nor the file system sees a report.
    EXPECT_TRUE(reporter.purgePendingCrashReport());
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    EXPECT_FALSE(std::filesystem::exists(reporter.crashReportPath()));
}

TEST(ZVCrashReporterEndToEnd, AbortIsReportedWithTheAbortFramesThenTheCaller) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        enabledReporter(dir.path(), out);
        zvcrash_e2e_calls_abort();
    });
    ASSERT_TRUE(outcome.signaled(SIGABRT)) << outcome.describe();
    const auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalInfo().name(), "SIGABRT");
    size_t crashedCount = 0;
    const ZVCrashReportThreadInfo* crashed = crashedThread(*report, &crashedCount);
    ASSERT_EQ(crashedCount, 1u);
    const auto names = symbolsOf(crashed->stackFrames());
    const long caller = indexOf(names, "zvcrash_e2e_calls_abort");
    // Greater than zero: at least one frame, abort's own, lies above the caller.
    ASSERT_GT(caller, 0) << joined(names);
    // Above the caller: abort and the kill it ends in, in the C library (a sanitizer's runtime may
    // stand between them), never the executable.
    bool inLibc = false;
    // Every frame above the caller must belong to a known image other than the executable, and at
    // least one to libc.
    for (long i = 0; i < caller; ++i) {
        const auto* image = report->imageForAddress(crashed->stackFrames()[i].instructionPointer());
        ASSERT_NE(image, nullptr) << i;
        EXPECT_NE(image->imageName(), executablePath()) << i;
        if (std::filesystem::path(image->imageName()).filename().string().rfind("libc.so", 0) == 0) inLibc = true;
    }
    EXPECT_TRUE(inLibc) << joined(names);
    // A plain abort carries no exception information.
    EXPECT_FALSE(report->hasExceptionInfo());
}

TEST(ZVCrashReporterEndToEnd, UncaughtExceptionIsReportedWithNameReasonAndFrames) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        // With the symbol-table strategy, unlike the default reporter of the null-store test.
        enabledReporter(dir.path(), out, ZVCrashReporterSymbolicationStrategySymbolTable);
        // Escaping a thread's function, the exception reaches std::terminate.
        std::thread([] { zvcrash_e2e_throws(); }).join();
    });
    // std::terminate ends in abort, hence SIGABRT rather than a fault.
    ASSERT_TRUE(outcome.signaled(SIGABRT)) << outcome.describe();
    const auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalInfo().name(), "SIGABRT");
    ASSERT_TRUE(report->exceptionInfo());
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "std::runtime_error");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "boom");
    ASSERT_TRUE(report->exceptionInfo()->stackFrames());
    const auto names = symbolsOf(*report->exceptionInfo()->stackFrames(), false);
    EXPECT_GE(indexOf(names, "zvcrash_e2e_throws"), 0) << joined(names);

    // The backtrace starts at the throw site.
    const auto exception = reportedNames(*report->exceptionInfo()->stackFrames());
    EXPECT_EQ(indexOf(exception, "zvcrash_e2e_throws"), 0) << joined(exception);
    // Functions whose last instruction calls one that never returns are named by the byte before
    // their return address.
    const auto thread = crashedThreadNames(*report);
    // The mangled name of std::terminate(); the search starts below the crash frames, so its index
    // is above zero.
    const long terminate = indexOf(thread, "_ZSt9terminatev");
    EXPECT_GT(terminate, 0) << joined(thread);
    // Searched from terminate on: __cxa_throw lies deeper in the stack, and the throwing function
    // deeper still.
    const long cxaThrow = indexOf(thread, "__cxa_throw", terminate);
    EXPECT_GT(cxaThrow, terminate) << joined(thread);
    EXPECT_GT(indexOf(thread, "zvcrash_e2e_throws", cxaThrow), cxaThrow) << joined(thread);
}

TEST(ZVCrashReporterEndToEnd, PluginOpenedAfterEnablingIsWalkedNamedAndListedWithItsBuildId) {
    TestDirectory dir;
    const std::string plugin = VELMO_CRASH_PLUGIN;
    ChildOutcome outcome = runInChild([&](int out) {
        enabledReporter(dir.path(), out, ZVCrashReporterSymbolicationStrategySymbolTable);
        // Opened after enabling, so the plugin can only be in the report if the image list is read
        // at crash time.
        void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto* entry = handle != nullptr ? reinterpret_cast<int (*)(int)>(dlsym(handle, "zvcrash_plugin_entry")) : nullptr;
        if (entry == nullptr) return writeText(out, dlerror());
        // The plugin's entry is called through the static function, which the test expects as
        // frame 3.
        zvcrash_e2e_sink = zvcrash_e2e_internal_calls(entry);
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    const auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    size_t crashedCount = 0;
    const ZVCrashReportThreadInfo* crashed = crashedThread(*report, &crashedCount);
    ASSERT_EQ(crashedCount, 1u);
    const auto names = reportedNames(crashed->stackFrames());
    ASSERT_GE(names.size(), 3u) << joined(names);
    EXPECT_EQ(names[0], "zvcrash_plugin_crash") << joined(names);
    EXPECT_EQ(names[1], "zvcrash_plugin_middle") << joined(names);
    EXPECT_EQ(names[2], "zvcrash_plugin_entry") << joined(names);
    ASSERT_GE(names.size(), 4u) << joined(names);
    // The static caller in the executable, named only from its .symtab.
    EXPECT_EQ(names[3], "_ZL26zvcrash_e2e_internal_callsPFiiE") << joined(names);
    const long main = indexOf(names, "main");
    ASSERT_GT(main, 3) << joined(names);
    // Every frame from the crash through main has a name.
    for (long i = 0; i <= main; ++i) EXPECT_FALSE(names[i].empty()) << "frame " << i << " of " << joined(names);

    const ZVCrashReportBinaryImageInfo* image = imageNamed(*report, plugin);
    ASSERT_NE(image, nullptr);
    const std::string buildId = readelfBuildId(plugin);
    ASSERT_GE(buildId.size(), 32u);
    // The image's UUID is the first 32 hex digits, 16 bytes, of the plugin's build id.
    EXPECT_EQ(image->imageUUID(), buildId.substr(0, 32));
    // Pointer comparison: the crash pc must fall in that very image entry.
    EXPECT_TRUE(report->imageForAddress(crashed->stackFrames()[0].instructionPointer()) == image);
}

// The plugin's GNU hash table made to claim 2^20 - 1 buckets, far past its image.
void damagePluginHashTable(link_map* map) {
    // Walks the plugin's dynamic section, which DT_NULL ends, looking for the GNU hash table;
    // d_ptr is used as the table's address in memory.
    for (const ElfW(Dyn)* dyn = map->l_ld; dyn->d_tag != DT_NULL; ++dyn) {
        if (dyn->d_tag != DT_GNU_HASH) continue;
        auto* table = reinterpret_cast<uint32_t*>(dyn->d_un.d_ptr);
        const long page = sysconf(_SC_PAGESIZE);
        // The page holding the table's first word: with a 0x1000 page, 0x7f1234567abc rounds down
        // to 0x7f1234567000.
        void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(table) & ~static_cast<uintptr_t>(page - 1));
        // Exit status 4 or 5 ends the child without a signal, so the test fails and describe()
        // shows which step went wrong.
        if (mprotect(start, static_cast<size_t>(page), PROT_READ | PROT_WRITE) != 0) _exit(4);
        // The first word of a GNU hash table is its bucket count.
        table[0] = 0x000fffff;
        return;
    }
    _exit(5);
}

TEST(ZVCrashReporterEndToEnd, APluginOpenedAfterEnablingIsReportedThoughTheLoadersListOrItsHashTableIsDamaged) {
    const std::string plugin = VELMO_CRASH_PLUGIN;
    const std::string buildId = readelfBuildId(plugin);
    ASSERT_GE(buildId.size(), 32u);
    struct Case {
        const char* what;
        void (*damage)(link_map* plugin);
        // Whether the plugin's own frames can still be named (from its dynamic symbols).
        bool pluginNamed;
    };
    const Case cases[] = {
        {"the plugin's entry leads back to itself", [](link_map* map) { map->l_next = map; }, true},
        {"the loader's list leads from the plugin round to its first object",
         [](link_map* map) {
             // Back along l_prev to the head of the loader's list, then the plugin's l_next points
             // there, closing the list into a ring.
             link_map* first = map;
             while (first->l_prev != nullptr) first = first->l_prev;
             map->l_next = first;
         },
         true},
        {"the plugin's hash table claims more buckets than its image holds", damagePluginHashTable, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            enabledReporter(dir.path(), out, ZVCrashReporterSymbolicationStrategySymbolTable);
            void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
            auto* entry = handle != nullptr ? reinterpret_cast<int (*)(int)>(dlsym(handle, "zvcrash_plugin_entry")) : nullptr;
            link_map* map = nullptr;
            // dlinfo gives the plugin's own entry in the loader's list, which the case then
            // damages before the crash.
            if (entry == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return writeText(out, dlerror());
            c.damage(map);
            zvcrash_e2e_sink = zvcrash_e2e_internal_calls(entry);
        });
        // The child's output is printed as well, so a dlerror text or exit status shows why no
        // signal came.
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe() << " " << outcome.output;
        const auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report);
        const ZVCrashReportBinaryImageInfo* image = imageNamed(*report, plugin);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->imageUUID(), buildId.substr(0, 32));
        size_t crashedCount = 0;
        const ZVCrashReportThreadInfo* crashed = crashedThread(*report, &crashedCount);
        ASSERT_EQ(crashedCount, 1u);
        ASSERT_FALSE(crashed->stackFrames().empty());
        EXPECT_TRUE(report->imageForAddress(crashed->stackFrames()[0].instructionPointer()) == image);
        // Unwound through the plugin by its own tables, on to the executable.
        const auto names = reportedNames(crashed->stackFrames());
        ASSERT_GE(names.size(), 4u) << joined(names);
        // Even with the list or hash table damaged, the unwinder crosses the plugin's three frames
        // and names the executable's caller at index 3.
        EXPECT_EQ(names[3], "_ZL26zvcrash_e2e_internal_callsPFiiE") << joined(names);
        if (c.pluginNamed) {
            EXPECT_EQ(names[0], "zvcrash_plugin_crash") << joined(names);
            EXPECT_EQ(names[2], "zvcrash_plugin_entry") << joined(names);
        }
    }
}

TEST(ZVCrashReporterEndToEnd, APluginOpenedAndClosedOverAndOverByAThreadRacingTheCrashLeavesAConsistentReport) {
    const std::string plugin = VELMO_CRASH_PLUGIN;
    const std::string buildId = readelfBuildId(plugin);
    ASSERT_GE(buildId.size(), 32u);
    // Each round crashes after another number of the racer's cycles, to meet it elsewhere in
    // dlopen or dlclose.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            enabledReporter(dir.path(), out, ZVCrashReporterSymbolicationStrategySymbolTable);
            // Static, so the detached thread can use it without a capture and it never dangles.
            static std::atomic<int> cycles{0};
            std::thread([&plugin] {
                for (;;) {
                    // Opens and closes the plugin without pause, so the loader's list changes
                    // while the crash is reported.
                    if (void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL)) dlclose(handle);
                    cycles.fetch_add(1);
                }
            }).detach();
            while (cycles.load() < 2 + round * 7) std::this_thread::yield();
            zvcrash_e2e_f1();
        });
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe() << " " << outcome.output;
        const auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report);
        const auto names = crashedThreadNames(*report);
        EXPECT_EQ(indexOf(names, "zvcrash_e2e_f3"), 0) << joined(names);
        // The enabling thread, the parked helper and the racer.
        EXPECT_GE(report->threads().size(), 3u);
        // Every image once, none overlapping another; the plugin, when listed, whole.
        const auto& images = report->images();
        // Counts entries for the plugin: it may be absent if the crash met it closed, but never
        // listed twice.
        size_t plugins = 0;
        for (size_t i = 0; i < images.size(); ++i) {
            EXPECT_FALSE(images[i].imageName().empty()) << "image at " << images[i].imageBaseAddress();
            if (images[i].imageName() == plugin) {
                ++plugins;
                EXPECT_EQ(images[i].imageUUID(), buildId.substr(0, 32));
            }
            for (size_t j = i + 1; j < images.size(); ++j) {
                // Half-open ranges [base, base + size) must not overlap: images at 0x1000 size
                // 0x1000 and 0x2000 are apart, at 0x1000 size 0x1001 and 0x2000 they are not.
                const bool apart = images[i].imageBaseAddress() + images[i].imageSize() <= images[j].imageBaseAddress() ||
                                   images[j].imageBaseAddress() + images[j].imageSize() <= images[i].imageBaseAddress();
                EXPECT_TRUE(apart) << images[i].imageName() << " and " << images[j].imageName();
            }
        }
        EXPECT_LE(plugins, 1u);
    }
}

TEST(ZVCrashReporterEndToEnd, PluginClosedBeforeTheCrashIsNotInTheReport) {
    const std::string plugin = VELMO_CRASH_PLUGIN;
    for (const bool openedBeforeEnabling : {true, false}) {
        SCOPED_TRACE(openedBeforeEnabling ? "opened before enabling" : "opened after enabling");
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            // Opened either before the reporter is enabled or after, so both orders must see the
            // close.
            void* handle = openedBeforeEnabling ? dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
            enabledReporter(dir.path(), out, ZVCrashReporterSymbolicationStrategySymbolTable);
            if (!openedBeforeEnabling) handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
            // A null handle or a failing dlclose ends the child without a crash, and the test
            // fails.
            if (handle == nullptr || dlclose(handle) != 0) return writeText(out, "no plugin");
            zvcrash_e2e_f1();
        });
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
        const auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report);
        // Closed before the crash, so the report must not list it, while the executable stays
        // listed.
        EXPECT_EQ(imageNamed(*report, plugin), nullptr);
        EXPECT_NE(imageNamed(*report, executablePath()), nullptr);
        const auto names = crashedThreadNames(*report);
        EXPECT_EQ(indexOf(names, "zvcrash_e2e_f3"), 0) << joined(names);
    }
}

TEST(ZVCrashReporterEndToEnd, AFrameASignalInterruptedIsNamedAndUnwoundAtItsOwnInstruction) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        enabledReporter(dir.path(), out, ZVCrashReporterSymbolicationStrategySymbolTable);
        // The program's own handler, which crashes in turn.
        struct sigaction action = {};
        // No flags and an empty mask: the handler runs on the thread's normal stack, in the plain
        // signal frame.
        action.sa_handler = zvcrash_e2e_on_sigill;
        sigemptyset(&action.sa_mask);
        sigaction(SIGILL, &action, nullptr);
        zvcrash_e2e_calls_trap();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    const auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    const auto names = crashedThreadNames(*report);
    EXPECT_EQ(indexOf(names, "zvcrash_e2e_f3"), 0) << joined(names);
    const long handler = indexOf(names, "zvcrash_e2e_on_sigill");
    // Above 2: f3, f2 and f1 come first, at indexes 0 to 2.
    ASSERT_GT(handler, 2) << joined(names);
    const long trapped = indexOf(names, "zvcrash_e2e_traps", handler);
    EXPECT_GT(trapped, handler) << joined(names);
    // The interrupted frame is named by its own pc, ud2, the first byte of zvcrash_e2e_traps;
    // looking up pc minus one would name zvcrash_e2e_before_trap.
    EXPECT_EQ(indexOf(names, "zvcrash_e2e_before_trap"), -1) << joined(names);
    // The frame under the trapping one is a normal call frame, named by its return address.
    EXPECT_EQ(indexOf(names, "zvcrash_e2e_calls_trap", handler), trapped + 1) << joined(names);
    EXPECT_GT(indexOf(names, "main", handler), trapped) << joined(names);
}

TEST(ZVCrashReporterEndToEnd, StackOverflowOnTheEnablingThreadIsReportedFromTheAlternateStack) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        enabledReporter(dir.path(), out);
        // Overflows the stack of the thread that enabled the reporter; the handler can only run on
        // another stack.
        zvcrash_e2e_sink = zvcrash_e2e_recurses(0);
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    const auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
    size_t crashedCount = 0;
    const ZVCrashReportThreadInfo* crashed = crashedThread(*report, &crashedCount);
    ASSERT_EQ(crashedCount, 1u);
    const auto names = symbolsOf(crashed->stackFrames());
    // The overflow may hit inside a sanitizer's check the function calls.
    const long first = indexOf(names, "zvcrash_e2e_recurses");
    EXPECT_TRUE(first == 0 || first == 1) << joined(names);
    // Each recursion level is one frame, so a backtrace cut short after a few frames fails.
    EXPECT_GT(crashed->stackFrames().size(), 100u);
}

TEST(ZVCrashReporterEndToEnd, StackOverflowOnAnyOtherThreadIsReportedWithThatThreadAsTheCrashedOne) {
    for (const bool startedBeforeEnable : {true, false}) {
        const char* which = startedBeforeEnable ? "started before enable" : "started after enable";
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            // Set before the thread starts, so zvcrash_e2e_overflows writes its stack bounds to
            // the parent.
            zvcrash_e2e_sink_fd = out;
            static std::atomic<bool> go{false};
            pthread_t overflowing;
            // The thread is started either before or after enabling, and must overflow after it
            // either way: it waits for go.
            if (startedBeforeEnable) pthread_create(&overflowing, nullptr, zvcrash_e2e_overflows, &go);
            enabledReporter(dir.path(), out);
            if (!startedBeforeEnable) pthread_create(&overflowing, nullptr, zvcrash_e2e_overflows, &go);
            // Released only after enabling, so the overflow never precedes the handlers.
            go = true;
            pthread_join(overflowing, nullptr);
        });
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << which << ": " << outcome.describe();
        unsigned long low = 0, size = 0;
        // Both hex numbers must be there; a missing or short write fails here.
        ASSERT_EQ(sscanf(outcome.output.c_str(), "%lx %lx", &low, &size), 2) << which << ": " << outcome.output;
        const auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report) << which;
        EXPECT_EQ(report->signalInfo().name(), "SIGSEGV") << which;
        size_t crashedCount = 0;
        const ZVCrashReportThreadInfo* crashed = crashedThread(*report, &crashedCount);
        ASSERT_EQ(crashedCount, 1u) << which;
        const auto names = symbolsOf(crashed->stackFrames());
        // The overflow may hit inside a sanitizer's check the function calls.
        const long first = indexOf(names, "zvcrash_e2e_recurses");
        EXPECT_TRUE(first == 0 || first == 1) << which << ": " << joined(names);
        // Its stack pointer lies on the overflowing thread's stack: that thread is the crashed one.
        std::optional<uint64_t> sp;
        for (const auto& reg : crashed->registers()) {
            if (reg.registerName() == "rsp") sp = reg.registerValue();
        }
        ASSERT_TRUE(sp) << which;
        // The crashed thread's rsp lies in [low, low + size), the range of that thread's stack and
        // guard, not the main thread's.
        EXPECT_GE(*sp, low) << which;
        EXPECT_LT(*sp, low + size) << which;
    }
}

TEST(ZVCrashReporterEndToEnd, TwoThreadsFaultingAtOnceLeaveOneReportAndTheProcessEnds) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        enabledReporter(dir.path(), out);
        // A barrier of two releases both threads at once, so their faults come close together.
        std::barrier start(2);
        auto fault = [&] {
            start.arrive_and_wait();
            zvcrash_e2e_f3();
        };
        std::thread a(fault), b(fault);
        a.join();
        b.join();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    const auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    size_t crashedCount = 0;
    crashedThread(*report, &crashedCount);
    // Two faults, yet only one thread is marked crashed in the one report.
    EXPECT_EQ(crashedCount, 1u);
    EXPECT_EQ(report->signalInfo().address(), 0x10u);
}

TEST(ZVCrashReporterEndToEnd, LiveReportLeavesTheChildRunning) {
    TestDirectory dir;
    const std::string saved = dir / "live.zvcrash";
    ChildOutcome outcome = runInChild([&](int out) {
        ZVCrashReporter& reporter = enabledReporter(dir.path(), out);
        std::optional<ZVCrashReporterError> error;
        // A report of the running process; the child then carries on.
        auto bytes = reporter.generateLiveReport(&error);
        if (!bytes) return writeText(out, ("live report failed: " + (error ? error->description() : std::string())).c_str());
        // Saved to a file so the parent can read the bytes after the child ends.
        std::ofstream(saved, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        writeText(out, "alive");
    });
    // The child returns normally, so the live report stopped nothing.
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(outcome.output, "alive");
    // The live report goes through a temporary file, never the pending-report path.
    EXPECT_FALSE(reporterAt(dir.path()).hasPendingCrashReport());
    std::ifstream in(saved, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 8u);
    // The report bytes carry 8 bytes ahead of the protobuf message; the message is unpacked from
    // what follows.
    Zvcrash__CrashReport* message = zvcrash__crash_report__unpack(nullptr, bytes.size() - 8, bytes.data() + 8);
    ASSERT_NE(message, nullptr);
    // Marked as asked for by the user, not a crash.
    EXPECT_TRUE(message->report_info != nullptr && message->report_info->user_requested);
    zvcrash__crash_report__free_unpacked(message, nullptr);
    auto report = ZVCrashReport::fromData(bytes);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalInfo().name(), "SIGTRAP");
    // Reported as if the process had stopped with SIGTRAP.
    EXPECT_EQ(report->signalInfo().code(), "TRAP_TRACE");
    EXPECT_EQ(report->customData(), bytesOf(customJSON));
}

TEST(ZVCrashReporterEndToEnd, CustomDataReplacedWhileAnotherThreadCrashesIsNeverTorn) {
    for (int run = 0; run < 50; ++run) {
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            ZVCrashReporter& reporter = enabledReporter(dir.path(), out);
            std::thread crasher([run] {
                // A different delay each run, from 200 µs in run 0 to 4953 µs in run 49, so the
                // crash meets setCustomData at different points.
                std::this_thread::sleep_for(std::chrono::microseconds(200 + 97 * run));
                zvcrash_e2e_f3();
            });
            // Values of changing lengths, so a torn read would show.
            for (unsigned i = 0;; ++i) {
                // Run i writes 1 + i % 13 copies of one letter: i = 14 gives two 'o',
                // "{\"distinct_id\":\"uoo\"}".
                reporter.setCustomData(bytesOf("{\"distinct_id\":\"u" + std::string(1 + i % 13, static_cast<char>('a' + i % 26)) + "\"}"));
            }
        });
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << "run " << run << ": " << outcome.describe();
        const auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report) << "run " << run;
        ASSERT_TRUE(report->customData()) << "run " << run;
        const std::string data(report->customData()->begin(), report->customData()->end());
        const std::string prefix = "{\"distinct_id\":\"u";
        // Well formed means the first value, or the prefix, 1 to 13 copies of one letter, then
        // "\"}"; a mix of two values fails this.
        bool wellFormed = data == customJSON;
        // At least three bytes beyond the prefix: one letter and the two closing characters.
        if (!wellFormed && data.size() >= prefix.size() + 3 && data.compare(0, prefix.size(), prefix) == 0 &&
            data.compare(data.size() - 2, 2, "\"}") == 0) {
            const std::string letters = data.substr(prefix.size(), data.size() - prefix.size() - 2);
            wellFormed = letters.size() <= 13 && letters.find_first_not_of(letters[0]) == std::string::npos;
        }
        EXPECT_TRUE(wellFormed) << "run " << run << ": " << data;
    }
}

// The descriptor the crashing child reports through.
int callbackOutput = -1;

// Runs in the crashed child's signal handler, after the report was written; writes whether it saw
// a SIGSEGV with a context, then whether the report file exists.
void afterCrash(siginfo_t* info, ucontext_t* uap, void* context) {
    const char* path = static_cast<const char*>(context);
    writeText(callbackOutput, info->si_signo == SIGSEGV && uap != nullptr ? "callback SIGSEGV;" : "callback;");
    writeText(callbackOutput, access(path, F_OK) == 0 ? "report there" : "no report");
}

TEST(ZVCrashReporterEndToEnd, CrashCallbackRunsAfterTheReportIsWritten) {
    TestDirectory dir;
    // Computed in the parent; the child, a fork, holds the same path string.
    const std::string path = reporterAt(dir.path()).crashReportPath();
    ChildOutcome outcome = runInChild([&](int out) {
        callbackOutput = out;
        ZVCrashReporter reporter = reporterAt(dir.path());
        // Version 0, as the callbacks require; the path's characters are the context, cast to the
        // void* the struct holds.
        reporter.setCrashCallbacks({0, const_cast<char*>(path.c_str()), afterCrash});
        // After setCrashCallbacks: once enabled, setting callbacks throws.
        if (!reporter.enableCrashReporter()) return writeText(out, "enable failed");
        zvcrash_e2e_f1();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    EXPECT_EQ(outcome.output, "callback SIGSEGV;report there");
}

TEST(ZVCrashReporterEndToEnd, CustomDataOfAReporterThatIsNotEnabledStaysOutOfTheReport) {
    TestDirectory dir;
    ChildOutcome outcome = runInChild([&](int out) {
        enabledReporter(dir.path(), out);
        // Never enabled, under its own folder.
        ZVCrashReporter other = reporterAt(dir / "other");
        other.setCustomData(bytesOf("{\"distinct_id\":\"someone else\"}"));
        zvcrash_e2e_f1();
    });
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    const auto report = reportIn(dir.path(), identifier);
    ASSERT_TRUE(report);
    // The enabled reporter still lives, so its data is written, not the other's.
    EXPECT_EQ(report->customData(), bytesOf(customJSON));
}

TEST(ZVCrashReporterEndToEnd, OnceTheEnabledReporterIsGoneTheOneMadeAgainSpeaksForTheCrash) {
    for (const bool madeAgain : {true, false}) {
        TestDirectory dir;
        ChildOutcome outcome = runInChild([&](int out) {
            {
                // Enabled and then destroyed at the end of this block; the handlers stay
                // installed.
                ZVCrashReporter first = reporterAt(dir.path());
                first.setCustomData(bytesOf("{\"distinct_id\":\"first\"}"));
                if (!first.enableCrashReporter()) return writeText(out, "enable failed");
            }
            // As the error tracking does when it is installed again: a new reporter, whose enable
            // is refused since the handlers are in place, then the new context.
            std::optional<ZVCrashReporter> again;
            if (madeAgain) {
                again.emplace(identifier, "7", "1.0", ZVCrashReporterConfig(0, 0, dir.path()));
                std::optional<ZVCrashReporterError> error;
                // A second enable in the process is refused with ResourceBusy; anything else ends
                // the child without a crash.
                if (again->enableCrashReporter(&error) || !error || error->code() != ZVCrashReporterErrorResourceBusy) {
                    return writeText(out, "the second enable was not refused");
                }
                again->setCustomData(bytesOf("{\"distinct_id\":\"again\"}"));
            }
            zvcrash_e2e_f1();
        });
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
        const auto report = reportIn(dir.path(), identifier);
        ASSERT_TRUE(report);
        if (madeAgain) {
            EXPECT_EQ(report->customData(), bytesOf("{\"distinct_id\":\"again\"}"));
        } else {
            // No reporter lives at the crash, so no custom data is written.
            EXPECT_FALSE(report->customData()) << "no living reporter speaks for the crash";
        }
    }
}

}  // namespace
}  // namespace zvcrash
