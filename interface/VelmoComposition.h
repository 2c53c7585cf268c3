#pragma once

#include <memory>

#include "RideZav/RideZavConfig.h"
#include "companion/OverlayWindowManaging.h"
#include "interface/CompanionAppDelegate.h"
#include "interface/VelmoConfiguration.h"
#include "platform/desktop/KeyEventTap.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Permissions.h"
#include "platform/desktop/ScreenLayer.h"
#include "platform/desktop/StatusBarDesktop.h"
#include "platform/desktop/Workspace.h"
#include "platform/desktop/X11Connection.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/MediaAuthorization.h"
#include "platform/media/PulseAudioSourceMonitor.h"
#include "platform/media/VideoPlayer.h"
#include "voice/MirrinDictationManaging.h"

namespace velmo {

inline constexpr const char* velmoAnalyticsProjectKey = "phc_Rk7Tq2LmWz9VbN4xHs6PdJ3cYf8GtA5eKu1MnQo0Zivw";

// What the application's parts use of the machine, made once and handed down.
struct VelmoPlatform {
    std::shared_ptr<PulseAudioSourceMonitor> sources;  // the default microphone as the sound server has it
    std::shared_ptr<ScreenLayer> screens;
    std::shared_ptr<KeyEventTapFactory> keyTaps;
    std::shared_ptr<DesktopPermissions> desktopPermissions;
    std::shared_ptr<MediaAuthorization> mediaAuthorization;
    std::shared_ptr<LoginItemService> loginItem;
    std::shared_ptr<Workspace> workspace;  // the settings pages and the file manager
    std::shared_ptr<AudioPlayerFactory> audioPlayers;  // the speech and the onboarding music
    std::shared_ptr<VideoPlayerFactory> videoPlayers;  // the onboarding video
    // The status item, the panel and the clicks that change the active application; none: the
    // panel is headless.
    std::shared_ptr<StatusBarDesktop> desktop;
    // None: the cursor keeps its state and draws nothing.
    std::shared_ptr<OverlayWindowManaging> overlay;
};

// The real platform: the screen layer's questions, the key tap, the permission checks and the
// status-bar desktop (with, given a 32-bit visual, the overlay) share `connection` on the main
// thread; the microphone's permission follows `sources` (none: no media authorization is made).
VelmoPlatform makeVelmoPlatform(std::shared_ptr<X11Connection> connection, std::shared_ptr<PulseAudioSourceMonitor> sources);

// The analytics facade's set-up: the project key and the configured ingestion host.
ridezav::RideZavConfig makeVelmoAnalyticsConfig(const VelmoConfiguration& configuration);

// The dictation manager on the platform's default microphone, with the back-end the
// configuration chose and the platform's media authorization.
std::shared_ptr<MirrinDictationManaging> makeVelmoDictationManager(const VelmoConfiguration& configuration, const VelmoPlatform& platform);

// The rest of what main hands the application delegate: the chord monitor, the service clients,
// the analytics set-up, the platform's parts and the panel manager on its desktop.
CompanionAppDelegate::Dependencies makeVelmoDelegateDependencies(VelmoConfiguration configuration,
                                                                 std::shared_ptr<MirrinDictationManaging> dictation,
                                                                 const VelmoPlatform& platform);

}  // namespace velmo
