// The kernel's process record, release text and command names as arbitrary bytes: the readers
// never fail hard, and what they keep holds to its rules.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "crashreporter/async/writer/ZVCrashHostInfo.h"
#include "crashreporter/async/writer/ZVCrashProcessInfo.h"
#include "crashreporter/async/writer/zvcrash_sysctl.h"

namespace {

// Whether the first TracerPid line holds digits alone after its blanks.
bool wholeTracerNumber(std::string_view status) {
    constexpr std::string_view key = "TracerPid:";
    for (size_t at = 0; at < status.size();) {
        const size_t end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty()) return false;
        for (const char c : line)
            if (c < '0' || c > '9') return false;
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // A valid prefix stays valid and whole when checked again.
    const size_t valid = zvcrash_sysctl_valid_utf8_length(data, size);
    if (valid > size || zvcrash_sysctl_valid_utf8_length(data, valid) != valid) std::abort();

    // The stat and status texts are split at the first form feed, so one input drives both.
    const size_t split = text.find('\f');
    const std::string_view stat = text.substr(0, split);
    const std::string_view status = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);

    // The crash-time reader of the record keeps its name inside the text and no longer than the
    // kernel's 16 bytes, and agrees with the record read at enable.
    zvcrash_process_stat fields;
    const bool parsed = zvcrash_process_stat_parse(stat.data(), stat.size(), &fields);
    if (parsed && (fields.name < stat.data() || fields.name_length > 16 || fields.name + fields.name_length > stat.data() + stat.size()))
        std::abort();
    if (parsed != (ZVCrashProcessInfo::fromProcTexts(7, stat, status, 1'700'000'000, 100) != nullptr)) std::abort();
    if (const auto info = ZVCrashProcessInfo::fromProcTexts(7, stat, status, 1'700'000'000, 100)) {
        if (const auto& name = info->processName()) {
            if (name->empty() || name->size() > 16) std::abort();
            if (zvcrash_sysctl_valid_utf8_length(name->data(), name->size()) != name->size()) std::abort();
        }
        if (info->startTime().tv_usec < 0 || info->startTime().tv_usec >= 1'000'000) std::abort();
        // Traced only for a TracerPid line whose value is a whole number.
        if (info->isTraced() && !wholeTracerNumber(status)) std::abort();
    }

    size_t lines = 0;
    const ZVCrashHostInfo host(text, [&](std::string_view) { ++lines; });
    if (lines > 1) std::abort();
    return 0;
}
