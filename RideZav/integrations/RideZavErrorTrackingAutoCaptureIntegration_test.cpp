/*
 * Tests the integration with simulated crash reporters that share one SimulatedCrashStore per
 * test. Through the store, each test can seed a pending report and count reporters made, purges
 * and enables. The fixture sets the maker and debugger-check hooks in its constructor and restores
 * them in its destructor. It builds facades with an empty integration factory, so each test
 * installs the integration itself. Cases cover remote refusal, the one-instance slot, custom data,
 * undecodable reports, opt-out, a traced process, an unwritable queue, context forwarding, the
 * real reporter's report file, and the TracerPid parser with a traced child.
 */
#include "RideZav/integrations/RideZavErrorTrackingAutoCaptureIntegration.h"

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "RideZav/core/InternalRideZavError.h"
#include "RideZav/core/RideZavUtils.h"
#include "RideZav/integrations/IntegrationTesting.h"
#include "RideZav/storage/RideZavStorage.h"
#include "crashreporter/ZVCrashReporter.h"
#include "crashreporter/async/writer/zvcrash_writer_pack.h"
#include "crashreporter/report/ZVCrashReportTesting.h"
#include "platform/base/LogCapture.h"

namespace ridezav {
namespace {

using Integration = RideZavErrorTrackingAutoCaptureIntegration;

// What the simulated reporters of one test share: the stored report and what was done to it.
struct SimulatedCrashStore {
    // Encoded report bytes; nullopt means nothing is pending.
    std::optional<std::vector<std::uint8_t>> pending;
    int reportersMade = 0;
    // Counts every purge call, including one with nothing pending.
    int purges = 0;
    int enabled = 0;
    // Not cleared by uninstall, so a test that installs again in one run resets it by hand.
    bool enabledInProcess = false;  // like the real one: one enabled reporter per process
    std::optional<std::string> customData;
};

// Follows the real reporter's rule that a second enable in the process fails, with the message the
// tests look for.
class SimulatedCrashReporter final : public ErrorTrackingCrashReporter {
public:
    explicit SimulatedCrashReporter(std::shared_ptr<SimulatedCrashStore> store)
        : store_(std::move(store)) {}
    bool hasPendingCrashReport() override { return store_->pending.has_value(); }
    // Never sets failure and hands back a copy, so the pending bytes stay until a purge.
    std::optional<std::vector<std::uint8_t>> loadPendingCrashReportData(std::optional<std::string>&) override { return store_->pending; }
    bool purgePendingCrashReport() override {
        ++store_->purges;
        // Reports whether anything was pending when it cleared it.
        return std::exchange(store_->pending, std::nullopt).has_value();
    }
    bool enableCrashReporter(std::optional<std::string>& failure) override {
        if (store_->enabledInProcess) {
            failure = "A ZVCrashReporter instance has already been enabled";
            return false;
        }
        store_->enabledInProcess = true;
        ++store_->enabled;
        return true;
    }
    void setCustomData(std::vector<std::uint8_t> data) override { store_->customData = std::string(data.begin(), data.end()); }

private:
    std::shared_ptr<SimulatedCrashStore> store_;
};

// Builds a Linux report with one SIGSEGV thread and one binary image; only the custom data and
// timestamp vary between tests. The custom data is stored as the raw bytes of the string, the form
// the integration parses.
zvcrash::ZVCrashReport crashReport(std::optional<std::string> customData, std::optional<Date> timestamp) {
    const zvcrash::ZVCrashReportProcessorInfo x86_64(1, 0x1000007, 3);
    std::optional<std::vector<std::uint8_t>> custom;
    if (customData) custom.emplace(customData->begin(), customData->end());
    return zvcrash::ZVCrashReport(
        zvcrash::ZVCrashReportSystemInfo(ZVCRASH_OS_LINUX, "6.1.0", ZVCRASH_ARCH_X86_64, timestamp), std::nullopt,
        zvcrash::ZVCrashReportApplicationInfo("com.example.velmo", "1", std::nullopt), std::nullopt,
        zvcrash::ZVCrashReportSignalInfo("SIGSEGV", "SEGV_MAPERR", 0), std::nullopt,
        {zvcrash::ZVCrashReportThreadInfo(1, {zvcrash::ZVCrashReportStackFrameInfo(0x401010, std::nullopt)}, true, {})},
        {zvcrash::ZVCrashReportBinaryImageInfo(x86_64, 0x400000, 0x10000, "/opt/velmo/Velmo", std::vector<std::uint8_t>(16, 0xAB))},
        std::nullopt, std::move(custom), std::nullopt);
}

class ErrorTrackingTest : public testing::Test {
protected:
    ErrorTrackingTest() {
        // The maker holds its own copy of the store pointer, and the debugger check reads traced
        // on each call, so a test can set traced before installing.
        previousMaker_ = Integration::setCrashReporterMakerForTesting([store = store] {
            ++store->reportersMade;
            return std::make_unique<SimulatedCrashReporter>(store);
        });
        Integration::setDebuggerCheckForTesting([this] { return traced; });
        RideZavLog::setDebug(true);
    }
    // Facades are closed before the hooks are restored, so nothing built under the test hooks
    // outlives them.
    ~ErrorTrackingTest() override {
        for (auto& sdk : facades_) sdk->close();
        Integration::setCrashReporterMakerForTesting(std::move(previousMaker_));
        Integration::setDebuggerCheckForTesting(nullptr);
    }

    // A facade that installs nothing by itself; the tests install the integration.
    std::shared_ptr<RideZavSDK> facade(bool remotelyOn = true) {
        RideZavConfig config = env.config("phc_errors_" + std::to_string(facades_.size()));
        config.disableRemoteConfigForTesting = true;
        config.captureApplicationLifecycleEvents = false;
        config.debug = true;
        if (remotelyOn) RideZavStorage(config).setJSON(StorageKey::errorTracking, Object{{"autocaptureExceptions", true}});
        auto sdk = RideZavSDK::create(config);
        // An empty factory means setup installs nothing, so the slot is free for the test's own
        // install.
        sdk->setIntegrationFactory([](const RideZavConfig&) { return std::vector<std::unique_ptr<RideZavIntegration>>{}; });
        sdk->setup(config);
        facades_.push_back(sdk);
        return sdk;
    }

    void storeReport(const zvcrash::ZVCrashReport& report) { store->pending = zvcrash::testing::encodeCrashReport(report); }

    // lines filters the captured log by prefix; logged matches a whole line with the "[RideZav] "
    // prefix added.
    std::vector<std::string> lines(std::string_view prefix = "[RideZav] ") const { return logs.linesStartingWith(prefix); }
    bool logged(std::string_view line) const { return logs.contains(std::string("[RideZav] ") + std::string(line)); }

    test::IntegrationEnvironment env;
    velmo::LogCapture logs;
    std::shared_ptr<SimulatedCrashStore> store = std::make_shared<SimulatedCrashStore>();
    bool traced = false;

private:
    Integration::CrashReporterMaker previousMaker_;
    std::vector<std::shared_ptr<RideZavSDK>> facades_;
};

// The refusal comes before both the claim and makeCrashReporter, so a later install on a
// remotely-on facade still succeeds.
TEST_F(ErrorTrackingTest, NothingStoredRemotelyRefusesTheInstallAndMakesNoReporter) {
    auto sdk = facade(false);
    Integration integration;
    try {
        integration.install(*sdk);
        FAIL() << "installed";
    } catch (const InternalRideZavError& error) {
        EXPECT_TRUE(error.description.starts_with("Error tracking auto capture integration disabled in remote config. ("))
            << error.description;
    }
    EXPECT_EQ(store->reportersMade, 0);
    EXPECT_FALSE(integration.hasCrashReporter());
    // The refusal took nothing: another install is not "already installed".
    RideZavStorage(*sdk->config()).setJSON(StorageKey::errorTracking, Object{{"autocaptureExceptions", true}});
    auto remotelyOn = facade();
    EXPECT_NO_THROW(integration.install(*remotelyOn));
    integration.uninstall(*remotelyOn);
}

// The slot refuses a second facade until the first uninstalls. After that, the second install
// processes the pending report, but enabling fails because the store still marks a reporter
// enabled, and that failure is only logged.
TEST_F(ErrorTrackingTest, OneFacadePerProcessAndAfterUninstallANewInstallProcessesTheReportButOnlyLogsItsEnableFailure) {
    auto first = facade();
    auto second = facade();
    Integration a, b;
    a.install(*first);
    EXPECT_EQ(store->enabled, 1);
    EXPECT_TRUE(logged("ZVCrashReporter enabled successfully"));
    try {
        b.install(*second);
        FAIL() << "installed twice";
    } catch (const InternalRideZavError& error) {
        EXPECT_TRUE(
            error.description.starts_with("Error tracking auto capture integration already installed to another RideZavSDK instance. ("))
            << error.description;
    }
    // The refused install made no reporter, since the claim comes before makeCrashReporter.
    EXPECT_EQ(store->reportersMade, 1);

    a.uninstall(*first);
    EXPECT_FALSE(a.hasCrashReporter());
    storeReport(crashReport(std::nullopt, std::nullopt));
    EXPECT_NO_THROW(b.install(*second));
    EXPECT_EQ(store->reportersMade, 2);
    EXPECT_TRUE(logged("Found pending crash report, processing..."));
    EXPECT_TRUE(logged("Crash report processed and captured"));
    EXPECT_FALSE(store->pending);
    EXPECT_EQ(second->queueDepth(), 1u);
    const auto enableFailures = lines("[RideZav] Failed to enable ZVCrashReporter: ");
    ASSERT_EQ(enableFailures.size(), 1u);
    EXPECT_NE(enableFailures[0].find("A ZVCrashReporter instance has already been enabled"), std::string::npos);
    EXPECT_TRUE(b.hasCrashReporter());
    b.uninstall(*second);
}

// The stored custom data supplies the distinct id, session and plan, while the report's level
// overwrites the stored "error" with "fatal".
TEST_F(ErrorTrackingTest, TheCustomDataGivesTheDistinctIdAndSessionWhileTheExceptionLevelStaysFatal) {
    // A fixed crash time, so equality proves the report's timestamp wins over processing time.
    const Date crashedAt = std::chrono::sys_days(std::chrono::year(2026) / 12 / 10) + std::chrono::hours(3);
    storeReport(crashReport(R"({"distinct_id":"u1","event_properties":{"$session_id":"s-first","$exception_level":"error","plan":"pro"}})",
                            crashedAt));
    auto sdk = facade();
    Integration integration;
    integration.install(*sdk);
    const auto events = env.events();
    ASSERT_EQ(events.size(), 1u);
    const RideZavEvent& event = events[0];
    EXPECT_EQ(event.event, "$exception");
    EXPECT_EQ(event.distinctId, "u1");
    EXPECT_EQ(event.timestamp, crashedAt);
    EXPECT_EQ(*event.properties.find("$session_id"), Value("s-first"));
    EXPECT_EQ(*event.properties.find("plan"), Value("pro"));
    EXPECT_EQ(*event.properties.find("$exception_level"), Value("fatal"));
    const Object& exception = *event.properties.find("$exception_list")->get<Array>()->front().get<Object>();
    EXPECT_EQ(*exception.find("type"), Value("SIGSEGV"));
    ASSERT_TRUE(event.properties.contains("$debug_images"));
    EXPECT_EQ(sdk->queueDepth(), 1u);
    EXPECT_FALSE(store->pending);
    integration.uninstall(*sdk);
}

// Four unusable custom-data forms: none, non-JSON, a JSON array, and an object with wrong-typed
// fields. Each gives the facade's own id and only the three exception keys. With no report
// timestamp, each event is dated between before and after.
TEST_F(ErrorTrackingTest, WithoutUsableCustomDataTheEventHasTheFacadesDistinctIdTheExceptionPropertiesAloneAndTheProcessingTime) {
    for (std::optional<std::string> custom :
         {std::optional<std::string>(), std::optional<std::string>("not json"), std::optional<std::string>("[1]"),
          std::optional<std::string>(R"({"distinct_id":7,"event_properties":"x"})")}) {
        auto sdk = facade();
        storeReport(crashReport(custom, std::nullopt));
        Integration integration;
        const Date before = std::chrono::system_clock::now();
        integration.install(*sdk);
        const Date after = std::chrono::system_clock::now();
        const auto events = env.events();
        ASSERT_EQ(events.size(), 1u) << custom.value_or("<none>");
        EXPECT_EQ(events[0].distinctId, sdk->getDistinctId());
        std::vector<std::string> keys;
        for (const auto& [key, value] : events[0].properties) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"$exception_level", "$exception_list", "$debug_images"})) << custom.value_or("<none>");
        EXPECT_GE(events[0].timestamp, before);
        EXPECT_LE(events[0].timestamp, after);
        integration.uninstall(*sdk);
        // Lets the next iteration's install enable its reporter.
        store->enabledInProcess = false;
    }
}

// Decoding fails, the failure is logged once and the report purged. The install still goes on to
// enable the handlers.
TEST_F(ErrorTrackingTest, UndecodableBytesAreLoggedAndPurgedWithoutAnEvent) {
    store->pending = std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'p', 'o', 'r', 't'};
    auto sdk = facade();
    Integration integration;
    integration.install(*sdk);
    EXPECT_EQ(lines("[RideZav] Failed to process crash report: ").size(), 1u);
    EXPECT_FALSE(store->pending);
    EXPECT_TRUE(env.events().empty());
    EXPECT_EQ(sdk->queueDepth(), 0u);
    EXPECT_EQ(store->enabled, 1);  // the handlers still go in
    integration.uninstall(*sdk);
}

// Opt-out leaves keep false, so the report is purged, and the "captured" line is logged even
// though no event exists.
TEST_F(ErrorTrackingTest, OptedOutPurgesTheReportWithoutAnEvent) {
    storeReport(crashReport(R"({"distinct_id":"u1"})", std::nullopt));
    auto sdk = facade();
    sdk->optOut();
    // Clears the log so the opt-out line checked below can only come from processing.
    logs.clear();
    Integration integration;
    integration.install(*sdk);
    EXPECT_TRUE(logged("RideZav is in OptOut state."));
    EXPECT_TRUE(logged("Crash report processed and captured"));
    EXPECT_FALSE(store->pending);
    EXPECT_TRUE(env.events().empty());
    EXPECT_EQ(sdk->queueDepth(), 0u);
    integration.uninstall(*sdk);
}

// With traced set, the report is still processed but enableCrashReporter returns before enabling.
TEST_F(ErrorTrackingTest, ATracedProcessGetsAReporterAndItsReportProcessedButNoHandlers) {
    traced = true;
    storeReport(crashReport(std::nullopt, std::nullopt));
    auto sdk = facade();
    Integration integration;
    integration.install(*sdk);
    EXPECT_TRUE(integration.hasCrashReporter());
    EXPECT_EQ(env.events().size(), 1u);
    EXPECT_FALSE(store->pending);
    EXPECT_EQ(store->enabled, 0);
    EXPECT_TRUE(logged("Crash handler is disabled because a debugger is attached. Crashes will be caught by the debugger instead."));
    integration.uninstall(*sdk);
}

// The queue cannot add the event, so keep is true: the report stays and purge is never called.
TEST_F(ErrorTrackingTest, AnEventFileThatCannotBeWrittenKeepsTheReportForTheNextLaunch) {
    storeReport(crashReport(std::nullopt, std::nullopt));
    auto sdk = facade();
    // The queue folder gone and a file in its place: no event file can be made there, even by root.
    // The queue makes its spare journal there on a thread of its own, which can put a file in the
    // folder while it is removed, or make the folder again before the file takes its place.
    const auto folder = RideZavStorage(*sdk->config()).url(StorageKey::queue);
    for (int attempt = 0; attempt < 100 && !std::filesystem::is_regular_file(folder); ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        std::ofstream(folder) << "not a folder";
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(folder));
    Integration integration;
    integration.install(*sdk);
    EXPECT_TRUE(store->pending);
    EXPECT_EQ(store->purges, 0);
    EXPECT_TRUE(logged("Crash report processed, but its event could not be written; the report is kept for the next launch"));
    EXPECT_FALSE(logged("Crash report processed and captured"));
    integration.uninstall(*sdk);
}

// Before install and after uninstall crashReporter_ is empty, so the custom data stays the last
// value set while installed.
TEST_F(ErrorTrackingTest, ContextChangesBecomeCompactJSONCustomDataOnlyWhileInstalled) {
    auto sdk = facade();
    Integration integration;
    const Object context{{"distinct_id", "u1"}, {"event_properties", Object{{"$session_id", "s1"}}}};
    integration.eventContextDidChange(context);
    EXPECT_FALSE(store->customData);
    integration.install(*sdk);
    integration.eventContextDidChange(context);
    EXPECT_EQ(store->customData, R"({"distinct_id":"u1","event_properties":{"$session_id":"s1"}})");
    integration.uninstall(*sdk);
    integration.eventContextDidChange(Object{{"distinct_id", "u2"}});
    EXPECT_EQ(store->customData, R"({"distinct_id":"u1","event_properties":{"$session_id":"s1"}})");
}

// Goes through the full setup path with auto-capture on, so the facade installs the integration
// itself and passes its context on identify.
TEST_F(ErrorTrackingTest, TheFacadeHandsItsContextToTheInstalledIntegration) {
    RideZavConfig config = env.config("phc_errors_facade");
    config.disableRemoteConfigForTesting = true;
    config.captureApplicationLifecycleEvents = false;
    config.errorTrackingConfig().autoCapture = true;
    config.debug = true;
    RideZavStorage(config).setJSON(StorageKey::errorTracking, Object{{"autocaptureExceptions", true}});
    auto sdk = env.setUp(config);
    EXPECT_TRUE(logged("Integration RideZavErrorTrackingAutoCaptureIntegration installed"));
    sdk->identify("u1");
    ASSERT_TRUE(store->customData);
    const auto custom = parseJSON(*store->customData);
    ASSERT_TRUE(custom && custom->get<Object>());
    EXPECT_EQ(*custom->get<Object>()->find("distinct_id"), Value("u1"));
    EXPECT_TRUE(custom->get<Object>()->find("event_properties")->get<Object>()->contains("$session_id"));
    sdk->close();
}

// The real reporter, with XDG_CACHE_HOME pointed at a temporary directory. located finds the
// report path there, and the test writes an encoded report at that path. Install must then read
// it, send its event and delete the file.
TEST_F(ErrorTrackingTest, TheCrashReportersOwnPendingReportIsProcessedAndRemoved) {
    velmo::test::TestDirectory caches;
    velmo::test::EnvironmentVariable cacheHome("XDG_CACHE_HOME", caches.path());
    Integration::setCrashReporterMakerForTesting(nullptr);  // the real reporter
    traced = true;  // its handlers stay out of the test process
    const zvcrash::ZVCrashReporter located(velmo::Bundle::main(), zvcrash::ZVCrashReporterConfig());
    const auto bytes = zvcrash::testing::encodeCrashReport(crashReport(R"({"distinct_id":"u7"})", std::nullopt));
    std::filesystem::create_directories(located.crashReportDirectory());
    std::ofstream(located.crashReportPath(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto sdk = facade();
    Integration integration;
    integration.install(*sdk);
    EXPECT_TRUE(integration.hasCrashReporter());
    const auto events = env.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].distinctId, "u7");
    EXPECT_FALSE(std::filesystem::exists(located.crashReportPath()));
    integration.uninstall(*sdk);
}

// Expected results of tracerIn for whole status texts, including ones with no newline, trailing
// blanks, signs, hex-like and empty values.
TEST(ErrorTrackingDebuggerCheck, TheTracerPidLineSaysWhetherATracerIsAttached) {
    struct Case {
        const char* status;
        std::optional<bool> traced;
    } cases[] = {
        {"Name:\tvelmo\nTracerPid:\t0\nUid:\t0\n", false},
        {"Name:\tvelmo\nTracerPid:\t4242\n", true},
        {"TracerPid: 17", true},
        {"TracerPid:\t0 \n", false},
        {"TracerPid:\t7x\n", std::nullopt},
        {"TracerPid:\t0x\n", std::nullopt},
        {"TracerPid:\t-\n", std::nullopt},
        {"TracerPid:\t-5\n", std::nullopt},
        {"Name:\tvelmo\n", std::nullopt},
        {"TracerPid:\t\n", std::nullopt},
        {"NotTracerPid:\t5\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Integration::tracerIn(c.status), c.traced) << c.status;
}

// The child asks for a tracer with PTRACE_TRACEME, which makes the test process its tracer and its
// TracerPid nonzero. The child answers 'y' or 'n' over the pipe, or 'e' when ptrace fails.
TEST(ErrorTrackingDebuggerCheck, ThisProcessIsNotTracedButAChildThatAsksForATracerIs) {
    EXPECT_FALSE(Integration::isDebuggerAttached());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Bounds how long the child may run.
        alarm(10);
        char answer = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 ? 'e' : Integration::isDebuggerAttached() ? 'y' : 'n';
        (void)!write(pipeFds[1], &answer, 1);
        // _exit skips the forked copy's test-framework and static teardown.
        _exit(0);
    }
    // With its write end closed here, the read returns 0 if the child exits without writing, which
    // fails the check for one byte.
    close(pipeFds[1]);
    char answer = 0;
    EXPECT_EQ(read(pipeFds[0], &answer, 1), 1);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(answer, 'y');
}

}  // namespace
}  // namespace ridezav
