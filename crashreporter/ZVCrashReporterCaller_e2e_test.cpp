// Real crashes of forked children where the code under the crash is not where it seems: a call
// through a null pointer or into data, whose caller the report must still show as a debugger does,
// and a library whose file was cut short or rewritten on disk after it was loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/CrashReportTesting.h"
#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/async/testing/ElfFileTesting.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "platform/foundation/TestDirectory.h"

namespace zvcrash {
namespace {

using testing::ChildOutcome;
using testing::debuggerFrames;
using testing::DebuggerFrames;
using testing::debuggerRuns;
using testing::ElfFileLayout;
using testing::elfFileLayout;
using testing::joined;
using testing::reportedNames;
using testing::reportIn;
using testing::rewriteFileFrom;
using testing::runInChild;
using testing::runProgramInChild;
using testing::theCrashedThread;
using testing::writeText;
using velmo::test::TestDirectory;

// The crasher's own identifier, which names the folder its report is written to.
const std::string crasherIdentifier = "app.velmo.badcall";

struct Crasher {
    // How its calls were built, as a test name says it.
    const char* build;
    const char* program;
};

// The crasher with its calls built with frame pointers, and built -O2 -fomit-frame-pointer.
const Crasher framePointers = {"FramePointers", VELMO_BAD_CALL_CRASHER_FRAME_POINTERS};
const Crasher omitted = {"FramePointersOmitted", VELMO_BAD_CALL_CRASHER_OMITTED};

// Runs the crasher in a forked child, at the addresses a debugger runs it at.
ChildOutcome runCrasher(const Crasher& crasher, const std::string& mode, const std::string& base) {
    return runProgramInChild(crasher.program, {mode, base});
}

// The crashed thread of a crasher's report: the fault, then the call that made it and its callers.
const std::vector<std::string> callers = {"zvcrash_bad_call_makes_the_call", "zvcrash_bad_call_middle", "zvcrash_bad_call_outer", "main"};

// One crasher build and one bad pointer.
struct BadCall {
    Crasher crasher;
    const char* mode;
};

void PrintTo(const BadCall& call, std::ostream* out) { *out << call.crasher.build << ", " << call.mode << " pointer"; }

class ZVCrashReporterBadCall : public ::testing::TestWithParam<BadCall> {};

std::string badCallName(const ::testing::TestParamInfo<BadCall>& info) {
    return std::string(info.param.crasher.build) + (std::string(info.param.mode) == "null" ? "NullPointer" : "DataPointer");
}

TEST_P(ZVCrashReporterBadCall, TheFunctionThatMadeTheCallIsTheSecondFrame) {
    const Crasher& crasher = GetParam().crasher;
    const std::string mode = GetParam().mode;
    TestDirectory dir;
    ChildOutcome outcome = runCrasher(crasher, mode, dir.path());
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    auto report = reportIn(dir.path(), crasherIdentifier);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
    EXPECT_EQ(report->signalInfo().code(), mode == "null" ? "SEGV_MAPERR" : "SEGV_ACCERR");
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    const auto& frames = crashed->stackFrames();
    const auto names = reportedNames(frames);
    ASSERT_GE(frames.size(), callers.size() + 1) << joined(names, 16);
    // Where the fetch failed: the fault address is the pc.
    EXPECT_EQ(frames[0].instructionPointer(), report->signalInfo().address());
    if (mode == "null") {
        EXPECT_EQ(frames[0].instructionPointer(), 0u);
    } else {
        // In data of the crasher's own image: placed there, named by no function.
        const auto* image = report->imageForAddress(frames[0].instructionPointer());
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->imageName(), crasher.program);
        EXPECT_FALSE(frames[0].symbolInfo());
    }
    for (size_t i = 0; i < callers.size(); ++i) EXPECT_EQ(names[i + 1], callers[i]) << joined(names, 16);
    // The registers are those of the fault, not of the caller.
    bool sawIp = false;
    for (const auto& reg : crashed->registers()) {
        if (reg.registerName() == "rip") {
            sawIp = true;
            EXPECT_EQ(reg.registerValue(), frames[0].instructionPointer());
        }
    }
    EXPECT_TRUE(sawIp);
}

TEST_P(ZVCrashReporterBadCall, FramesEqualTheDebuggersBacktrace) {
    if (!debuggerRuns()) GTEST_SKIP() << "gdb cannot run here";
    const Crasher& crasher = GetParam().crasher;
    const std::string mode = GetParam().mode;
    TestDirectory dir;
    ChildOutcome outcome = runCrasher(crasher, mode, dir.path());
    ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    auto report = reportIn(dir.path(), crasherIdentifier);
    ASSERT_TRUE(report);
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
    ASSERT_NE(crashed, nullptr);

    TestDirectory scratch;
    const DebuggerFrames gdb = debuggerFrames({crasher.program, mode, scratch.path()});
    ASSERT_EQ(gdb.pcs.size(), gdb.names.size()) << gdb.output;
    // The fault, the three calls and main: gdb's backtrace ends at main.
    ASSERT_EQ(gdb.pcs.size(), callers.size() + 1) << gdb.output;
    EXPECT_EQ(gdb.names.back(), "main") << gdb.output;
    const auto& frames = crashed->stackFrames();
    const auto names = reportedNames(frames);
    ASSERT_GE(frames.size(), gdb.pcs.size()) << joined(names, 16);
    for (size_t i = 0; i < gdb.pcs.size(); ++i) {
        EXPECT_EQ(frames[i].instructionPointer(), gdb.pcs[i]) << "frame " << i << "\n" << gdb.output;
        // gdb names data by the object it holds; the report names functions only.
        if (i > 0) {
            EXPECT_EQ(names[i], gdb.names[i]) << "frame " << i << "\n" << gdb.output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothBuildsBothPointers, ZVCrashReporterBadCall,
                         ::testing::Values(BadCall{framePointers, "null"}, BadCall{framePointers, "data"}, BadCall{omitted, "null"},
                                           BadCall{omitted, "data"}),
                         badCallName);

TEST(ZVCrashReporterChangedFile, ALibraryChangedOnDiskAfterLoadingIsNamedFromWhatTheImageHolds) {
    enum class Change { None, CutShort, Rewritten };
    struct Case {
        const char* name;
        Change change;
        // The function between the entry and the crash, which only .symtab names.
        bool internalNamed;
    };
    const Case cases[] = {
        {"file as loaded", Change::None, true},
        {"file cut short after the image was added", Change::CutShort, false},
        {"file rewritten in place after the image was added", Change::Rewritten, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDirectory dir;
        // A copy, as an installed library would be: the test changes it, never the build's.
        const std::string library = dir / "libzvcrash_upgraded.so";
        std::filesystem::copy_file(VELMO_UPGRADED_TEST_LIBRARY, library);
        const ElfFileLayout layout = elfFileLayout(library);
        ASSERT_GT(layout.loadedEnd, 0u);
        // What changes holds the names of .symtab, and nothing the loader mapped.
        ASSERT_GE(layout.strtab, layout.loadedEnd) << "the fixture's .strtab lies among its loaded pages";
        const std::string reports = dir / "reports";
        ChildOutcome outcome = runInChild([&](int out) {
            void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
            auto* entry = handle != nullptr ? reinterpret_cast<int (*)(int)>(dlsym(handle, "zvcrash_upgraded_entry")) : nullptr;
            if (entry == nullptr) return writeText(out, dlerror());
            ZVCrashReporter reporter("app.velmo.upgraded", "1", "1.0",
                                     ZVCrashReporterConfig(0, ZVCrashReporterSymbolicationStrategySymbolTable, reports));
            reporter.setCustomData(std::vector<uint8_t>{'e', 'n', 'd'});
            if (!reporter.enableCrashReporter()) return writeText(out, "enable failed");
            if (c.change == Change::CutShort && truncate(library.c_str(), static_cast<off_t>(layout.loadedEnd)) != 0)
                return writeText(out, "truncate failed");
            if (c.change == Change::Rewritten && !rewriteFileFrom(library, layout.loadedEnd)) return writeText(out, "rewrite failed");
            entry(1);
        });
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
        auto report = reportIn(reports, "app.velmo.upgraded");
        ASSERT_TRUE(report);
        EXPECT_EQ(report->signalInfo().name(), "SIGSEGV");
        EXPECT_EQ(report->signalInfo().code(), "SEGV_MAPERR");
        EXPECT_EQ(report->signalInfo().address(), 0u);
        // Written to its end: the custom data is the last field.
        EXPECT_EQ(report->customData(), (std::vector<uint8_t>{'e', 'n', 'd'}));
        bool listed = false;
        for (const auto& image : report->images()) listed = listed || image.imageName() == library;
        EXPECT_TRUE(listed);
        const ZVCrashReportThreadInfo* crashed = theCrashedThread(*report);
        ASSERT_NE(crashed, nullptr);
        const auto names = reportedNames(crashed->stackFrames());
        ASSERT_GE(names.size(), 4u) << joined(names, 16);
        EXPECT_EQ(names[0], "zvcrash_upgraded_crash") << joined(names, 16);
        if (c.internalNamed) {
            EXPECT_NE(names[1].find("zvcrash_upgraded_internal"), std::string::npos) << joined(names, 16);
        } else {
            EXPECT_EQ(names[1], "") << joined(names, 16);
        }
        EXPECT_EQ(names[2], "zvcrash_upgraded_entry") << joined(names, 16);
        EXPECT_NE(std::find(names.begin() + 3, names.end(), "main"), names.end()) << joined(names, 16);
    }
}

}  // namespace
}  // namespace zvcrash
