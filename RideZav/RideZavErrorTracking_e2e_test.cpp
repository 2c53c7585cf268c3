// A crash of one run arrives as a "$exception" event of the next. The runs are this binary
// re-executed: one that learns the remote configuration, one that crashes for real (or a report
// put in place instead), and one that finds the report and uploads its event to the loopback
// ingestion server.
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "RideZav/RideZavSDK.h"
#include "RideZav/delivery/RideZavRemoteConfig.h"
#include "RideZav/exceptions/ElfBuildIdTesting.h"
#include "RideZav/exceptions/LoadedBinaryImages.h"
#include "RideZav/exceptions/RideZavBinaryImageInfo.h"
#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/report/ZVCrashReportTesting.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/TestDirectory.h"
#include "platform/runtime/MainLoop.h"
#include "testing/EnvironmentVariable.h"
#include "testing/LoopbackIngestionServer.h"

using namespace std::chrono_literals;

// The functions the events must point into, found by name through the executable's dynamic symbols.
extern "C" {
// Volatile, so the writes below stay in each function's body instead of being dropped.
volatile int ridezav_e2e_sink = 0;
// The sanitizers must let the store fault, as it would in a release build.
__attribute__((noinline, no_sanitize_undefined)) void ridezav_e2e_dereferences_null() {
    // The pointer itself is volatile, so the compiler cannot see the null through it and must emit
    // the store, which faults with SIGSEGV at run time.
    volatile int* volatile target = nullptr;
    *target = 1;
    ridezav_e2e_sink = ridezav_e2e_sink + 1;
}
// noinline keeps this as its own symbol with its own extent, so a return address inside it can
// appear among the frames of the abort that follows the uncaught throw.
__attribute__((noinline)) void ridezav_e2e_throws() {
    throw std::runtime_error("boom");
    ridezav_e2e_sink = ridezav_e2e_sink + 1;
}
}

namespace {

using velmo::test::LoopbackIngestionServer;
namespace fs = std::filesystem;

constexpr const char* kApiKey = "phc_errors_e2e";
constexpr const char* kBundleId = "com.example.velmo";
// startChild dup2s the pipe's write end onto this number and closes every descriptor above it, so
// the crash run can write without being told the number.
constexpr int kReportFd = 3;  // where the crashing run writes its session id

// Each child run builds the same configuration from the server origin it is given; autoCapture is
// set locally, while the remote answer must still report autocaptureExceptions, which configChild
// waits for.
ridezav::RideZavConfig childConfig(const std::string& host) {
    ridezav::RideZavConfig config(kApiKey, host);
    config.disableReachabilityForTesting = true;
    config.captureApplicationLifecycleEvents = false;
    config.errorTrackingConfig().autoCapture = true;
    config.debug = true;
    return config;
}

// The holder is heap-allocated and never deleted, so the loop stays alive for the whole process
// and is not torn down by static destructors.
std::shared_ptr<velmo::RealMainLoop>& childLoop() {
    static auto* loop = new std::shared_ptr<velmo::RealMainLoop>(std::make_shared<velmo::RealMainLoop>());  // the child's life
    return *loop;
}

// The loop is installed before the SDK exists because setup posts the did-start notification with
// MainLoop::postToMain.
std::shared_ptr<ridezav::RideZavSDK> setUpChild(const std::string& host) {
    velmo::MainLoop::install(childLoop());
    auto config = childConfig(host);
    auto sdk = ridezav::RideZavSDK::create(config);
    sdk->setup(config);
    return sdk;
}

velmo::RealMainLoop& mainLoop() { return *childLoop(); }

// Sets up, and waits until the remote configuration that turns exception capture on is stored.
[[noreturn]] void configChild(const std::string& host) {
    auto sdk = setUpChild(host);
    // runUntil pumps the loop, letting the remote configuration request complete, until the
    // predicate holds or 30 s pass; exit status 0 is what runCrashAndReport records as
    // configStatus.
    const bool learnt = mainLoop().runUntil([&] { return sdk->remoteConfig() && sdk->remoteConfig()->autoCaptureExceptions(); }, 30s);
    _exit(learnt ? 0 : 1);
}

// Identifies, captures, writes its session id, then crashes as asked ("segv" or "throw"). With
// "reinstall-segv" the error tracking is first uninstalled and installed again (opting out and in)
// while the run is still anonymous, then the null store follows.
[[noreturn]] void crashChild(const std::string& host, std::string how) {
    // No core file is written when the run dies by signal, and the alarm ends a run that neither
    // crashes nor exits with SIGALRM after 60 s, which fails the tests' WTERMSIG checks.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::alarm(60);
    auto sdk = setUpChild(host);
    // The opt-out and opt-in happen while the run is still anonymous; identify follows, and the
    // test expects the crash event to carry "u1" and $is_identified true.
    if (how == "reinstall-segv") {
        sdk->capture("before_reinstall");
        sdk->optOut();
        sdk->optIn();
        how = "segv";
    }
    sdk->identify("u1");
    sdk->capture("before_crash");
    // The session id goes to the parent before the crash so it can be compared with the event's
    // $session_id; it is empty when no session exists, and a short write exits with 3.
    const std::string session = sdk->getSessionId().value_or("") + "\n";
    if (::write(kReportFd, session.data(), session.size()) != static_cast<ssize_t>(session.size())) _exit(3);
    if (how == "segv") ridezav_e2e_dereferences_null();
    if (how == "throw") ridezav_e2e_throws();
    // Reached only when no crash happened (an unknown how, or a fault that did not occur); exit 4
    // makes WIFSIGNALED false in the parent.
    _exit(4);
}

// Sets up (which turns the pending report into an event) and flushes until the queue is empty.
[[noreturn]] void reportChild(const std::string& host) {
    ::alarm(90);
    // Setup is where the pending report becomes a queued "$exception" event, so it must precede
    // the flushing.
    auto sdk = setUpChild(host);
    velmo::WorkItem tick;
    // Each flush posts the next one 20 ms later, so batches keep being taken while runUntil pumps
    // the loop; tick holds the latest posted item so it can be cancelled before exiting.
    std::function<void()> flushAgain = [&] {
        sdk->flush();
        tick = velmo::MainLoop::postToMainAfter(0.02s, flushAgain);
    };
    flushAgain();
    // Exit 0 only if the event queue's depth reaches 0 within 60 s; the replay queue is not
    // counted.
    const bool drained = mainLoop().runUntil([&] { return sdk->queueDepth() == 0; }, 60s);
    tick.cancel();
    _exit(drained ? 0 : 1);
}

// Re-executes this binary through /proc/self/exe, and main dispatches on the arguments; argv is
// fully built before fork. With a report descriptor, descriptors 0 to 3 stay open and all above
// close; without one, 3 closes as well.
pid_t startChild(const std::vector<std::string>& arguments, int reportFd) {
    std::vector<std::string> args{"/proc/self/exe"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls until exec: the parent has server threads.
    if (reportFd >= 0 && reportFd != kReportFd && ::dup2(reportFd, kReportFd) < 0) _exit(126);
    ::close_range(reportFd >= 0 ? kReportFd + 1 : kReportFd, ~0U, 0);
    ::execv(argv[0], argv.data());
    // execv returns only on failure; 127 then shows up in the parent's status.
    _exit(127);
}

// Returns the raw waitpid status, read by the tests with WIFSIGNALED, WTERMSIG and WEXITSTATUS.
int waitFor(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// The program's offset range of a function of this binary: the same in every run of it.
struct Extent {
    // Half-open offsets from the image's load base; {0, 0} means the lookup failed.
    std::uint64_t begin = 0, end = 0;
};
// dladdr1 with RTLD_DL_SYMENT yields the symbol's ELF entry, whose st_size gives the length, and
// the start is the symbol address minus the image base; a symbol at base+0x1200 of size 0x40 gives
// {0x1200, 0x1240}. The tests' ASSERT_LT(begin, end) catches a failed lookup.
Extent offsetsOf(const void* function) {
    Dl_info info{};
    void* entry = nullptr;
    if (!dladdr1(function, &info, &entry, RTLD_DL_SYMENT) || !entry) return {};
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    const auto start = reinterpret_cast<std::uint64_t>(info.dli_saddr) - reinterpret_cast<std::uint64_t>(info.dli_fbase);
    return {start, start + symbol->st_size};
}

// stoull with base 16 accepts a "0x" prefix; a missing or non-string value gives 0, and
// unparseable text throws.
std::uint64_t hexValue(const nlohmann::json& text) { return text.is_string() ? std::stoull(text.get<std::string>(), nullptr, 16) : 0; }

// Searches the whole caches tree for the reporter's file name, so the exact subfolder does not
// matter; a missing folder gives an empty list.
std::vector<fs::path> pendingReports(const fs::path& caches) {
    std::vector<fs::path> found;
    if (!fs::exists(caches)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(caches))
        if (entry.path().filename() == "live_report.zvcrash") found.push_back(entry.path());
    return found;
}

struct Outcome {
    // -1 marks a run that never happened, since a waitpid status of 0 means a clean exit.
    int configStatus = -1, crashStatus = -1, reportStatus = -1;
    std::string session;  // of the run that crashed
    bool reportLeftByCrash = false;
    // Starts true so an early return from runCrashAndReport fails expectAttributedEvent's
    // EXPECT_FALSE.
    bool reportLeftAtEnd = true;
    std::optional<nlohmann::json> exceptionEvent;
};

// Crashes a run as asked (how), or, with a report given, puts that report where a crash leaves it.
Outcome runCrashAndReport(const std::string& how, const std::optional<std::vector<std::uint8_t>>& report = std::nullopt) {
    // Every run gets a fresh home with its own XDG and HOME folders; the variables are set in the
    // parent, so all three child runs inherit them and share storage, queues and crash reports.
    Outcome out;
    velmo::test::TestDirectory home;
    velmo::test::EnvironmentVariable data("XDG_DATA_HOME", home / "data");
    velmo::test::EnvironmentVariable caches("XDG_CACHE_HOME", home / "cache");
    velmo::test::EnvironmentVariable configHome("XDG_CONFIG_HOME", home / "config");
    velmo::test::EnvironmentVariable homeDir("HOME", home / "home");
    // The bundle id and versions match those the ZVCrashReporter below is built with ("34",
    // "1.2"), and the executable name is this binary's file name.
    velmo::PlistValue::Dictionary info{{"CFBundleIdentifier", std::string(kBundleId)},
                                       {"CFBundleExecutable", std::string(fs::path(ridezav::mainProgramPath()).filename())},
                                       {"CFBundleShortVersionString", std::string("1.2")},
                                       {"CFBundleVersion", std::string("34")}};
    home.write("Velmo.app/Contents/Info.plist", velmo::PropertyList::toXML(info));
    velmo::test::EnvironmentVariable bundle("VELMO_BUNDLE", home / "Velmo.app");

    // The remote configuration route turns exception autocapture on; the config run exits 0 only
    // once it has stored this answer.
    LoopbackIngestionServer server;
    server.answer(LoopbackIngestionServer::Route::remoteConfig,
                  LoopbackIngestionServer::Answer::status(200, R"({"errorTracking":{"autocaptureExceptions":true}})"));

    out.configStatus = waitFor(startChild({"--ridezav-errors-child=config", server.origin()}, -1));

    if (report) {
        // Where the error tracking's reporter looks: under the caches folder, by bundle id.
        const zvcrash::ZVCrashReporter located(kBundleId, "34", "1.2", zvcrash::ZVCrashReporterConfig(home / "cache"));
        // Without the report directory the function returns early, leaving reportStatus at -1.
        if (!located.populateCrashReportDirectory()) return out;
        std::ofstream(located.crashReportPath(), std::ios::binary)
            .write(reinterpret_cast<const char*>(report->data()), static_cast<std::streamsize>(report->size()));
    } else {
        // The parent closes its own write end before reading, so EOF arrives only when the crash
        // run's copy closes at its death; the read loop therefore also waits out the crash.
        int fds[2];
        if (::pipe(fds) != 0) return out;
        const pid_t crashing = startChild({"--ridezav-errors-child=crash", server.origin(), how}, fds[1]);
        ::close(fds[1]);
        char buffer[256];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.session.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        // Drops the newline crashChild appended; "abc\n" becomes "abc".
        if (!out.session.empty() && out.session.back() == '\n') out.session.pop_back();
        out.crashStatus = waitFor(crashing);
    }
    // Checked between the crash and the report run: the report must exist now and be gone after
    // the report run.
    out.reportLeftByCrash = !pendingReports(home / "cache").empty();

    // Batches already received are skipped, so only the report run's uploads are searched; if
    // several "$exception" events arrive, the last one is kept.
    const auto batchesBefore = server.requestsOf(LoopbackIngestionServer::Route::batch).size();
    out.reportStatus = waitFor(startChild({"--ridezav-errors-child=report", server.origin()}, -1));
    out.reportLeftAtEnd = !pendingReports(home / "cache").empty();
    const auto batches = server.requestsOf(LoopbackIngestionServer::Route::batch);
    for (std::size_t i = batchesBefore; i < batches.size(); ++i) {
        if (!batches[i].json || !batches[i].json->contains("batch")) continue;
        for (const auto& event : (*batches[i].json)["batch"])
            if (event.value("event", std::string()) == "$exception") out.exceptionEvent = event;
    }
    return out;
}

// What every crash must show: the crashed run's identity and session, the program's image with
// its build id, and no report left behind.
void expectAttributedEvent(const Outcome& out, const nlohmann::json& event) {
    // The crash event must carry the identity set in the crashed run, not one from the report run.
    EXPECT_EQ(event.value("distinct_id", std::string()), "u1");
    const auto& properties = event["properties"];
    EXPECT_FALSE(out.session.empty());
    EXPECT_EQ(properties.value("$session_id", std::string()), out.session);
    EXPECT_EQ(properties.value("$exception_level", std::string()), "fatal");
    const auto buildId = ridezav::test::buildIdByReadelf(ridezav::mainProgramPath());
    ASSERT_TRUE(buildId && buildId->size() >= 32);
    // The debug id comes from the first 32 hex digits of the build id, normalized like an image
    // UUID; a 40-digit build id is cut to its first 32.
    const std::string debugId = ridezav::normalizedImageUUID(buildId->substr(0, 32));
    bool programSeen = false;
    for (const auto& image : properties["$debug_images"]) {
        // Only the main program's image is checked; images of other libraries are skipped.
        if (image.value("code_file", std::string()) != ridezav::mainProgramPath()) continue;
        programSeen = true;
        EXPECT_EQ(image.value("debug_id", std::string()), debugId);
        EXPECT_TRUE(image["image_size"].is_number());
    }
    EXPECT_TRUE(programSeen) << properties["$debug_images"].dump();
    EXPECT_TRUE(out.reportLeftByCrash);
    EXPECT_FALSE(out.reportLeftAtEnd);
}

// The program's image base in the report, to place the frames' addresses in this run.
std::uint64_t programBaseIn(const nlohmann::json& properties) {
    // Frames hold absolute addresses from the crashed run; subtracting this image_addr gives
    // offsets comparable with offsetsOf taken in this run. Gives 0 when the program's image is
    // missing.
    for (const auto& image : properties["$debug_images"])
        if (image.value("code_file", std::string()) == ridezav::mainProgramPath()) return hexValue(image["image_addr"]);
    return 0;
}

TEST(RideZavErrorTrackingAcrossRuns, ANullDereferenceArrivesAsASignalExceptionOfTheNextRun) {
    const Outcome out = runCrashAndReport("segv");
    EXPECT_EQ(out.configStatus, 0);
    ASSERT_TRUE(WIFSIGNALED(out.crashStatus)) << out.crashStatus;
    EXPECT_EQ(WTERMSIG(out.crashStatus), SIGSEGV);
    EXPECT_TRUE(WIFEXITED(out.reportStatus) && WEXITSTATUS(out.reportStatus) == 0) << out.reportStatus;
    ASSERT_TRUE(out.exceptionEvent) << "no \"$exception\" event arrived";
    const auto& event = *out.exceptionEvent;
    expectAttributedEvent(out, event);
    const auto& exception = event["properties"]["$exception_list"][0];
    EXPECT_EQ(exception.value("type", std::string()), "SIGSEGV");
    EXPECT_EQ(exception["mechanism"]["type"], "signal");
    EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["name"], "SIGSEGV");
    const auto& frames = exception["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    const Extent crashing = offsetsOf(reinterpret_cast<const void*>(&ridezav_e2e_dereferences_null));
    ASSERT_LT(crashing.begin, crashing.end);
    // Frame 0 is the faulting instruction itself, so it must lie within [begin, end).
    const std::uint64_t offset = hexValue(frames[0]["instruction_addr"]) - programBaseIn(event["properties"]);
    EXPECT_GE(offset, crashing.begin) << frames[0].dump();
    EXPECT_LT(offset, crashing.end) << frames[0].dump();
    EXPECT_EQ(frames[0]["in_app"], true);
}

TEST(RideZavErrorTrackingAcrossRuns, AnUncaughtExceptionArrivesWithItsTypeAndMessage) {
    const Outcome out = runCrashAndReport("throw");
    EXPECT_EQ(out.configStatus, 0);
    ASSERT_TRUE(WIFSIGNALED(out.crashStatus)) << out.crashStatus;
    EXPECT_EQ(WTERMSIG(out.crashStatus), SIGABRT);
    EXPECT_TRUE(WIFEXITED(out.reportStatus) && WEXITSTATUS(out.reportStatus) == 0) << out.reportStatus;
    ASSERT_TRUE(out.exceptionEvent) << "no \"$exception\" event arrived";
    const auto& event = *out.exceptionEvent;
    expectAttributedEvent(out, event);
    const auto& exception = event["properties"]["$exception_list"][0];
    EXPECT_EQ(exception.value("type", std::string()), "std::runtime_error");
    EXPECT_EQ(exception.value("value", std::string()), "boom");
    EXPECT_EQ(exception["mechanism"]["type"], "nsexception");
    // The stack taken when the exception ended the process still holds the throwing function.
    const Extent throwing = offsetsOf(reinterpret_cast<const void*>(&ridezav_e2e_throws));
    ASSERT_LT(throwing.begin, throwing.end);
    const std::uint64_t base = programBaseIn(event["properties"]);
    // Any frame counts: the throw's stack passes through runtime and abort frames before reaching
    // the thrower.
    bool inThrower = false;
    for (const auto& frame : exception["stacktrace"]["frames"]) {
        const std::uint64_t offset = hexValue(frame["instruction_addr"]) - base;
        // Return addresses point just after a call, so the range is (begin, end]: a call as the
        // function's last instruction yields exactly end.
        inThrower = inThrower || (offset > throwing.begin && offset <= throwing.end);  // return addresses
    }
    EXPECT_TRUE(inThrower) << exception["stacktrace"].dump();
}

TEST(RideZavErrorTrackingAcrossRuns, ACrashAfterTheIntegrationIsInstalledAgainCarriesTheIdentityAndSessionItHappenedIn) {
    const Outcome out = runCrashAndReport("reinstall-segv");
    EXPECT_EQ(out.configStatus, 0);
    ASSERT_TRUE(WIFSIGNALED(out.crashStatus)) << out.crashStatus;
    EXPECT_EQ(WTERMSIG(out.crashStatus), SIGSEGV);
    ASSERT_TRUE(out.exceptionEvent) << "no \"$exception\" event arrived";
    expectAttributedEvent(out, *out.exceptionEvent);
    // The opt-out and opt-in in the crashed run must not lose the identification made after them.
    EXPECT_EQ((*out.exceptionEvent)["properties"].value("$is_identified", false), true);
}

TEST(RideZavErrorTrackingAcrossRuns, AReportWhoseTextsAreNotUTF8ArrivesWithTheBadBytesReplacedAndIsPurged) {
    using namespace zvcrash;
    // Latin-1 bytes in the image's file name, a symbol and the exception's reason.
    const ZVCrashReportProcessorInfo x86_64(1, 0x1000007, 3);
    const std::uint64_t base = 0x7f1200000000;
    const std::vector frames{ZVCrashReportStackFrameInfo(base + 0x1234, ZVCrashReportSymbolInfo("caf\xE9_lookup", base + 0x1200, 0))};
    const ZVCrashReport report(
        ZVCrashReportSystemInfo(5, "6.1.0", std::nullopt, 1, x86_64, ZVCrashReportDate(std::chrono::seconds(1765400000))), std::nullopt,
        ZVCrashReportApplicationInfo(kBundleId, "34", "1.2"), std::nullopt, ZVCrashReportSignalInfo("SIGABRT", "#0", 0), std::nullopt,
        {ZVCrashReportThreadInfo(0, frames, true, {})},
        {ZVCrashReportBinaryImageInfo(x86_64, base, 0x10000, "/opt/caf\xE9/libcaf\xE9.so", std::vector<std::uint8_t>(16, 0xAB))},
        ZVCrashReportExceptionInfo("std::runtime_error", "no caf\xE9 for \xC9lo\xEFse", frames), std::nullopt, std::nullopt);
    // how is unused when a report is given.
    const Outcome out = runCrashAndReport("", zvcrash::testing::encodeCrashReport(report));
    EXPECT_EQ(out.configStatus, 0);
    EXPECT_TRUE(WIFEXITED(out.reportStatus) && WEXITSTATUS(out.reportStatus) == 0) << out.reportStatus;
    ASSERT_TRUE(out.exceptionEvent) << "no \"$exception\" event arrived";
    const auto& properties = (*out.exceptionEvent)["properties"];
    const auto& exception = properties["$exception_list"][0];
    EXPECT_EQ(exception.value("type", std::string()), "std::runtime_error");
    EXPECT_EQ(exception.value("value", std::string()), "no caf\uFFFD for \uFFFDlo\uFFFDse");
    const auto& frame = exception["stacktrace"]["frames"][0];
    EXPECT_EQ(frame.value("function", std::string()), "caf\uFFFD_lookup");
    // The module is the file name part of the image path.
    EXPECT_EQ(frame.value("module", std::string()), "libcaf\uFFFD.so");
    EXPECT_EQ(properties["$debug_images"][0].value("code_file", std::string()), "/opt/caf\uFFFD/libcaf\uFFFD.so");
    EXPECT_TRUE(out.reportLeftByCrash);
    EXPECT_FALSE(out.reportLeftAtEnd) << "the report stays to be tried again at every launch";
}

}  // namespace

// A child runs its part instead of the tests: --ridezav-errors-child=config|crash|report ORIGIN [HOW].
int main(int argc, char** argv) {
    // Child runs never return, so gtest is never initialized in them; only an exact argument count
    // and flag match select a child role, and anything else runs the tests.
    if (argc == 3 && std::strcmp(argv[1], "--ridezav-errors-child=config") == 0) configChild(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--ridezav-errors-child=crash") == 0) crashChild(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "--ridezav-errors-child=report") == 0) reportChild(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
