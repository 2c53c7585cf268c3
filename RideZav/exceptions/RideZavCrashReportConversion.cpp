/*
 * Turns a decoded crash report into the properties of a fatal exception event. exceptionProperties
 * builds the frames once with crashReportFrames and passes that one list to two builders.
 * crashReportException pairs the frames with the uncaught exception's type and reason, or else
 * with the signal's. crashReportDebugImages lists only the named images those frames fall in.
 * crashedThread picks the thread that supplies the fallback frames and the thread id, and every
 * report text passes through text() before it enters the event.
 */
#include "RideZav/exceptions/RideZavCrashReportConversion.h"

#include <algorithm>
#include <unordered_set>

#include "RideZav/exceptions/RideZavBinaryImageInfo.h"
#include "RideZav/integrations/RideZavErrorTrackingConfig.h"
#include "crashreporter/report/ZVCrashReport.h"
#include "platform/base/UTF8.h"

namespace ridezav {

namespace {

// For example, "/usr/lib/x86_64-linux-gnu/libc.so.6" gives "libc.so.6"; a path without '/' is
// returned whole.
std::string lastPathComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Report texts are the bytes the crashed process had (file names, symbols, exception texts); an
// event carries them as UTF-8.
std::string text(const std::string& bytes) { return velmo::repairedUTF8(bytes); }

}  // namespace

// The first thread marked crashed wins; with none marked the first thread stands in, and only a
// report with no threads gives nullptr.
const zvcrash::ZVCrashReportThreadInfo* crashedThread(const zvcrash::ZVCrashReport& report) {
    const auto& threads = report.threads();
    for (const auto& thread : threads)
        if (thread.crashed()) return &thread;
    return threads.empty() ? nullptr : &threads.front();
}

std::vector<RideZavStackFrame> crashReportFrames(const zvcrash::ZVCrashReport& report, const RideZavErrorTrackingConfig& config) {
    const std::vector<zvcrash::ZVCrashReportStackFrameInfo>* source = nullptr;
    // An exception's frames win only when they are present and non-empty; otherwise the crashed
    // thread's frames are used, and with neither the result is empty.
    if (const auto& exception = report.exceptionInfo(); exception && exception->stackFrames() && !exception->stackFrames()->empty())
        source = &*exception->stackFrames();
    else if (const auto* thread = crashedThread(report))
        source = &thread->stackFrames();
    std::vector<RideZavStackFrame> frames;
    if (!source) return frames;
    // No more than the writer ever writes, whatever a stored report holds.
    const std::size_t count = std::min(source->size(), zvcrash::ZVCrashReport::maxStackFrames);
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& info = (*source)[i];
        RideZavStackFrame frame;
        frame.instructionAddress = info.instructionPointer();
        // An address in no image leaves module, package and image address unset; a nameless image
        // still sets the image address.
        if (const auto* image = report.imageForAddress(info.instructionPointer())) {
            frame.imageAddress = image->imageBaseAddress();
            if (!image->imageName().empty()) {
                frame.module = text(lastPathComponent(image->imageName()));
                frame.package = frame.module;
            }
        }
        if (const auto& symbol = info.symbolInfo()) {
            if (!symbol->symbolName().empty()) frame.function = text(symbol->symbolName());
            frame.symbolAddress = symbol->startAddress();
        }
        frame.inApp = isInApp(frame.module, config);
        frames.push_back(std::move(frame));
    }
    return frames;
}

Object crashReportException(const zvcrash::ZVCrashReport& report, const std::vector<RideZavStackFrame>& frames) {
    Object exception;
    if (const auto& info = report.exceptionInfo()) {
        exception.append("type", text(info->exceptionName()));
        exception.append("value", text(info->exceptionReason()));
        exception.append("mechanism", Object{{"type", "nsexception"}, {"handled", false}, {"synthetic", false}});
    } else {
        const auto& signal = report.signalInfo();
        const std::string name = text(signal.name());
        const std::string code = text(signal.code());
        exception.append("type", name);
        exception.append("value", name + " (code " + code + ") at address " + hexAddress(signal.address()));
        Object meta;
        if (!code.empty()) meta.append("code", code);
        if (!name.empty()) meta.append("name", name);
        exception.append(
            "mechanism",
            Object{{"type", "signal"}, {"handled", false}, {"synthetic", false}, {"meta", Object{{"signal", std::move(meta)}}}});
    }
    // No frames means no stacktrace key, not an empty one.
    if (!frames.empty()) {
        Array dictionaries;
        dictionaries.reserve(frames.size());
        for (const auto& frame : frames) dictionaries.emplace_back(frame.toDictionary());
        exception.append("stacktrace", Object{{"frames", std::move(dictionaries)}, {"type", "raw"}});
    }
    // Comes from crashedThread even when the frames came from the exception; the key is absent
    // when the report has no threads.
    if (const auto* thread = crashedThread(report)) exception.append("thread_id", thread->threadNumber());
    return exception;
}

Array crashReportDebugImages(const zvcrash::ZVCrashReport& report, const std::vector<RideZavStackFrame>& frames) {
    std::unordered_set<std::uint64_t> addresses;
    for (const auto& frame : frames)
        if (frame.imageAddress) addresses.insert(*frame.imageAddress);
    Array images;
    if (addresses.empty()) return images;
    for (const auto& image : report.images()) {
        // Images no frame lands in are left out, and so are nameless ones even when a frame does
        // land in them.
        if (image.imageName().empty() || !addresses.contains(image.imageBaseAddress())) continue;
        RideZavBinaryImageInfo info;
        info.name = text(image.imageName());
        if (image.imageUUID()) info.uuid = normalizedImageUUID(*image.imageUUID());
        info.address = image.imageBaseAddress();
        info.size = image.imageSize();
        // The writer records an ELF image's machine as the matching Mach-O CPU type and subtype,
        // so one table names both.
        if (const auto& code = image.codeType())
            info.arch = archNameForMachO(static_cast<std::int64_t>(code->type()), static_cast<std::int64_t>(code->subtype()));
        // "macho" stays the image type of every crash-report image, ELF ones included: the
        // ingestion side keys its symbol look-up on the debug id (the ELF build-id's first 16
        // bytes), not on the container format.
        info.type = "macho";
        images.emplace_back(info.toDictionary());
    }
    return images;
}

Object exceptionProperties(const zvcrash::ZVCrashReport& report, const RideZavErrorTrackingConfig& config) {
    Object properties{{"$exception_level", "fatal"}};
    // One frame list feeds both the stacktrace and the image filter, so the two agree on which
    // images were used.
    const auto frames = crashReportFrames(report, config);
    properties.append("$exception_list", Array{Value(crashReportException(report, frames))});
    // The key is omitted when no frame lands in a named image.
    if (auto images = crashReportDebugImages(report, frames); !images.empty()) properties.append("$debug_images", std::move(images));
    return properties;
}

}  // namespace ridezav
