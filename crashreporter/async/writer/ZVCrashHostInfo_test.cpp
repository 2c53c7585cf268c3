/*
 * Checks the release parser against fixed texts: full, cut short, non-numeric, empty and
 * overflowing. Each case expects the numbers kept and exactly one log line when the three-number
 * form is incomplete. It then compares the live reading with the release reported by uname.
 */
#include "crashreporter/async/writer/ZVCrashHostInfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(ZVCrashHostInfo, ReadsTheReleaseNumbers) {
    struct Case {
        const char* release;
        ZVCrashHostInfoVersion version;
        bool logged;
    };
    // "6.1" keeps 6 and 1 and logs, because the second dot is missing. The overflowing major
    // leaves all three numbers 0.
    const Case cases[] = {
        {"6.1.0-13-amd64", {6, 1, 0}, false},
        {"23.4.0", {23, 4, 0}, false},
        {"6.18.44-fc-v1523", {6, 18, 44}, false},
        {"23", {23, 0, 0}, true},
        {"6.1", {6, 1, 0}, true},
        {"6.x.2", {6, 0, 0}, true},
        {"linux", {0, 0, 0}, true},
        {"", {0, 0, 0}, true},
        {"99999999999999999999.1.0", {0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        // The sink gathers every line the constructor logs, so a case can demand exactly one or
        // none.
        const ZVCrashHostInfo info(c.release, [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(c.version.major, info.darwinVersion().major) << c.release;
        EXPECT_EQ(c.version.minor, info.darwinVersion().minor) << c.release;
        EXPECT_EQ(c.version.revision, info.darwinVersion().revision) << c.release;
        if (c.logged) {
            // The logged line carries the release exactly as given, after the fixed prefix.
            EXPECT_EQ(std::vector<std::string>{std::string("[ZVCrashReporter] Unexpected kern.osrelease string format: ") + c.release},
                      lines);
        } else {
            EXPECT_TRUE(lines.empty()) << c.release;
        }
    }
}

TEST(ZVCrashHostInfo, ThisMachine) {
    struct utsname names {};
    ASSERT_EQ(0, uname(&names));
    unsigned long major = 0, minor = 0, revision = 0;
    // The expected numbers come from uname's release; the test stops here when that text does not
    // begin with three numbers.
    ASSERT_EQ(3, sscanf(names.release, "%lu.%lu.%lu", &major, &minor, &revision));
    std::vector<std::string> lines;
    const auto info = ZVCrashHostInfo::currentHostInfo([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(major, info->darwinVersion().major);
    EXPECT_EQ(minor, info->darwinVersion().minor);
    EXPECT_EQ(revision, info->darwinVersion().revision);
    EXPECT_TRUE(lines.empty());
    // With the default, empty sink the constructor skips logging, because it tests the function
    // before calling it.
    EXPECT_NE(nullptr, ZVCrashHostInfo::currentHostInfo());
}

}  // namespace
