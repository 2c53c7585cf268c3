/*
 * Tests the application delegate in two ways. In process, a simulated companion environment, a
 * simulated login item and a headless panel stand in for the real parts, and the main loop is
 * driven by hand to check the launch order, the delayed panel, the active-state notifications and
 * the refusal of missing parts. As a separate velmo process, runVelmo starts the program under an
 * Xvfb display and reads its output and exit status. The process tests build bundles, defaults and
 * a loopback ingestion server in temporary folders, pass them through environment variables, and
 * send SIGTERM once the start line appears. Some also start a PulseAudio server or type a chord
 * through XTest.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "companion/CompanionTestEnvironment.h"
#include "interface/CompanionAppDelegate.h"
#include "interface/VelmoComposition.h"
#include "platform/desktop/ApplicationNotifications.h"
#include "platform/desktop/SimulatedKeyEventTap.h"
#include "platform/desktop/SimulatedLoginItem.h"
#include "platform/foundation/BadPropertyLists.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/TestDirectory.h"
#include "platform/runtime/NotificationCenter.h"
#include "testing/LoopbackIngestionServer.h"
#include "testing/RunningProgram.h"
#include "testing/PulseAudioServer.h"
#include "testing/SimulatedStatusBarDesktop.h"
#include "testing/XTestKeyboard.h"
#include "testing/XvfbServer.h"
#include "platform/media/PulseAudioSourceMonitor.h"
#include "voice/GlobalPushToTalkShortcutMonitor.h"
#include "voice/MirrinDictationManager.h"

using namespace std::chrono_literals;

using namespace velmo;
using velmo::test::CompanionTestEnvironment;

namespace {

// Each test gets a fresh environment and login item. panel is filled only when a launch calls the
// maker, so it stays null until then.
class CompanionAppDelegateTest : public testing::Test {
protected:
    CompanionTestEnvironment env;
    std::shared_ptr<SimulatedLoginItem> loginItem = std::make_shared<SimulatedLoginItem>();
    std::shared_ptr<HeadlessMenuBarPanelManager> panel;

    // Builds the delegate as main would, but from the test environment. The desktop defaults to
    // none, which leaves the application active until termination.
    std::unique_ptr<CompanionAppDelegate> makeDelegate(std::shared_ptr<StatusBarDesktop> desktop = nullptr) {
        CompanionAppDelegate::Dependencies deps;
        // No bundle exists in this test, so the configuration read here is what makes the report
        // log the missing bundle folder and the unset key that the first test expects.
        deps.configuration = VelmoConfiguration::read();
        deps.analytics = makeVelmoAnalyticsConfig(*deps.configuration);
        deps.companion = env.dependencies();
        deps.loginItem = loginItem;
        deps.desktop = std::move(desktop);
        // Keeps the panel it makes in the fixture so a test can inspect it after the launch.
        deps.makePanelManager = [this](std::shared_ptr<CompanionManager> companion) -> std::shared_ptr<MenuBarPanelManaging> {
            panel = HeadlessMenuBarPanelManager::create(std::move(companion));
            return panel;
        };
        return std::make_unique<CompanionAppDelegate>(std::move(deps));
    }
};

}  // namespace

TEST_F(CompanionAppDelegateTest, AFirstLaunchLogsInOrderRegistersAndOpensThePanelAfterAMoment) {
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    auto lines = env.log.lines();
    // Returns the index of the first line starting with prefix, or lines.size() when none does. A
    // missing line therefore sorts after every present one and fails the ordering checks below.
    auto indexOf = [&](const std::string& prefix) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return i;
        return lines.size();
    };
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "🎯 Velmo: Starting...");
    EXPECT_EQ(lines[1], "🎯 Velmo: Version unknown");  // no bundle in this test
    EXPECT_EQ(lines[2], "⚠️ Velmo: There is no bundle folder at " + Bundle::main().bundlePath() + "; no configuration is read");
    // The configuration report comes before the start line, and the start line comes before the
    // registration because registering the login item is the launch's last step.
    EXPECT_LT(indexOf("⚠️ Velmo: AnthropicAPIKey is not set in "), indexOf("🔑 Velmo start"));
    EXPECT_LT(indexOf("🔑 Velmo start"), indexOf("🎯 Velmo: Registered as login item"));
    EXPECT_LT(indexOf("🎯 Velmo: Registered as login item"), lines.size());
    EXPECT_EQ(UserDefaults::standard().integerForKey("NSInitialToolTipDelay"), 0);
    EXPECT_FALSE(UserDefaults::standard().objectForKey("NSInitialToolTipDelay").isNone());  // registered, not stored
    auto events = env.events.events();
    ASSERT_FALSE(events.empty());
    // app_opened must be the first event. Without a bundle its app_version is "unknown", matching
    // the version line.
    EXPECT_EQ(events[0].event, "app_opened");
    EXPECT_EQ(events[0].properties["app_version"], "unknown");
    EXPECT_EQ(loginItem->registrations, 1);

    ASSERT_TRUE(panel);
    // 0.29 s passes without a show; the next 0.01 s reaches the 0.3 s delay, so the panel is shown
    // exactly once at the deadline.
    env.loop().advance(0.29s);
    EXPECT_EQ(panel->showCount(), 0);
    env.loop().advance(0.01s);
    EXPECT_EQ(panel->showCount(), 1);
    EXPECT_TRUE(panel->isPanelVisible());

    // A press of the chord dismisses it.
    env.shortcut->transitions.send(ShortcutTransition::pressed);
    env.loop().runUntilIdle();
    EXPECT_FALSE(panel->isPanelVisible());

    // The second terminate returns at terminated_, so the stop reaches the dictation simulator
    // once, recorded as one "cancel keep" call.
    delegate->applicationWillTerminate();
    delegate->applicationWillTerminate();
    EXPECT_EQ(std::count(env.dictation->calls.begin(), env.dictation->calls.end(), "cancel keep"), 1);
}

TEST_F(CompanionAppDelegateTest, LaunchingPostsDidFinishLaunchingOnce) {
    int posted = 0;
    auto& center = NotificationCenter::defaultCenter();
    // didFinishLaunching is delivered on a later loop turn, hence the runUntilIdle below; the
    // second launch returns early at launched_ and posts nothing.
    auto token = center.addObserver(ApplicationNotification::didFinishLaunching, [&](const Notification&) { ++posted; });
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    delegate->applicationDidFinishLaunching();
    env.loop().runUntilIdle();
    // The default center outlives the test, so the observer is removed before posted goes out of
    // scope.
    center.removeObserver(token);
    EXPECT_EQ(posted, 1);
}

TEST_F(CompanionAppDelegateTest, TheLaunchMakesTheApplicationActiveAClickElsewhereOrTheEndResignsItAndItsOwnWindowsActivateIt) {
    namespace N = ApplicationNotification;
    // One simulated desktop serves both delegates in turn, so its monitor lists at the end show
    // whether each delegate removed its own monitors.
    auto desktop = std::make_shared<velmo::test::SimulatedStatusBarDesktop>();
    std::vector<std::string> posted;
    auto& center = NotificationCenter::defaultCenter();
    std::vector<NotificationCenter::Token> tokens;
    // Each observer records its notification name in delivery order. All three stay for both
    // passes and are removed at the end.
    for (const char* name : {N::didFinishLaunching, N::didBecomeActive, N::didResignActive})
        tokens.push_back(center.addObserver(name, [&posted, name](const Notification&) { posted.push_back(name); }));
    // One pass clicks in other windows and then in its own before terminating. The other
    // terminates right after launch. Both must end with exactly one resign after the launch pair.
    for (bool clickElsewhere : {true, false}) {
        posted.clear();
        // The delegate goes out of scope at the end of each pass, so its destructor removes its
        // monitors before the next pass adds new ones.
        auto delegate = makeDelegate(desktop);
        delegate->applicationDidFinishLaunching();
        env.loop().runUntilIdle();
        EXPECT_EQ(posted, (std::vector<std::string>{N::didFinishLaunching, N::didBecomeActive}));
        if (clickElsewhere) {
            // The first click elsewhere resigns. The right-button click finds the state already
            // false and posts nothing, which leaves three names.
            desktop->mouseDown(MouseEventMask::leftMouseDown, {10, 10});
            desktop->mouseDown(MouseEventMask::rightMouseDown, {20, 10});  // already resigned
            env.loop().runUntilIdle();
            EXPECT_EQ(posted.size(), 3u);
            // Back to the status item: active again, and a second click there changes nothing.
            desktop->mouseDownInOwnWindow(MouseEventMask::leftMouseDown, {1000, 10});
            desktop->mouseDownInOwnWindow(MouseEventMask::leftMouseDown, {1000, 10});
            env.loop().runUntilIdle();
            EXPECT_EQ(posted,
                      (std::vector<std::string>{N::didFinishLaunching, N::didBecomeActive, N::didResignActive, N::didBecomeActive}));
            // Rewinds the record to the launch pair so the shared check after termination fits
            // both passes. Termination then posts the one resign that follows the reactivation.
            posted = {N::didFinishLaunching, N::didBecomeActive};
        }
        delegate->applicationWillTerminate();
        env.loop().runUntilIdle();
        EXPECT_EQ(posted, (std::vector<std::string>{N::didFinishLaunching, N::didBecomeActive, N::didResignActive}))
            << (clickElsewhere ? "click elsewhere" : "terminate");
    }
    EXPECT_TRUE(desktop->monitors.empty());  // each delegate removed its own
    EXPECT_TRUE(desktop->localMonitors.empty());
    for (const auto& token : tokens) center.removeObserver(token);
}

// grantEverything plus the onboarding flag makes the panel condition false. The enabled login item
// is not registered, and neither the success line nor the failure line is logged.
TEST_F(CompanionAppDelegateTest, AReturningUserWithEverythingGrantedSeesNoPanelAndAnEnabledItemIsLeftAlone) {
    env.grantEverything();
    UserDefaults::standard().setBool("hasCompletedOnboarding", true);
    loginItem->currentStatus = LoginItemStatus::enabled;
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    // A full second is well past the 0.3 s delay, so a scheduled show would already have run.
    env.loop().advance(1.0s);
    EXPECT_EQ(panel->showCount(), 0);
    EXPECT_TRUE(delegate->companionManager()->isOverlayVisible());
    EXPECT_EQ(loginItem->registrations, 0);
    EXPECT_TRUE(env.log.linesStartingWith("🎯 Velmo: Registered").empty());
    EXPECT_TRUE(env.log.linesStartingWith("⚠️ Velmo: Failed").empty());
    delegate->applicationWillTerminate();
}

// Onboarded but with the microphone denied, not every permission is granted, so the panel shows at
// 0.3 s. The simulated item throws on registration, and the launch logs one failure line and still
// finishes.
TEST_F(CompanionAppDelegateTest, OnboardedButAPermissionMissingOpensThePanelAndAFailedRegistrationIsOneLine) {
    env.grantEverything();
    env.mediaAuthorization->microphoneStatus = MediaAuthorizationStatus::denied;
    UserDefaults::standard().setBool("hasCompletedOnboarding", true);
    loginItem->failRegistration = true;
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    env.loop().advance(0.3s);
    EXPECT_EQ(panel->showCount(), 1);
    EXPECT_EQ(env.log.linesStartingWith("⚠️ Velmo: Failed to register as login item: ").size(), 1u);
    delegate->applicationWillTerminate();
}

TEST_F(CompanionAppDelegateTest, AMissingPartIsRefusedWithOneMessage) {
    // Each case starts from a complete set and removes one part. checked covers the configuration,
    // analytics, maker and login item cases. The two companion cases must reach the caller as
    // std::invalid_argument as well.
    const std::vector<std::pair<const char*, std::function<void(CompanionAppDelegate::Dependencies&)>>> cases = {
        {"no configuration", [](auto& d) { d.configuration.reset(); }},
        {"no analytics set-up", [](auto& d) { d.analytics.reset(); }},
        {"no panel manager's maker", [](auto& d) { d.makePanelManager = nullptr; }},
        {"no dictation manager", [](auto& d) { d.companion.dictationManager = nullptr; }},
        {"no chord monitor", [](auto& d) { d.companion.shortcutMonitor = nullptr; }},
        {"no login item", [](auto& d) { d.loginItem = nullptr; }},
    };
    for (const auto& [what, remove] : cases) {
        CompanionAppDelegate::Dependencies deps;
        deps.configuration = VelmoConfiguration::read();
        deps.analytics = makeVelmoAnalyticsConfig(*deps.configuration);
        deps.companion = env.dependencies();
        deps.loginItem = loginItem;
        deps.makePanelManager = [](std::shared_ptr<CompanionManager> companion) -> std::shared_ptr<MenuBarPanelManaging> {
            return HeadlessMenuBarPanelManager::create(std::move(companion));
        };
        remove(deps);
        // deps is moved into a temporary delegate inside EXPECT_THROW, and the case name is
        // printed if no exception comes.
        EXPECT_THROW(CompanionAppDelegate{std::move(deps)}, std::invalid_argument) << what;
    }
}

// Builds the dependencies with the application's composition functions over a mix of real and
// simulated platform parts. It never launches; it only checks by dynamic_cast which concrete types
// the composition chose.
TEST_F(CompanionAppDelegateTest, TheRealPartsAreTheDictationAndChordAHeadlessPanelWithoutADesktopAndAnOverlayThatDrawsNothing) {
    VelmoPlatform platform;
    platform.sources = std::make_shared<PulseAudioSourceMonitor>(std::chrono::milliseconds(100));
    platform.screens = env.screens;
    platform.keyTaps = std::make_shared<SimulatedKeyEventTapFactory>();
    platform.desktopPermissions = env.desktopPermissions;
    platform.mediaAuthorization = env.mediaAuthorization;
    platform.loginItem = loginItem;
    platform.audioPlayers = env.players;
    platform.videoPlayers = env.videos;
    auto configuration = VelmoConfiguration::read();
    auto deps = makeVelmoDelegateDependencies(configuration, makeVelmoDictationManager(configuration, platform), platform);
    ASSERT_TRUE(deps.analytics);
    // The analytics set-up must carry the fixed project key and the ingestion host from the
    // configuration.
    EXPECT_EQ(deps.analytics->apiKey(), velmoAnalyticsProjectKey);
    EXPECT_EQ(deps.analytics->host(), deps.configuration->analyticsIngestionHost);
    // Copied before deps is moved into the delegate, so the maker can still be called to check the
    // panel type.
    auto makePanel = deps.makePanelManager;
    CompanionAppDelegate delegate(std::move(deps));
    auto& companion = *delegate.companionManager();
    EXPECT_NE(dynamic_cast<MirrinDictationManager*>(&companion.dictationManager()), nullptr);
    EXPECT_NE(dynamic_cast<GlobalPushToTalkShortcutMonitor*>(&companion.shortcutMonitor()), nullptr);
    EXPECT_NE(dynamic_cast<HeadlessOverlayWindowManager*>(&companion.overlayWindowManager()), nullptr);
    EXPECT_NE(dynamic_cast<HeadlessMenuBarPanelManager*>(makePanel(delegate.companionManager()).get()), nullptr);
}

namespace {
// status stays -1 when the program could not be started, which WIFEXITED does not report as an
// exit, so the callers' first assertion fails.
struct ProcessResult {
    int status = -1;
    std::string output;
};

// Runs the velmo executable with the given environment additions, optionally sending SIGTERM
// once its start line is out (after `afterStart` ran and its awaited line came, when given).
ProcessResult runVelmo(const std::vector<std::string>& env, bool terminateAfterStart, std::function<void()> afterStart = {},
                       const std::string& awaitedLine = {}) {
    velmo::test::ExecPlan::EnvironmentChanges changes;
    for (const auto& e : env) {
        // Splits at the first '=': "WAYLAND_DISPLAY=wayland-0" gives the name WAYLAND_DISPLAY and
        // the value "wayland-0". An empty value, as in "DISPLAY=", is passed as nullopt rather
        // than as an empty string.
        const auto eq = e.find('=');
        const std::string value = e.substr(eq + 1);
        changes.emplace_back(e.substr(0, eq), value.empty() ? std::nullopt : std::optional<std::string>(value));
    }
    velmo::test::RunningProgram velmo(VELMO_EXECUTABLE, {"velmo"}, changes);
    // A program that did not start yields the default result: status -1 and no output.
    if (!velmo.started()) return {};
    const auto said = [&](const std::string& text) { return velmo.output().find(text) != std::string::npos; };
    // SIGTERM is sent only once the start line is seen within 30 s and, when an awaited line is
    // given, once that line comes too. Otherwise the process is left to exit on its own, or
    // waitForExit gives up after 30 s.
    if (terminateAfterStart && velmo.waitFor([&] { return said("🔑 Velmo start"); }, 30s)) {
        if (afterStart) afterStart();
        if (awaitedLine.empty() || velmo.waitFor([&] { return said(awaitedLine); }, 30s)) velmo.signal(SIGTERM);
    }
    const int status = velmo.waitForExit(30s);
    return {status, velmo.output()};
}
}  // namespace

TEST(VelmoExecutable, WithoutAnX11DisplayItExitsWithOneClearLine) {
    // A Wayland display name alone must not count: without an X11 display the program exits
    // non-zero.
    auto result = runVelmo({"DISPLAY=", "WAYLAND_DISPLAY=wayland-0"}, false);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_NE(WEXITSTATUS(result.status), 0);
    // Counting newline characters checks that exactly one line was written.
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    EXPECT_NE(result.output.find("X11 display"), std::string::npos) << result.output;
}

TEST(VelmoExecutable, SaysAtStartWhatIsWrongWithTheConfiguration) {
    // The two cases share one bundle folder. The first is a real bundle whose main Info.plist
    // gives the key as an integer and whose resource Info.plist is cut off. The second is a bundle
    // path that does not exist.
    velmo::test::XvfbServer x("640x480x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    velmo::test::TestDirectory dir;
    dir.write("Velmo.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AnthropicAPIKey</key><integer>42</integer>"
              "<key>ElevenLabsAPIKey</key><string>el-key-value</string><key>ElevenLabsVoiceID</key><string>v</string></dict></plist>");
    // Truncated mid-key, so the resource list is malformed and all its keys are ignored, which
    // leaves the key unset as well.
    dir.write("Velmo.app/Contents/Resources/Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Anthr");
    const std::string app = dir / "Velmo.app";
    const std::string resource = app + "/Contents/Resources/Info.plist";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {app,
         {"⚠️ Velmo: AnthropicAPIKey in " + app + "/Contents/Info.plist is not a string; it is ignored",
          "⚠️ Velmo: Cannot read " + resource + ": property list is malformed; its keys are ignored",
          "⚠️ Velmo: AnthropicAPIKey is not set in " + resource + "; requests to the messages service will be refused"}},
        {dir / "Missing.app",
         {"⚠️ Velmo: There is no bundle folder at " + dir / "Missing.app" + "; no configuration is read",
          "⚠️ Velmo: AnthropicAPIKey is not set in " + dir / "Missing.app/Contents/Resources/Info.plist" +
              "; requests to the messages service will be refused"}},
    };
    for (const auto& [bundle, expected] : cases) {
        auto result = runVelmo(
            {"DISPLAY=" + x.display(), "XDG_CONFIG_HOME=" + dir.path(), "PULSE_SERVER=unix:/nonexistent", "VELMO_BUNDLE=" + bundle}, true);
        ASSERT_TRUE(WIFEXITED(result.status)) << result.output;
        EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.output;
        for (const auto& line : expected)
            EXPECT_NE(result.output.find("\n" + line + "\n"), std::string::npos) << line << "\n" << result.output;
        // The value given for the other service key must not appear anywhere in the output.
        EXPECT_EQ(result.output.find("el-key-value"), std::string::npos) << result.output;
    }
}

// The configuration is read once and reported once, after the start line: a streaming back-end
// asked for without its key is one line (and the fallback it takes another), not two wordings
// on both sides of the start.
TEST(VelmoExecutable, WithTheStreamingBackEndChosenAndNoKeyTheStartLineComesFirstAndTheKeyIsReportedOnce) {
    velmo::test::XvfbServer x("640x480x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    velmo::test::TestDirectory dir;
    dir.write("Velmo.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>1.0.0</string>"
              "</dict></plist>");
    // The resource list asks for a streaming transcription provider but gives no key for it, while
    // the other keys are set.
    dir.write("Velmo.app/Contents/Resources/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>VoiceTranscriptionProvider</key><string>assemblyai</string>"
              "<key>AnthropicAPIKey</key><string>a</string><key>ElevenLabsAPIKey</key><string>e</string>"
              "<key>ElevenLabsVoiceID</key><string>v</string></dict></plist>");
    auto result = runVelmo(
        {"DISPLAY=" + x.display(), "XDG_CONFIG_HOME=" + dir.path(), "PULSE_SERVER=unix:/nonexistent", "VELMO_BUNDLE=" + dir / "Velmo.app"},
        true);
    ASSERT_TRUE(WIFEXITED(result.status)) << result.output;
    // rfind at position 0 is a prefix test: the output must begin with the start line.
    EXPECT_EQ(result.output.rfind("🎯 Velmo: Starting...\n", 0), 0u) << result.output;
    std::vector<std::string> aboutTheStreamingService;
    std::istringstream lines(result.output);
    // Collects every line naming the streaming service, so the check below proves it is mentioned
    // exactly once, in the fallback warning.
    for (std::string line; std::getline(lines, line);)
        if (line.find("AssemblyAI") != std::string::npos) aboutTheStreamingService.push_back(line);
    EXPECT_EQ(aboutTheStreamingService,
              std::vector<std::string>{"⚠️ Transcription: AssemblyAI preferred but not configured, falling back"})
        << result.output;
    EXPECT_NE(result.output.find("\n⚠️ Transcription: using Apple Speech as fallback\n"), std::string::npos) << result.output;
}

TEST(VelmoExecutable, StartsOnAnX11DisplayAndStopsOnSigterm) {
    velmo::test::XvfbServer x("1024x768x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    velmo::test::TestDirectory config;
    // No VELMO_BUNDLE is given here. The test expects version 1.0.0 and a permission line with mic
    // false, since the sound server address is unusable.
    auto result = runVelmo({"DISPLAY=" + x.display(), "XDG_CONFIG_HOME=" + config.path(), "PULSE_SERVER=unix:/nonexistent"}, true);
    ASSERT_TRUE(WIFEXITED(result.status)) << result.output;
    EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.output;
    EXPECT_EQ(result.output.rfind("🎯 Velmo: Starting...\n🎯 Velmo: Version 1.0.0\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("🔑 Velmo start — accessibility: true, screen: true, mic: false"), std::string::npos) << result.output;
    // Registering the login item must leave a desktop entry in the autostart folder under
    // XDG_CONFIG_HOME.
    std::ifstream entry(config / "autostart/velmo.desktop");
    EXPECT_TRUE(entry.good());
}

// The application's own analytics set-up installs the lifecycle integration: the first launch
// records the bundle's version and build in the defaults and stores "Application Installed".
TEST(VelmoExecutable, ItsAnalyticsSetUpInstallsTheLifecycleIntegration) {
    velmo::test::XvfbServer x("640x480x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    velmo::test::TestDirectory dir;
    // Port 9 refuses connections: every event stays in the queue folder.
    dir.write("Velmo.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.korvale.velmo</string>"
              "<key>CFBundleShortVersionString</key><string>2.5</string><key>CFBundleVersion</key><string>41</string>"
              "<key>AnalyticsIngestionHost</key><string>http://127.0.0.1:9</string></dict></plist>");
    // Config and data go to separate folders, so the defaults file and the analytics queue folder
    // can both be read after the run.
    auto result = runVelmo({"DISPLAY=" + x.display(), "XDG_CONFIG_HOME=" + dir / "config", "XDG_DATA_HOME=" + dir / "data",
                            "PULSE_SERVER=unix:/nonexistent", "VELMO_BUNDLE=" + dir / "Velmo.app"},
                           true);
    ASSERT_TRUE(WIFEXITED(result.status)) << result.output;
    EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.output;

    UserDefaults defaults(dir / "config/com.korvale.velmo/defaults.plist");
    // The lifecycle integration must have recorded the bundle's short version and build in the
    // defaults.
    EXPECT_EQ(defaults.stringForKey("VURVersionKey"), std::string("2.5"));
    EXPECT_EQ(defaults.stringForKey("VURBuildKeyV2"), std::string("41"));
    // The queue folder sits under the data home, the bundle identifier and the project key. Events
    // that could not be sent stay there.
    const auto events =
        ridezav::queuedEvents(std::filesystem::path(dir / "data/com.korvale.velmo") / velmoAnalyticsProjectKey / "ridezav.queueFolder");
    const auto installed = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.event == "Application Installed"; });
    ASSERT_NE(installed, events.end()) << events.size() << " events stored";
    // The version is stored as the string "2.5" and the build as the number 41, as the bundle
    // gives them.
    EXPECT_EQ(*installed->properties.find("version"), ridezav::Value("2.5"));
    EXPECT_EQ(*installed->properties.find("build"), ridezav::Value(41));
    // app_opened must be queued exactly once for the single launch.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.event == "app_opened"; }), 1);
}

// The exit flush's batch is answered after the moment velmo used to end: the answered events
// leave the queue folder before the process does, so the next start sends none of them again.
TEST(VelmoExecutable, ABatchAnsweredDuringTheExitFlushIsNotSentAgainAtTheNextStart) {
    using Ingestion = velmo::test::LoopbackIngestionServer;
    velmo::test::XvfbServer x("640x480x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    Ingestion ingestion;
    // The batch route answers 200 only after 0.4 s, so the exit flush must wait for that answer
    // before the sent events leave the queue folder.
    auto late = Ingestion::Answer::status(200);
    late.answer.delayBeforeHeaders = velmo::Seconds(0.4);
    ingestion.answer(Ingestion::Route::batch, late);
    velmo::test::TestDirectory dir;
    dir.write("Velmo.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.korvale.velmo</string>"
              "<key>AnalyticsIngestionHost</key><string>" +
                  ingestion.origin() + "</string></dict></plist>");
    // Both runs share the same data folder, so anything the first run left queued after sending
    // would be sent again by the second.
    for (int run = 0; run < 2; ++run) {
        auto result = runVelmo({"DISPLAY=" + x.display(), "XDG_CONFIG_HOME=" + dir / "config", "XDG_DATA_HOME=" + dir / "data",
                                "PULSE_SERVER=unix:/nonexistent", "VELMO_BUNDLE=" + dir / "Velmo.app"},
                               true);
        ASSERT_TRUE(WIFEXITED(result.status)) << result.output;
        EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.output;
    }
    // Counts how often each event's uuid arrives across all batch bodies; requests without a JSON
    // body are skipped.
    std::map<std::string, int> arrivals;  // uuid -> times sent
    const auto batches = ingestion.requestsOf(Ingestion::Route::batch);
    for (const auto& request : batches)
        if (request.json)
            for (const auto& event : (*request.json)["batch"]) ++arrivals[event.value("uuid", std::string())];
    // Each run is expected to make exactly one batch request, its exit flush.
    EXPECT_EQ(batches.size(), 2u) << "one exit flush per run";
    ASSERT_FALSE(arrivals.empty());
    int repeated = 0;
    // A uuid seen n times adds n-1; one sent twice adds 1, so zero means no event was sent more
    // than once.
    for (const auto& [uuid, times] : arrivals) repeated += times - 1;
    std::printf("%zu events sent, %d sent again\n", arrivals.size(), repeated);
    EXPECT_EQ(repeated, 0);
    const std::filesystem::path folder =
        std::filesystem::path(dir / "data/com.korvale.velmo") / velmoAnalyticsProjectKey / "ridezav.queueFolder";
    // What the second run captured after its batch was read waits for the next start; nothing
    // that was sent does.
    for (const auto& event : ridezav::queuedEvents(folder)) EXPECT_EQ(arrivals.count(event.uuid.uuidString()), 0u) << event.event;
}

// The launch reads the permissions once: a running sound server with a capture source must
// already count then, or the overlay would stay hidden for the whole run.
TEST(VelmoExecutable, ASoundServerWithACaptureSourceGrantsTheMicrophoneAtLaunch) {
    velmo::test::XvfbServer x("1024x768x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    // Unlike the other runs, a real PulseAudio server with a sink is started here, and the start
    // line must report mic: true.
    velmo::test::PulseAudioServer pulse("velmo_launch_sink");
    ASSERT_TRUE(pulse.isRunning()) << pulse.failure();
    velmo::test::TestDirectory config;
    auto result = runVelmo({"DISPLAY=" + x.display(), "XDG_CONFIG_HOME=" + config.path(), "PULSE_SERVER=" + pulse.serverAddress()}, true);
    ASSERT_TRUE(WIFEXITED(result.status)) << result.output;
    EXPECT_NE(result.output.find("🔑 Velmo start — accessibility: true, screen: true, mic: true"), std::string::npos) << result.output;
}

TEST(VelmoExecutable, ABadDefaultsFileIsSetAsideWithOneLineAndTheAssistantRuns) {
    velmo::test::XvfbServer x("1024x768x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    // Each malformed defaults file gets a fresh config folder. The program must log the warning
    // exactly once with the file's path, still reach the start line, and keep the original bytes
    // in a .corrupt copy beside it.
    for (const auto& [name, contents] : velmo::test::badPropertyLists()) {
        velmo::test::TestDirectory config;
        const std::string path = config.write("com.korvale.velmo/defaults.plist", contents);
        auto result = runVelmo({"DISPLAY=" + x.display(), "XDG_CONFIG_HOME=" + config.path(), "PULSE_SERVER=unix:/nonexistent"}, true);
        ASSERT_TRUE(WIFEXITED(result.status)) << name << "\n" << result.output;
        EXPECT_EQ(WEXITSTATUS(result.status), 0) << name << "\n" << result.output;
        const std::string line = "⚠️ Velmo: Ignoring unreadable user defaults: " + path + ": ";
        std::size_t count = 0;
        // Counts every occurrence by searching again from one past the last match.
        for (std::size_t at = result.output.find("Ignoring unreadable user defaults"); at != std::string::npos;
             at = result.output.find("Ignoring unreadable user defaults", at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << name << "\n" << result.output;
        EXPECT_NE(result.output.find(line), std::string::npos) << name << "\n" << result.output;
        EXPECT_NE(result.output.find("🔑 Velmo start"), std::string::npos) << name << "\n" << result.output;
        // Read in binary so the copy is compared byte for byte with what was written.
        std::ifstream corrupt(path + ".corrupt", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(corrupt), {}), contents) << name;
    }
}

TEST(VelmoExecutable, WithNoSoundServerAPressSaysThereIsNoAudioInputSource) {
    velmo::test::XvfbServer x("1024x768x24");
    ASSERT_TRUE(x.isRunning()) << x.failure();
    velmo::test::TestDirectory config;
    const std::string line = "🎙️ MirrinDictationManager: no audio input source (no sound server)";
    // Holds Control and Alt for 500 ms through XTest. runVelmo calls this after the start line and
    // sends SIGTERM only once the no-source line appears.
    auto press = [&] {
        velmo::test::XTestKeyboard keyboard(x.display());
        keyboard.press("Control_L");
        keyboard.press("Alt_L");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        keyboard.release("Alt_L");
        keyboard.release("Control_L");
    };
    auto result =
        runVelmo({"DISPLAY=" + x.display(), "XDG_CONFIG_HOME=" + config.path(), "PULSE_SERVER=unix:/nonexistent"}, true, press, line);
    ASSERT_TRUE(WIFEXITED(result.status)) << result.output;
    EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.output;
    // The start request and the no-source line must be consecutive lines.
    EXPECT_NE(result.output.find("🎙️ MirrinDictationManager: start requested (keyboardShortcut)\n" + line + "\n"), std::string::npos)
        << result.output;
    // With no sound server reachable, the press must be reported as having no input source, not as
    // missing permissions.
    EXPECT_EQ(result.output.find("permissions missing or denied"), std::string::npos) << result.output;
}
