// Enables the crash reporter, then calls through a bad function pointer: null, or the address of
// data. The crash tests run it in forked children and under a debugger, to compare the two.
// Usage: crasher null|data REPORT_FOLDER
#include <cstring>

#include "crashreporter/ZVCrashReporter.h"

extern "C" void zvcrash_bad_call_outer(bool intoData);

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "null") != 0 && std::strcmp(argv[1], "data") != 0)) return 2;
    zvcrash::ZVCrashReporter reporter("app.velmo.badcall", "1", "1.0",
                                      zvcrash::ZVCrashReporterConfig(0, zvcrash::ZVCrashReporterSymbolicationStrategySymbolTable, argv[2]));
    if (!reporter.enableCrashReporter()) return 3;
    zvcrash_bad_call_outer(std::strcmp(argv[1], "data") == 0);
    return 0;
}
