/*
 * Turns the bytes of a stored crash report into a ZVCrashReport. fromData checks the file header
 * (magic bytes, then a version byte), unpacks the rest as a protobuf-c message and hands it to
 * extraction::extractReport. Each extract function reads one message section and copies its
 * strings and bytes into owned values; when a required part is absent it throws
 * ZVCrashReportExtractionError through fail(). fromData catches that error and returns none with
 * the reason as its error. Machine information is read first because its processor decides both
 * the system processor and the mask applied to every stack frame address, and the unpacked message
 * is freed on every exit because the built report holds only copies.
 */
#include "crashreporter/report/ZVCrashReport.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "crashreporter/async/writer/zvcrash_writer_pack.h"
#include "crashreporter/report/ZVCrashReportExtraction.h"

namespace zvcrash {

// Keeps the reader's cap on frames per thread tied to the writer's own frame limit, so the two
// cannot drift apart without breaking the build.
static_assert(ZVCrashReport::maxStackFrames == ZVCRASH_WRITER_MAX_FRAMES);

// Every velmo::Error built here by invalidReport carries this domain.
const char* const ZVCrashReporterErrorDomain = "ZVCrashReporterErrorDomain";

namespace {

using extraction::ZVCrashReportExtractionError;

// Compared with the machine processor's type and subtype in extractReport; only that exact pair
// switches frame addresses to kARM64EAddressMask.
constexpr uint64_t kCPUTypeARM64 = 0x100000C;
constexpr uint64_t kCPUSubtypeARM64E = 2;
// Pointer-authentication bits sit above the low 36 bits of an ARM64E code address.
constexpr uint64_t kARM64EAddressMask = 0xFFFFFFFFFULL;

// Throws the extraction error that fromData catches and turns into its returned error; being
// noreturn, a call can serve as a guard with nothing after it on the failing path.
[[noreturn]] void fail(const char* text) { throw ZVCrashReportExtractionError(text); }

// An enumeration field as the number the file holds: protobuf-c keeps any number, also one the
// enumeration does not name, and reading that through the enumeration's own type is undefined.
template <class Enum>
uint32_t enumNumber(const Enum& field) {
    // The memcpy below needs the enumeration stored in exactly four bytes; any other size stops
    // the build rather than copying too few or too many bytes.
    static_assert(sizeof(Enum) == sizeof(uint32_t));
    uint32_t number;
    std::memcpy(&number, &field, sizeof number);
    return number;
}

// A null C string from the message becomes none and any other is copied, so a field that is
// present but empty stays a present empty string.
std::optional<std::string> optionalText(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

// Seconds since 1970 as a date; none for a count the clock cannot hold.
template <class Seconds>
std::optional<ZVCrashReportDate> dateFromSeconds(Seconds seconds) {
    using Duration = ZVCrashReportDate::duration;
    // The largest whole-second count the clock's duration can hold. For example, with a signed
    // 64-bit nanosecond duration this is about 9.2 billion seconds, so a count of 10,000,000,000
    // gives none; the symmetric bound on negatives keeps the conversion below in range.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
    if constexpr (std::is_signed_v<Seconds>) {
        if (seconds > limit || seconds < -limit) return std::nullopt;
    } else {
        // Unsigned counts need only the upper check; after it, the cast to int64_t below cannot
        // wrap because limit itself fits in a signed value.
        if (seconds > static_cast<uint64_t>(limit)) return std::nullopt;
    }
    return ZVCrashReportDate(std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<int64_t>(seconds))));
}

// Two lower-case digits per byte, high half first: {0x0A, 0xF3} becomes "0af3", and zero bytes
// give an empty string.
std::string hexText(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

// Lets unique_ptr release the unpacked message through protobuf-c's own free, with nullptr
// selecting the same default allocator used to unpack it. The message is therefore also freed when
// extraction throws.
struct MessageDeleter {
    void operator()(Zvcrash__CrashReport* message) const { zvcrash__crash_report__free_unpacked(message, nullptr); }
};

// Every decoding failure fromData reports uses this domain and the invalid-report code; only the
// text differs.
velmo::Error invalidReport(const std::string& text) {
    return velmo::Error(ZVCrashReporterErrorDomain, ZVCrashReporterErrorCrashReportInvalid, text);
}

}  // namespace

// Stores the values as given; nothing checks that architecture and processorInfo agree.
ZVCrashReportSystemInfo::ZVCrashReportSystemInfo(uint32_t operatingSystem, std::string operatingSystemVersion,
                                                 std::optional<std::string> operatingSystemBuild, uint32_t architecture,
                                                 ZVCrashReportProcessorInfo processorInfo, std::optional<ZVCrashReportDate> timestamp)
    : operatingSystem_(operatingSystem),
      osVersion_(std::move(operatingSystemVersion)),
      osBuild_(std::move(operatingSystemBuild)),
      architecture_(architecture),
      timestamp_(timestamp),
      processorInfo_(processorInfo) {}

// Derives the processor from the architecture through the same table extraction uses. An
// architecture missing from that table gives the unknown encoding with type and subtype 0 instead
// of failing, unlike extractSystemInfo.
ZVCrashReportSystemInfo::ZVCrashReportSystemInfo(uint32_t operatingSystem, std::string operatingSystemVersion,
                                                 std::optional<std::string> operatingSystemBuild, uint32_t architecture,
                                                 std::optional<ZVCrashReportDate> timestamp)
    : ZVCrashReportSystemInfo(operatingSystem, std::move(operatingSystemVersion), std::move(operatingSystemBuild), architecture,
                              extraction::synthesizeProcessorInfoFromArchitecture(architecture)
                                  .value_or(ZVCrashReportProcessorInfo(ZVCRASH_TYPE_ENCODING_UNKNOWN, 0, 0)),
                              timestamp) {}

// Shorthand with no OS build, routed through the synthesizing constructor so the processor still
// comes from the architecture.
ZVCrashReportSystemInfo::ZVCrashReportSystemInfo(uint32_t operatingSystem, std::string operatingSystemVersion, uint32_t architecture,
                                                 std::optional<ZVCrashReportDate> timestamp)
    : ZVCrashReportSystemInfo(operatingSystem, std::move(operatingSystemVersion), std::nullopt, architecture, timestamp) {}

ZVCrashReportBinaryImageInfo::ZVCrashReportBinaryImageInfo(std::optional<ZVCrashReportProcessorInfo> codeType, uint64_t baseAddress,
                                                           uint64_t size, std::string name, std::optional<std::vector<uint8_t>> uuid)
    : processorInfo_(codeType),
      baseAddress_(baseAddress),
      imageSize_(size),
      imageName_(std::move(name)) {
    // Only a present identifier is converted; an absent one leaves imageUUID_ empty, so
    // hasImageUUID() is false.
    if (uuid) imageUUID_ = hexText(uuid->data(), uuid->size());
}

ZVCrashReport::ZVCrashReport(ZVCrashReportSystemInfo systemInfo, std::optional<ZVCrashReportMachineInfo> machineInfo,
                             ZVCrashReportApplicationInfo applicationInfo, std::optional<ZVCrashReportProcessInfo> processInfo,
                             ZVCrashReportSignalInfo signalInfo, std::optional<ZVCrashReportMachExceptionInfo> machExceptionInfo,
                             std::vector<ZVCrashReportThreadInfo> threads, std::vector<ZVCrashReportBinaryImageInfo> images,
                             std::optional<ZVCrashReportExceptionInfo> exceptionInfo, std::optional<std::vector<uint8_t>> customData,
                             std::optional<velmo::UUID> uuid, uint64_t threadsLeftOut)
    : systemInfo_(std::move(systemInfo)),
      machineInfo_(std::move(machineInfo)),
      applicationInfo_(std::move(applicationInfo)),
      processInfo_(std::move(processInfo)),
      signalInfo_(std::move(signalInfo)),
      machExceptionInfo_(std::move(machExceptionInfo)),
      threads_(std::move(threads)),
      images_(std::move(images)),
      exceptionInfo_(std::move(exceptionInfo)),
      customData_(std::move(customData)),
      uuid_(uuid),
      threadsLeftOut_(threadsLeftOut) {}

// Linear scan in report order, so when images overlap the earlier one wins. Example: an image with
// base 0x1000 and size 0x100 matches 0x10FF (offset 0xFF) but not 0x1100 (offset 0x100), and an
// image of size 0 never matches.
const ZVCrashReportBinaryImageInfo* ZVCrashReport::imageForAddress(uint64_t address) const {
    for (const auto& image : images_) {
        // Compared as an offset so that an image reaching the top of the address space still matches.
        if (address >= image.imageBaseAddress() && address - image.imageBaseAddress() < image.imageSize()) return &image;
    }
    return nullptr;
}

std::optional<ZVCrashReport> ZVCrashReport::fromData(std::span<const uint8_t> data, std::optional<velmo::Error>* error) {
    // Records the reason only when the caller passed somewhere to put it, and always yields none,
    // so each failing path below is a single return.
    auto failed = [&](const std::string& text) -> std::optional<ZVCrashReport> {
        if (error != nullptr) error->emplace(invalidReport(text));
        return std::nullopt;
    };
    // Requires more bytes than the header alone, so a header followed by an empty body is also
    // rejected as truncated.
    if (data.size() <= ZVCRASH_REPORT_FILE_HEADER_LENGTH) return failed("Could not decode truncated crash log");
    for (size_t i = 0; i < ZVCRASH_REPORT_FILE_MAGIC_LENGTH; ++i) {
        if (data[i] != static_cast<uint8_t>(ZVCRASH_REPORT_FILE_MAGIC[i])) return failed("Could not decode invalid crash log header");
    }
    // The version byte directly follows the magic bytes.
    uint8_t version = data[ZVCRASH_REPORT_FILE_MAGIC_LENGTH];
    if (version != ZVCRASH_REPORT_FILE_VERSION) {
        return failed("Could not decode unsupported crash report version: " + std::to_string(version));
    }
    // The body is everything after the header; the size check above makes it at least one byte
    // long.
    size_t bodyLength = data.size() - ZVCRASH_REPORT_FILE_HEADER_LENGTH;
    // With a null allocator protobuf-c uses its default one, matching MessageDeleter; unpack
    // returns null for bytes that do not form a valid message.
    std::unique_ptr<Zvcrash__CrashReport, MessageDeleter> message(
        zvcrash__crash_report__unpack(nullptr, bodyLength, data.data() + ZVCRASH_REPORT_FILE_HEADER_LENGTH));
    if (!message) return failed("Could not decode crash report with size of " + std::to_string(bodyLength) + " bytes.");
    // extractReport signals a missing required part by throwing; the unique_ptr still frees the
    // message when that happens.
    try {
        return extraction::extractReport(*message);
    } catch (const ZVCrashReportExtractionError& e) {
        return failed(e.what());
    }
}

namespace extraction {

// Maps the six listed architecture values to a Mach-encoded processor by linear search. Any other
// value, including one the enumeration does not name, gives none, so each caller chooses between
// failing and a fallback.
std::optional<ZVCrashReportProcessorInfo> synthesizeProcessorInfoFromArchitecture(uint32_t architecture) {
    struct Row {
        uint32_t architecture;
        uint64_t type;
        uint64_t subtype;
    };
    static constexpr Row rows[] = {
        {ZVCRASH_ARCH_X86_32, 7, 3}, {ZVCRASH_ARCH_X86_64, 0x1000007, 3}, {ZVCRASH_ARCH_ARMV6, 12, 6},
        {ZVCRASH_ARCH_PPC, 18, 0},   {ZVCRASH_ARCH_PPC64, 0x1000012, 0},  {ZVCRASH_ARCH_ARMV7, 12, 9},
    };
    for (const auto& row : rows) {
        if (row.architecture == architecture) return ZVCrashReportProcessorInfo(ZVCRASH_TYPE_ENCODING_MACH, row.type, row.subtype);
    }
    return std::nullopt;
}

// Wherever this is called, a processor section is required and a null pointer throws. The encoding
// is read as its raw number, so an encoding the enumeration does not name is kept unchanged.
ZVCrashReportProcessorInfo extractProcessorInfo(const Zvcrash__CrashReport__Processor* processor) {
    if (processor == nullptr) fail("Crash report is missing processor info section");
    return ZVCrashReportProcessorInfo(enumNumber(processor->encoding), processor->type, processor->subtype);
}

ZVCrashReportSystemInfo extractSystemInfo(const Zvcrash__CrashReport__SystemInfo* systemInfo,
                                          const std::optional<ZVCrashReportProcessorInfo>& processorInfo) {
    // The section and its OS version are required; the build is optional text.
    if (systemInfo == nullptr) fail("Crash report is missing System Information section");
    if (systemInfo->os_version == nullptr) fail("Crash report is missing System Information OS version field");
    const uint32_t architecture = enumNumber(systemInfo->architecture);
    // The machine's processor takes precedence over the architecture table, which is consulted
    // only when the report has no machine information. An architecture missing from the table then
    // ends extraction with an error.
    std::optional<ZVCrashReportProcessorInfo> processor = processorInfo;
    if (!processor) processor = synthesizeProcessorInfoFromArchitecture(architecture);
    if (!processor) fail("Crash report has an unknown architecture");
    std::optional<ZVCrashReportDate> timestamp;
    // A timestamp of 0 is taken as unset and gives none, so the epoch itself cannot be stored as
    // the report time; a count beyond the clock's range also gives none.
    if (systemInfo->timestamp != 0) timestamp = dateFromSeconds(systemInfo->timestamp);
    return ZVCrashReportSystemInfo(enumNumber(systemInfo->operating_system), systemInfo->os_version, optionalText(systemInfo->os_build),
                                   architecture, *processor, timestamp);
}

ZVCrashReportMachineInfo extractMachineInfo(const Zvcrash__CrashReport__MachineInfo* machineInfo) {
    // Machine information is optional in the report, but when it is present its processor
    // sub-section must be too.
    if (machineInfo == nullptr) fail("Crash report is missing Machine Information section");
    return ZVCrashReportMachineInfo(optionalText(machineInfo->model), extractProcessorInfo(machineInfo->processor),
                                    machineInfo->processor_count, machineInfo->logical_processor_count);
}

ZVCrashReportApplicationInfo extractApplicationInfo(const Zvcrash__CrashReport__ApplicationInfo* applicationInfo) {
    // Identifier and version are required text; the marketing version may be absent.
    if (applicationInfo == nullptr) fail("Crash report is missing Application Information section");
    if (applicationInfo->identifier == nullptr) fail("Crash report is missing Application Information app identifier field");
    if (applicationInfo->version == nullptr) fail("Crash report is missing Application Information app version field");
    return ZVCrashReportApplicationInfo(applicationInfo->identifier, applicationInfo->version,
                                        optionalText(applicationInfo->marketing_version));
}

ZVCrashReportProcessInfo extractProcessInfo(const Zvcrash__CrashReport__ProcessInfo* processInfo) {
    if (processInfo == nullptr) fail("Crash report is missing Process Information section");
    std::optional<ZVCrashReportDate> startTime;
    // Unlike the system timestamp, presence here is a separate flag, so a start time of 0 with the
    // flag set becomes the epoch rather than none.
    if (processInfo->has_start_time) startTime = dateFromSeconds(processInfo->start_time);
    // A nonzero native field becomes true.
    return ZVCrashReportProcessInfo(optionalText(processInfo->process_name), processInfo->process_id,
                                    optionalText(processInfo->process_path), startTime, optionalText(processInfo->parent_process_name),
                                    processInfo->parent_process_id, processInfo->native != 0);
}

ZVCrashReportSymbolInfo extractSymbolInfo(const Zvcrash__CrashReport__Symbol* symbol) {
    // The frame's symbol is optional, but a symbol without a name is rejected; a missing end
    // address is stored as 0.
    if (symbol == nullptr || symbol->name == nullptr) fail("Crash report is missing symbol information");
    return ZVCrashReportSymbolInfo(symbol->name, symbol->start_address, symbol->has_end_address ? symbol->end_address : 0);
}

ZVCrashReportStackFrameInfo extractStackFrameInfo(const Zvcrash__CrashReport__Thread__StackFrame* frame, uint64_t pcMask) {
    if (frame == nullptr) fail("Crash report is missing stack frame information");
    std::optional<ZVCrashReportSymbolInfo> symbol;
    if (frame->symbol != nullptr) symbol = extractSymbolInfo(frame->symbol);
    // The mask strips the bits above the code address. With the ARM64E mask, pc 0x8012000100004000
    // becomes 0x100004000; with the all-ones mask, pc is unchanged.
    return ZVCrashReportStackFrameInfo(frame->pc & pcMask, std::move(symbol));
}

ZVCrashReportThreadInfo extractThreadInfo(const Zvcrash__CrashReport__Thread* thread, uint64_t pcMask) {
    if (thread == nullptr) fail("Crash report is missing thread state information");
    std::vector<ZVCrashReportStackFrameInfo> frames;
    // Frames beyond maxStackFrames are dropped without error and the first ones are kept;
    // registers have no such cap.
    const size_t frameCount = std::min(thread->n_frames, ZVCrashReport::maxStackFrames);
    frames.reserve(frameCount);
    for (size_t i = 0; i < frameCount; ++i) frames.push_back(extractStackFrameInfo(thread->frames[i], pcMask));
    std::vector<ZVCrashReportRegisterInfo> registers;
    registers.reserve(thread->n_registers);
    for (size_t i = 0; i < thread->n_registers; ++i) {
        const auto* reg = thread->registers[i];
        // Every register entry must be present and named; its value is taken as stored.
        if (reg == nullptr || reg->name == nullptr) fail("Missing register name in register value");
        registers.emplace_back(reg->name, reg->value);
    }
    return ZVCrashReportThreadInfo(thread->thread_number, std::move(frames), thread->crashed != 0, std::move(registers));
}

ZVCrashReportBinaryImageInfo extractImageInfo(const Zvcrash__CrashReport__BinaryImage* image) {
    if (image == nullptr || image->name == nullptr) fail("Missing image name in image record");
    std::optional<std::vector<uint8_t>> uuid;
    // An identifier is kept only when it is flagged and non-empty, so a zero-length identifier
    // counts as absent.
    if (image->has_uuid && image->uuid.len > 0) uuid.emplace(image->uuid.data, image->uuid.data + image->uuid.len);
    std::optional<ZVCrashReportProcessorInfo> codeType;
    // The image's code type is optional, but when present it goes through the same
    // required-processor check.
    if (image->code_type != nullptr) codeType = extractProcessorInfo(image->code_type);
    return ZVCrashReportBinaryImageInfo(codeType, image->base_address, image->size, image->name, std::move(uuid));
}

ZVCrashReportExceptionInfo extractExceptionInfo(const Zvcrash__CrashReport__Exception* exception, uint64_t pcMask) {
    if (exception == nullptr) fail("Crash report is missing Exception Information section");
    // Name and reason are both required; the frames are optional.
    if (exception->name == nullptr) fail("Crash report is missing exception name field");
    if (exception->reason == nullptr) fail("Crash report is missing exception reason field");
    std::optional<std::vector<ZVCrashReportStackFrameInfo>> frames;
    // No frames gives none rather than an empty list, and more than maxStackFrames keeps only the
    // first ones.
    if (exception->n_frames > 0) {
        frames.emplace();
        const size_t frameCount = std::min(exception->n_frames, ZVCrashReport::maxStackFrames);
        frames->reserve(frameCount);
        for (size_t i = 0; i < frameCount; ++i) frames->push_back(extractStackFrameInfo(exception->frames[i], pcMask));
    }
    return ZVCrashReportExceptionInfo(exception->name, exception->reason, std::move(frames));
}

ZVCrashReportSignalInfo extractSignalInfo(const Zvcrash__CrashReport__Signal* signal) {
    if (signal == nullptr) fail("Crash report is missing Signal Information section");
    // Name and code are required text; the fault address is taken as stored.
    if (signal->name == nullptr) fail("Crash report is missing signal name field");
    if (signal->code == nullptr) fail("Crash report is missing signal code field");
    return ZVCrashReportSignalInfo(signal->name, signal->code, signal->address);
}

ZVCrashReportMachExceptionInfo extractMachExceptionInfo(const Zvcrash__CrashReport__Signal__MachException* machException) {
    if (machException == nullptr) fail("Crash report is missing Mach Exception Information section");
    // Up to 255 codes are accepted; 256 or more ends extraction with an error instead of copying
    // them.
    if (machException->n_codes >= 256) fail("Crash report includes too many Mach Exception codes");
    return ZVCrashReportMachExceptionInfo(machException->type,
                                          std::vector<uint64_t>(machException->codes, machException->codes + machException->n_codes));
}

ZVCrashReport extractReport(const Zvcrash__CrashReport& message) {
    std::optional<velmo::UUID> uuid;
    // The report UUID is optional, but a present one must be exactly 16 bytes, and this is checked
    // before the fixed 16-byte copy.
    if (message.report_info != nullptr && message.report_info->has_uuid) {
        const auto& bytes = message.report_info->uuid;
        if (bytes.len != 16) fail("Report UUID value is not a standard 16 bytes");
        velmo::UUID::Bytes raw;
        std::copy(bytes.data, bytes.data + 16, raw.begin());
        uuid.emplace(raw);
    }
    std::optional<ZVCrashReportMachineInfo> machineInfo;
    // Read first because its processor feeds both extractSystemInfo and the frame address mask
    // below.
    if (message.machine_info != nullptr) machineInfo = extractMachineInfo(message.machine_info);
    std::optional<ZVCrashReportProcessorInfo> machineProcessor;
    if (machineInfo) machineProcessor = machineInfo->processorInfo();
    auto systemInfo = extractSystemInfo(message.system_info, machineProcessor);
    auto applicationInfo = extractApplicationInfo(message.application_info);
    std::optional<ZVCrashReportProcessInfo> processInfo;
    if (message.process_info != nullptr) processInfo = extractProcessInfo(message.process_info);
    // Must come before the mach_exception access on the next lines: extractSignalInfo throws on a
    // null signal, so message.signal is non-null past this point.
    auto signalInfo = extractSignalInfo(message.signal);
    std::optional<ZVCrashReportMachExceptionInfo> machExceptionInfo;
    if (message.signal->mach_exception != nullptr) machExceptionInfo = extractMachExceptionInfo(message.signal->mach_exception);

    // All ones leaves frame addresses untouched. Only a machine processor with the ARM64 type and
    // the ARM64E subtype narrows the mask, so frames in a report without machine information are
    // never masked.
    uint64_t pcMask = std::numeric_limits<uint64_t>::max();
    if (machineProcessor && machineProcessor->type() == kCPUTypeARM64 && machineProcessor->subtype() == kCPUSubtypeARM64E) {
        pcMask = kARM64EAddressMask;
    }
    // At least one thread is required, and each listed thread must then extract or the whole
    // report fails.
    if (message.n_threads == 0) fail("Crash report is missing thread state information");
    std::vector<ZVCrashReportThreadInfo> threads;
    threads.reserve(message.n_threads);
    for (size_t i = 0; i < message.n_threads; ++i) threads.push_back(extractThreadInfo(message.threads[i], pcMask));
    // At least one binary image is required as well.
    if (message.n_binary_images == 0) fail("Crash report is missing binary image information");
    std::vector<ZVCrashReportBinaryImageInfo> images;
    images.reserve(message.n_binary_images);
    for (size_t i = 0; i < message.n_binary_images; ++i) images.push_back(extractImageInfo(message.binary_images[i]));
    std::optional<ZVCrashReportExceptionInfo> exceptionInfo;
    // Exception frames get the same mask as thread frames.
    if (message.exception != nullptr) exceptionInfo = extractExceptionInfo(message.exception, pcMask);
    std::optional<std::vector<uint8_t>> customData;
    // A flagged custom data field is kept even when it is zero bytes long, unlike an image
    // identifier.
    if (message.has_custom_data) customData.emplace(message.custom_data.data, message.custom_data.data + message.custom_data.len);
    // An absent threads-left-out count is stored as 0.
    return ZVCrashReport(std::move(systemInfo), std::move(machineInfo), std::move(applicationInfo), std::move(processInfo),
                         std::move(signalInfo), std::move(machExceptionInfo), std::move(threads), std::move(images),
                         std::move(exceptionInfo), std::move(customData), uuid,
                         message.has_threads_left_out ? message.threads_left_out : 0);
}

}  // namespace extraction

}  // namespace zvcrash
