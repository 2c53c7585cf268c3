/*
 * Prepares a private home for the launched executable (defaults, an optional bundle and an
 * optional sound server), builds its environment and starts it through RunningProgram. When it
 * does not start, the reason is kept in failure_.
 */
#include "testing/LaunchedVelmo.h"

#include <signal.h>

#include <filesystem>

namespace velmo::test {

LaunchedVelmo::LaunchedVelmo(const std::string& display, const VelmoLaunch& launch) {
    std::filesystem::create_directories(dataFolder());
    // Written under the config folder before launch, where a first launch would find them.
    if (launch.defaults) home_.write("config/com.korvale.velmo/defaults.plist", PropertyList::toXML(*launch.defaults));
    if (launch.soundSink) {
        sound_ = std::make_unique<PulseAudioServer>(*launch.soundSink);
        // A sound server that did not start ends construction before the program is launched.
        if (!sound_->isRunning()) {
            failure_ = sound_->failure();
            return;
        }
    }
    ExecPlan::EnvironmentChanges environment{{"DISPLAY", display},
                                             {"HOME", home_.path()},
                                             {"XDG_CONFIG_HOME", configFolder()},
                                             {"XDG_DATA_HOME", dataFolder()},
                                             {"PULSE_SERVER", sound_ ? sound_->serverAddress() : "unix:/nonexistent"},
                                             {"DBUS_SESSION_BUS_ADDRESS", launch.sessionBus}};
    if (launch.infoPlist) {
        home_.write("Velmo.app/Contents/Info.plist", PropertyList::toXML(*launch.infoPlist));
        environment.push_back({"VELMO_BUNDLE", bundleFolder()});
    }
    // The caller's additions come last, after the fixture's own entries.
    environment.insert(environment.end(), launch.environment.begin(), launch.environment.end());
    std::vector<std::string> command = launch.wrapper;
    // With a wrapper, the executable's path becomes the wrapper's last argument and the wrapper is
    // what starts. Without one, argv[0] is just "velmo".
    command.push_back(command.empty() ? "velmo" : VELMO_EXECUTABLE);
    start(launch.wrapper.empty() ? VELMO_EXECUTABLE : launch.wrapper.front(), std::move(command), environment);
    if (!started()) failure_ = "velmo did not start";
}

LaunchedVelmo::~LaunchedVelmo() { end(); }

int LaunchedVelmo::stop(Seconds timeout) {
    // Only SIGTERM is sent here; waitForExit handles the timeout.
    signal(SIGTERM);
    return waitForExit(timeout);
}

}  // namespace velmo::test
