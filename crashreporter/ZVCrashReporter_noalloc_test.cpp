// The facade's crash-time step with the allocator shut: an enabled reporter's signal handler
// writes the pending report, and the process then dies by the signal.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/CrashReportTesting.h"
#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/testing/NoAllocationTesting.h"
#include "crashreporter/async/testing/SyscallFilterTesting.h"
#include "crashreporter/async/signals/zvcrash_async_signal_handler.h"
#include "crashreporter/async/writer/zvcrash_writer_pack.h"
#include "crashreporter/report/ZVCrashReport.h"

// Calls into the plugin, so that the walk out of it has a named frame of this program to reach.
extern "C" __attribute__((noinline)) int zvcrash_noalloc_calls_plugin(int (*entry)(int)) {
    static volatile int sink = 0;
    return entry(1) + sink;
}

namespace zvcrash {
namespace {

// What the crashed child says once its report is written: how many mappings the crash made and
// changed since the plugin was opened.
int crashOutput = -1;
size_t mappingsBeforeCrash = 0;
size_t changesBeforeCrash = 0;

// Runs in the signal handler: no formatting library.
void sayMappingsAfterTheReport(siginfo_t*, ucontext_t*, void*) {
    char text[80];
    size_t used = 0;
    for (const char* part = "mappings "; *part != '\0'; ++part) text[used++] = *part;
    used += zvcrash_async_decimal(testing::mappingsMade() - mappingsBeforeCrash, text + used);
    for (const char* part = ", changes "; *part != '\0'; ++part) text[used++] = *part;
    used += zvcrash_async_decimal(testing::mappingChangesMade() - changesBeforeCrash, text + used);
    text[used] = '\0';
    testing::writeText(crashOutput, text);
}

// In a forked child: enables the reporter, runs prepare (false when it failed, having said why),
// then enters the signal handler as a fault does, with the allocator shut. "writing;" is all a
// child whose handler wrote the report and ended it by the signal says.
testing::ChildOutcome handlerWithTheAllocatorShut(ZVCrashReporter& reporter, const std::function<bool(int out)>& prepare) {
    return testing::runInChild([&](int out) {
        // The sanitizers' own handlers would otherwise be the earlier actions the chain ends in.
        signal(SIGSEGV, SIG_DFL);
        if (!reporter.enableCrashReporter()) return testing::writeText(out, "enable failed");
        if (!prepare(out)) return;
        siginfo_t info{};
        info.si_signo = SIGSEGV;
        info.si_code = SEGV_MAPERR;
        ucontext_t context{};
        getcontext(&context);
        testing::writeText(out, "writing;");
        testing::NoAllocation shut;
        zvcrash_async_signal_handler_entry(SIGSEGV, &info, &context);
        testing::writeText(out, "came back");
    });
}

TEST(ZVCrashNoAllocationCrashPath, FacadeWritesThePendingReportFromTheSignalHandler) {
    char base[] = "/tmp/velmo_noalloc_facade.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base));
    ZVCrashReporter reporter("app.velmo.noalloc", "42", "1.2",
                             ZVCrashReporterConfig(0, ZVCrashReporterSymbolicationStrategySymbolTable, base));
    const std::string reportPath = reporter.crashReportPath();
    auto outcome = handlerWithTheAllocatorShut(reporter, [](int out) {
        // Loaded after enabling: the handler adds it from the room reserved for such images.
        if (dlopen(VELMO_CRASH_PLUGIN, RTLD_NOW | RTLD_LOCAL) != nullptr) return true;
        testing::writeText(out, "no plugin");
        return false;
    });
    // An allocation would have ended the child by SIGABRT.
    EXPECT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe() << " " << outcome.output;
    EXPECT_EQ("writing;", outcome.output);
    // The report is whole: it decodes, with the crashed thread walked and the images listed.
    const auto decoded = testing::reportAt(reportPath);
    ASSERT_TRUE(decoded.has_value()) << reportPath;
    bool crashedWalked = false;
    for (const auto& thread : decoded->threads()) crashedWalked |= thread.crashed() && thread.stackFrames().size() > 2;
    EXPECT_TRUE(crashedWalked);
    bool hasLibc = false, hasPlugin = false;
    for (const auto& image : decoded->images()) {
        hasLibc |= image.imageName().find("/libc.so") != std::string::npos;
        hasPlugin |= image.imageName() == VELMO_CRASH_PLUGIN;
    }
    EXPECT_TRUE(hasLibc);
    EXPECT_TRUE(hasPlugin);
    std::filesystem::remove_all(base);
}

// In a sandbox whose filter ends the process on process_vm_readv and mincore, with no descriptor
// left: memory is read through a pipe and the report written through descriptors kept in reserve.
TEST(ZVCrashNoAllocationCrashPath, InASandboxWithNoDescriptorLeftTheHandlerWritesThePendingReport) {
    char base[] = "/tmp/velmo_noalloc_sandbox.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base));
    ZVCrashReporter reporter("app.velmo.noalloc", "42", "1.2",
                             ZVCrashReporterConfig(0, ZVCrashReporterSymbolicationStrategySymbolTable, base));
    auto outcome = handlerWithTheAllocatorShut(reporter, [](int out) {
        if (!testing::installSyscallFilter({SYS_process_vm_readv, SYS_mincore}, testing::FilterAction::Kill, true)) {
            testing::writeText(out, "no filter");
            return false;
        }
        testing::fillDescriptorTable(64);
        return true;
    });
    // An allocation would have ended the child by SIGABRT, a call the filter leaves out by SIGSYS.
    EXPECT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe() << " " << outcome.output;
    EXPECT_EQ("writing;", outcome.output);
    const auto decoded = testing::reportAt(reporter.crashReportPath());
    ASSERT_TRUE(decoded.has_value());
    const ZVCrashReportThreadInfo* crashed = testing::theCrashedThread(*decoded);
    ASSERT_NE(crashed, nullptr);
    // Walked through the test's own functions to the program's start, each named from its image.
    const auto names = testing::reportedNames(crashed->stackFrames());
    EXPECT_GE(testing::indexOf(names, "main"), 2) << testing::joined(names);
    std::filesystem::remove_all(base);
}

TEST(ZVCrashNoAllocationCrashPath, APluginOpenedAfterEnablingCrashesAndIsNamedAndWalkedWithoutAMapping) {
    char base[] = "/tmp/velmo_noalloc_plugin.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base));
    ZVCrashReporter reporter("app.velmo.noalloc", "42", "1.2",
                             ZVCrashReporterConfig(0, ZVCrashReporterSymbolicationStrategySymbolTable, base));
    const std::string reportPath = reporter.crashReportPath();
    auto outcome = testing::runInChild([&](int out) {
        signal(SIGSEGV, SIG_DFL);
        crashOutput = out;
        reporter.setCrashCallbacks(ZVCrashReporterCallbacks{0, nullptr, sayMappingsAfterTheReport});
        if (!reporter.enableCrashReporter()) return testing::writeText(out, "enable failed");
        // Opened after enabling and never resynchronised: the crash finds it in the loader's list
        // and holds no copy of its tables, and the plugin has no frame pointers to walk by.
        void* handle = dlopen(VELMO_CRASH_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        auto* entry = handle != nullptr ? reinterpret_cast<int (*)(int)>(dlsym(handle, "zvcrash_plugin_entry")) : nullptr;
        if (entry == nullptr) return testing::writeText(out, "no plugin");
        mappingsBeforeCrash = testing::mappingsMade();
        changesBeforeCrash = testing::mappingChangesMade();
        testing::NoAllocation shut;
        zvcrash_noalloc_calls_plugin(entry);
        testing::writeText(out, "came back");
    });
    // An allocation would have ended the child by SIGABRT; a failed write says nothing.
    EXPECT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe() << " " << outcome.output;
    EXPECT_EQ("mappings 0, changes 0", outcome.output);
    const auto decoded = testing::reportAt(reportPath);
    ASSERT_TRUE(decoded.has_value()) << reportPath;
    const auto names = testing::crashedThreadNames(*decoded);
    const std::string joined = testing::joined(names, names.size());
    ASSERT_GE(names.size(), 5u) << joined;
    EXPECT_EQ("zvcrash_plugin_crash", names[0]) << joined;
    EXPECT_EQ("zvcrash_plugin_middle", names[1]) << joined;
    EXPECT_EQ("zvcrash_plugin_entry", names[2]) << joined;
    EXPECT_EQ("zvcrash_noalloc_calls_plugin", names[3]) << joined;
    std::filesystem::remove_all(base);
}

TEST(ZVCrashNoAllocationCrashPath, WithoutItsFrameStorageTheWriterWritesNothingAndEnableFails) {
    char base[] = "/tmp/velmo_noalloc_storage.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base));
    ZVCrashReporter reporter("app.velmo.noalloc", "42", "1.2", ZVCrashReporterConfig(0, 0, base));
    auto outcome = testing::runInChild([&](int out) {
        // The storage the writer keeps for a thread's frames.
        const auto failStorage = [] { testing::failNextCalloc(ZVCRASH_WRITER_MAX_FRAMES, sizeof(zvcrash_writer_frame)); };
        failStorage();
        std::optional<ZVCrashReporterError> error;
        if (reporter.generateLiveReport(&error)) return testing::writeText(out, "live report written");
        testing::writeText(out, ("live: " + (error ? error->message() : std::string()) + ";").c_str());
        failStorage();
        error.reset();
        if (reporter.enableCrashReporter(&error)) return testing::writeText(out, "enabled");
        testing::writeText(out, ("enable: " + (error ? error->message() : std::string())).c_str());
    });
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ("live: Failed to write the crash report to disk;enable: Failed to prepare the crash report writer", outcome.output);
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace zvcrash
