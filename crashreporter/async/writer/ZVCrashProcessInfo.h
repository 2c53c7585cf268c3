// What the kernel records about a process: its name, parent, start time and whether a debugger
// is attached. The report writer reads it for this process and its parent when it is set up.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The fields of a /proc/<pid>/stat text that a report names: the command name (the bytes from the
// first "(" to the last ")", at most the 16 the kernel keeps), the parent's id (the fourth field)
// and the start time in clock ticks since boot (the twenty-second). The fields after the name are
// split at spaces and newlines; each used one must be a whole number.
struct zvcrash_process_stat {
    const char* name;
    size_t name_length;
    int32_t parent;
    uint64_t start_ticks;
};

// Reads those fields out of the text; false when it does not hold them. Safe at crash time.
bool zvcrash_process_stat_parse(const char* text, size_t length, zvcrash_process_stat* out);

class ZVCrashProcessInfo {
public:
    // This process. Not safe at crash time: allocates and reads procfs.
    static std::shared_ptr<ZVCrashProcessInfo> currentProcessInfo();
    // The process with this id, from /proc/<pid>/stat and status and the boot time in /proc/stat;
    // none when the process cannot be read. Not safe at crash time: allocates and reads procfs.
    static std::shared_ptr<ZVCrashProcessInfo> withProcessID(pid_t processID);
    // The same from the files' texts, the boot time (seconds since 1970) and the clock ticks per
    // second; none when the stat text is malformed. Not safe at crash time: allocates.
    static std::shared_ptr<ZVCrashProcessInfo> fromProcTexts(pid_t processID, std::string_view stat, std::string_view status,
                                                             int64_t bootTime, long ticksPerSecond);
    // What start times are counted from: the boot time (seconds since 1970, /proc/stat) and the
    // clock ticks per second; false when either cannot be had. Not safe at crash time: reads procfs.
    static bool startTimeBase(int64_t* bootTime, long* ticksPerSecond);

    // Safe at crash time (the getters).
    pid_t processID() const { return processID_; }
    // The command name cut to its valid UTF-8 prefix; none when that is empty.
    const std::optional<std::string>& processName() const { return processName_; }
    pid_t parentProcessID() const { return parentProcessID_; }
    timeval startTime() const { return startTime_; }
    // A debugger (any tracer) is attached.
    bool isTraced() const { return traced_; }

private:
    pid_t processID_ = 0;
    std::optional<std::string> processName_;
    pid_t parentProcessID_ = 0;
    timeval startTime_{};
    bool traced_ = false;
};
