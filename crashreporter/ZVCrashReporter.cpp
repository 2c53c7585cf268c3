#include "crashreporter/ZVCrashReporter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "crashreporter/ZVCrashSignalHandler.h"
#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/memory/zvcrash_async_arena.h"
#include "crashreporter/async/memory/zvcrash_async_descriptors.h"
#include "crashreporter/async/memory/zvcrash_async_file.h"
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/images/zvcrash_async_image_list.h"
#include "crashreporter/async/signals/zvcrash_async_mach_exception.h"
#include "crashreporter/async/signals/zvcrash_async_signal_handler.h"
#include "crashreporter/async/threads/zvcrash_async_thread_rendezvous.h"
#include "crashreporter/async/threads/zvcrash_async_thread_stacks.h"
#include "crashreporter/async/threads/zvcrash_async_thread_state.h"
#include "crashreporter/async/threads/zvcrash_async_thread_tracer.h"
#include "crashreporter/async/writer/zvcrash_log_writer.h"
#include "platform/base/Logger.h"
#include "platform/base/WholeFile.h"
#include "platform/foundation/Bundle.h"

namespace zvcrash {

namespace {

constexpr const char* logPrefix = "[ZVCrashReporter] ";

void log(const std::string& text) { velmo::logLine(logPrefix + text); }

// What the stacks layer has to say about threads it could not reach.
void logStacksNotice(const char* text) { log(text); }

// The signals a crash arrives by.
constexpr int crashSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};

// Custom data as the crash path sees it: written once, then only read, and replaced as a whole.
struct CustomDataBlock {
    size_t length;
    uint8_t bytes[];
};

// What a crash-time write needs, prepared by enable; nothing changes it afterwards except the
// custom data pointer.
struct CrashContext {
    zvcrash_log_writer_t writer;
    char* reportPath;
    // 0: a crash report is written whole.
    uint64_t byteLimit;
    zvcrash_mach_exception_port_set previousPorts;
};

CrashContext crashContext;
std::atomic<CustomDataBlock*> publishedCustomData{nullptr};
// The thread writing the crash report; 0 until a crash. Never cleared: the process is ending.
// Read and written with atomic operations only.
int32_t crashingThread = 0;
ZVCrashReporterCallbacks crashCallbacks{};
std::atomic<int> uncaughtExceptionSeen{0};

std::mutex& enableMutex() {
    static std::mutex mutex;
    return mutex;
}
bool processEnabled = false;

// The process's images, kept in step with the dynamic loader outside the crash path.
struct Images {
    zvcrash_async_image_list list;
    zvcrash_async_image_feeder feeder;
};

Images& images() {
    // Never released: a crash at exit still reads it.
    static Images* shared = [] {
        auto* made = new Images();
        zvcrash_async_image_list_init(&made->list, zvcrash_async_task_self());
        zvcrash_async_image_feeder_init(&made->feeder, &made->list);
        return made;
    }();
    return *shared;
}

zvcrash_async_image_list* resyncedImages() {
    Images& shared = images();
    // A system-call filter may have come since the last read.
    zvcrash_async_task_self_check_filter();
    zvcrash_async_image_feeder_resync(&shared.feeder);
    return &shared.list;
}

CustomDataBlock* makeBlock(const std::optional<std::vector<uint8_t>>& data) {
    if (!data) return nullptr;
    auto* block = static_cast<CustomDataBlock*>(std::malloc(sizeof(CustomDataBlock) + data->size()));
    if (block == nullptr) throw std::bad_alloc();
    block->length = data->size();
    if (!data->empty()) std::memcpy(block->bytes, data->data(), data->size());
    return block;
}

// Replaces the block the crash path reads. The old one is freed unless a crash has begun: the
// crash path marks itself before it loads the pointer, and both sides use sequentially
// consistent operations, so a setter that still sees no crash knows the crash path will load the
// new block, never the old one.
void publishCustomData(const std::optional<std::vector<uint8_t>>& data) {
    CustomDataBlock* old = publishedCustomData.exchange(makeBlock(data));
    if (__atomic_load_n(&crashingThread, __ATOMIC_SEQ_CST) == 0) std::free(old);
}

// Which reporter's custom data a crash writes. The enabled one speaks while it lives; when it
// goes, the newest living reporter whose enable was refused takes over, else nobody does.
struct Speakers {
    std::mutex mutex;
    zvcrash::ZVCrashReporter* speaker = nullptr;  // guarded by mutex
    std::vector<zvcrash::ZVCrashReporter*> refused;  // guarded by mutex; oldest first
};

Speakers& speakers() {
    static auto* shared = new Speakers();  // never released: reporters may outlive static destruction
    return *shared;
}

void resetCrashSignals() {
    for (int signo : crashSignals) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signo, &action, nullptr);
    }
}

// Opens the pending report and writes it. Safe at crash time.
zvcrash_error_t writeCrashReport(CrashContext* context, pid_t crashedThread, const zvcrash_log_crash_info* crash,
                                 const zvcrash_async_thread_state* state) {
    // With every descriptor in use it takes one of those enable kept in reserve.
    const int fd = zvcrash_async_open(context->reportPath, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return ZVCRASH_ERR_INTERNAL;
    fchmod(fd, 0644);
    const CustomDataBlock* block = publishedCustomData.load();
    context->writer.custom_data.length = block != nullptr ? block->length : 0;
    context->writer.custom_data.bytes = block != nullptr ? const_cast<uint8_t*>(block->bytes) : nullptr;

    zvcrash_async_file file;
    zvcrash_async_file_init(&file, fd, context->byteLimit);
    // The writer brings the list to the loader's once it has stopped the other threads.
    zvcrash_error_t result = zvcrash_log_writer_write(&context->writer, crashedThread, &images().list, &file, crash, state);
    if (zvcrash_log_writer_close(&context->writer) != ZVCRASH_OK) result = ZVCRASH_ERR_INTERNAL;
    if (!zvcrash_async_file_close(&file)) {
        close(fd);
        result = ZVCRASH_ERR_INTERNAL;
    }
    return result;
}

// Runs in the signal handler of the crashing thread. Safe at crash time.
bool crashSignalCallback(int signo, siginfo_t* info, void* uap, void* context, zvcrash_signal_handler_callback*) {
    const pid_t self = zvcrash_async_current_thread_port();
    // Waits while another thread writes the report: the process ends when it is done. Should that
    // thread be gone without ending it (it left through the program's callback), this one writes.
    if (!zvcrash_async_signal_claim(&crashingThread)) {
        // A fault inside our own write: let it end the process.
        resetCrashSignals();
        return false;
    }
    // From here this thread copies into the room enable reserved: the crash maps nothing.
    zvcrash_async_crash_arena_begin();
    zvcrash_async_thread_state state;
    zvcrash_async_thread_state_ucontext_init(&state, static_cast<const ucontext_t*>(uap));
    zvcrash_log_crash_info crash = {};
    crash.signal.signo = signo;
    crash.signal.code = info != nullptr ? info->si_code : 0;
    crash.signal.address = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    crash.mach_exception = nullptr;
    const zvcrash_error_t result = writeCrashReport(static_cast<CrashContext*>(context), self, &crash, &state);
    if (result == ZVCRASH_OK && crashCallbacks.handleSignal != nullptr) {
        crashCallbacks.handleSignal(info, static_cast<ucontext_t*>(uap), crashCallbacks.context);
    }
    // Reset only now: a second thread faulting while the report is written, or while the program's
    // callback runs, must wait above rather than end the process under them.
    resetCrashSignals();
    return false;
}

// What enable installs (the handlers, the thread and timer wrappers, the terminate handler)
// points into the object that holds this code: when that is a plugin, it stays loaded for the
// process's life, whatever dlclose the host calls later. Not safe at crash time: asks the loader.
void keepCodeLoaded() {
    Dl_info info = {};
    link_map* holder = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&crashSignalCallback), &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
        holder == nullptr) {
        log("Cannot tell which object holds the crash reporter; closing it would lose the crashes that follow");
        return;
    }
    // The main program is never unloaded.
    if (holder->l_name == nullptr || holder->l_name[0] == '\0') return;
    if (dlopen(holder->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
        const char* why = dlerror();
        log(std::string("Cannot keep ") + holder->l_name + " loaded: " + (why != nullptr ? why : "unknown error") +
            "; closing it would lose the crashes that follow");
    }
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// Where a function with a dynamic symbol lies; empty when it has none.
struct Extent {
    uint64_t start = 0;
    uint64_t end = 0;
    bool contains(uint64_t address) const { return address >= start && address < end; }
};

// The dynamic symbol whose code holds address, and where it lies. Not safe at crash time (nor
// are the two below): asks the loader, which takes its lock.
Extent symbolAt(uint64_t address, const char** name) {
    Dl_info info = {};
    ElfW(Sym)* symbol = nullptr;
    *name = nullptr;
    if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 || symbol == nullptr ||
        info.dli_saddr == nullptr)
        return {};
    *name = info.dli_sname;
    const auto start = reinterpret_cast<uint64_t>(info.dli_saddr);
    return {start, start + symbol->st_size};
}

// The index of the outermost return address that returns into one of the functions, or -1: by
// the name of the code before it, or by the extent of the definition that calls bind to (an
// interposer's, as a sanitizer's __cxa_throw, which may pass the throw on to the real one).
int outermostIn(void* const* addresses, int count, std::initializer_list<const char*> names) {
    int found = -1;
    for (const char* name : names) {
        const char* ignored = nullptr;
        const void* bound = dlsym(RTLD_DEFAULT, name);
        const Extent binding = bound != nullptr ? symbolAt(reinterpret_cast<uint64_t>(bound), &ignored) : Extent{};
        for (int i = found + 1; i < count; ++i) {
            const uint64_t before = reinterpret_cast<uint64_t>(addresses[i]) - 1;
            const char* at = nullptr;
            const Extent extent = symbolAt(before, &at);
            if (binding.contains(before) || (at != nullptr && std::strcmp(at, name) == 0 && extent.contains(before))) found = i;
        }
    }
    return found;
}

// The uncaught exception's call stack from its throw site on: what lies above it is this handler,
// std::terminate and the throw machinery. Without any of them, from the handler's caller on.
std::vector<uint64_t> throwSiteReturnAddresses(const void* handlerCaller) {
    void* addresses[512];
    const int count = backtrace(addresses, 512);
    int start =
        outermostIn(addresses, count, {"__cxa_throw", "__cxa_rethrow", "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE"});
    if (start < 0) start = outermostIn(addresses, count, {"_ZSt9terminatev"});
    if (start >= 0) {
        ++start;
    } else {
        start = 0;
        for (int i = 0; i < count; ++i) {
            if (addresses[i] == handlerCaller) {
                start = i;
                break;
            }
        }
    }
    std::vector<uint64_t> result;
    for (int i = start; i < count; ++i) result.push_back(reinterpret_cast<uint64_t>(addresses[i]));
    return result;
}

[[noreturn]] __attribute__((noinline)) void uncaughtExceptionHandler() {
    int expected = 0;
    if (!uncaughtExceptionSeen.compare_exchange_strong(expected, 1)) {
        // The first uncaught exception is being recorded on another thread, which aborts.
        for (;;) pause();
    }
    const std::vector<uint64_t> returnAddresses = throwSiteReturnAddresses(__builtin_return_address(0));
    if (std::exception_ptr current = std::current_exception()) {
        ZVCrashReporterExceptionInfo info = ZVCrashReporterExceptionInfo::fromException(current);
        zvcrash_log_writer_set_exception(&crashContext.writer, info.name.c_str(), info.reason.c_str(), returnAddresses.data(),
                                         returnAddresses.size());
    }
    std::abort();
}

void setPOSIXError(std::optional<ZVCrashReporterError>* error, const std::string& description, int errnoValue) {
    if (error) *error = ZVCrashReporterError::posix(description, errnoValue);
}

void setError(std::optional<ZVCrashReporterError>* error, long code, const std::string& description) {
    if (error) *error = ZVCrashReporterError(code, description);
}

// mkdir -p, with the mode set on every folder it makes whatever the umask.
bool makeDirectories(const std::string& path, int* errnoValue) {
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        start = slash + 1;
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) == 0) {
            chmod(partial.c_str(), 0755);
        } else if (errno != EEXIST) {
            *errnoValue = errno;
            return false;
        }
        struct stat info;
        if (stat(partial.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            *errnoValue = ENOTDIR;
            return false;
        }
    }
    return true;
}

std::string sanitizedIdentifier(std::string identifier) {
    for (char& c : identifier) {
        if (c == '/') c = '_';
    }
    return identifier;
}

std::string temporaryDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] != '\0') return tmpdir;
    return "/tmp";
}

// The whole file; EFBIG for one longer than limit bytes (0: no limit).
std::optional<std::vector<uint8_t>> readFile(const std::string& path, int* errnoValue, uint64_t limit = 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *errnoValue = errno;
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *errnoValue = errno;
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (limit != 0 && bytes.size() > limit) {
            *errnoValue = EFBIG;
            close(fd);
            return std::nullopt;
        }
    }
    close(fd);
    return bytes;
}

}  // namespace

ZVCrashReporterExceptionInfo ZVCrashReporterExceptionInfo::fromException(const std::exception_ptr& exception) {
    ZVCrashReporterExceptionInfo info;
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& caught) {
        info.name = demangle(typeid(caught).name());
        info.reason = caught.what();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        info.name = type != nullptr ? demangle(type->name()) : "unknown";
    }
    return info;
}

ZVCrashReporter& ZVCrashReporter::sharedReporter() {
    static auto* shared = new ZVCrashReporter(velmo::Bundle::main(), ZVCrashReporterConfig::defaultConfiguration());
    return *shared;
}

ZVCrashReporter::ZVCrashReporter()
    : ZVCrashReporter(ZVCrashReporterConfig::defaultConfiguration()) {}

ZVCrashReporter::ZVCrashReporter(ZVCrashReporterConfig configuration)
    : ZVCrashReporter(velmo::Bundle::main(), std::move(configuration)) {}

namespace {
std::string bundleIdentifierOrProcessName(const velmo::Bundle& bundle) {
    if (auto identifier = bundle.bundleIdentifier()) return *identifier;
    const char* processName = program_invocation_short_name;
    if (processName == nullptr || processName[0] == '\0') {
        throw ZVCrashReporterException("Can not determine process identifier or process name");
    }
    log(std::string("Warning -- bundle identifier, using process name ") + processName);
    return processName;
}

std::string bundleVersion(const velmo::Bundle& bundle) {
    const velmo::PlistValue value = bundle.objectForInfoDictionaryKey("CFBundleVersion");
    if (const std::string* version = value.asString()) return *version;
    log("Warning -- bundle version unavailable");
    return "";
}

std::optional<std::string> bundleShortVersion(const velmo::Bundle& bundle) {
    const velmo::PlistValue value = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
    if (const std::string* version = value.asString()) return *version;
    return std::nullopt;
}
}  // namespace

ZVCrashReporter::ZVCrashReporter(const velmo::Bundle& bundle, ZVCrashReporterConfig configuration)
    : ZVCrashReporter(bundleIdentifierOrProcessName(bundle), bundleVersion(bundle), bundleShortVersion(bundle), std::move(configuration)) {}

ZVCrashReporter::ZVCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                                 std::optional<std::string> applicationMarketingVersion, ZVCrashReporterConfig configuration)
    : config_(std::move(configuration)),
      applicationIdentifier_(std::move(applicationIdentifier)),
      applicationVersion_(std::move(applicationVersion)),
      applicationMarketingVersion_(std::move(applicationMarketingVersion)) {
    // The image list follows the loader from the first reporter on.
    images();
    const std::string base = config_.basePath() ? *config_.basePath() : userCachesDirectory();
    crashReportDirectory_ = base + "/" + dataDirectoryName + "/" + sanitizedIdentifier(applicationIdentifier_);
}

std::string ZVCrashReporter::userCachesDirectory() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') return cache;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.cache";
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return std::string(entry->pw_dir) + "/.cache";
    }
    return temporaryDirectory() + "/.cache";
}

bool ZVCrashReporter::enabled() const {
    std::lock_guard<std::mutex> guard(customDataMutex_);
    return enabled_;
}

bool ZVCrashReporter::hasPendingCrashReport() const { return access(crashReportPath().c_str(), F_OK) == 0; }

std::optional<std::vector<uint8_t>> ZVCrashReporter::loadPendingCrashReportData(std::optional<ZVCrashReporterError>* error) const {
    int errnoValue = 0;
    // What a crash of this process leaves is far below the live report's bound; a longer file
    // would cost its whole length to read and convert.
    auto bytes = readFile(crashReportPath(), &errnoValue, config_.maxReportBytes());
    if (!bytes) {
        setPOSIXError(error,
                      errnoValue == EFBIG ? "The pending crash report is larger than " + std::to_string(config_.maxReportBytes()) + " bytes"
                                          : "Failed to read the pending crash report",
                      errnoValue);
    }
    return bytes;
}

bool ZVCrashReporter::purgePendingCrashReport(std::optional<ZVCrashReporterError>* error) const {
    if (unlink(crashReportPath().c_str()) == 0) return true;
    setPOSIXError(error, "Failed to remove the pending crash report", errno);
    return false;
}

bool ZVCrashReporter::populateCrashReportDirectory(std::optional<ZVCrashReporterError>* error) const {
    int errnoValue = 0;
    if (!makeDirectories(crashReportDirectory_, &errnoValue) || !makeDirectories(queuedCrashReportDirectory(), &errnoValue)) {
        setPOSIXError(error, "Failed to create the crash report directory", errnoValue);
        return false;
    }
    return true;
}

void ZVCrashReporter::speakLocked() {
    Speakers& shared = speakers();
    // One refused while this was still enabling takes over again should this one go.
    if (shared.speaker != nullptr && shared.speaker != this) shared.refused.push_back(shared.speaker);
    shared.speaker = this;
    std::erase(shared.refused, this);
    std::lock_guard<std::mutex> guard(customDataMutex_);
    publishCustomData(customData_);
}

ZVCrashReporter::~ZVCrashReporter() {
    Speakers& shared = speakers();
    std::lock_guard<std::mutex> guard(shared.mutex);
    std::erase(shared.refused, this);
    if (shared.speaker != this) return;
    shared.speaker = nullptr;
    if (!shared.refused.empty()) {
        shared.refused.back()->speakLocked();
    } else {
        publishCustomData(std::nullopt);
    }
}

bool ZVCrashReporter::enableCrashReporter(std::optional<ZVCrashReporterError>* error) {
    {
        std::lock_guard<std::mutex> guard(enableMutex());
        if (processEnabled) {
            setError(error, ZVCrashReporterErrorResourceBusy, "A ZVCrashReporter instance has already been enabled");
            // The handlers stay for the process: once the enabled reporter is gone, this one's
            // data is what a crash writes.
            std::lock_guard<std::mutex> speaking(speakers().mutex);
            if (speakers().speaker == nullptr) {
                speakLocked();
            } else if (speakers().speaker != this &&
                       std::find(speakers().refused.begin(), speakers().refused.end(), this) == speakers().refused.end()) {
                speakers().refused.push_back(this);
            }
            return false;
        }
        // Never cleared, also when a later step fails: one attempt per process.
        processEnabled = true;
    }
    // Before anything is installed that points into this code.
    keepCodeLoaded();
    if (!populateCrashReportDirectory(error)) return false;

    crashContext.reportPath = strdup(crashReportPath().c_str());
    // Descriptors for a crash that finds the table full; the report file itself is made only then.
    zvcrash_async_descriptors_reserve();
    crashContext.byteLimit = 0;
    std::memset(&crashContext.previousPorts, 0, sizeof(crashContext.previousPorts));
    // Without its frame storage the crash-time write would fault.
    if (zvcrash_log_writer_init(&crashContext.writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                                applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                                mapToAsyncSymbolicationStrategy(config_.symbolicationStrategy()), false) == ZVCRASH_ERR_NOMEM) {
        zvcrash_log_writer_free(&crashContext.writer);
        setPOSIXError(error, "Failed to prepare the crash report writer", ENOMEM);
        return false;
    }
    // Libraries loaded or unloaded since the last resync are listed as the loader has them when
    // the crash comes.
    crashContext.writer.image_feeder = &images().feeder;
    // The threads a crash stops stay stopped until the process ends by its signal.
    crashContext.writer.threads = zvcrash_log_writer_crash_threads();
    {
        std::lock_guard<std::mutex> speaking(speakers().mutex);
        speakLocked();
    }
    resyncedImages();

    const uint64_t type = config_.signalHandlerType();
    if (type == ZVCrashReporterSignalHandlerTypeMach) {
        log("Mach exception handling is not available on Linux; crashes are caught with POSIX signal handlers");
    }
    if (type == ZVCrashReporterSignalHandlerTypeBSD || type == ZVCrashReporterSignalHandlerTypeMach) {
        for (int signo : crashSignals) {
            if (!ZVCrashSignalHandler::sharedHandler().registerHandlerForSignal(signo, crashSignalCallback, &crashContext, error)) {
                return false;
            }
        }
        // A thread that crashes while another writes waits, and is still asked for its registers.
        zvcrash_async_signal_handler_set_waiter_signal(zvcrash_async_thread_rendezvous_signal());
        // The enabling thread has the handler's own stack; every other thread, alive now or
        // started later, gets one too, so that a stack overflow anywhere is reported.
        if (const zvcrash_error_t stacks = zvcrash_async_thread_stacks_start(logStacksNotice); stacks != ZVCRASH_OK) {
            log(std::string("Not every thread has an alternate signal stack: ") + zvcrash_async_strerror(stacks));
        }
    }
    if (config_.shouldRegisterUncaughtExceptionHandler()) std::set_terminate(uncaughtExceptionHandler);

    std::lock_guard<std::mutex> guard(customDataMutex_);
    enabled_ = true;
    return true;
}

void ZVCrashReporter::setCrashCallbacks(const ZVCrashReporterCallbacks& callbacks) {
    if (enabled()) throw ZVCrashReporterException("The crash reporter has already been enabled");
    if (callbacks.version != 0) throw std::invalid_argument("callbacks->version == 0");
    crashCallbacks = callbacks;
}

std::optional<std::vector<uint8_t>> ZVCrashReporter::customData() const {
    std::lock_guard<std::mutex> guard(customDataMutex_);
    return customData_;
}

void ZVCrashReporter::setCustomData(std::optional<std::vector<uint8_t>> data) {
    std::lock_guard<std::mutex> speaking(speakers().mutex);
    std::lock_guard<std::mutex> guard(customDataMutex_);
    customData_ = std::move(data);
    if (speakers().speaker == this) publishCustomData(customData_);
}

std::optional<std::vector<uint8_t>> ZVCrashReporter::generateLiveReportWithThread(pid_t thread,
                                                                                  std::optional<ZVCrashReporterError>* error) {
    return generateLiveReportWithThread(thread, nullptr, error);
}

std::optional<std::vector<uint8_t>> ZVCrashReporter::generateLiveReport(std::optional<ZVCrashReporterError>* error) {
    return generateLiveReportWithThread(zvcrash_async_current_thread_port(), nullptr, error);
}

std::optional<std::vector<uint8_t>> ZVCrashReporter::generateLiveReportWithException(const ZVCrashReporterExceptionInfo& exception,
                                                                                     std::optional<ZVCrashReporterError>* error) {
    return generateLiveReportWithThread(zvcrash_async_current_thread_port(), &exception, error);
}

namespace {
struct LiveWrite {
    zvcrash_log_writer_t* writer;
    zvcrash_async_image_list* images;
    zvcrash_async_file* file;
    const zvcrash_log_crash_info* crash;
};

zvcrash_error_t writeWithCurrentState(zvcrash_async_thread_state* state, void* context) {
    auto* live = static_cast<LiveWrite*>(context);
    return zvcrash_log_writer_write(live->writer, zvcrash_async_current_thread_port(), live->images, live->file, live->crash, state);
}

// The value of a "Name:" line of a /proc status file, "" when there is none.
std::string statusField(const std::string& path, const std::string& name) {
    const auto text = velmo::readWholeFile(path);
    if (!text) return {};
    const size_t at = text->find("\n" + name + ":");
    if (at == std::string::npos) return {};
    size_t begin = at + name.size() + 2;
    while (begin < text->size() && ((*text)[begin] == ' ' || (*text)[begin] == '\t')) ++begin;
    return text->substr(begin, text->find('\n', begin) - begin);
}

// Why this process refuses its helper the tracing of a thread, as far as can be told.
std::string whyTracingRefused(pid_t thread, int error) {
    std::string why;
    const std::string tracer = statusField("/proc/self/task/" + std::to_string(thread) + "/status", "TracerPid");
    const auto scope = velmo::readWholeFile("/proc/sys/kernel/yama/ptrace_scope");
    if (!tracer.empty() && tracer != "0") {
        why = "another process traces them already (TracerPid " + tracer + ")";
    } else if (statusField("/proc/self/status", "Seccomp") == "2") {
        why = "a seccomp filter";
    } else if (scope && !scope->empty() && (*scope)[0] != '0') {
        why = "Yama ptrace_scope " + scope->substr(0, 1) + ((*scope)[0] == '1' ? " without PR_SET_PTRACER" : "");
    } else if (prctl(PR_GET_DUMPABLE) == 0) {
        why = "the process is not dumpable";
    } else {
        return std::strerror(error);
    }
    return why + ": " + std::strerror(error);
}

// One line when the live report lists threads without their registers, saying why.
void logThreadsWithoutRegisters(const zvcrash_async_thread_tracer& tracer) {
    const uint32_t count = zvcrash_async_thread_tracer_count(&tracer);
    uint32_t refused = 0, silent = 0, listed = 0;
    const zvcrash_async_thread_trace_entry* firstRefused = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const zvcrash_async_thread_trace_entry* entry = zvcrash_async_thread_tracer_entry(&tracer, i);
        if (entry->outcome == ZVCRASH_THREAD_TRACE_REFUSED) {
            if (firstRefused == nullptr) firstRefused = entry;
            ++refused;
        }
        silent += entry->outcome == ZVCRASH_THREAD_TRACE_SEIZED ? 1 : 0;
        listed += entry->outcome == ZVCRASH_THREAD_TRACE_LISTED ? 1 : 0;
    }
    std::vector<std::string> reasons;
    if (listed > 0) {
        std::string helper = "the helper that stops them ";
        if (tracer.helper_error != 0) {
            helper += std::string("could not be started (") + std::strerror(tracer.helper_error) + ")";
        } else if (WIFSIGNALED(tracer.helper_status)) {
            helper += "was ended by signal " + std::to_string(WTERMSIG(tracer.helper_status));
        } else {
            helper += "ended at once";
        }
        reasons.push_back(helper);
    }
    if (refused > 0) {
        reasons.push_back(std::to_string(refused) + " may not be traced (" + whyTracingRefused(firstRefused->thread, firstRefused->error) +
                          ")");
    }
    if (silent > 0) reasons.push_back(std::to_string(silent) + " did not stop within a second");
    if (reasons.empty()) return;
    std::string line = "Live report: " + std::to_string(refused + silent + listed) + " of " + std::to_string(count) +
                       " other threads are listed without registers and left running: ";
    for (size_t i = 0; i < reasons.size(); ++i) line += (i > 0 ? "; " : "") + reasons[i];
    log(line);
}
}  // namespace

std::optional<std::vector<uint8_t>> ZVCrashReporter::generateLiveReportWithThread(pid_t thread,
                                                                                  const ZVCrashReporterExceptionInfo* exception,
                                                                                  std::optional<ZVCrashReporterError>* error) {
    std::string path = temporaryDirectory() + "/live_crash_report.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        setPOSIXError(error, "Failed to create temporary path", errno);
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> result;
    zvcrash_log_writer_t writer;
    const zvcrash_error_t prepared = zvcrash_log_writer_init(&writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                                                             applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                                                             mapToAsyncSymbolicationStrategy(config_.symbolicationStrategy()), true);
    if (prepared == ZVCRASH_ERR_NOMEM) {
        log(std::string("Write failed with error ") + zvcrash_async_strerror(prepared));
        setError(error, ZVCrashReporterErrorUnknown, "Failed to write the crash report to disk");
        zvcrash_log_writer_free(&writer);
        close(fd);
        unlink(path.c_str());
        return std::nullopt;
    }
    zvcrash_async_file file;
    zvcrash_async_file_init(&file, fd, config_.maxReportBytes());
    if (auto data = customData()) zvcrash_log_writer_set_custom_data(&writer, data->data(), data->size());
    if (exception != nullptr) {
        zvcrash_log_writer_set_exception(&writer, exception->name.c_str(), exception->reason.c_str(), exception->returnAddresses.data(),
                                         exception->returnAddresses.size());
    }
    zvcrash_log_crash_info crash = {};
    crash.signal.signo = SIGTRAP;
    crash.signal.code = TRAP_TRACE;
    crash.signal.address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    crash.mach_exception = nullptr;

    // The other threads are stopped by a tracer, whose stops the kernel restarts their waits
    // after, not by the crash path's signal, which would cut them short.
    zvcrash_async_thread_tracer tracer;
    zvcrash_async_thread_tracer_init(&tracer);
    const zvcrash_log_writer_thread_source traced = zvcrash_log_writer_traced_threads(&tracer);
    writer.threads = &traced;

    zvcrash_async_image_list* list = resyncedImages();
    zvcrash_error_t written;
    if (thread != zvcrash_async_current_thread_port()) {
        written = zvcrash_log_writer_write(&writer, thread, list, &file, &crash, nullptr);
    } else {
        LiveWrite live = {&writer, list, &file, &crash};
        written = zvcrash_async_thread_state_current(writeWithCurrentState, &live);
    }
    logThreadsWithoutRegisters(tracer);
    zvcrash_async_thread_tracer_free(&tracer);
    zvcrash_log_writer_close(&writer);
    // A refused write leaves a report whose lengths no longer match: it would not decode.
    if (written == ZVCRASH_OK && zvcrash_async_file_incomplete(&file)) written = ZVCRASH_ERR_OUTPUT;
    if (!zvcrash_async_file_close(&file)) {
        close(fd);
        if (written == ZVCRASH_OK) written = ZVCRASH_ERR_OUTPUT;
    }
    if (written != ZVCRASH_OK) {
        log(std::string("Write failed with error ") + zvcrash_async_strerror(written));
        setError(error, ZVCrashReporterErrorUnknown, "Failed to write the crash report to disk");
    } else {
        int errnoValue = 0;
        result = readFile(path, &errnoValue);
        if (!result) setError(error, ZVCrashReporterErrorUnknown, "Unable to open live crash report for reading");
    }
    zvcrash_log_writer_free(&writer);
    if (unlink(path.c_str()) != 0) log(std::string("Failure occured deleting live crash report: ") + std::strerror(errno));
    return result;
}

}  // namespace zvcrash
