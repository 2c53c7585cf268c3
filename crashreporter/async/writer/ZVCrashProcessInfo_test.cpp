/*
 * Exercises fromProcTexts and zvcrash_process_stat_parse on made-up stat and status texts. These
 * cover names holding spaces and parentheses, over-long or invalid UTF-8 names, whole-number
 * tracer fields, malformed records and a record cut short. The remaining tests read this process
 * and its parent from procfs and watch the traced flag while a forked child attaches as tracer.
 */
#include "crashreporter/async/writer/ZVCrashProcessInfo.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <string>

namespace {

// A stat line of the kernel's form with the given name, parent and start ticks.
std::string statLine(const std::string& name, pid_t parent, unsigned long long startTicks) {
    // After the name the state is field 3 and the parent field 4. The start ticks land at field
    // 22, and the line ends in a newline as the kernel's does.
    return "4242 (" + name + ") S " + std::to_string(parent) + " 4242 4242 34816 4242 4194560 1186 0 0 0 3 1 0 0 20 0 1 0 " +
           std::to_string(startTicks) + " 9453568 892 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

// TracerPid 0 here means no tracer.
const std::string untraced = "Name:\tvelmo\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t4242\nPPid:\t77\nTracerPid:\t0\n";
// A nonzero TracerPid, 3131, marks the process as traced.
const std::string traced = "Name:\tvelmo\nPPid:\t77\nTracerPid:\t3131\nUid:\t0\n";

TEST(ZVCrashProcessInfo, ReadsTheKernelsRecord) {
    // With a boot time of 1,700,000,000, 100 ticks per second and 12345 ticks, the start is 12345
    // / 100 = 123 seconds after boot. The remaining 45 ticks give 45 * 1,000,000 / 100 = 450,000
    // microseconds.
    const auto info = ZVCrashProcessInfo::fromProcTexts(4242, statLine("velmo", 77, 12345), untraced, 1'700'000'000, 100);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(4242, info->processID());
    EXPECT_EQ("velmo", info->processName());
    EXPECT_EQ(77, info->parentProcessID());
    EXPECT_EQ(1'700'000'123, info->startTime().tv_sec);
    EXPECT_EQ(450'000, info->startTime().tv_usec);
    EXPECT_FALSE(info->isTraced());
    EXPECT_TRUE(ZVCrashProcessInfo::fromProcTexts(4242, statLine("velmo", 77, 1), traced, 0, 100)->isTraced());
}

TEST(ZVCrashProcessInfo, OnlyAWholeTracerNumberCountsAsTraced) {
    struct Case {
        const char* tracer;
        bool traced;
    } cases[] = {{"3131", true}, {"0", false}, {"7x", false}, {"1 2", false}, {"-5", false}, {"-", false}, {"", false}};
    for (const auto& c : cases) {
        const std::string status = std::string("Name:\tvelmo\nTracerPid:\t") + c.tracer + "\nUid:\t0\n";
        const auto info = ZVCrashProcessInfo::fromProcTexts(1, statLine("velmo", 77, 1), status, 0, 100);
        ASSERT_NE(nullptr, info) << c.tracer;
        EXPECT_EQ(c.traced, info->isTraced()) << c.tracer;
    }
}

TEST(ZVCrashProcessInfo, NameRunsFromTheFirstOpeningToTheLastClosingParenthesis) {
    // The parser takes the first "(" and the last ")" of the whole line, so "a) S 1 (b" survives
    // intact. An empty name, or one whose valid UTF-8 prefix is empty, gives none. Twenty bytes
    // are cut to the kernel's 16.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a) S 1 (b", "a) S 1 (b"},
        {"two words", "two words"},
        {"", std::nullopt},
        {"\x80zz", std::nullopt},
        // The kernel cut the name inside a three-byte character.
        {"assistant-ver\xE2\x82", "assistant-ver"},
        {"abcdefghijklmnop", "abcdefghijklmnop"},
        {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
    };
    for (const auto& [name, expected] : cases) {
        const auto info = ZVCrashProcessInfo::fromProcTexts(1, statLine(name, 5, 10), untraced, 0, 100);
        ASSERT_NE(nullptr, info) << name;
        EXPECT_EQ(expected, info->processName()) << name;
        // The parent is still found, because the fields are counted from the last ")".
        EXPECT_EQ(5, info->parentProcessID()) << name;
    }
}

TEST(ZVCrashProcessInfo, MalformedRecordsGiveNothing) {
    // Missing ")": the parser finds no end to the name.
    EXPECT_EQ(nullptr, ZVCrashProcessInfo::fromProcTexts(1, "4242 (velmo S 77", untraced, 0, 100));
    // Too few fields: the field loop runs off the end before the start ticks.
    EXPECT_EQ(nullptr, ZVCrashProcessInfo::fromProcTexts(1, "4242 (velmo) S 77 1 1", untraced, 0, 100));
    // Zero ticks per second is refused before the record is parsed at all.
    EXPECT_EQ(nullptr, ZVCrashProcessInfo::fromProcTexts(1, statLine("velmo", 77, 1), untraced, 0, 0));
    std::string badParent = statLine("velmo", 77, 1);
    // A parent field that is not a whole number fails the whole record.
    badParent.replace(badParent.find(" 77 "), 4, " x7 ");
    EXPECT_EQ(nullptr, ZVCrashProcessInfo::fromProcTexts(1, badParent, untraced, 0, 100));
    // No such process.
    EXPECT_EQ(nullptr, ZVCrashProcessInfo::withProcessID(INT_MAX));
}

// What a crash reads of a record is cut to its room (1 KiB, where the start time ends within the
// first 500 bytes): the fields up to the start time are enough, and without it there is nothing.
TEST(ZVCrashProcessInfo, TheCrashTimeReaderNeedsTheFieldsUpToTheStartTimeOnly) {
    const std::string line = statLine("zv (child)", 77, 987654);
    // Adding 7 (one space plus six digits) gives the index just past the start ticks, so the
    // length ends exactly at field 22.
    const size_t startEnd = line.find(" 987654 ") + 7;
    zvcrash_process_stat fields{};
    ASSERT_TRUE(zvcrash_process_stat_parse(line.data(), startEnd, &fields));
    EXPECT_EQ("zv (child)", std::string(fields.name, fields.name_length));
    EXPECT_EQ(77, fields.parent);
    EXPECT_EQ(987654u, fields.start_ticks);
    // Ending just before the start ticks leaves the loop with no field 22, so parsing fails.
    EXPECT_FALSE(zvcrash_process_stat_parse(line.data(), line.find(" 987654 "), &fields));
}

TEST(ZVCrashProcessInfo, ThisProcess) {
    const auto info = ZVCrashProcessInfo::currentProcessInfo();
    ASSERT_NE(nullptr, info);
    // PR_GET_NAME writes up to 16 bytes; the 17th keeps a terminator.
    char name[17] = {};
    ASSERT_EQ(0, prctl(PR_GET_NAME, name));
    EXPECT_EQ(getpid(), info->processID());
    EXPECT_EQ(std::string(name), info->processName());
    EXPECT_EQ(getppid(), info->parentProcessID());
    EXPECT_LE(info->startTime().tv_sec, time(nullptr));
    // This is a loose sanity bound on the start time, given in seconds since 1970.
    EXPECT_GT(info->startTime().tv_sec, 1'500'000'000);
    EXPECT_FALSE(info->isTraced());

    const auto parent = ZVCrashProcessInfo::withProcessID(getppid());
    ASSERT_NE(nullptr, parent);
    EXPECT_EQ(getppid(), parent->processID());
    // A parent cannot have started after its child.
    EXPECT_LE(parent->startTime().tv_sec, info->startTime().tv_sec);
}

TEST(ZVCrashProcessInfo, TracedWhileATracerIsAttached) {
    int attached[2];
    int release[2];
    ASSERT_EQ(0, pipe(attached));
    ASSERT_EQ(0, pipe(release));
    const pid_t self = getpid();
    // Where the kernel only lets ancestors trace, let the child through (fails harmlessly elsewhere).
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    // The child seizes the test process, reports success through one pipe, and waits on the other
    // until the reading is done.
    const pid_t tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        // The alarm ends the child if the parent never writes to the release pipe.
        alarm(20);
        // PTRACE_SEIZE attaches without stopping the test process, so it can go on to read its own
        // status.
        const char ok = ptrace(PTRACE_SEIZE, self, nullptr, nullptr) == 0 ? 1 : 0;
        (void)!write(attached[1], &ok, 1);
        char byte;
        (void)!read(release[0], &byte, 1);
        // Exiting detaches.
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(1, read(attached[0], &ok, 1));
    const auto whileTraced = ZVCrashProcessInfo::currentProcessInfo();
    ASSERT_EQ(1, write(release[1], "x", 1));
    int status = 0;
    ASSERT_EQ(tracer, waitpid(tracer, &status, 0));
    // The tracer permission is reset whether or not the attach succeeded.
    prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    for (int fd : {attached[0], attached[1], release[0], release[1]}) close(fd);

    // The skip comes only after the child is reaped and the pipes closed, so nothing is left
    // behind.
    if (ok != 1) GTEST_SKIP() << "this system lets no process trace another";
    ASSERT_NE(nullptr, whileTraced);
    EXPECT_TRUE(whileTraced->isTraced());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once the tracer has exited, TracerPid reads 0 again.
    EXPECT_FALSE(ZVCrashProcessInfo::currentProcessInfo()->isTraced());
}

}  // namespace
