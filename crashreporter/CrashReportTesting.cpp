/*
 * Reads back crash reports for the tests and names their frames from three sources: the report's
 * own symbols, dladdr on the report's pcs, and gdb run on the same program. reportIn builds a
 * reporter over base only to find and load the pending file, while reportAt reads a file directly.
 * Both go through decoded, which checks the eight-byte header, records a test failure when the
 * bytes do not decode, and hands back nullopt in that case. The gdb helpers run shell commands
 * through popen and parse gdb's text output line by line.
 */
#include "crashreporter/CrashReportTesting.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

#include "crashreporter/ZVCrashReporter.h"

namespace zvcrash::testing {

namespace {

// The bytes of a report file: the header, then the report.
std::optional<ZVCrashReport> decoded(const std::vector<uint8_t>& bytes) {
    // EXPECT rather than ASSERT lets the decode still run. The min keeps a buffer shorter than
    // eight bytes from being read past its end.
    EXPECT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<long>(std::min<size_t>(8, bytes.size()))),
              std::string("zvcrash\x01", 8));
    std::optional<velmo::Error> error;
    // The whole buffer, header included, goes to fromData.
    auto report = ZVCrashReport::fromData(bytes, &error);
    EXPECT_TRUE(report) << (error ? error->description() : "");
    return report;
}

}  // namespace

std::optional<ZVCrashReport> reportIn(const std::string& base, const std::string& identifier) {
    ZVCrashReporter reporter(identifier, "1", "1.0", ZVCrashReporterConfig(0, 0, base));
    EXPECT_TRUE(reporter.hasPendingCrashReport());
    auto bytes = reporter.loadPendingCrashReportData();
    if (!bytes) {
        ADD_FAILURE() << "no report at " << reporter.crashReportPath();
        return std::nullopt;
    }
    return decoded(*bytes);
}

std::optional<ZVCrashReport> reportAt(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "no report at " << path;
        return std::nullopt;
    }
    return decoded(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

const ZVCrashReportThreadInfo* crashedThread(const ZVCrashReport& report, size_t* crashedCount) {
    const ZVCrashReportThreadInfo* crashed = nullptr;
    *crashedCount = 0;
    // The loop does not stop at the first match, so that it can count every marked thread; the
    // pointer ends on the last one.
    for (const auto& thread : report.threads()) {
        if (thread.crashed()) {
            crashed = &thread;
            ++*crashedCount;
        }
    }
    return crashed;
}

const ZVCrashReportThreadInfo* theCrashedThread(const ZVCrashReport& report) {
    size_t count = 0;
    const ZVCrashReportThreadInfo* crashed = crashedThread(report, &count);
    EXPECT_EQ(count, 1u);
    return crashed;
}

std::vector<std::string> reportedNames(const std::vector<ZVCrashReportStackFrameInfo>& frames) {
    std::vector<std::string> names;
    for (const auto& frame : frames) names.push_back(frame.symbolInfo() ? frame.symbolInfo()->symbolName() : "");
    return names;
}

std::vector<std::string> crashedThreadNames(const ZVCrashReport& report) {
    const ZVCrashReportThreadInfo* crashed = theCrashedThread(report);
    return crashed != nullptr ? reportedNames(crashed->stackFrames()) : std::vector<std::string>{};
}

std::string symbolAt(uint64_t address) {
    Dl_info info = {};
    // dladdr returns 0 for an address outside every loaded object and leaves dli_sname null when
    // no exported symbol covers it; both cases give "".
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) return "";
    return info.dli_sname;
}

std::vector<std::string> symbolsOf(const std::vector<ZVCrashReportStackFrameInfo>& frames, bool firstIsExact) {
    std::vector<std::string> names;
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint64_t pc = frames[i].instructionPointer();
        // For example, a return address of 0x1005, after a call at the very end of a function, can
        // fall in the next function. The address 0x1004 stays inside the caller.
        names.push_back(symbolAt(i == 0 && firstIsExact ? pc : pc - 1));
    }
    return names;
}

std::string joined(const std::vector<std::string>& names, size_t most) {
    std::string text;
    // Each name is followed by a space, so the text ends with one; empty names appear as "?".
    for (size_t i = 0; i < names.size() && i < most; ++i) text += (names[i].empty() ? "?" : names[i]) + " ";
    return text;
}

long indexOf(const std::vector<std::string>& names, const std::string& wanted, size_t from) {
    for (size_t i = from; i < names.size(); ++i) {
        if (names[i] == wanted) return static_cast<long>(i);
    }
    return -1;
}

std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

bool debuggerRuns() {
    // Static, so gdb is probed once per process: a run of /bin/true must reach "exited normally".
    static const bool runs =
        commandOutput("DEBUGINFOD_URLS= gdb -nx -batch -ex run --args /bin/true 2>&1 </dev/null").find("exited normally") !=
        std::string::npos;
    return runs;
}

DebuggerFrames debuggerFrames(const std::vector<std::string>& arguments, const std::string& commands, size_t pcCount) {
    // An empty DEBUGINFOD_URLS keeps gdb from fetching debug information, timeout bounds a hung
    // session at 120 seconds, and -nx skips init files.
    std::string command = "DEBUGINFOD_URLS= timeout 120 gdb -nx -batch -ex 'handle";
    // Signals 32 through 64 are passed straight to the program, so the reporter's real-time
    // signals neither stop gdb nor print.
    for (int signo = 32; signo <= 64; ++signo) command += " SIG" + std::to_string(signo);
    // frame apply prints each pc as a value-history line "$K = 0x…", with K counting up from 1.
    command += " nostop noprint pass' " + commands + " -ex 'frame apply " + (pcCount == 0 ? std::string("all") : std::to_string(pcCount)) +
               " -q p/x $pc' --args";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    DebuggerFrames frames;
    frames.output = commandOutput(command + " 2>&1 </dev/null");
    // The name runs to its argument list: "(anonymous namespace)::f (x=1)" names "(anonymous namespace)::f".
    const std::regex frame(R"(^#(\d+) +(?:0x[0-9a-f]+ in )?(?:(<signal handler called>)|(.+?) \())");
    const std::regex pc(R"(^\$(\d+) = (0x[0-9a-f]+))");
    size_t at = 0;
    while (at < frames.output.size()) {
        size_t end = frames.output.find('\n', at);
        if (end == std::string::npos) end = frames.output.size();
        const std::string line = frames.output.substr(at, end - at);
        std::smatch match;
        // A frame line counts only when its number equals the number of names so far. The frame
        // headers that frame apply prints again from #0 therefore fail the check and are skipped.
        if (std::regex_search(line, match, frame) && std::stoul(match[1]) == frames.names.size()) {
            const std::string name = match[2].matched ? match[2].str() : match[3].str();
            frames.names.push_back(name == "??" ? "" : name);
        } else if (std::regex_search(line, match, pc) && std::stoul(match[1]) == frames.pcs.size() + 1) {
            frames.pcs.push_back(std::stoull(match[2], nullptr, 16));
        }
        at = end + 1;
    }
    return frames;
}

}  // namespace zvcrash::testing
