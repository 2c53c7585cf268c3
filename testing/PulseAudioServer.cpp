/*
 * Starts a pulseaudio daemon in a fresh temporary directory with a null sink and an anonymous unix
 * socket, then polls until that socket exists before counting it as running. Each failed step sets
 * failure_ and leaves running_ false. The destructor stops the daemon through the same directory
 * and deletes the directory whenever one was made.
 */
#include "testing/PulseAudioServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmo::test {

namespace {
int shell(const std::string& command) { return std::system(command.c_str()); }
}  // namespace

PulseAudioServer::PulseAudioServer(const std::string& sinkName)
    : sink_(sinkName) {
    // mkdtemp replaces the six X's in place, so tmpl then holds the new directory's path.
    char tmpl[] = "/tmp/velmo-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) {
        failure_ = "mkdtemp failed";
        return;
    }
    runtimeDir_ = tmpl;
    std::string socket = runtimeDir_ + "/native";
    address_ = "unix:" + socket;
    // A session bus in the environment would be every server's: each claims the sound server's
    // names on it, and the second one to start at the same time gives up. This one has none.
    std::string env = "XDG_RUNTIME_DIR=" + runtimeDir_ + " HOME=" + runtimeDir_ + " PULSE_RUNTIME_PATH=" + runtimeDir_ +
                      " PULSE_STATE_PATH=" + runtimeDir_ + " DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir_ + "/no-bus ";
    // With --daemonize=yes the shell returns once the daemon forks, so readiness is checked by the
    // socket appearing; -n skips the default script, so only the two listed modules load.
    std::string command = env +
                          "pulseaudio --daemonize=yes --exit-idle-time=-1 --system=false -n --use-pid-file=yes"
                          " --load=\"module-null-sink sink_name=" +
                          sink_ + "\"" + " --load=\"module-native-protocol-unix socket=" + socket + " auth-anonymous=1\"" +
                          " >/dev/null 2>&1";
    if (shell(command) != 0) {
        failure_ = "pulseaudio did not start (is the pulseaudio package installed?)";
        return;
    }
    // 100 checks 50 ms apart: about five seconds before giving up.
    for (int i = 0; i < 100; ++i) {
        if (std::filesystem::exists(socket)) {
            running_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failure_ = "pulseaudio socket did not appear";
}

PulseAudioServer::~PulseAudioServer() {
    if (!runtimeDir_.empty()) {
        // The daemon is found by the runtime path it started with; the error_code form of
        // remove_all keeps a failed removal from throwing here.
        shell("XDG_RUNTIME_DIR=" + runtimeDir_ + " HOME=" + runtimeDir_ + " PULSE_RUNTIME_PATH=" + runtimeDir_ +
              " pulseaudio --kill >/dev/null 2>&1");
        std::error_code ec;
        std::filesystem::remove_all(runtimeDir_, ec);
    }
}

void PulseAudioServer::exportToEnvironment() const { setenv("PULSE_SERVER", address_.c_str(), 1); }

int PulseAudioServer::processId() const {
    std::ifstream file(runtimeDir_ + "/pid");
    int pid = 0;
    // A missing or unreadable pid file gives 0.
    return file >> pid ? pid : 0;
}

bool PulseAudioServer::loadModule(const std::string& moduleAndArguments) const {
    if (!running_) return false;
    return shell("PULSE_SERVER=" + address_ + " pactl load-module " + moduleAndArguments + " >/dev/null 2>&1") == 0;
}

}  // namespace velmo::test
