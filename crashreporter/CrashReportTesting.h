// Reading back what a crashed child left, and naming the frames of its report, for the crash
// reporter's tests. The readers record a test failure where the report is missing or does not
// decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crashreporter/report/ZVCrashReport.h"

namespace zvcrash::testing {

// The pending report a reporter of identifier over base finds: there, with the file header, and decoded.
std::optional<ZVCrashReport> reportIn(const std::string& base, const std::string& identifier);

// The report in the file at path, with the file header, decoded.
std::optional<ZVCrashReport> reportAt(const std::string& path);

// The crashed thread (the last one marked so) and into *crashedCount how many are marked.
const ZVCrashReportThreadInfo* crashedThread(const ZVCrashReport& report, size_t* crashedCount);

// The one crashed thread, expecting exactly one; null when there is none.
const ZVCrashReportThreadInfo* theCrashedThread(const ZVCrashReport& report);

// The names the report itself gives the frames ("" for none).
std::vector<std::string> reportedNames(const std::vector<ZVCrashReportStackFrameInfo>& frames);

// The names the report gives the frames of its one crashed thread, expecting exactly one.
std::vector<std::string> crashedThreadNames(const ZVCrashReport& report);

// The dynamic symbol of this process at address, "" for none.
std::string symbolAt(uint64_t address);

// Each frame's function, looked up one byte before the return address below the first frame (or at
// every frame when the first's pc is not exact): after a call that never returns it is past the caller.
std::vector<std::string> symbolsOf(const std::vector<ZVCrashReportStackFrameInfo>& frames, bool firstIsExact = true);

// The first most names with "?" for none, for failure messages.
std::string joined(const std::vector<std::string>& names, size_t most = 24);

// Index of the first name equal to wanted at or after from, or -1.
long indexOf(const std::vector<std::string>& names, const std::string& wanted, size_t from = 0);

// What the shell command writes to its standard output ("" when it cannot be run).
std::string commandOutput(const std::string& command);

// Whether gdb is there and may trace a program here (a container may forbid ptrace).
bool debuggerRuns();

// The frames of gdb's "bt" (which ends at main, or where the thread began) with each frame's pc,
// and all gdb said.
struct DebuggerFrames {
    std::vector<uint64_t> pcs;
    std::vector<std::string> names;  // "" where gdb has none
    std::string output;
};

// The program run under gdb (without address randomisation, as gdb runs it; the real-time signals
// the reporter takes pass unseen) with the commands given, by default to its fault and the
// crashing thread's backtrace: each frame's function ("<signal handler called>" as it stands), and
// the pcs of the first pcCount frames (0: of every frame).
DebuggerFrames debuggerFrames(const std::vector<std::string>& arguments, const std::string& commands = "-ex run -ex bt",
                              size_t pcCount = 0);

}  // namespace zvcrash::testing
