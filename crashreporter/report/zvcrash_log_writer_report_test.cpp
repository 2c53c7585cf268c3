// Reports written by the report writer, read back with the report reader.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "crashreporter/async/testing/ParkedThreadsTesting.h"
#include "crashreporter/async/testing/WriterPackTesting.h"
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/writer/zvcrash_log_writer.h"
#include "crashreporter/report/ZVCrashReport.h"

namespace {

using zvcrash::ZVCrashReport;
using zvcrash::testing::CapturedFile;

// Builds lowercase hex, two digits per byte, so {0x0a, 0xff} gives "0aff"; the three-byte buffer
// holds the two digits plus the terminator snprintf writes. It turns image build-ids into text for
// comparison with the report.
std::string hex(const uint8_t* bytes, size_t length) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// Counts this process's threads as the entries of /proc/self/task, one directory per thread; names
// starting with a dot (".", "..") are not threads.
size_t threadsOfThisProcess() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

std::string selfPath() {
    char path[4096];
    // readlink does not terminate the buffer, so the string is built from the returned length; a
    // failed read gives an empty string.
    const ssize_t used = readlink("/proc/self/exe", path, sizeof path);
    return used > 0 ? std::string(path, static_cast<size_t>(used)) : std::string();
}

// The live process: its images, a writer over it, and the calling thread's state captured where
// the test asks.
class LiveProcess : public ::testing::Test {
public:
    // The image list is built over this task and the feeder is set up on it before the writer
    // exists; an ASSERT here ends the test before its body runs.
    void SetUp() override {
        zvcrash_async_image_list_init(&images_, zvcrash_async_task_self());
        zvcrash_async_image_feeder_init(&feeder_, &images_);
        ASSERT_EQ(ZVCRASH_OK,
                  zvcrash_log_writer_init(&writer_, "com.velmo.tests", "7", "0.7.1", ZVCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, true));
    }
    void TearDown() override {
        // The writer is freed before the image list it was used with.
        zvcrash_log_writer_free(&writer_);
        zvcrash_async_image_list_free(&images_);
    }

    // Carries the fixture, the output file and the crash info through the callback's void pointer.
    // result starts as ZVCRASH_ERR_UNKNOWN, so a callback that never ran reads as a failure. The
    // default crash is SIGTRAP with TRAP_TRACE at address 0.
    struct Capture {
        LiveProcess* self;
        CapturedFile out;
        zvcrash_error_t result = ZVCRASH_ERR_UNKNOWN;
        zvcrash_log_crash_info crash = {{SIGTRAP, TRAP_TRACE, 0}, nullptr};
    };
    // Called back with the calling thread's captured state, which the writer uses for the crashed
    // thread. It always returns OK; the writer's own result is left in capture->result for
    // reportFromHere to check.
    static zvcrash_error_t writeHere(zvcrash_async_thread_state* state, void* raw) {
        auto* capture = static_cast<Capture*>(raw);
        capture->result = zvcrash_log_writer_write(&capture->self->writer_, zvcrash_async_current_thread_port(), &capture->self->images_,
                                                   capture->out.file(), &capture->crash, state);
        return ZVCRASH_OK;
    }

    // A report written from the calling thread, decoded.
    std::optional<ZVCrashReport> reportFromHere(Capture* capture) {
        // The static callback reaches writer_ and images_ only through this pointer, so it must be
        // set before the capture.
        capture->self = this;
        zvcrash_async_thread_state_current(writeHere, capture);
        EXPECT_EQ(ZVCRASH_OK, capture->result);
        // The file is read only after the callback has returned, so it holds the whole report; a
        // decoding error's description goes into the failure message.
        const std::vector<uint8_t> bytes = capture->out.bytes();
        std::optional<velmo::Error> error;
        auto report = ZVCrashReport::fromData(bytes, &error);
        EXPECT_TRUE(report.has_value()) << (error ? error->description() : std::string());
        return report;
    }

    // The first thread marked crashed, or nullptr when no thread is.
    const zvcrash::ZVCrashReportThreadInfo* crashedThread(const ZVCrashReport& report) {
        for (const auto& thread : report.threads()) {
            if (thread.crashed()) return &thread;
        }
        return nullptr;
    }

    zvcrash_async_image_list images_{};
    zvcrash_async_image_feeder feeder_{};
    zvcrash_log_writer_t writer_{};
};

TEST_F(LiveProcess, AReportOfThisProcessDecodesWithEveryThreadImageAndFact) {
    // The parked threads exist before the count is taken, so the count and the report both include
    // them.
    zvcrash::testing::ParkedThreads parked(3);
    const size_t threads = threadsOfThisProcess();
    Capture capture;
    std::optional<ZVCrashReport> report = reportFromHere(&capture);
    ASSERT_TRUE(report);

    // Every thread, the parked ones stopped where they wait.
    ASSERT_EQ(threads, report->threads().size());
    EXPECT_EQ(0u, report->threadsLeftOut());
    // Thread numbers must run 0, 1, 2, … in report order.
    for (size_t i = 0; i < report->threads().size(); ++i) EXPECT_EQ(static_cast<int64_t>(i), report->threads()[i].threadNumber());
    for (size_t i = 0; i < parked.size(); ++i) {
        // Each parked thread waits at a known return address, which must appear as a frame's
        // instruction pointer in some reported thread.
        const uint64_t parkedAt = parked.parkedReturnAddress(i);
        const bool found = std::any_of(report->threads().begin(), report->threads().end(), [&](const auto& thread) {
            return std::any_of(thread.stackFrames().begin(), thread.stackFrames().end(),
                               [&](const auto& frame) { return frame.instructionPointer() == parkedAt; });
        });
        EXPECT_TRUE(found) << "parked thread " << i << " is not in the report";
    }

    // The crashed thread alone has registers, "rip" to "gs", and rip is its first frame.
    const auto* crashed = crashedThread(*report);
    ASSERT_NE(nullptr, crashed);
    EXPECT_EQ(1, std::count_if(report->threads().begin(), report->threads().end(), [](const auto& t) { return t.crashed(); }));
    for (const auto& thread : report->threads()) {
        if (&thread != crashed) {
            EXPECT_TRUE(thread.registers().empty());
        }
    }
    // Twenty-one registers, rip first, rsp third and gs last.
    ASSERT_EQ(21u, crashed->registers().size());
    EXPECT_EQ("rip", crashed->registers().front().registerName());
    EXPECT_EQ("rsp", crashed->registers()[2].registerName());
    EXPECT_EQ("gs", crashed->registers().back().registerName());
    ASSERT_FALSE(crashed->stackFrames().empty());
    // The crashed thread's walk starts at its own rip.
    EXPECT_EQ(crashed->registers().front().registerValue(), crashed->stackFrames().front().instructionPointer());
    EXPECT_GE(crashed->stackFrames().size(), 3u) << "the walk stopped right away";

    // Images in list order, the executable and libc with their build-ids.
    std::vector<std::pair<std::string, std::string>> listed;
    // The reading flag is held for the whole walk of the list and cleared after it.
    zvcrash_async_image_list_set_reading(&images_, true);
    for (auto* image = zvcrash_async_image_list_next(&images_, nullptr); image != nullptr;
         image = zvcrash_async_image_list_next(&images_, image)) {
        uint8_t uuid[16];
        listed.emplace_back(zvcrash_async_image_path(image),
                            zvcrash_async_image_uuid(image, uuid) == ZVCRASH_OK ? hex(uuid, 16) : std::string());
    }
    zvcrash_async_image_list_set_reading(&images_, false);
    ASSERT_EQ(listed.size(), report->images().size());
    bool sawSelf = false;
    bool sawLibc = false;
    for (size_t i = 0; i < listed.size(); ++i) {
        const auto& image = report->images()[i];
        EXPECT_EQ(listed[i].first, image.imageName());
        if (!listed[i].second.empty()) {
            EXPECT_EQ(listed[i].second, image.imageUUID().value_or(""));
        }
        ASSERT_TRUE(image.codeType());
        // Every image carries the same code type that the machine's processor info is checked
        // against further down.
        EXPECT_EQ(0x1000007u, image.codeType()->type());
        // The flags record whether the executable and libc, found by path, carry a build-id in the
        // report.
        if (image.imageName() == selfPath()) sawSelf = image.hasImageUUID();
        if (image.imageName().find("/libc.so") != std::string::npos) sawLibc = image.hasImageUUID();
    }
    EXPECT_TRUE(sawSelf) << "the test executable with its build-id";
    EXPECT_TRUE(sawLibc) << "libc with its build-id";
    // The crashing instruction pointer must fall inside one of the reported images.
    EXPECT_NE(nullptr, report->imageForAddress(crashed->stackFrames().front().instructionPointer()));

    // Linux's facts.
    utsname names{};
    ASSERT_EQ(0, uname(&names));
    const auto& system = report->systemInfo();
    EXPECT_EQ(5u, system.operatingSystem());
    EXPECT_EQ(1u, system.architecture());
    EXPECT_EQ(std::string(names.version), system.operatingSystemBuild().value_or(""));
    // rfind with position 0 matches only at the start, so the reported version must be a prefix of
    // uname's release, which may go on past it.
    EXPECT_EQ(0u, std::string(names.release).rfind(system.operatingSystemVersion(), 0))
        << system.operatingSystemVersion() << " is not how " << names.release << " begins";
    ASSERT_TRUE(report->machineInfo());
    EXPECT_EQ(0x1000007u, report->machineInfo()->processorInfo().type());
    EXPECT_EQ(3u, report->machineInfo()->processorInfo().subtype());
    // Compared with the configured processor count, not the online one.
    EXPECT_EQ(static_cast<uint64_t>(sysconf(_SC_NPROCESSORS_CONF)), report->machineInfo()->logicalProcessorCount());
    ASSERT_TRUE(report->processInfo());
    EXPECT_EQ(static_cast<uint64_t>(getpid()), report->processInfo()->processID());
    EXPECT_EQ(static_cast<uint64_t>(getppid()), report->processInfo()->parentProcessID());
    EXPECT_EQ(selfPath(), report->processInfo()->processPath().value_or(""));
    EXPECT_TRUE(report->processInfo()->native());
    EXPECT_EQ("com.velmo.tests", report->applicationInfo().applicationIdentifier());
    EXPECT_EQ("0.7.1", report->applicationInfo().applicationMarketingVersion().value_or(""));
    // Names from the Capture's default crash info.
    EXPECT_EQ("SIGTRAP", report->signalInfo().name());
    EXPECT_EQ("TRAP_TRACE", report->signalInfo().code());
    // Neither an exception nor custom data was set in this test, so neither is written.
    EXPECT_TRUE(report->uuidRef());
    EXPECT_FALSE(report->hasExceptionInfo());
    EXPECT_FALSE(report->customData());

    // The parked threads must release and join cleanly.
    EXPECT_TRUE(parked.releaseAndJoin());
}

// With a source that lists no thread, the writer still reports the calling thread, and the
// source's left-out count passes through to the report.
TEST_F(LiveProcess, ThreadsTheSourceCouldNotListAreCounted) {
    // A source that lists no thread but the caller, and has left five out.
    struct Source {
        static zvcrash_error_t suspend(void*) { return ZVCRASH_OK; }
        static uint32_t count(void*) { return 0; }
        static pid_t thread(void*, uint32_t) { return 0; }
        static void resume(void*) {}
        static uint32_t leftOut(void*) { return 5; }
    };
    const zvcrash_log_writer_thread_source source{Source::suspend, Source::count, Source::thread, Source::resume, nullptr, Source::leftOut};
    writer_.threads = &source;
    Capture capture;
    auto report = reportFromHere(&capture);
    // The live source is put back before the asserts, which can return early, so writer_ keeps no
    // pointer to the local source past this point.
    writer_.threads = zvcrash_log_writer_live_threads();
    ASSERT_TRUE(report);
    EXPECT_EQ(1u, report->threads().size());
    EXPECT_EQ(5u, report->threadsLeftOut());
}

// Recursion deeper than a report keeps.
extern "C" __attribute__((noinline, visibility("default"))) int zvcrash_writer_test_recurse(LiveProcess* test, int depth,
                                                                                            std::optional<ZVCrashReport>* report);

// 700 levels of recursion give more frames than the 512 the writer keeps, so the walk is cut at
// exactly 512.
TEST_F(LiveProcess, ADeepRecursionWritesExactly512Frames) {
    std::optional<ZVCrashReport> report;
    zvcrash_writer_test_recurse(this, 700, &report);
    ASSERT_TRUE(report);
    const auto* crashed = crashedThread(*report);
    ASSERT_NE(nullptr, crashed);
    EXPECT_EQ(512u, crashed->stackFrames().size());
    // Named from the executable's symbols, most of them the recursion itself.
    const auto named = std::count_if(crashed->stackFrames().begin(), crashed->stackFrames().end(), [](const auto& frame) {
        return frame.symbolInfo() && frame.symbolInfo()->symbolName() == "zvcrash_writer_test_recurse";
    });
    // Of the 512 frames, only the handful on reportFromHere's path are not the recursion, which
    // leaves over 500 named frames.
    EXPECT_GE(named, 500);
}

TEST_F(LiveProcess, TheExceptionAndCustomDataAreWrittenWhenSetAndNamelessSignalsByNumber) {
    // Four bytes past the function's start still lies inside it, so that frame is named
    // zvcrash_writer_test_recurse. 0x1234 only has to come back as the instruction pointer.
    const uint64_t returns[] = {reinterpret_cast<uint64_t>(&zvcrash_writer_test_recurse) + 4, 0x1234};
    // With no reason given, the report carries an empty reason.
    zvcrash_log_writer_set_exception(&writer_, "std::logic_error", nullptr, returns, 2);
    // The zero and 0xff bytes check that custom data round-trips as raw bytes.
    const uint8_t custom[] = {0, 1, 2, 0xff};
    zvcrash_log_writer_set_custom_data(&writer_, custom, sizeof custom);

    // A signal or code without a name is written as "#" and its number: signal 33 as "#33", code 0
    // of SIGABRT as "#0". The lowest int is spelled -2147483647 - 1 because 2147483648 does not
    // fit an int, and it prints as "#-2147483648".
    struct Case {
        int signo;
        int code;
        const char* name;
        const char* codeName;
    } cases[] = {
        {33, 5, "#33", "#5"},
        {SIGABRT, 0, "SIGABRT", "#0"},
        {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR"},
        {SIGBUS, -2147483647 - 1, "SIGBUS", "#-2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        // Each case writes a fresh report with its own signal and code and fault address 0x40,
        // while the exception and custom data set above carry over.
        capture.crash = {{c.signo, c.code, 0x40}, nullptr};
        auto report = reportFromHere(&capture);
        ASSERT_TRUE(report);
        EXPECT_EQ(c.name, report->signalInfo().name());
        EXPECT_EQ(c.codeName, report->signalInfo().code());
        EXPECT_EQ(0x40u, report->signalInfo().address());
        ASSERT_TRUE(report->exceptionInfo());
        EXPECT_EQ("std::logic_error", report->exceptionInfo()->exceptionName());
        EXPECT_EQ("", report->exceptionInfo()->exceptionReason());
        ASSERT_TRUE(report->exceptionInfo()->stackFrames());
        const auto& frames = *report->exceptionInfo()->stackFrames();
        ASSERT_EQ(2u, frames.size());
        EXPECT_EQ(returns[1], frames[1].instructionPointer());
        ASSERT_TRUE(frames[0].symbolInfo());
        EXPECT_EQ("zvcrash_writer_test_recurse", frames[0].symbolInfo()->symbolName());
        EXPECT_EQ(std::vector<uint8_t>(custom, custom + sizeof custom), report->customData().value_or(std::vector<uint8_t>{}));
    }

    // Custom data set back to none is not written.
    zvcrash_log_writer_set_custom_data(&writer_, nullptr, 0);
    Capture capture;
    auto report = reportFromHere(&capture);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->customData());
}

}  // namespace

// The C name stays unmangled, so the symbol table names it exactly as the tests compare.
extern "C" int zvcrash_writer_test_recurse(LiveProcess* test, int depth, std::optional<ZVCrashReport>* report) {
    // Only the innermost level writes, so the report sees every level below it on the stack.
    if (depth == 0) {
        LiveProcess::Capture capture;
        *report = test->reportFromHere(&capture);
        return 0;
    }
    const int below = zvcrash_writer_test_recurse(test, depth - 1, report);
    // The addition after the call and the compiler barrier keep the call from becoming a jump, so
    // each level keeps a frame of its own.
    asm volatile("" ::: "memory");
    return below + 1;
}
