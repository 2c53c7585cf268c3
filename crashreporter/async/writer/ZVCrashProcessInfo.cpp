#include "crashreporter/async/writer/ZVCrashProcessInfo.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "crashreporter/async/writer/zvcrash_sysctl.h"

namespace {

// The kernel keeps a command name of at most this many bytes.
constexpr size_t commandNameSize = 16;

// A whole procfs file. Not safe at crash time: allocates; runs when the reporter is enabled.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

// The whole text as a number; out is left alone unless all of it is one ("7x" is none).
template <typename T>
bool parseInteger(std::string_view text, T* out) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    *out = value;
    return true;
}

// The value after "Name:" on its own line of a status-like text.
std::optional<std::string_view> field(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0) {
            line.remove_prefix(name.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            return line;
        }
    }
    return std::nullopt;
}

// A whole field as a number, as parseInteger above reads it, without the library. Safe at crash time.
bool wholeUnsigned(const char* text, size_t length, uint64_t* out) {
    if (length == 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
        if (digit > 9 || __builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value)) return false;
    }
    *out = value;
    return true;
}

// The same for a signed 32-bit field. Safe at crash time.
bool wholeSigned32(const char* text, size_t length, int32_t* out) {
    const bool negative = length > 0 && text[0] == '-';
    uint64_t magnitude = 0;
    if (!wholeUnsigned(text + (negative ? 1 : 0), length - (negative ? 1 : 0), &magnitude)) return false;
    if (magnitude > (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) return false;
    *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

std::optional<int64_t> bootTime() {
    const auto stat = readFile("/proc/stat");
    if (!stat) return std::nullopt;
    const auto value = field(*stat, "btime");
    int64_t seconds;
    if (!value || !parseInteger(*value, &seconds)) return std::nullopt;
    return seconds;
}

}  // namespace

bool zvcrash_process_stat_parse(const char* text, size_t length, zvcrash_process_stat* out) {
    // The name may hold spaces and parentheses itself: it runs from the first "(" to the last ")".
    size_t open = length;
    size_t close = length;
    for (size_t i = 0; i < length && open == length; ++i) {
        if (text[i] == '(') open = i;
    }
    for (size_t i = length; i-- > 0 && close == length;) {
        if (text[i] == ')') close = i;
    }
    if (open == length || close == length || close < open) return false;
    size_t nameLength = close - open - 1;
    if (nameLength > commandNameSize) nameLength = commandNameSize;

    // The fields after the name, from the state (the third) on.
    constexpr size_t parentField = 4 - 3;
    constexpr size_t startField = 22 - 3;
    int32_t parent = 0;
    uint64_t startTicks = 0;
    bool parentRead = false;
    size_t index = 0;
    size_t at = close + 1;
    for (;; ++index) {
        while (at < length && (text[at] == ' ' || text[at] == '\n')) ++at;
        if (at >= length) return false;
        size_t end = at;
        while (end < length && text[end] != ' ' && text[end] != '\n') ++end;
        if (index == parentField) {
            parentRead = wholeSigned32(text + at, end - at, &parent);
            if (!parentRead) return false;
        }
        if (index == startField) {
            if (!wholeUnsigned(text + at, end - at, &startTicks)) return false;
            break;
        }
        at = end;
    }
    out->name = text + open + 1;
    out->name_length = nameLength;
    out->parent = parent;
    out->start_ticks = startTicks;
    return parentRead;
}

bool ZVCrashProcessInfo::startTimeBase(int64_t* boot, long* ticksPerSecond) {
    const auto seconds = bootTime();
    const long ticks = sysconf(_SC_CLK_TCK);
    if (!seconds || ticks <= 0) return false;
    *boot = *seconds;
    *ticksPerSecond = ticks;
    return true;
}

std::shared_ptr<ZVCrashProcessInfo> ZVCrashProcessInfo::currentProcessInfo() { return withProcessID(getpid()); }

std::shared_ptr<ZVCrashProcessInfo> ZVCrashProcessInfo::withProcessID(pid_t processID) {
    const std::string folder = "/proc/" + std::to_string(processID);
    const auto stat = readFile(folder + "/stat");
    const auto status = readFile(folder + "/status");
    int64_t boot = 0;
    long ticks = 0;
    if (!stat || !status || !startTimeBase(&boot, &ticks)) return nullptr;
    return fromProcTexts(processID, *stat, *status, boot, ticks);
}

std::shared_ptr<ZVCrashProcessInfo> ZVCrashProcessInfo::fromProcTexts(pid_t processID, std::string_view stat, std::string_view status,
                                                                      int64_t bootTime, long ticksPerSecond) {
    zvcrash_process_stat fields;
    if (ticksPerSecond <= 0 || !zvcrash_process_stat_parse(stat.data(), stat.size(), &fields)) return nullptr;
    const std::string_view name(fields.name, fields.name_length);
    const pid_t parent = fields.parent;
    const uint64_t startTicks = fields.start_ticks;

    auto info = std::make_shared<ZVCrashProcessInfo>();
    info->processID_ = processID;
    const size_t valid = zvcrash_sysctl_valid_utf8_length(name.data(), name.size());
    if (valid > 0) info->processName_ = std::string(name.substr(0, valid));
    info->parentProcessID_ = parent;
    const auto ticks = static_cast<uint64_t>(ticksPerSecond);
    info->startTime_.tv_sec = static_cast<time_t>(bootTime + static_cast<int64_t>(startTicks / ticks));
    info->startTime_.tv_usec = static_cast<suseconds_t>((startTicks % ticks) * 1'000'000 / ticks);
    uint64_t tracer = 0;  // a process id: no sign
    if (const auto value = field(status, "TracerPid:")) parseInteger(*value, &tracer);
    info->traced_ = tracer != 0;
    return info;
}
