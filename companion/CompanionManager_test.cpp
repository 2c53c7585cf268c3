/*
 * Exercises the companion in a simulated environment whose main loop is advanced by hand, so
 * permission polls, delivered publisher values and timed fades happen at exact simulated times.
 * Each case makes a companion, drives the fakes (permission sources, dictation manager, shortcut
 * monitor, screen layer, service factory) and checks the published state, the log lines that begin
 * with the key symbol, the recorded usage events and the calls the fakes saw. Two local helpers
 * build an expected event and compare event lists in order. Most cases end with stop, which also
 * takes down the companion's timers and subscriptions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <tuple>

#include "companion/CompanionManagerTesting.h"
#include "companion/CompanionManager.h"
#include "companion/CompanionTestEnvironment.h"
#include "platform/runtime/NotificationCenter.h"

using namespace std::chrono_literals;

using namespace velmo;
using velmo::test::CompanionTestEnvironment;

namespace {
// An expected event whose properties default to an empty object, for events that carry none, such
// as all_permissions_granted.
ridezav::RecordedEvent event(const std::string& name, ridezav::RideZavProperties properties = ridezav::RideZavProperties::object()) {
    return {name, std::move(properties)};
}
void expectEvents(const std::vector<ridezav::RecordedEvent>& actual, const std::vector<ridezav::RecordedEvent>& expected) {
    // The sizes are asserted first, so the loop never indexes past either list; each mismatch
    // reports its index or the event it belongs to.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].event, expected[i].event) << i;
        EXPECT_EQ(actual[i].properties, expected[i].properties) << actual[i].event;
    }
}
}  // namespace

TEST(CompanionManagerPermissions, StartWithNothingGrantedLogsOneLineSendsNothingAndPolls) {
    CompanionTestEnvironment env;
    auto companion = env.makeCompanion();
    // Start reads every source once. With nothing granted, the chord monitor is stopped on that
    // refresh and on each poll, which gives a count of polls without any other visible change.
    companion->start();
    EXPECT_EQ(env.log.linesStartingWith("🔑"),
              std::vector<std::string>{
                  "🔑 Velmo start — accessibility: false, screen: false, mic: false, screenContent: false, onboarded: false"});
    EXPECT_TRUE(env.events.events().empty());
    EXPECT_EQ(env.overlay->showCount(), 0);
    EXPECT_FALSE(companion->isOverlayVisible());
    EXPECT_EQ(env.shortcut->startCount, 0);
    EXPECT_EQ(env.shortcut->stopCount, 1);  // accessibility missing: the monitor is stopped on every refresh
    env.loop().advance(1.5s);
    EXPECT_EQ(env.shortcut->stopCount, 2);  // the poll ran once
    // Two more polls fall at 3.0 and 4.5 s, bringing the stops to four.
    env.loop().advance(3.0s);
    EXPECT_EQ(env.shortcut->stopCount, 4);
    EXPECT_EQ(env.log.linesStartingWith("🔑").size(), 1u);  // silent in the steady state
    companion->stop();
}

TEST(CompanionManagerPermissions, GrantsOverTimeGiveOneLineAndOneEventEachAndTheSetOnce) {
    CompanionTestEnvironment env;
    auto companion = env.makeCompanion();
    companion->start();
    // Cleared so that only lines written after start are compared.
    env.log.clear();

    env.loop().advance(2.0s);  // poll at 1.5 s: nothing changed
    // The grant lands at 2.0 s, between the polls at 1.5 and 3.0 s.
    env.mediaAuthorization->microphoneStatus = MediaAuthorizationStatus::authorized;
    env.loop().advance(1.0s);  // poll at 3.0 s sees it, within 1.5 s of the grant
    EXPECT_EQ(env.log.linesStartingWith("🔑"),
              std::vector<std::string>{"🔑 Permissions — accessibility: false, screen: false, mic: true, screenContent: false"});
    expectEvents(env.events.events(), {event("permission_granted", {{"permission", "microphone"}})});
    // Four more polls with nothing new add no line: only a change is logged.
    env.loop().advance(6.0s);
    EXPECT_EQ(env.log.linesStartingWith("🔑").size(), 1u);

    // Granted after the poll at 9.0 s. The poll at 10.5 s reads all three sources and the stored
    // screen-content flag, and sends events in the refresh's order: accessibility, screen
    // recording, then the all-granted event.
    env.desktopPermissions->accessibility = true;
    env.desktopPermissions->screenRecording = true;
    UserDefaults::standard().setBool("hasScreenContentPermission", true);
    env.loop().advance(1.5s);
    EXPECT_TRUE(companion->allPermissionsGranted());
    EXPECT_TRUE(env.shortcut->running);
    expectEvents(
        env.events.events(),
        {event("permission_granted", {{"permission", "microphone"}}), event("permission_granted", {{"permission", "accessibility"}}),
         event("permission_granted", {{"permission", "screen_recording"}}), event("all_permissions_granted")});
    // Granting screen recording also records the confirmation key in the defaults.
    EXPECT_TRUE(UserDefaults::standard().boolForKey("com.korvale.hasPreviouslyConfirmedScreenRecordingPermission"));

    // Withdrawn accessibility stops the chord monitor at the next refresh; removing the stored
    // screen-content flag never takes the permission back.
    env.desktopPermissions->accessibility = false;
    UserDefaults::standard().removeObject("hasScreenContentPermission");
    env.loop().advance(1.5s);
    EXPECT_FALSE(env.shortcut->running);
    EXPECT_TRUE(companion->hasScreenContentPermission());
    // Withdrawals send no events, so the count stays at four.
    EXPECT_EQ(env.eventNames().size(), 4u);
    companion->stop();
}

// Where every source announces its changes, the poll rests after its first round and a change
// is published by the poll due next after it, as a poll that never rested would have.
TEST(CompanionManagerPermissions, APollOnSourcesThatAnnounceChangesRestsAndPublishesOnTheSameSchedule) {
    CompanionTestEnvironment env;
    // Both platform sources vouch that they announce changes and the defaults are watched, so the
    // poll may rest after its first round.
    env.desktopPermissions->announces = true;
    env.mediaAuthorization->announces = true;
    auto companion = env.makeCompanion();
    companion->start();
    env.log.clear();
    env.loop().advance(1.5s);
    EXPECT_EQ(env.shortcut->stopCount, 2);  // the first poll
    // A suspended timer is not pending, so the loop has no timer left to fire.
    EXPECT_EQ(env.loop().pendingTimerCount(), 0u);
    env.loop().advance(4.6s);  // 6.1 s
    EXPECT_EQ(env.shortcut->stopCount, 2);

    // Granted at 6.1 s and announced: published by the poll due at 7.5 s, not before.
    env.mediaAuthorization->microphoneStatus = MediaAuthorizationStatus::authorized;
    // The announcement is posted to the main loop and resumes the timer; the next poll on the 1.5
    // s grid, at 7.5 s, reads the grant.
    env.mediaAuthorization->announceMicrophoneChange();
    env.loop().advance(1.3s);
    EXPECT_FALSE(companion->hasMicrophonePermission());
    env.loop().advance(0.1s);
    EXPECT_TRUE(companion->hasMicrophonePermission());
    // A single extra stop shows that only one refresh ran.
    EXPECT_EQ(env.shortcut->stopCount, 3);
    expectEvents(env.events.events(), {event("permission_granted", {{"permission", "microphone"}})});
    EXPECT_EQ(env.log.linesStartingWith("🔑").size(), 1u);

    // Unannounced, a change stays unseen while the poll rests.
    env.desktopPermissions->accessibility = true;
    env.loop().advance(3.0s);
    EXPECT_FALSE(companion->hasAccessibilityPermission());
    EXPECT_EQ(env.shortcut->stopCount, 3);
    env.desktopPermissions->announceChange();  // at 10.5 s, when a poll is due
    // Announced at 10.5 s, the change waits for the poll at 12.0 s; at 11.25 s it is still unseen.
    env.loop().advance(0.75s);
    EXPECT_FALSE(companion->hasAccessibilityPermission());
    env.loop().advance(0.75s);  // 12.0 s
    EXPECT_TRUE(companion->hasAccessibilityPermission());
    EXPECT_TRUE(env.shortcut->running);

    // The stored screen-content flag is watched too.
    env.loop().advance(0.5s);
    // Written at 12.5 s; the defaults observer wakes the poll that is due at 13.5 s.
    UserDefaults::standard().setBool("hasScreenContentPermission", true);
    env.loop().advance(0.9s);
    EXPECT_FALSE(companion->hasScreenContentPermission());
    env.loop().advance(0.1s);  // 13.5 s
    EXPECT_TRUE(companion->hasScreenContentPermission());

    // A source that stops vouching keeps the poll going.
    env.mediaAuthorization->announces = false;
    // This announcement resumes the poll. The round at 15.0 s finds the microphone source no
    // longer vouching and does not rest, so the denial set at 15.0 s is read at 16.5 s.
    env.mediaAuthorization->announceMicrophoneChange();
    env.loop().advance(1.5s);
    env.mediaAuthorization->microphoneStatus = MediaAuthorizationStatus::denied;
    env.loop().advance(1.5s);  // 16.5 s
    EXPECT_FALSE(companion->hasMicrophonePermission());
    companion->stop();
    // Stop leaves no timer behind.
    EXPECT_EQ(env.loop().pendingTimerCount(), 0u);
}

TEST(CompanionManagerPermissions, ALaunchWithEverythingGrantedReportsItAndShowsTheOverlay) {
    CompanionTestEnvironment env;
    // Everything is granted and the onboarding completed before the companion exists, on two
    // displays.
    env.grantEverything();
    UserDefaults::standard().setBool("hasCompletedOnboarding", true);
    env.screens->setDisplaysWithScreens({{1, 1440, 900, {0, 0, 1440, 900}}, {2, 1920, 1080, {1440, 0, 1920, 1080}}});
    auto companion = env.makeCompanion();
    companion->start();
    // Two lines, in this order: the refresh's change line, where screen content still reads false
    // because it is raised from the stored flag after that line is written, and then the start
    // line with it true.
    EXPECT_EQ(
        env.log.linesStartingWith("🔑"),
        (std::vector<std::string>{"🔑 Permissions — accessibility: true, screen: true, mic: true, screenContent: false",
                                  "🔑 Velmo start — accessibility: true, screen: true, mic: true, screenContent: true, onboarded: true"}));
    EXPECT_EQ(env.eventNames(),
              (std::vector<std::string>{"permission_granted", "permission_granted", "permission_granted", "all_permissions_granted"}));
    // Shown on both screens without the first-appearance welcome, since start sets the overlay's
    // has-shown flag before showing it.
    EXPECT_TRUE(companion->isOverlayVisible());
    EXPECT_EQ(env.overlay->shownScreenFrames().size(), 2u);
    EXPECT_FALSE(env.overlay->lastShowWasFirstAppearance());  // no welcome for a returning user
    companion->stop();
    // Stop hides the overlay, which leaves no shown frames.
    EXPECT_TRUE(env.overlay->shownScreenFrames().empty());
}

TEST(CompanionManagerVoiceState, FollowsTheDictationFlagsExceptWhileResponding) {
    CompanionTestEnvironment env;
    auto companion = env.makeCompanion();
    companion->start();
    // Each row sets the three dictation flags and gives the expected state: finalizing wins over
    // recording, and recording wins over preparing.
    struct Case {
        bool recording, finalizing, preparing;
        CompanionVoiceState expected;
    } cases[] = {
        {false, false, false, CompanionVoiceState::idle},      {true, false, false, CompanionVoiceState::listening},
        {true, true, false, CompanionVoiceState::processing},  {false, true, false, CompanionVoiceState::processing},
        {false, false, true, CompanionVoiceState::processing}, {true, false, true, CompanionVoiceState::listening},
    };
    for (const auto& c : cases) {
        env.dictation->isRecordingFromKeyboardShortcut = c.recording;
        env.dictation->isFinalizingTranscript = c.finalizing;
        env.dictation->isPreparingToRecord = c.preparing;
        env.loop().runUntilIdle();  // delivered on the main loop
        EXPECT_EQ(companion->voiceState().get(), c.expected) << c.recording << c.finalizing << c.preparing;
    }
    // The audio power reaches the state unchanged through its own subscription.
    env.dictation->currentAudioPowerLevel = 0.4;
    env.loop().runUntilIdle();
    EXPECT_DOUBLE_EQ(companion->currentAudioPowerLevel(), 0.4);

    // Forced to responding through the test access; the dictation flags then leave it alone.
    velmo::test::writable(*companion).voiceState = CompanionVoiceState::responding;
    env.dictation->isRecordingFromKeyboardShortcut = true;
    env.dictation->isFinalizingTranscript = false;
    env.loop().runUntilIdle();
    EXPECT_EQ(companion->voiceState().get(), CompanionVoiceState::responding);

    companion->stop();  // the subscriptions end
    velmo::test::writable(*companion).voiceState = CompanionVoiceState::idle;
    env.dictation->isRecordingFromKeyboardShortcut = false;
    env.dictation->isFinalizingTranscript = true;
    // With the subscriptions cancelled, a finalizing flag no longer moves the state off idle.
    env.loop().runUntilIdle();
    EXPECT_EQ(companion->voiceState().get(), CompanionVoiceState::idle);
}

TEST(CompanionManagerPushToTalk, APressWhileBusyOrDuringTheVideoIsIgnoredButItsReleaseStillStops) {
    CompanionTestEnvironment env;
    auto companion = env.makeCompanion();
    companion->start();
    int dismissals = 0;
    // Counts panel-dismiss notifications, which a press that really starts dictation posts.
    auto token = NotificationCenter::defaultCenter().addObserver(velmoDismissPanel, [&](const Notification&) { ++dismissals; });

    // Two presses that must be ignored: one while dictation is busy, and one while the onboarding
    // video shows.
    env.dictation->busy = true;
    env.shortcut->transitions.send(ShortcutTransition::pressed);
    env.loop().runUntilIdle();
    env.dictation->busy = false;
    velmo::test::writable(*companion).showOnboardingVideo = true;
    env.shortcut->transitions.send(ShortcutTransition::pressed);
    env.loop().runUntilIdle();
    EXPECT_TRUE(env.events.events().empty());
    EXPECT_EQ(dismissals, 0);
    EXPECT_TRUE(env.dictation->calls.empty());

    // The release is still honoured: it records its event and stops the keyboard-shortcut
    // dictation.
    env.shortcut->transitions.send(ShortcutTransition::released);
    env.loop().runUntilIdle();
    EXPECT_EQ(env.eventNames(), std::vector<std::string>{"push_to_talk_released"});
    EXPECT_EQ(env.dictation->calls, std::vector<std::string>{"stop keyboardShortcut"});

    // A normal press: it records its event, dismisses the panel once, clears the pointed spot and
    // starts dictation with an empty draft.
    velmo::test::writable(*companion).showOnboardingVideo = false;
    velmo::test::writable(*companion).detectedElementScreenLocation = Point{1, 2};
    env.shortcut->transitions.send(ShortcutTransition::pressed);
    env.loop().runUntilIdle();
    EXPECT_EQ(env.eventNames(), (std::vector<std::string>{"push_to_talk_released", "push_to_talk_started"}));
    EXPECT_EQ(dismissals, 1);
    EXPECT_FALSE(companion->detectedElementScreenLocation()->has_value());
    EXPECT_EQ(env.dictation->calls.back(), "start");
    EXPECT_EQ(env.dictation->lastDraftText, "");
    // Removed before the counter it captures by reference goes out of scope.
    NotificationCenter::defaultCenter().removeObserver(token);
    companion->stop();
    // Stop cancels dictation, which the fake records as the keep variant.
    EXPECT_EQ(env.dictation->calls.back(), "cancel keep");
}

TEST(CompanionManagerPushToTalk, APressHidesTheOnboardingPromptAfterItsFade) {
    CompanionTestEnvironment env;
    auto companion = env.makeCompanion();
    companion->start();
    // A visible, fully opaque prompt, set up through the test access.
    velmo::test::writable(*companion).showOnboardingPrompt = true;
    velmo::test::writable(*companion).onboardingPromptText = "press control + option";
    velmo::test::writable(*companion).onboardingPromptOpacity = 1.0;
    env.shortcut->transitions.send(ShortcutTransition::pressed);
    env.loop().runUntilIdle();
    // The press drops the opacity at once but keeps the prompt shown while it fades.
    EXPECT_DOUBLE_EQ(companion->onboardingPromptOpacity(), 0.0);
    EXPECT_TRUE(companion->showOnboardingPrompt());
    // After 0.35 s the prompt is hidden and its text emptied.
    env.loop().advance(0.35s);
    EXPECT_FALSE(companion->showOnboardingPrompt());
    EXPECT_EQ(companion->onboardingPromptText().get(), "");
    companion->stop();
}

// The onboarding's entry points show the overlay through the companion, and a video that
// fails ends so that the chord, ignored while it shows, works again.
TEST(CompanionManagerOnboarding, TheEntryPointsShowTheOverlayAndAFailedVideoGivesTheChordBack) {
    CompanionTestEnvironment env;
    // Two displays, so each show of the overlay covers two frames.
    env.screens->setDisplaysWithScreens({{1, 1440, 900, {0, 0, 1440, 900}}, {2, 1920, 1080, {1440, 0, 1920, 1080}}});
    auto companion = env.makeCompanion();
    companion->start();
    // Start shows nothing here, because the onboarding has not been completed; the trigger shows
    // the overlay with the welcome.
    companion->triggerOnboarding();
    EXPECT_TRUE(companion->isOverlayVisible());
    EXPECT_EQ(env.overlay->shownScreenFrames().size(), 2u);
    EXPECT_TRUE(env.overlay->lastShowWasFirstAppearance());
    // Replay resets the has-shown flag and shows the overlay again, so the welcome plays again and
    // the show count reaches two.
    companion->replayOnboarding();
    EXPECT_TRUE(env.overlay->lastShowWasFirstAppearance());  // the welcome plays again
    EXPECT_EQ(env.overlay->showCount(), 2);

    // A video origin is put in place for the rest of this case, before the video starts.
    CompanionManager::VideoOriginScope origin("https://videos.example.com");
    companion->startOnboardingVideo();
    EXPECT_TRUE(companion->showOnboardingVideo());
    env.shortcut->transitions.send(ShortcutTransition::pressed);
    env.loop().runUntilIdle();
    EXPECT_TRUE(env.dictation->calls.empty());  // ignored while the video shows
    // The fake player fails; 2.3 s later the video is gone and the typed prompt shows instead.
    env.videos->lastPlayer()->fail("could not load the playlist");
    env.loop().advance(2.3s);
    EXPECT_FALSE(companion->showOnboardingVideo());
    EXPECT_TRUE(companion->showOnboardingPrompt());
    // Cleared so that only the next press's event is compared.
    env.events.clear();
    env.shortcut->transitions.send(ShortcutTransition::pressed);
    env.loop().runUntilIdle();
    EXPECT_EQ(env.eventNames(), std::vector<std::string>{"push_to_talk_started"});
    EXPECT_EQ(env.dictation->calls.back(), "start");
    EXPECT_DOUBLE_EQ(companion->onboardingPromptOpacity(), 0.0);  // the press hides the prompt
    companion->stop();
}

namespace {
// A screen layer whose screenshots come back empty, or fail, until it is mended.
class ZeroPixelScreens : public SimulatedScreenLayer {
public:
    // Makes captureImage throw instead of returning an image.
    bool fail = false;
    // Once set, captures come from the simulated layer, which records them.
    bool mended = false;
    Task<Image> captureImage(ContentFilter filter, StreamConfiguration configuration) override {
        // The order of checks is mended first, then failure, and otherwise a zero-sized image.
        if (mended) co_return co_await SimulatedScreenLayer::captureImage(std::move(filter), configuration);
        if (fail) throw Error("SCStream", -3801, "capture refused");
        co_return Image{};
    }
};
}  // namespace

TEST(CompanionManagerScreenContent, AGoodShotGrantsAnEmptyOneOrAFailureDoesNot) {
    CompanionTestEnvironment env;
    auto layer = std::make_shared<ZeroPixelScreens>();
    layer->setDisplaysWithScreens({{1, 1440, 900, {0, 0, 1440, 900}}});
    auto dependencies = env.dependencies();
    dependencies.screens = layer;
    auto companion = CompanionManager::create(std::move(dependencies));

    // Each run marks the request as started, as the panel would, then drives the coroutine to
    // completion on the simulated loop.
    auto run = [&] {
        velmo::test::writable(*companion).isRequestingScreenContent = true;
        bool done = false;
        startTask([&]() -> Task<void> {
            auto request = companion->requestScreenContentPermission();
            co_await request;
            done = true;
        });
        env.loop().runUntil([&] { return done; });
    };
    // First run: the empty image is logged as 0 by 0 and grants nothing, but the requesting flag
    // is still cleared.
    run();
    EXPECT_FALSE(companion->isRequestingScreenContent());
    EXPECT_FALSE(companion->hasScreenContentPermission());
    EXPECT_TRUE(env.log.contains("🔑 Screen content capture result — width: 0, height: 0, didCapture: false"));

    // Second run: the thrown capture error gives exactly one warning line.
    layer->fail = true;
    run();
    EXPECT_FALSE(companion->isRequestingScreenContent());
    EXPECT_EQ(env.log.linesStartingWith("⚠️ Screen content permission request failed: ").size(), 1u);

    // Third run: real captures, every other permission granted, the stored screen-content flag
    // removed and the onboarding completed, so this grant completes the set and shows the overlay.
    layer->mended = true;
    env.grantEverything();
    UserDefaults::standard().removeObject("hasScreenContentPermission");
    UserDefaults::standard().setBool("hasCompletedOnboarding", true);
    // The refresh publishes the other grants now, and their events are cleared so that only the
    // screen-content event is compared.
    companion->refreshAllPermissions();
    env.events.clear();
    run();
    EXPECT_TRUE(env.log.contains("🔑 Screen content capture result — width: 320, height: 240, didCapture: true"));
    EXPECT_TRUE(companion->hasScreenContentPermission());
    EXPECT_TRUE(UserDefaults::standard().boolForKey("hasScreenContentPermission"));
    expectEvents(env.events.events(), {event("permission_granted", {{"permission", "screen_content"}})});
    EXPECT_TRUE(companion->isOverlayVisible());  // onboarded and now complete
    // Only the mended capture reaches the simulated layer's record: 320 by 240, with no excluded
    // windows.
    ASSERT_EQ(layer->captureRequests().size(), 1u);
    EXPECT_EQ(layer->captureRequests()[0].configuration, (StreamConfiguration{320, 240}));
    EXPECT_TRUE(layer->captureRequests()[0].filter.excludedWindows.empty());

    companion->refreshAllPermissions();  // completing the set this way sends no all-granted event
    EXPECT_EQ(env.eventNames(), std::vector<std::string>{"permission_granted"});
}

TEST(CompanionManagerDependencies, EachMissingDependencyIsRefusedInsteadOfDefaulted) {
    CompanionTestEnvironment env;
    const auto clients = velmo::test::bundleServiceClients(env.players);
    // Ten copies of a full set, each with one dependency removed, including an empty factory and a
    // factory with no speech-client maker.
    std::vector<CompanionManager::Dependencies> cases(10, env.dependencies());
    cases[0].dictationManager = nullptr;
    cases[1].shortcutMonitor = nullptr;
    cases[2].overlayWindowManager = nullptr;
    cases[3].serviceClients = {};
    cases[4].serviceClients = {clients.makeClaudeAPI, nullptr};
    cases[5].desktopPermissions = nullptr;
    cases[6].mediaAuthorization = nullptr;
    cases[7].screens = nullptr;
    cases[8].audioPlayers = nullptr;
    cases[9].videoPlayers = nullptr;
    for (const auto& dependencies : cases) EXPECT_THROW(CompanionManager::create(dependencies), std::invalid_argument);
    // A full set succeeds, and the companion hands back the overlay manager it was given.
    EXPECT_EQ(&env.makeCompanion()->overlayWindowManager(), env.overlay.get());
}

#ifndef NDEBUG
// Bound to the main thread: every public method says so in debug builds when called elsewhere.
TEST(CompanionManager, APublicCallOffTheMainThreadFailsInDebugBuilds) {
    // The threadsafe style re-executes the test binary for each death assertion, which suits a
    // case that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CompanionTestEnvironment env;
    auto companion = env.makeCompanion();
    companion->clearDetectedElementLocation();  // binds it to this thread
    // A name and a call for each sampled public method; the expected message pairs the method name
    // with the companion's source file.
    const struct {
        const char* name;
        std::function<void()> call;
    } calls[] = {
        {"allPermissionsGranted", [&] { (void)companion->allPermissionsGranted(); }},
        {"handleShortcutTransition", [&] { companion->handleShortcutTransition(ShortcutTransition::released); }},
        {"submitTranscript", [&] { companion->submitTranscript("hello"); }},
        {"claudeAPI", [&] { (void)companion->claudeAPI(); }},
        {"elevenLabsTTSClient", [&] { (void)companion->elevenLabsTTSClient(); }},
        {"conversationHistory", [&] { (void)companion->conversationHistory(); }},
        {"currentResponseTask", [&] { (void)companion->currentResponseTask(); }},
        {"dictationManager", [&] { (void)companion->dictationManager(); }},
        {"overlayWindowManager", [&] { (void)companion->overlayWindowManager(); }},
        {"onboardingMusicPlayer", [&] { (void)companion->onboardingMusicPlayer(); }},
        {"hasOnboardingVideoObservers", [&] { (void)companion->hasOnboardingVideoObservers(); }},
        {"triggerOnboarding", [&] { companion->triggerOnboarding(); }},
    };
    // Each call runs on a fresh thread and must end the process with a message naming the method
    // and the source file.
    for (const auto& c : calls) EXPECT_DEATH(std::thread(c.call).join(), std::string(c.name) + " called .*CompanionManager.cpp") << c.name;
}
#endif

// The clients come from the factory the companion is given, each made once, when first needed:
// the messages client at start, for its warm-up; the speech client at the first press.
TEST(CompanionManager, ItsClientsComeFromTheFactoryItIsGivenEachMadeOnce) {
    CompanionTestEnvironment env;
    int claudeMade = 0, speechMade = 0;
    auto standard = velmo::test::bundleServiceClients(env.players);
    // Wraps the standard makers with counters, so every making of a client is seen.
    CompanionServiceClientFactory counting{[&] {
                                               ++claudeMade;
                                               return standard.makeClaudeAPI();
                                           },
                                           [&] {
                                               ++speechMade;
                                               return standard.makeElevenLabsTTSClient();
                                           }};
    auto dependencies = env.dependencies();
    dependencies.serviceClients = counting;
    auto companion = CompanionManager::create(std::move(dependencies));
    EXPECT_EQ(claudeMade + speechMade, 0);  // nothing is made by construction
    companion->start();
    // Start makes the claudeAPI client once, for its warm-up, and nothing else.
    EXPECT_EQ(claudeMade, 1);
    EXPECT_EQ(speechMade, 0);
    // The first press makes the speech client.
    env.shortcut->transitions.send(ShortcutTransition::pressed);
    env.loop().runUntilIdle();
    EXPECT_EQ(speechMade, 1);
    // Repeated calls return the same pointers without making more clients, so the totals stay at
    // two.
    EXPECT_EQ(companion->claudeAPI(), companion->claudeAPI());
    EXPECT_EQ(companion->elevenLabsTTSClient(), companion->elevenLabsTTSClient());
    EXPECT_EQ(claudeMade + speechMade, 2);
    companion->stop();
}
