// A stored crash report read back into immutable values, for the next launch to look at.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/UUID.h"

namespace zvcrash {

// The domain of every error of the crash reporter.
extern const char* const ZVCrashReporterErrorDomain;
// The code of a stored report that cannot be used.
constexpr long ZVCrashReporterErrorCrashReportInvalid = 2;

using ZVCrashReportDate = std::chrono::system_clock::time_point;

// Three numbers naming a processor; typeEncoding says which numbering type and subtype follow.
// Values are stored unchecked and compared member by member.
class ZVCrashReportProcessorInfo {
public:
    ZVCrashReportProcessorInfo(uint32_t typeEncoding, uint64_t type, uint64_t subtype)
        : typeEncoding_(typeEncoding),
          type_(type),
          subtype_(subtype) {}
    // 1 when type and subtype are Mach CPU type and subtype values.
    uint32_t typeEncoding() const { return typeEncoding_; }
    uint64_t type() const { return type_; }
    uint64_t subtype() const { return subtype_; }
    bool operator==(const ZVCrashReportProcessorInfo&) const = default;

private:
    uint32_t typeEncoding_;
    uint64_t type_;
    uint64_t subtype_;
};

// Operating system description with a processor that is always present, either given directly or
// derived from the architecture. The operating system and architecture are the file's raw numbers,
// so values outside the enumerations are kept.
class ZVCrashReportSystemInfo {
public:
    // Stores its arguments as given.
    ZVCrashReportSystemInfo(uint32_t operatingSystem, std::string operatingSystemVersion, std::optional<std::string> operatingSystemBuild,
                            uint32_t architecture, ZVCrashReportProcessorInfo processorInfo, std::optional<ZVCrashReportDate> timestamp);
    // Without a processor: the one the architecture stands for.
    ZVCrashReportSystemInfo(uint32_t operatingSystem, std::string operatingSystemVersion, std::optional<std::string> operatingSystemBuild,
                            uint32_t architecture, std::optional<ZVCrashReportDate> timestamp);
    // No OS build; the processor is derived from the architecture, as in the constructor above.
    ZVCrashReportSystemInfo(uint32_t operatingSystem, std::string operatingSystemVersion, uint32_t architecture,
                            std::optional<ZVCrashReportDate> timestamp);

    uint32_t operatingSystem() const { return operatingSystem_; }
    const std::string& operatingSystemVersion() const { return osVersion_; }
    const std::optional<std::string>& operatingSystemBuild() const { return osBuild_; }
    uint32_t architecture() const { return architecture_; }
    // None when the report held 0 or a count the clock cannot represent.
    const std::optional<ZVCrashReportDate>& timestamp() const { return timestamp_; }
    // Taken from machine information when the report had it, otherwise from the architecture
    // table.
    const ZVCrashReportProcessorInfo& processorInfo() const { return processorInfo_; }
    bool operator==(const ZVCrashReportSystemInfo&) const = default;

private:
    uint32_t operatingSystem_;
    std::string osVersion_;
    std::optional<std::string> osBuild_;
    uint32_t architecture_;
    std::optional<ZVCrashReportDate> timestamp_;
    ZVCrashReportProcessorInfo processorInfo_;
};

// Optional section of a report. When present, its processor is preferred over the architecture
// table and decides whether frame addresses are masked.
class ZVCrashReportMachineInfo {
public:
    ZVCrashReportMachineInfo(std::optional<std::string> modelName, ZVCrashReportProcessorInfo processorInfo, uint64_t processorCount,
                             uint64_t logicalProcessorCount)
        : modelName_(std::move(modelName)),
          processorInfo_(processorInfo),
          processorCount_(processorCount),
          logicalProcessorCount_(logicalProcessorCount) {}
    // None when the report gave no model name.
    const std::optional<std::string>& modelName() const { return modelName_; }
    const ZVCrashReportProcessorInfo& processorInfo() const { return processorInfo_; }
    // Both counts are stored as the report gives them, and nothing relates the two.
    uint64_t processorCount() const { return processorCount_; }
    uint64_t logicalProcessorCount() const { return logicalProcessorCount_; }
    bool operator==(const ZVCrashReportMachineInfo&) const = default;

private:
    std::optional<std::string> modelName_;
    ZVCrashReportProcessorInfo processorInfo_;
    uint64_t processorCount_;
    uint64_t logicalProcessorCount_;
};

// Identifier and version are required when read from a report; the marketing version may be
// missing.
class ZVCrashReportApplicationInfo {
public:
    ZVCrashReportApplicationInfo(std::string applicationIdentifier, std::string applicationVersion,
                                 std::optional<std::string> applicationMarketingVersion)
        : applicationIdentifier_(std::move(applicationIdentifier)),
          applicationVersion_(std::move(applicationVersion)),
          applicationMarketingVersion_(std::move(applicationMarketingVersion)) {}
    const std::string& applicationIdentifier() const { return applicationIdentifier_; }
    const std::string& applicationVersion() const { return applicationVersion_; }
    const std::optional<std::string>& applicationMarketingVersion() const { return applicationMarketingVersion_; }
    bool operator==(const ZVCrashReportApplicationInfo&) const = default;

private:
    std::string applicationIdentifier_;
    std::string applicationVersion_;
    std::optional<std::string> applicationMarketingVersion_;
};

// Optional section; each name and path inside it may also be missing, while the process IDs are
// plain numbers.
class ZVCrashReportProcessInfo {
public:
    ZVCrashReportProcessInfo(std::optional<std::string> processName, uint64_t processID, std::optional<std::string> processPath,
                             std::optional<ZVCrashReportDate> processStartTime, std::optional<std::string> parentProcessName,
                             uint64_t parentProcessID, bool native)
        : processName_(std::move(processName)),
          processID_(processID),
          processPath_(std::move(processPath)),
          processStartTime_(processStartTime),
          parentProcessName_(std::move(parentProcessName)),
          parentProcessID_(parentProcessID),
          native_(native) {}
    const std::optional<std::string>& processName() const { return processName_; }
    uint64_t processID() const { return processID_; }
    const std::optional<std::string>& processPath() const { return processPath_; }
    // None when the report did not flag a start time or the count is out of range; a flagged 0 is
    // the epoch.
    const std::optional<ZVCrashReportDate>& processStartTime() const { return processStartTime_; }
    const std::optional<std::string>& parentProcessName() const { return parentProcessName_; }
    uint64_t parentProcessID() const { return parentProcessID_; }
    // True when the report's native field was nonzero.
    bool native() const { return native_; }
    bool operator==(const ZVCrashReportProcessInfo&) const = default;

private:
    std::optional<std::string> processName_;
    uint64_t processID_;
    std::optional<std::string> processPath_;
    std::optional<ZVCrashReportDate> processStartTime_;
    std::optional<std::string> parentProcessName_;
    uint64_t parentProcessID_;
    bool native_;
};

// A named symbol with its start and end addresses; the name is required when read from a report.
class ZVCrashReportSymbolInfo {
public:
    ZVCrashReportSymbolInfo(std::string symbolName, uint64_t startAddress, uint64_t endAddress)
        : symbolName_(std::move(symbolName)),
          startAddress_(startAddress),
          endAddress_(endAddress) {}
    const std::string& symbolName() const { return symbolName_; }
    uint64_t startAddress() const { return startAddress_; }
    // 0 when the report has none.
    uint64_t endAddress() const { return endAddress_; }
    bool operator==(const ZVCrashReportSymbolInfo&) const = default;

private:
    std::string symbolName_;
    uint64_t startAddress_;
    uint64_t endAddress_;
};

// One frame's address and its optional symbol.
class ZVCrashReportStackFrameInfo {
public:
    ZVCrashReportStackFrameInfo(uint64_t instructionPointer, std::optional<ZVCrashReportSymbolInfo> symbolInfo)
        : instructionPointer_(instructionPointer),
          symbolInfo_(std::move(symbolInfo)) {}
    // Already masked when read from an ARM64E report, so only the low 36 bits of the stored pc
    // remain.
    uint64_t instructionPointer() const { return instructionPointer_; }
    // None when the frame in the report had no symbol.
    const std::optional<ZVCrashReportSymbolInfo>& symbolInfo() const { return symbolInfo_; }
    bool operator==(const ZVCrashReportStackFrameInfo&) const = default;

private:
    uint64_t instructionPointer_;
    std::optional<ZVCrashReportSymbolInfo> symbolInfo_;
};

// A register name and value as one thread stores them, kept in report order.
class ZVCrashReportRegisterInfo {
public:
    ZVCrashReportRegisterInfo(std::string registerName, uint64_t registerValue)
        : registerName_(std::move(registerName)),
          registerValue_(registerValue) {}
    const std::string& registerName() const { return registerName_; }
    uint64_t registerValue() const { return registerValue_; }
    bool operator==(const ZVCrashReportRegisterInfo&) const = default;

private:
    std::string registerName_;
    uint64_t registerValue_;
};

// One thread's number, frames, crash flag and registers, each taken in report order.
class ZVCrashReportThreadInfo {
public:
    ZVCrashReportThreadInfo(int64_t threadNumber, std::vector<ZVCrashReportStackFrameInfo> stackFrames, bool crashed,
                            std::vector<ZVCrashReportRegisterInfo> registers)
        : threadNumber_(threadNumber),
          stackFrames_(std::move(stackFrames)),
          crashed_(crashed),
          registers_(std::move(registers)) {}
    // Signed, taken as the report stores it.
    int64_t threadNumber() const { return threadNumber_; }
    // At most maxStackFrames when read from a report; extra frames are dropped, keeping the first.
    const std::vector<ZVCrashReportStackFrameInfo>& stackFrames() const { return stackFrames_; }
    // True for a nonzero crashed field in the report.
    bool crashed() const { return crashed_; }
    const std::vector<ZVCrashReportRegisterInfo>& registers() const { return registers_; }
    bool operator==(const ZVCrashReportThreadInfo&) const = default;

private:
    int64_t threadNumber_;
    std::vector<ZVCrashReportStackFrameInfo> stackFrames_;
    bool crashed_;
    std::vector<ZVCrashReportRegisterInfo> registers_;
};

// A loaded image with address range, name, optional processor and optional identifier text; base
// and size drive ZVCrashReport::imageForAddress.
class ZVCrashReportBinaryImageInfo {
public:
    // Identifier bytes, when given and not empty, are kept as lower-case hexadecimal text.
    ZVCrashReportBinaryImageInfo(std::optional<ZVCrashReportProcessorInfo> codeType, uint64_t baseAddress, uint64_t size, std::string name,
                                 std::optional<std::vector<uint8_t>> uuid);
    // None when the report gave no code type for the image.
    const std::optional<ZVCrashReportProcessorInfo>& codeType() const { return processorInfo_; }
    uint64_t imageBaseAddress() const { return baseAddress_; }
    uint64_t imageSize() const { return imageSize_; }
    const std::string& imageName() const { return imageName_; }
    // False when no identifier bytes were given; extraction passes none for a zero-length
    // identifier.
    bool hasImageUUID() const { return imageUUID_.has_value(); }
    const std::optional<std::string>& imageUUID() const { return imageUUID_; }
    bool operator==(const ZVCrashReportBinaryImageInfo&) const = default;

private:
    std::optional<ZVCrashReportProcessorInfo> processorInfo_;
    uint64_t baseAddress_;
    uint64_t imageSize_;
    std::string imageName_;
    std::optional<std::string> imageUUID_;
};

// An exception's name, reason and optional frames; name and reason are required when read from a
// report.
class ZVCrashReportExceptionInfo {
public:
    ZVCrashReportExceptionInfo(std::string exceptionName, std::string reason,
                               std::optional<std::vector<ZVCrashReportStackFrameInfo>> stackFrames)
        : name_(std::move(exceptionName)),
          reason_(std::move(reason)),
          stackFrames_(std::move(stackFrames)) {}
    // Builds the exception without frames, the same shape a report with no exception frames
    // produces.
    ZVCrashReportExceptionInfo(std::string exceptionName, std::string reason)
        : ZVCrashReportExceptionInfo(std::move(exceptionName), std::move(reason), std::nullopt) {}
    const std::string& exceptionName() const { return name_; }
    const std::string& exceptionReason() const { return reason_; }
    // None when the exception has no frames.
    const std::optional<std::vector<ZVCrashReportStackFrameInfo>>& stackFrames() const { return stackFrames_; }
    bool operator==(const ZVCrashReportExceptionInfo&) const = default;

private:
    std::string name_;
    std::string reason_;
    std::optional<std::vector<ZVCrashReportStackFrameInfo>> stackFrames_;
};

// Signal name and code as text plus the fault address; name and code are required when read from a
// report.
class ZVCrashReportSignalInfo {
public:
    ZVCrashReportSignalInfo(std::string name, std::string code, uint64_t address)
        : name_(std::move(name)),
          code_(std::move(code)),
          address_(address) {}
    const std::string& name() const { return name_; }
    const std::string& code() const { return code_; }
    uint64_t address() const { return address_; }
    bool operator==(const ZVCrashReportSignalInfo&) const = default;

private:
    std::string name_;
    std::string code_;
    uint64_t address_;
};

// Mach exception type with its code list, which holds fewer than 256 codes when read from a
// report.
class ZVCrashReportMachExceptionInfo {
public:
    ZVCrashReportMachExceptionInfo(uint64_t type, std::vector<uint64_t> codes)
        : type_(type),
          codes_(std::move(codes)) {}
    uint64_t type() const { return type_; }
    const std::vector<uint64_t>& codes() const { return codes_; }
    bool operator==(const ZVCrashReportMachExceptionInfo&) const = default;

private:
    uint64_t type_;
    std::vector<uint64_t> codes_;
};

// A whole crash report as immutable values; fromData builds one from stored bytes, and defaulted
// equality compares every member.
class ZVCrashReport {
public:
    // The most frames a thread or the exception holds: what the writer writes at most. A stored
    // report with more is read with its first ones.
    static constexpr size_t maxStackFrames = 512;

    // Reads a stored report: the file header, then the message. None, with the reason in error
    // (when given), when the bytes are not a usable report.
    static std::optional<ZVCrashReport> fromData(std::span<const uint8_t> data, std::optional<velmo::Error>* error = nullptr);

    // Stores everything as given without checks; the rules fromData enforces, such as at least one
    // thread and one image, are not applied here.
    ZVCrashReport(ZVCrashReportSystemInfo systemInfo, std::optional<ZVCrashReportMachineInfo> machineInfo,
                  ZVCrashReportApplicationInfo applicationInfo, std::optional<ZVCrashReportProcessInfo> processInfo,
                  ZVCrashReportSignalInfo signalInfo, std::optional<ZVCrashReportMachExceptionInfo> machExceptionInfo,
                  std::vector<ZVCrashReportThreadInfo> threads, std::vector<ZVCrashReportBinaryImageInfo> images,
                  std::optional<ZVCrashReportExceptionInfo> exceptionInfo, std::optional<std::vector<uint8_t>> customData,
                  std::optional<velmo::UUID> uuid, uint64_t threadsLeftOut = 0);

    const ZVCrashReportSystemInfo& systemInfo() const { return systemInfo_; }
    // True when the report carried a machine information section.
    bool hasMachineInfo() const { return machineInfo_.has_value(); }
    const std::optional<ZVCrashReportMachineInfo>& machineInfo() const { return machineInfo_; }
    const ZVCrashReportApplicationInfo& applicationInfo() const { return applicationInfo_; }
    bool hasProcessInfo() const { return processInfo_.has_value(); }
    const std::optional<ZVCrashReportProcessInfo>& processInfo() const { return processInfo_; }
    const ZVCrashReportSignalInfo& signalInfo() const { return signalInfo_; }
    // None when the signal section had no Mach exception.
    const std::optional<ZVCrashReportMachExceptionInfo>& machExceptionInfo() const { return machExceptionInfo_; }
    // At least one thread when built by fromData, in the report's order.
    const std::vector<ZVCrashReportThreadInfo>& threads() const { return threads_; }
    // Threads alive at the crash that threads() leaves out: more than the reporter had room for.
    uint64_t threadsLeftOut() const { return threadsLeftOut_; }
    // At least one image when built by fromData; report order decides the match when
    // imageForAddress meets overlapping images.
    const std::vector<ZVCrashReportBinaryImageInfo>& images() const { return images_; }
    bool hasExceptionInfo() const { return exceptionInfo_.has_value(); }
    const std::optional<ZVCrashReportExceptionInfo>& exceptionInfo() const { return exceptionInfo_; }
    // Present whenever the report flagged custom data, possibly with zero bytes.
    const std::optional<std::vector<uint8_t>>& customData() const { return customData_; }
    // The report's own 16-byte identifier, when its report info carried one.
    const std::optional<velmo::UUID>& uuidRef() const { return uuid_; }

    // The first image, in report order, with base <= address < base + size; null when none.
    const ZVCrashReportBinaryImageInfo* imageForAddress(uint64_t address) const;

    // Compares member by member, including threadsLeftOut and the presence of each optional
    // section.
    bool operator==(const ZVCrashReport&) const = default;

private:
    ZVCrashReportSystemInfo systemInfo_;
    std::optional<ZVCrashReportMachineInfo> machineInfo_;
    ZVCrashReportApplicationInfo applicationInfo_;
    std::optional<ZVCrashReportProcessInfo> processInfo_;
    ZVCrashReportSignalInfo signalInfo_;
    std::optional<ZVCrashReportMachExceptionInfo> machExceptionInfo_;
    std::vector<ZVCrashReportThreadInfo> threads_;
    std::vector<ZVCrashReportBinaryImageInfo> images_;
    std::optional<ZVCrashReportExceptionInfo> exceptionInfo_;
    std::optional<std::vector<uint8_t>> customData_;
    std::optional<velmo::UUID> uuid_;
    // 0 when the report held no count.
    uint64_t threadsLeftOut_;
};

}  // namespace zvcrash
