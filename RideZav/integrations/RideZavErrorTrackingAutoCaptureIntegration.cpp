/*
 * Captures native crashes as "$exception" events. Install checks that the remote config allows
 * auto-capture and claims a process-wide slot, so only one SDK instance binds at a time. It then
 * builds a crash reporter, which a test hook may replace, turns any pending crash report into an
 * event, and enables the crash handlers unless a debugger is attached. Each event-context change
 * is stored as JSON custom data on the reporter, so the next launch's report carries the distinct
 * id and properties that processing reads back. Uninstall and destruction release the slot.
 */
#include "RideZav/integrations/RideZavErrorTrackingAutoCaptureIntegration.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "RideZav/RideZavSDK.h"
#include "RideZav/RideZavSDKState.h"
#include "RideZav/core/InternalRideZavError.h"
#include "RideZav/core/RideZavLog.h"
#include "RideZav/core/RideZavUtils.h"
#include "RideZav/delivery/RideZavQueue.h"
#include "RideZav/delivery/RideZavRemoteConfig.h"
#include "RideZav/exceptions/RideZavCrashReportConversion.h"
#include "RideZav/storage/RideZavStorageManager.h"
#include "RideZav/integrations/ProcessWideInstallSlot.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "crashreporter/ZVCrashReporter.h"
#include "platform/foundation/Bundle.h"

namespace ridezav {

namespace {

// Shared by every integration object: install claims it before binding, and uninstall or the
// destructor gives it back.
ProcessWideInstallSlot& installSlot() {
    static auto* slot = new ProcessWideInstallSlot();  // never released
    return *slot;
}

// Overrides read by makeCrashReporter and enableCrashReporter; an empty function means the real
// reporter or the /proc check is used.
struct Hooks {
    std::mutex mutex;
    RideZavErrorTrackingAutoCaptureIntegration::CrashReporterMaker maker;  // guarded by mutex
    std::function<bool()> debuggerCheck;  // guarded by mutex
};
Hooks& hooks() {
    static auto* made = new Hooks();  // never released
    return *made;
}

// The crash reporter's facade behind the integration's view of it.
class FacadeCrashReporter final : public ErrorTrackingCrashReporter {
public:
    // Owns the real reporter; the two calls that can fail turn its error object into a description
    // string for the caller.
    explicit FacadeCrashReporter(std::unique_ptr<zvcrash::ZVCrashReporter> reporter)
        : reporter_(std::move(reporter)) {}
    bool hasPendingCrashReport() override { return reporter_->hasPendingCrashReport(); }
    std::optional<std::vector<std::uint8_t>> loadPendingCrashReportData(std::optional<std::string>& failure) override {
        std::optional<zvcrash::ZVCrashReporterError> error;
        auto data = reporter_->loadPendingCrashReportData(&error);
        // failure is left untouched when no error comes back, so processPendingCrashReport can
        // tell "no data and no reason" apart and supply its own message.
        if (error) failure = error->description();
        return data;
    }
    bool purgePendingCrashReport() override { return reporter_->purgePendingCrashReport(); }
    bool enableCrashReporter(std::optional<std::string>& failure) override {
        std::optional<zvcrash::ZVCrashReporterError> error;
        const bool enabled = reporter_->enableCrashReporter(&error);
        if (error) failure = error->description();
        return enabled;
    }
    void setCustomData(std::vector<std::uint8_t> data) override { reporter_->setCustomData(std::move(data)); }

private:
    std::unique_ptr<zvcrash::ZVCrashReporter> reporter_;
};

// The maker is copied out under the lock and called after it is released, so the maker runs
// without the hooks mutex held.
std::unique_ptr<ErrorTrackingCrashReporter> makeCrashReporter() {
    RideZavErrorTrackingAutoCaptureIntegration::CrashReporterMaker maker;
    {
        std::lock_guard lock(hooks().mutex);
        maker = hooks().maker;
    }
    if (maker) return maker();
    // The exception-server mode, which on Linux is served with POSIX signals; no symbolication,
    // since the ingestion side names frames from the debug images; the terminate handler on.
    const zvcrash::ZVCrashReporterConfig config(zvcrash::ZVCrashReporterSignalHandlerTypeMach,
                                                zvcrash::ZVCrashReporterSymbolicationStrategyNone, true);
    // A null result is logged by install, which then stays bound with no reporter.
    try {
        return std::make_unique<FacadeCrashReporter>(std::make_unique<zvcrash::ZVCrashReporter>(velmo::Bundle::main(), config));
    } catch (const std::exception&) {
        return nullptr;  // no identifier for the application's reports
    }
}

std::optional<Date> reportTimestamp(const zvcrash::ZVCrashReport& report) { return report.systemInfo().timestamp(); }

}  // namespace

RideZavErrorTrackingAutoCaptureIntegration::RideZavErrorTrackingAutoCaptureIntegration() = default;

// boundTo_ is set only after a successful claim and cleared by uninstall, so the slot is given
// back at most once.
RideZavErrorTrackingAutoCaptureIntegration::~RideZavErrorTrackingAutoCaptureIntegration() {
    // One dropped while bound must not keep every later facade from installing.
    if (boundTo_) installSlot().release();
}

void RideZavErrorTrackingAutoCaptureIntegration::install(RideZavSDK& rideZav) {
    // A missing remote config does not refuse; the refusal throws before the claim, so it leaves
    // the slot free.
    if (auto remote = rideZav.remoteConfig(); remote && !remote->autoCaptureExceptions())
        throw InternalRideZavError("Error tracking auto capture integration disabled in remote config.");
    // Throws when another object holds the slot; boundTo_ is set only after this returns.
    installSlot().claim("Error tracking auto capture integration already installed to another RideZavSDK instance.");
    boundTo_ = &rideZav;
    auto reporter = makeCrashReporter();
    // The slot stays claimed here, so uninstall still releases it; with crashReporter_ empty,
    // context changes are ignored.
    if (!reporter) {
        ridezavLog("Failed to create ZVCrashReporter instance");
        return;
    }
    crashReporter_ = std::move(reporter);
    rideZav_ = rideZav.weak_from_this();
    // The old report is processed before the handlers are enabled, and it is processed even when
    // enabling is skipped for a debugger.
    if (crashReporter_->hasPendingCrashReport()) {
        ridezavLog("Found pending crash report, processing...");
        processPendingCrashReport();
    }
    enableCrashReporter();
}

void RideZavErrorTrackingAutoCaptureIntegration::processPendingCrashReport() {
    // If the SDK is already gone the report is left on disk untouched.
    auto sdk = rideZav_.lock();
    if (!crashReporter_ || !sdk) return;

    std::optional<std::string> failure;
    std::optional<zvcrash::ZVCrashReport> report;
    if (auto data = crashReporter_->loadPendingCrashReportData(failure)) {
        std::optional<velmo::Error> error;
        report = zvcrash::ZVCrashReport::fromData(*data, &error);
        if (!report) failure = error ? error->description() : "the report could not be decoded";
    } else if (!failure) {
        failure = "Unable to open live crash report for reading";
    }
    // failure always has a value here: the load or decode set it, or the generic message was used.
    if (!report) {
        ridezavLog("Failed to process crash report: " + *failure);
        // A report that cannot be read would fail the same way at every launch.
        crashReporter_->purgePendingCrashReport();
        return;
    }

    // The custom data is the JSON written by eventContextDidChange; anything that is not a JSON
    // object, such as "not json" or "[1]", leaves custom empty.
    Object custom;
    if (const auto& bytes = report->customData()) {
        if (auto parsed = parseJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
            if (const Object* object = parsed->get<Object>()) custom = *object;
    }
    std::optional<std::string> storedDistinctId;
    // When asString yields nothing, the id stays unset and the storage manager's id is used
    // instead.
    if (const Value* id = custom.find("distinct_id")) storedDistinctId = id->asString();
    Object properties;
    if (const Value* stored = custom.find("event_properties"))
        if (const Object* object = stored->get<Object>()) properties = *object;

    auto state = sdk->state();
    // Returning here skips the purge, so the report stays for the next launch.
    if (!state || !state->config) return;
    // Exception properties overwrite stored ones with the same key; a stored "$exception_level" of
    // "error" is replaced by the report's level.
    for (auto& [key, value] : exceptionProperties(*report, state->config->errorTrackingConfig())) properties.set(key, std::move(value));
    // A report without a timestamp is dated at processing time.
    const Date timestamp = reportTimestamp(*report).value_or(facade::presentTime());

    // False only when an event was made and its file could not be written: the report is then
    // kept, so a full disk does not lose the crash.
    bool keep = false;
    // A failed setup guard, opt-out, a missing queue or a failed buildEvent all leave keep false,
    // so the report is purged without an event.
    if (!sdk->setupGuard()) {
        // The facade logged why.
    } else if (state->config->optOut()) {
        ridezavLog("RideZav is in OptOut state.");
    } else if (state->queue) {
        // Stored id first, then the storage manager's id, else an empty string.
        const std::string distinctId = storedDistinctId        ? *storedDistinctId
                                       : state->storageManager ? state->storageManager->getDistinctId()
                                                               : "";
        if (auto event = sdk->buildEvent("$exception", distinctId, std::move(properties), timestamp)) keep = !state->queue->add(*event);
    }
    if (keep) {
        ridezavLog("Crash report processed, but its event could not be written; the report is kept for the next launch");
        return;
    }
    ridezavLog("Crash report processed and captured");
    crashReporter_->purgePendingCrashReport();
}

void RideZavErrorTrackingAutoCaptureIntegration::enableCrashReporter() {
    std::function<bool()> check;
    {
        std::lock_guard lock(hooks().mutex);
        check = hooks().debuggerCheck;
    }
    // Skipping here keeps crashReporter_, so context changes still reach the reporter.
    if (check ? check() : isDebuggerAttached()) {
        ridezavLog("Crash handler is disabled because a debugger is attached. Crashes will be caught by the debugger instead.");
        return;
    }
    std::optional<std::string> failure;
    if (crashReporter_->enableCrashReporter(failure))
        ridezavLog("ZVCrashReporter enabled successfully");
    else
        ridezavLog("Failed to enable ZVCrashReporter: " + failure.value_or("unknown error"));
}

// Only the first line starting with "TracerPid:" decides. Its value is trimmed of spaces and tabs
// and must parse fully as an unsigned decimal: "\t4242" gives true, "\t0 " gives false. An empty
// value, "7x" or "-5" gives nullopt, and so does a status with no such line.
std::optional<bool> RideZavErrorTrackingAutoCaptureIntegration::tracerIn(std::string_view status) {
    constexpr std::string_view key = "TracerPid:";
    while (!status.empty()) {
        const auto end = status.find('\n');
        std::string_view line = status.substr(0, end);
        // A last line without a newline is still read, as with "TracerPid: 17".
        status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        unsigned long pid = 0;
        const auto [last, failure] = std::from_chars(line.data(), line.data() + line.size(), pid);
        // The whole value or nothing: "7x" (or "-5") is no process id.
        if (failure != std::errc() || last != line.data() + line.size()) return std::nullopt;
        return pid != 0;
    }
    return std::nullopt;
}

bool RideZavErrorTrackingAutoCaptureIntegration::isDebuggerAttached() {
    std::ifstream file("/proc/self/status");
    std::ostringstream text;
    if (file) text << file.rdbuf();
    // failure is 0 when the file opened, otherwise the errno left by the failed open.
    const int failure = file ? 0 : errno;
    // An unreadable file gives empty text and a nullopt result, so the check logs and answers
    // false, and the handlers are then enabled.
    if (auto traced = tracerIn(text.str())) return *traced;
    // The status file names its tracer on every Linux; without it, the reading's errno.
    ridezavLog("Failed to check for debugger. sysctl failed with error code: " + std::to_string(failure ? failure : -1));
    return false;
}

void RideZavErrorTrackingAutoCaptureIntegration::eventContextDidChange(const Object& context) {
    if (!crashReporter_) return;
    auto data = jsonData(context);
    // jsonData yields nothing for a context that cannot be written as JSON; the previous custom
    // data then stays.
    if (!data) {
        ridezavLog("Failed to serialize crash context: the context is not valid JSON");
        return;
    }
    // Replaces whatever custom data the reporter held before.
    crashReporter_->setCustomData(std::vector<std::uint8_t>(data->begin(), data->end()));
}

void RideZavErrorTrackingAutoCaptureIntegration::uninstall(RideZavSDK& rideZav) {
    // A call for a different SDK while bound is ignored; if the bound SDK is already gone, the
    // teardown goes ahead.
    if (auto bound = rideZav_.lock(); bound && bound.get() != &rideZav) return;
    // The handlers the reporter installed stay for the rest of the process; only this object's
    // hold on it ends.
    crashReporter_.reset();
    rideZav_.reset();
    if (boundTo_) {
        boundTo_ = nullptr;
        installSlot().release();
    }
}

// Returns the previous maker so a test can put it back.
RideZavErrorTrackingAutoCaptureIntegration::CrashReporterMaker RideZavErrorTrackingAutoCaptureIntegration::setCrashReporterMakerForTesting(
    CrashReporterMaker maker) {
    std::lock_guard lock(hooks().mutex);
    return std::exchange(hooks().maker, std::move(maker));
}

// nullptr brings back the /proc check.
void RideZavErrorTrackingAutoCaptureIntegration::setDebuggerCheckForTesting(std::function<bool()> check) {
    std::lock_guard lock(hooks().mutex);
    hooks().debuggerCheck = std::move(check);
}

}  // namespace ridezav
