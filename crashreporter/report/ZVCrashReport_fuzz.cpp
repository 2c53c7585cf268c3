// The bytes of a stored crash report file: the reader answers a report or an error, keeps no more
// frames than the writer writes, and the formatter renders whatever it accepts.
#include <cstddef>
#include <cstdint>

#include "crashreporter/report/ZVCrashReport.h"
#include "crashreporter/report/ZVCrashReportTextFormatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<velmo::Error> error;
    auto report = zvcrash::ZVCrashReport::fromData(std::span<const uint8_t>(data, size), &error);
    if (report) {
        // No more frames than the writer writes, whatever the file claims.
        for (const auto& thread : report->threads())
            if (thread.stackFrames().size() > zvcrash::ZVCrashReport::maxStackFrames) __builtin_trap();
        if (const auto& exception = report->exceptionInfo(); exception && exception->stackFrames())
            if (exception->stackFrames()->size() > zvcrash::ZVCrashReport::maxStackFrames) __builtin_trap();
        zvcrash::ZVCrashReportTextFormatter formatter(zvcrash::ZVCrashReportTextFormat::iOS, zvcrash::ZVCrashReportStringEncoding::UTF8);
        (void)formatter.formatReport(*report);
    } else if (!error) {
        __builtin_trap();
    }
    return 0;
}
