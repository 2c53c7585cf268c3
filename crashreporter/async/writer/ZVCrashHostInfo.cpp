/*
 * Reads the kernel release text and keeps the three numbers at its front. currentHostInfo fetches
 * the text by name, hands it to the constructor and frees it. The constructor trims the text to
 * its valid UTF-8 prefix and scans number, dot, number, dot, number, stopping at the first part
 * that is missing.
 */
#include "crashreporter/async/writer/ZVCrashHostInfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crashreporter/async/writer/zvcrash_sysctl.h"

namespace {

// Digits at the front of text into *out; false when there are none or they do not fit.
bool scanNumber(std::string_view& text, uint64_t* out) {
    size_t at = 0;
    uint64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        const auto digit = static_cast<uint64_t>(text[at] - '0');
        // On overflow the scan fails and out stays untouched. For "99999999999999999999", which
        // exceeds 2^64-1, the major therefore stays 0.
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) || __builtin_add_overflow(value, digit, &value)) return false;
        ++at;
    }
    // No digits at all ("linux", "") fails without consuming any text.
    if (at == 0) return false;
    *out = value;
    text.remove_prefix(at);
    return true;
}

bool scanDot(std::string_view& text) {
    if (text.empty() || text.front() != '.') return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::shared_ptr<ZVCrashHostInfo> ZVCrashHostInfo::currentHostInfo(const LogSink& log) {
    char* release = zvcrash_sysctl_string("kern.osrelease");
    if (release == nullptr) {
        // errno is kept first, because building the log line allocates and may change it.
        const int error = errno;
        if (log) log("[ZVCrashReporter] Failed to fetch kern.osrelease value " + std::to_string(error) + ": " + strerror(error));
        return nullptr;
    }
    auto info = std::make_shared<ZVCrashHostInfo>(release, log);
    // The constructor keeps only numbers, so the text can be freed once it returns.
    free(release);
    return info;
}

ZVCrashHostInfo::ZVCrashHostInfo(std::string_view release, const LogSink& log) {
    std::string_view rest = release.substr(0, zvcrash_sysctl_valid_utf8_length(release.data(), release.size()));
    // The && chain stops at the first failure. For "6.x.2", major becomes 6 and the dot is
    // consumed, then the minor scan fails on 'x', leaving minor and revision at 0.
    const bool complete = scanNumber(rest, &darwinVersion_.major) && scanDot(rest) && scanNumber(rest, &darwinVersion_.minor) &&
                          scanDot(rest) && scanNumber(rest, &darwinVersion_.revision);
    // Text after the revision, such as "-13-amd64", is never examined, so it does not cause a log
    // line.
    if (!complete && log) log("[ZVCrashReporter] Unexpected kern.osrelease string format: " + std::string(release));
}
