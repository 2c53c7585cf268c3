/*
 * Builds the running program's parts from one shared X11 connection and the sound-source monitor:
 * makeVelmoPlatform makes the platform, makeVelmoDictationManager and
 * makeVelmoDelegateDependencies then read from it. One screen layer serves as the platform's
 * screens, the status-bar desktop's screen source and the overlay's pointer-motion source. The
 * dictation manager must be made before the delegate dependencies, which take it. Where the
 * desktop or its 32-bit visual is missing, headless overlay and panel managers are chosen later,
 * so the companion always gets both.
 */
#include "interface/VelmoComposition.h"

#include "interface/CompanionPanelView.h"
#include "interface/MenuBarPanelManager.h"
#include "interface/OverlayWindow.h"
#include "platform/base/Logger.h"
#include "platform/desktop/X11KeyEventTap.h"
#include "platform/desktop/X11ScreenLayer.h"
#include "platform/desktop/X11StatusBarDesktop.h"
#include "platform/media/GStreamerVideoPlayer.h"
#include "platform/media/MpegAudioPlayer.h"
#include "platform/media/PulseAudioEngine.h"
#include "voice/GlobalPushToTalkShortcutMonitor.h"
#include "voice/MirrinDictationManager.h"

namespace velmo {

VelmoPlatform makeVelmoPlatform(std::shared_ptr<X11Connection> connection, std::shared_ptr<PulseAudioSourceMonitor> sources) {
    VelmoPlatform platform;
    X11ScreenLayer::Options screenOptions;
    screenOptions.connection = connection;
    auto screenLayer = std::make_shared<X11ScreenLayer>(std::move(screenOptions));
    platform.screens = screenLayer;
    // The key tap factory, the permission checks, the screen layer and the desktop all share this
    // connection, so every one of them talks to the X server on the same thread.
    platform.keyTaps = std::make_shared<X11KeyEventTapFactory>(connection);
    platform.desktopPermissions = std::make_shared<X11DesktopPermissions>(connection);
    // Without a source monitor no media authorization is made; it stays empty here and in the
    // dictation manager's dependencies.
    if (sources) platform.mediaAuthorization = std::make_shared<LinuxMediaAuthorization>(sources);
    platform.sources = std::move(sources);
    platform.loginItem = XdgAutostartLoginItem::forCurrentExecutable();
    platform.workspace = makeXdgWorkspace();
    platform.audioPlayers = std::make_shared<MpegAudioPlayerFactory>();
    platform.videoPlayers = std::make_shared<GStreamerVideoPlayerFactory>();
    // A null desktop is logged below as a missing XInput 2 extension; it also leads
    // makeVelmoDelegateDependencies to the headless panel manager.
    auto desktop = X11StatusBarDesktop::open(connection, screenLayer);
    platform.desktop = desktop;
    // The cursor is drawn on 32-bit windows; without them it keeps its state but shows nothing.
    if (desktop && desktop->hasArgbVisual()) {
        BlueCursorView::Environment environment;
        // The overlay follows the pointer through the same screen layer the rest of the program
        // asks about screens.
        environment.pointerMotion = screenLayer;
        platform.overlay = std::make_shared<OverlayWindowManager>(desktop, std::move(environment));
    } else if (desktop) {
        logLine("⚠️ the blue cursor is not shown: the X11 display offers no 32-bit visual for its overlay");
    } else {
        logLine("⚠️ the blue cursor is not shown: the X11 display lacks the XInput 2 extension");
    }
    return platform;
}

ridezav::RideZavConfig makeVelmoAnalyticsConfig(const VelmoConfiguration& configuration) {
    return ridezav::RideZavConfig(velmoAnalyticsProjectKey, configuration.analyticsIngestionHost);
}

std::shared_ptr<MirrinDictationManaging> makeVelmoDictationManager(const VelmoConfiguration& configuration, const VelmoPlatform& platform) {
    // The back-end was chosen with the configuration; its lines come with the configuration's.
    MirrinDictationManager::Dependencies dictation;
    dictation.transcriptionProvider =
        makeTranscriptionProvider(configuration.transcription, configuration.lookup(), MirrinTranscriptionProviderFactories::standard());
    dictation.audioEngine = std::make_shared<PulseAudioEngine>(std::string{}, platform.sources);
    dictation.authorization = platform.mediaAuthorization;
    return MirrinDictationManager::create(std::move(dictation));
}

CompanionAppDelegate::Dependencies makeVelmoDelegateDependencies(VelmoConfiguration configuration,
                                                                 std::shared_ptr<MirrinDictationManaging> dictation,
                                                                 const VelmoPlatform& platform) {
    CompanionAppDelegate::Dependencies dependencies;
    CompanionManager::Dependencies& companion = dependencies.companion;
    companion.dictationManager = std::move(dictation);
    companion.shortcutMonitor = std::make_shared<GlobalPushToTalkShortcutMonitor>(platform.keyTaps);
    companion.serviceClients = CompanionServiceClientFactory::standard(configuration.lookup(), platform.audioPlayers);
    // A null platform overlay (no desktop or no 32-bit visual) gets a headless manager, so the
    // companion never holds a null overlay manager.
    companion.overlayWindowManager = platform.overlay ? platform.overlay : std::make_shared<HeadlessOverlayWindowManager>();
    companion.desktopPermissions = platform.desktopPermissions;
    companion.mediaAuthorization = platform.mediaAuthorization;
    companion.screens = platform.screens;
    companion.audioPlayers = platform.audioPlayers;
    companion.videoPlayers = platform.videoPlayers;
    // The workspace is captured by value, so the panel view factory keeps it alive after the
    // platform is reset.
    auto panelView = [workspace = platform.workspace](const std::shared_ptr<CompanionManager>& c) {
        return std::make_shared<CompanionPanelView>(c, workspace);
    };
    dependencies.makePanelManager = [desktop = platform.desktop,
                                     panelView](std::shared_ptr<CompanionManager> c) -> std::shared_ptr<MenuBarPanelManaging> {
        if (desktop) return MenuBarPanelManager::create(desktop, std::move(c), panelView);
        return HeadlessMenuBarPanelManager::create(std::move(c));
    };
    dependencies.desktop = platform.desktop;
    dependencies.loginItem = platform.loginItem;
    // Read before the next line moves the configuration away; swapping the two would read a
    // moved-from object.
    dependencies.analytics = makeVelmoAnalyticsConfig(configuration);
    dependencies.configuration = std::move(configuration);
    return dependencies;
}

}  // namespace velmo
