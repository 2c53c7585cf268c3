#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/TestDirectory.h"
#include "testing/PulseAudioServer.h"
#include "testing/RunningProgram.h"

namespace velmo::test {

// What the velmo executable is launched with, beside the display it runs on.
struct VelmoLaunch {
    // The user defaults it starts with; none: a first launch.
    std::optional<PlistValue::Dictionary> defaults{};
    // A bundle of its own with this Info.plist (found through VELMO_BUNDLE); none: the one built
    // beside the executable.
    std::optional<PlistValue::Dictionary> infoPlist{};
    // A private sound server with a null sink of this name; none: no sound server at all.
    std::optional<std::string> soundSink{};
    // DBUS_SESSION_BUS_ADDRESS; the default names no bus.
    std::string sessionBus = "unix:path=/nonexistent/velmo-test-bus";
    ExecPlan::EnvironmentChanges environment{};  // more, after the fixture's own
    // A command velmo runs under (its path comes last), such as `unshare ... sh -c ...`.
    std::vector<std::string> wrapper{};
};

// The velmo executable running on `display` with a home of its own (HOME, XDG_CONFIG_HOME and
// XDG_DATA_HOME below it), its standard output and error read as they come. It is killed
// before its sound server and its folders go.
class LaunchedVelmo : public RunningProgram {
public:
    LaunchedVelmo(const std::string& display, const VelmoLaunch& launch = {});
    ~LaunchedVelmo();

    // Why it was not started, when started() is false.
    const std::string& failure() const { return failure_; }
    const TestDirectory& home() const { return home_; }
    std::string configFolder() const { return home_ / "config"; }
    std::string dataFolder() const { return home_ / "data"; }
    std::string bundleFolder() const { return home_ / "Velmo.app"; }
    // Only with a sound sink.
    const PulseAudioServer& soundServer() const { return *sound_; }
    // SIGTERM, then its wait status once it ended (-1, killed, after `timeout`).
    int stop(Seconds timeout = Seconds(60));

private:
    TestDirectory home_;
    std::unique_ptr<PulseAudioServer> sound_;
    std::string failure_;
};

}  // namespace velmo::test
