// The application entry and the one place the running program is put together. main builds the
// platform once (VelmoComposition.cpp): the real main loop; one X11 connection that the key tap,
// the screen layer's questions, the permission checks and the status-bar desktop (with, given a
// 32-bit visual, the overlay) share on the main thread, and one more of the screen layer's own for
// its capture thread; the sound-source monitor; the login item, the workspace and the audio and
// video player factories. It reads the
// bundle configuration once (reported by the delegate after its start line) and builds from it and
// the platform the application delegate's parts (the dictation manager, the chord monitor, the
// service clients, the panel manager, the analytics set-up), handing each what it uses; the
// delegate takes nothing real on its own. For the process it installs only the main loop and the
// screen layer the analytics context reads. It ends the delegate on SIGINT and SIGTERM, on the Quit button,
// and with exit status 1 when the X server goes away, waits (up to 2 s) for the analytics batch in
// flight to be answered and removed, then takes everything down in the reverse order.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "RideZav/RideZavSDK.h"
#include "interface/CompanionAppDelegate.h"
#include "interface/VelmoComposition.h"
#include "interface/VelmoConfiguration.h"
#include "platform/base/Logger.h"
#include "platform/desktop/ApplicationTermination.h"
#include "platform/desktop/X11Connection.h"
#include "platform/desktop/X11ErrorTrap.h"
#include "platform/media/PulseAudioSourceMonitor.h"
#include "platform/runtime/MainLoop.h"

using namespace std::chrono_literals;

using namespace velmo;

int main() {
    // Everything the assistant watches and draws lives on an X11 display.
    std::shared_ptr<X11Connection> connection = X11Connection::open();
    if (!connection) {
        const char* name = std::getenv("DISPLAY");
        std::fprintf(stderr, "velmo: cannot open the X11 display %s; Velmo needs an X11 desktop (set DISPLAY)\n",
                     name && name[0] ? name : "(DISPLAY is not set)");
        return 1;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts, so all inherit it
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    // The launch reads the microphone permission once, and the sound server's first answer
    // takes a few milliseconds: without it the microphone would count as missing for this run.
    auto sources = std::make_shared<PulseAudioSourceMonitor>();
    sources->waitUntilSettled(std::chrono::seconds(1));

    auto loop = std::make_shared<RealMainLoop>();
    MainLoop::install(loop);
    connection->watchOnMainLoop();
    std::optional<VelmoPlatform> platform = makeVelmoPlatform(connection, sources);
    ScreenLayer::install(platform->screens);  // the analytics context reads the pointer's screen
    int exitStatus = 0;
    {
        // The configuration is read once here and written by the launch after its start line.
        VelmoConfiguration configuration = VelmoConfiguration::read();
        auto dictation = makeVelmoDictationManager(configuration, *platform);
        CompanionAppDelegate delegate(makeVelmoDelegateDependencies(std::move(configuration), std::move(dictation), *platform));
        platform->overlay.reset();  // the companion owns it now and takes its windows down with itself
        // Every way out goes through here: the delegate's termination step, then the loop stops.
        bool ending = false;
        // A lost X server is said where the process stops, not where the loss was noticed: the
        // work under way then (the launch step, say) ends first, and nothing it says follows the line.
        std::mutex lossMutex;
        std::string lossLine;
        auto end = [&](int status) {
            if (ending) return;
            ending = true;
            exitStatus = status;
            std::string line;
            {
                std::lock_guard lock(lossMutex);
                line.swap(lossLine);
            }
            if (!line.empty()) {
                logLine(line);
                exitStatus = 1;
            }
            delegate.applicationWillTerminate();
            loop->stop();
        };
        ApplicationTermination::setHandler(end);
        setX11ServerLossHandler([&](const X11ServerLoss& loss) {
            std::string line = "⚠️ Velmo: The X server of display " + loss.displayName + " went away; Velmo quits";
            // Xlib ends the process as this returns, or the process is ending already.
            if (loss.processEndsOnReturn || (MainLoop::isMainThread() && ending)) {
                logLine(line);
                end(1);
                return;
            }
            {
                std::lock_guard lock(lossMutex);
                lossLine = std::move(line);
            }
            ApplicationTermination::terminate(1);
        });
        FdWatch signalWatch;
        if (signalFd >= 0)
            signalWatch = loop->watchFd(signalFd, FdReadable, [&](unsigned) {
                signalfd_siginfo info;
                while (::read(signalFd, &info, sizeof info) == sizeof info) {
                }
                end(0);
            });
        loop->post([&] { delegate.applicationDidFinishLaunching(); });
        loop->run();
        end(exitStatus);
        signalWatch.cancel();
        loop->runUntil([] { return false; }, 0.05s);  // let the teardown's posted work run
        // The exit flush's batch: once answered, its files go before the process does, or the
        // next start sends it again. Bounded, as a service that never answers must not hold the exit.
        loop->runUntil([] { return !ridezav::RideZavSDK::shared().hasUploadsInFlight(); }, 2s);
        ApplicationTermination::setHandler(nullptr);
        // Later losses (closing what is left of a gone server) end the process with the same status.
        setX11ServerLossHandler([](const X11ServerLoss&) {});
    }
    ScreenLayer::install(nullptr);
    platform.reset();  // the overlay and the desktop first, the screen layer last
    connection.reset();
    loop->shutdown();
    MainLoop::install(nullptr);
    if (signalFd >= 0) ::close(signalFd);
    return exitStatus;
}
