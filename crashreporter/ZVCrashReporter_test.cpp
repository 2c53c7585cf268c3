/*
 * Tests ZVCrashReporter's own behaviour: where its folders go, creating them, reading and removing
 * a pending report, taking identity from a bundle or the process name, its settings, enabling, and
 * live reports. Each live report is decoded back with ZVCrashReport to check what was written.
 * Enabling is allowed only once per process and changes signal handlers, so every test that
 * enables runs in a child from runInChild and reports back through short text tokens that the
 * parent compares as one exact string. Tests that only compute paths use a base such as "/base",
 * which is never created.
 */
#include "crashreporter/ZVCrashReporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "crashreporter/CrashChildTesting.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "crashreporter/report/zvcrash.pb-c.h"
#include "platform/base/LogCapture.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/TestDirectory.h"

namespace zvcrash {
namespace {

using testing::runInChild;
using testing::writeText;
using velmo::PlistValue;
using velmo::test::TestDirectory;

// Config (0, 0, base) means handler type 0 and symbolication strategy 0; the tests below show that
// type 1 is the Mach fallback and type 2 an unknown type.
ZVCrashReporter reporterAt(const std::string& base, const std::string& identifier = "app.velmo.test") {
    return ZVCrashReporter(identifier, "42", "1.2", ZVCrashReporterConfig(0, 0, base));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // A null value unsets the variable, and the destructor restores the old value or unsets the
    // variable if it had none. name_ keeps only the pointer, so callers pass string literals.
    ScopedEnv(const char* name, const char* value)
        : name_(name) {
        // The old value is copied into a std::string because the buffer returned by getenv may
        // change once setenv runs.
        if (const char* old = getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

mode_t modeOf(const std::string& path) {
    struct stat info = {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // Masking with 07777 drops the file-type bits, leaving permission and setuid/setgid/sticky
    // bits, so a folder compares equal to 0755. If stat fails, the zeroed struct gives 0 and the
    // caller's comparison fails as well.
    return info.st_mode & 07777;
}

// Each slash in the identifier becomes an underscore: "com.example/tool/x" gives
// "com.example_tool_x", under base/app.velmo.crashreporter.
TEST(ZVCrashReporterTest, KeepsReportsUnderTheBaseFolderWithSlashesOfTheIdentifierReplaced) {
    ZVCrashReporter reporter = reporterAt("/base", "com.example/tool/x");
    EXPECT_EQ(reporter.crashReportDirectory(), "/base/app.velmo.crashreporter/com.example_tool_x");
    EXPECT_EQ(reporter.crashReportPath(), "/base/app.velmo.crashreporter/com.example_tool_x/live_report.zvcrash");
    EXPECT_EQ(reporter.queuedCrashReportDirectory(), "/base/app.velmo.crashreporter/com.example_tool_x/queued_reports");
}

// An absolute XDG_CACHE_HOME is used as the caches folder. An unset, empty or relative one falls
// back to $HOME/.cache; all three of those cases are checked.
TEST(ZVCrashReporterTest, WithoutABaseFolderUsesTheCachesFolder) {
    {
        ScopedEnv cache("XDG_CACHE_HOME", "/xdg/cache");
        ZVCrashReporter reporter("id", "1", std::nullopt, ZVCrashReporterConfig());
        EXPECT_EQ(reporter.crashReportDirectory(), "/xdg/cache/app.velmo.crashreporter/id");
    }
    ScopedEnv home("HOME", "/home/someone");
    for (const char* cache : {static_cast<const char*>(nullptr), "", "relative/cache"}) {
        ScopedEnv unset("XDG_CACHE_HOME", cache);
        EXPECT_EQ(ZVCrashReporter::userCachesDirectory(), "/home/someone/.cache") << (cache ? cache : "unset");
    }
}

TEST(ZVCrashReporterTest, CreatesNothingUntilAskedThenBothFoldersWithMode0755WhateverTheUmask) {
    TestDirectory dir;
    ZVCrashReporter reporter = reporterAt(dir / "deep/base");
    // Constructing the reporter must not touch the disk; "deep" appears only after
    // populateCrashReportDirectory.
    EXPECT_FALSE(std::filesystem::exists(dir / "deep"));
    // Umask 077 would turn a plain 0755 mkdir into 0700, so the expected 0755 shows the modes do
    // not depend on the umask. The umask is restored before the ASSERT, so a failure cannot leave
    // it changed.
    const mode_t old = umask(077);
    std::optional<ZVCrashReporterError> error;
    const bool made = reporter.populateCrashReportDirectory(&error);
    umask(old);
    ASSERT_TRUE(made) << (error ? error->description() : "");
    EXPECT_EQ(modeOf(reporter.crashReportDirectory()), 0755u);
    EXPECT_EQ(modeOf(reporter.queuedCrashReportDirectory()), 0755u);
    EXPECT_EQ(modeOf(dir / "deep/base/app.velmo.crashreporter"), 0755u);
    EXPECT_TRUE(reporter.populateCrashReportDirectory(&error)) << "folders that exist already";
}

TEST(ZVCrashReporterTest, AFileInTheWayOfTheFoldersIsAnOperatingSystemError) {
    TestDirectory dir;
    // "base" is a regular file, so making base/app.velmo.crashreporter fails with ENOTDIR, which
    // surfaces as the underlying error.
    dir.write("base", "not a folder");
    std::optional<ZVCrashReporterError> error;
    EXPECT_FALSE(reporterAt(dir / "base").populateCrashReportDirectory(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), ZVCrashReporterErrorDomain);
    EXPECT_EQ(error->code(), ZVCrashReporterErrorOperatingSystem);
    ASSERT_TRUE(error->underlyingError());
    EXPECT_EQ(error->underlyingError()->code(), ENOTDIR);
}

TEST(ZVCrashReporterTest, PendingReportIsFoundLoadedAndPurged) {
    TestDirectory dir;
    ZVCrashReporter reporter = reporterAt(dir.path());
    std::optional<ZVCrashReporterError> error;
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    // With no file written, loading fails with ENOENT in the underlying error, and purging reports
    // false.
    EXPECT_EQ(reporter.loadPendingCrashReportData(&error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->underlyingError()->code(), ENOENT);
    EXPECT_FALSE(reporter.purgePendingCrashReport());

    ASSERT_TRUE(reporter.populateCrashReportDirectory());
    // The (pointer, length) constructor keeps the embedded zero byte: seven letters plus three
    // escaped bytes make the ten bytes checked on the next lines.
    std::ofstream(reporter.crashReportPath(), std::ios::binary) << std::string("zvcrash\x01\x00\xff", 10);
    EXPECT_TRUE(reporter.hasPendingCrashReport());
    EXPECT_EQ(reporter.loadPendingCrashReportData(), (std::vector<uint8_t>{'z', 'v', 'c', 'r', 'a', 's', 'h', 1, 0, 0xff}));
    EXPECT_TRUE(reporter.purgePendingCrashReport());
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    EXPECT_FALSE(std::filesystem::exists(reporter.crashReportPath()));
}

// The bound is inclusive: with a bound of 100, a 100-byte file loads whole and a 101-byte file is
// refused with EFBIG.
TEST(ZVCrashReporterTest, APendingReportLongerThanTheReportBoundIsRefused) {
    TestDirectory dir;
    ZVCrashReporter reporter("app.velmo.test", "42", "1.2", ZVCrashReporterConfig(0, 0, true, dir.path(), 100));
    ASSERT_TRUE(reporter.populateCrashReportDirectory());
    for (size_t length : {100u, 101u}) {
        std::ofstream(reporter.crashReportPath(), std::ios::binary | std::ios::trunc) << std::string(length, 'z');
        std::optional<ZVCrashReporterError> error;
        const auto bytes = reporter.loadPendingCrashReportData(&error);
        if (length == 100) {
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->size(), 100u);
        } else {
            EXPECT_FALSE(bytes);
            ASSERT_TRUE(error && error->underlyingError());
            EXPECT_EQ(error->underlyingError()->code(), EFBIG);
            EXPECT_EQ(error->message(), "The pending crash report is larger than 100 bytes");
        }
    }
}

TEST(ZVCrashReporterTest, TakesIdentityFromTheBundle) {
    TestDirectory dir;
    using Dict = PlistValue::Dictionary;
    // CFBundleIdentifier, CFBundleVersion and CFBundleShortVersionString map to identifier,
    // version and marketing version.
    dir.write("Full.app/Contents/Info.plist", velmo::PropertyList::toXML(Dict{
                                                  {"CFBundleIdentifier", "com.example.full"},
                                                  {"CFBundleVersion", "812"},
                                                  {"CFBundleShortVersionString", "3.1"},
                                              }));
    dir.write("NoVersion.app/Contents/Info.plist", velmo::PropertyList::toXML(Dict{{"CFBundleIdentifier", "com.example.bare"}}));
    // Capture starts before any reporter is made, so warnings from the constructors are seen.
    velmo::LogCapture log;

    ZVCrashReporter full(velmo::Bundle(dir / "Full.app"), ZVCrashReporterConfig(dir.path()));
    EXPECT_EQ(full.applicationIdentifier(), "com.example.full");
    EXPECT_EQ(full.applicationVersion(), "812");
    EXPECT_EQ(full.applicationMarketingVersion(), "3.1");
    EXPECT_TRUE(log.linesStartingWith("[ZVCrashReporter]").empty());

    ZVCrashReporter bare(velmo::Bundle(dir / "NoVersion.app"), ZVCrashReporterConfig(dir.path()));
    // A bundle without version keys gives an empty version and no marketing version, and logs one
    // warning.
    EXPECT_EQ(bare.applicationVersion(), "");
    EXPECT_EQ(bare.applicationMarketingVersion(), std::nullopt);
    EXPECT_TRUE(log.contains("[ZVCrashReporter] Warning -- bundle version unavailable"));

    // Cleared so the next check sees only the missing bundle's fallback warning.
    log.clear();
    ZVCrashReporter missing(velmo::Bundle(dir / "Missing.app"), ZVCrashReporterConfig(dir.path()));
    // A bundle that does not exist falls back to program_invocation_short_name, the GNU global
    // holding the process name.
    EXPECT_EQ(missing.applicationIdentifier(), program_invocation_short_name);
    EXPECT_TRUE(
        log.contains(std::string("[ZVCrashReporter] Warning -- bundle identifier, using process name ") + program_invocation_short_name));
}

TEST(ZVCrashReporterTest, WithoutIdentifierOrProcessNameRefusesToBeMade) {
    TestDirectory dir;
    char* const saved = program_invocation_short_name;
    char empty[] = "";
    // With the name emptied and the bundle missing, the constructor has nothing to use and must
    // throw.
    program_invocation_short_name = empty;
    try {
        ZVCrashReporter reporter(velmo::Bundle(dir / "Missing.app"), ZVCrashReporterConfig(dir.path()));
        ADD_FAILURE() << "made a reporter without a name";
    } catch (const ZVCrashReporterException& exception) {
        EXPECT_STREQ(exception.reason(), "Can not determine process identifier or process name");
        EXPECT_STREQ(ZVCrashReporterException::name, "ZVCrashReporterException");
    }
    // Restored so later tests fall back to the real process name.
    program_invocation_short_name = saved;
}

TEST(ZVCrashReporterTest, SymbolicationStrategyKeepsTheTwoKnownBits) {
    // Only the low two bits survive: 4 maps to 0, 7 to 3, and all ones to 3.
    const std::pair<uint64_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {7, 3}, {0xffffffffffffffffull, 3}};
    for (auto [strategy, mapped] : cases) EXPECT_EQ(ZVCrashReporter::mapToAsyncSymbolicationStrategy(strategy), mapped) << strategy;
}

TEST(ZVCrashReporterTest, CustomDataIsKept) {
    ZVCrashReporter reporter = reporterAt("/base");
    EXPECT_EQ(reporter.customData(), std::nullopt);
    reporter.setCustomData(std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(reporter.customData(), (std::vector<uint8_t>{1, 2, 3}));
    reporter.setCustomData(std::nullopt);
    EXPECT_EQ(reporter.customData(), std::nullopt);
}

TEST(ZVCrashReporterTest, CallbacksOfAnUnknownVersionAreRefused) {
    ZVCrashReporter reporter = reporterAt("/base");
    // Only callbacks of version 0 are accepted.
    EXPECT_THROW(reporter.setCrashCallbacks({1, nullptr, nullptr}), std::invalid_argument);
    EXPECT_NO_THROW(reporter.setCrashCallbacks({0, nullptr, nullptr}));
}

// Enabling is once per process: each of these runs in a child of its own.
TEST(ZVCrashReporterTest, OnlyTheFirstEnableOfTheProcessGetsThrough) {
    TestDirectory dir;
    auto outcome = runInChild([&](int out) {
        ZVCrashReporter first = reporterAt(dir / "a");
        ZVCrashReporter second = reporterAt(dir / "b");
        std::optional<ZVCrashReporterError> error;
        if (!first.enableCrashReporter(&error)) return writeText(out, "first failed;");
        if (!first.enabled()) writeText(out, "not marked;");
        // Enabling first again and enabling second must both fail with ResourceBusy, which gives
        // two "busy;" tokens. An unmarked first would add "not marked;" and break the exact match.
        for (ZVCrashReporter* reporter : {&first, &second}) {
            error.reset();
            const bool again = reporter->enableCrashReporter(&error);
            if (!again && error && error->code() == ZVCrashReporterErrorResourceBusy &&
                error->localizedDescription() == "A ZVCrashReporter instance has already been enabled") {
                writeText(out, "busy;");
            }
        }
        // Once enabled, changing that instance's callbacks throws. On second, which never got
        // through, the call must not throw: an uncaught exception would stop the child before
        // "done".
        try {
            first.setCrashCallbacks({0, nullptr, nullptr});
        } catch (const ZVCrashReporterException& exception) {
            if (std::string(exception.reason()) == "The crash reporter has already been enabled") writeText(out, "callbacks refused;");
        }
        second.setCrashCallbacks({0, nullptr, nullptr});
        writeText(out, "done");
    });
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(outcome.output, "busy;busy;callbacks refused;done");
}

TEST(ZVCrashReporterTest, AFailedFirstEnableStillUsesUpTheProcessesOneAttempt) {
    TestDirectory dir;
    dir.write("file", "in the way");
    auto outcome = runInChild([&](int out) {
        std::optional<ZVCrashReporterError> error;
        // The base is a regular file, so enabling fails with an operating-system error and
        // enabled() stays false.
        ZVCrashReporter blocked = reporterAt(dir / "file");
        if (!blocked.enableCrashReporter(&error) && error && error->code() == ZVCrashReporterErrorOperatingSystem) {
            writeText(out, "failed;");
        }
        if (blocked.enabled()) writeText(out, "marked;");
        error.reset();
        ZVCrashReporter fine = reporterAt(dir / "fine");
        // The failed attempt still uses up the process's one attempt, so a sound reporter now gets
        // ResourceBusy.
        if (!fine.enableCrashReporter(&error) && error && error->code() == ZVCrashReporterErrorResourceBusy) writeText(out, "busy");
    });
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(outcome.output, "failed;busy");
}

TEST(ZVCrashReporterTest, MachHandlerTypeFallsBackToSignalsWithOneLogLine) {
    TestDirectory dir;
    auto outcome = runInChild([&](int out) {
        velmo::LogCapture log;
        // Handler type 1 falls back to signals, logs exactly one line, and leaves a SA_SIGINFO
        // handler on SIGSEGV.
        ZVCrashReporter reporter("id", "1", std::nullopt, ZVCrashReporterConfig(1, 0, dir.path()));
        if (!reporter.enableCrashReporter()) return writeText(out, "failed");
        for (const std::string& line : log.linesStartingWith("[ZVCrashReporter]")) writeText(out, (line + "\n").c_str());
        struct sigaction action = {};
        sigaction(SIGSEGV, nullptr, &action);
        if ((action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction != nullptr) writeText(out, "handler installed");
    });
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(outcome.output,
              "[ZVCrashReporter] Mach exception handling is not available on Linux; crashes are caught with POSIX signal handlers\n"
              "handler installed");
}

TEST(ZVCrashReporterTest, AnUnknownHandlerTypeInstallsNoHandler) {
    TestDirectory dir;
    auto outcome = runInChild([&](int out) {
        const int signals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
        // A sanitizer may have handlers of its own in place: they must stay.
        void* before[6];
        for (int i = 0; i < 6; ++i) {
            struct sigaction action = {};
            sigaction(signals[i], nullptr, &action);
            before[i] = reinterpret_cast<void*>(action.sa_sigaction);
        }
        // With handler type 2, enabling still succeeds and marks the reporter enabled, but no
        // handler may change.
        ZVCrashReporter reporter("id", "1", std::nullopt, ZVCrashReporterConfig(2, 0, false, dir.path()));
        if (!reporter.enableCrashReporter()) return writeText(out, "failed");
        for (int i = 0; i < 6; ++i) {
            struct sigaction action = {};
            sigaction(signals[i], nullptr, &action);
            if (reinterpret_cast<void*>(action.sa_sigaction) != before[i]) writeText(out, "installed;");
        }
        if (reporter.enabled()) writeText(out, "enabled");
    });
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(outcome.output, "enabled");
}

// The raw message behind a stored report, for the fields the report model leaves out.
bool userRequested(const std::vector<uint8_t>& bytes) {
    // The packed message starts after the first 8 bytes of the stored report. Input that is too
    // short or fails to unpack counts as not requested, and the unpacked message is freed before
    // returning.
    if (bytes.size() < 8) return false;
    Zvcrash__CrashReport* message = zvcrash__crash_report__unpack(nullptr, bytes.size() - 8, bytes.data() + 8);
    if (message == nullptr) return false;
    const bool requested = message->report_info != nullptr && message->report_info->user_requested;
    zvcrash__crash_report__free_unpacked(message, nullptr);
    return requested;
}

TEST(ZVCrashReporterTest, LiveReportOfTheCallingThreadIsAUserRequestedTrap) {
    TestDirectory dir;
    // TMPDIR is pointed at the test folder so the loop below can check that the temporary
    // live_crash_report.* file was removed.
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    ZVCrashReporter reporter = reporterAt(dir / "base");
    reporter.setCustomData(std::vector<uint8_t>{'h', 'i'});
    std::optional<ZVCrashReporterError> error;
    auto bytes = reporter.generateLiveReport(&error);
    ASSERT_TRUE(bytes) << (error ? error->description() : "");
    EXPECT_TRUE(userRequested(*bytes));
    auto report = ZVCrashReport::fromData(*bytes);
    ASSERT_TRUE(report);
    // A live report of the calling thread is recorded as SIGTRAP/TRAP_TRACE, with exactly one
    // thread marked crashed.
    EXPECT_EQ(report->signalInfo().name(), "SIGTRAP");
    EXPECT_EQ(report->signalInfo().code(), "TRAP_TRACE");
    EXPECT_EQ(report->customData(), (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_EQ(report->applicationInfo().applicationIdentifier(), "app.velmo.test");
    size_t crashed = 0;
    for (const auto& thread : report->threads()) crashed += thread.crashed() ? 1 : 0;
    EXPECT_EQ(crashed, 1u);
    // The temporary file is gone.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("live_crash_report.", 0), std::string::npos) << entry.path();
    }
}

TEST(ZVCrashReporterTest, LiveReportOfAnotherThreadCarriesItsException) {
    ZVCrashReporter reporter = reporterAt("/base");
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    // The thread publishes its kernel id, then sleeps until told to stop, so it is alive while the
    // report is made.
    std::thread other([&] {
        tid = gettid();
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (tid == 0) std::this_thread::yield();
    // fromException takes the type name and what(): here "std::out_of_range" and "far".
    ZVCrashReporterExceptionInfo exception = ZVCrashReporterExceptionInfo::fromException(std::make_exception_ptr(std::out_of_range("far")));
    EXPECT_EQ(exception.name, "std::out_of_range");
    std::optional<ZVCrashReporterError> error;
    auto bytes = reporter.generateLiveReportWithThread(tid, &exception, &error);
    // Stopped and joined before any ASSERT, because returning early with a joinable std::thread
    // would call std::terminate.
    stop = true;
    other.join();
    ASSERT_TRUE(bytes) << (error ? error->description() : "");
    auto report = ZVCrashReport::fromData(*bytes);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->exceptionInfo());
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "std::out_of_range");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "far");
}

TEST(ZVCrashReporterTest, LiveReportPastTheByteLimitFailsInsteadOfReturningACutReport) {
    TestDirectory dir;
    velmo::LogCapture log;
    // A 200-byte limit is too small for a whole report. Generating fails with the unknown-error
    // code and one "Write failed" log line instead of returning a cut report.
    ZVCrashReporter reporter("id", "1", std::nullopt, ZVCrashReporterConfig(0, 0, true, dir.path(), 200));
    std::optional<ZVCrashReporterError> error;
    EXPECT_EQ(reporter.generateLiveReport(&error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ZVCrashReporterErrorUnknown);
    EXPECT_EQ(error->localizedDescription(), "Failed to write the crash report to disk");
    EXPECT_EQ(log.linesStartingWith("[ZVCrashReporter] Write failed with error ").size(), 1u);
}

TEST(ZVCrashReporterTest, LiveReportWithoutATemporaryFolderFails) {
    // Making the temporary file fails with ENOENT, reported as an operating-system error.
    ScopedEnv tmp("TMPDIR", "/nonexistent/velmo");
    ZVCrashReporter reporter = reporterAt("/base");
    std::optional<ZVCrashReporterError> error;
    EXPECT_EQ(reporter.generateLiveReport(&error), std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ZVCrashReporterErrorOperatingSystem);
    EXPECT_EQ(error->localizedDescription(), "Failed to create temporary path");
    EXPECT_EQ(error->underlyingError()->code(), ENOENT);
}

}  // namespace
}  // namespace zvcrash
