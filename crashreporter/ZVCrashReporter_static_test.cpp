// A statically linked program with the crash reporter: its threads start, enabled or not, and
// its crashes leave a report the reader decodes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/CrashReportTesting.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "platform/foundation/TestDirectory.h"

namespace zvcrash {
namespace {

using testing::ChildOutcome;
using testing::crashedThreadNames;
using testing::joined;
using testing::reportAt;
using testing::runInChild;
using velmo::test::TestDirectory;

#ifdef VELMO_STATIC_PROGRAM
// Runs a static program with the arguments; its standard output is the outcome's output.
ChildOutcome runProgram(const std::vector<std::string>& arguments, const char* program = VELMO_STATIC_PROGRAM) {
    // The lambda runs in the forked child and captures program and arguments by reference; after a
    // successful execv nothing below it runs.
    return runInChild([&](int out) {
        // The program prints to descriptor 1, not to out, so out is copied onto standard output
        // before the process image is replaced.
        dup2(out, STDOUT_FILENO);
        std::vector<char*> argv;
        // argv is the program path, then each argument, then the nullptr terminator execv needs;
        // for {"timer", path} that is {program, "timer", path, nullptr}. The const_casts only fit
        // execv's char* parameter.
        argv.push_back(const_cast<char*>(program));
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        // Reached only when execv fails; 127 is the shell's code for a program that could not be
        // run, and _exit skips the forked copy's exit handlers.
        _exit(127);
    });
}

#endif

// pthread_create must succeed in both runs, and only the run that enables the reporter may print
// "covered yes"; the whole line is compared, so any extra output fails too.
TEST(ZVCrashReporterStatic, ThreadsStartWithoutAndWithTheReporterAndHaveStacksWhenItIsEnabled) {
#ifndef VELMO_STATIC_PROGRAM
    GTEST_SKIP() << "sanitizer runtimes cannot be linked statically";
#else
    TestDirectory dir;
    const ChildOutcome plain = runProgram({"threads"});
    ASSERT_TRUE(plain.exited(0)) << plain.describe();
    EXPECT_EQ(plain.output, "pthread_create 0, covered no, std::thread covered no\n");
    const ChildOutcome enabled = runProgram({"threads-enabled", dir / "report"});
    ASSERT_TRUE(enabled.exited(0)) << enabled.describe();
    EXPECT_EQ(enabled.output, "pthread_create 0, covered yes, std::thread covered yes\n");
#endif
}

// The plain static program is run in timer mode here, while the crash test below runs the same
// mode with the separate timer program.
TEST(ZVCrashReporterStatic, WithoutTheStaticTimerFunctionsInTheLinkAThreadTimerCannotBeMade) {
#ifndef VELMO_STATIC_PROGRAM
    GTEST_SKIP() << "sanitizer runtimes cannot be linked statically";
#else
    TestDirectory dir;
    const ChildOutcome outcome = runProgram({"timer", dir / "report"});
    // The program's "timer_create failed" exit, not a crash nobody reported.
    EXPECT_TRUE(outcome.exited(5)) << outcome.describe();
#endif
}

TEST(ZVCrashReporterStatic, CrashesOnAThreadOrATimerLeaveAReportWithTheirFrames) {
#ifndef VELMO_STATIC_PROGRAM
    GTEST_SKIP() << "sanitizer runtimes cannot be linked statically";
#else
    struct Case {
        const char* mode;
        const char* program;
        std::vector<std::string> firstFrames;
    };
    const Case cases[] = {
        {"fault", VELMO_STATIC_PROGRAM, {"zvcrash_static_f3", "zvcrash_static_f2", "zvcrash_static_f1", "zvcrash_static_faults"}},
        {"overflow", VELMO_STATIC_PROGRAM, {"zvcrash_static_recurses", "zvcrash_static_recurses"}},
        {"timer",
         VELMO_STATIC_TIMER_PROGRAM,
         {"zvcrash_static_f3", "zvcrash_static_f2", "zvcrash_static_f1", "zvcrash_static_timer_faults"}},
    };
    // Each case gets a fresh directory and passes its report path as the program's second
    // argument. Only the leading frame names of the crashed thread are compared, and the overflow
    // case needs just two recursion frames at the top.
    for (const Case& c : cases) {
        TestDirectory dir;
        const std::string path = dir / "live_report.zvcrash";
        const ChildOutcome outcome = runProgram({c.mode, path}, c.program);
        ASSERT_TRUE(outcome.signaled(SIGSEGV)) << c.mode << ": " << outcome.describe();
        const auto report = reportAt(path);
        ASSERT_TRUE(report) << c.mode;
        EXPECT_EQ(report->signalInfo().name(), "SIGSEGV") << c.mode;
        const auto names = crashedThreadNames(*report);
        ASSERT_GE(names.size(), c.firstFrames.size()) << c.mode << ": " << joined(names);
        // Keeps as many leading names as firstFrames has, four for "fault"; the count is cast to
        // long for iterator arithmetic.
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(c.firstFrames.size())), c.firstFrames)
            << c.mode << ": " << joined(names);
    }
#endif
}

}  // namespace
}  // namespace zvcrash
