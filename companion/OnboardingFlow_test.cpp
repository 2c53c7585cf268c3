// The onboarding on its own, on the virtual clock: the published state it writes, simulated
// music and video players, simulated displays, the real messages client against a loopback
// server for the demonstration, and an overlay that only records its showings.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "companion/OnboardingFlow.h"
#include "companion/CompanionTestEnvironment.h"
#include "platform/base/WholeFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/TestDirectory.h"
#include "platform/media/SimulatedVideoPlayer.h"
#include "companion/PushToTalkController.h"  // velmoDismissPanel
#include "platform/runtime/NotificationCenter.h"

using namespace std::chrono_literals;

using namespace velmo;
using velmo::test::CompanionTestEnvironment;
using velmo::test::LoopbackAnswer;
using velmo::test::sseReply;
using json = nlohmann::json;

namespace {

// Each test gets a fresh environment on the virtual clock, so timings below count from the flow's
// creation.
class Onboarding : public testing::Test {
protected:
    CompanionTestEnvironment env;
    velmo::test::TestDirectory bundleDir;
    std::unique_ptr<Bundle::Scope> bundle;
    std::shared_ptr<CompanionPublishedState> state = std::make_shared<CompanionPublishedState>();
    // The overlay as the companion shows it: its first showing since it was forgotten plays the
    // welcome. One entry per showing, true for a first appearance.
    bool overlayShownBefore = false;
    std::vector<bool> overlayShowings;
    std::shared_ptr<OnboardingFlow> flow;
    int dismissals = 0;
    NotificationCenter::Token dismissToken;

    void SetUp() override {
        // The bundle gets an Info.plist with a key for the messages client, plus the music file
        // whose bytes the music test checks.
        bundleDir.write(
            "Velmo.app/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AnthropicAPIKey</key><string>sk-test</string></dict></plist>");
        bundleDir.write("Velmo.app/Contents/Resources/ff.mp3", "ID3 music");
        bundle = std::make_unique<Bundle::Scope>(bundleDir / "Velmo.app");
        // The simulated audio factory reads real files, so removing or emptying the bundled music
        // changes what it receives.
        env.players->readFile = [](const std::string& path) { return readWholeFile(path); };
        // There are two displays side by side: 1512×982 at the origin and 1920×1080 to its right.
        // The mouse at (700, 500) lies on the first, which makes it the cursor's display in the
        // demonstration.
        env.screens->setDisplaysWithScreens({{1, 1512, 982, {0, 0, 1512, 982}}, {2, 1920, 1080, {1512, 0, 1920, 1080}}});
        env.screens->setMouseLocation({700, 500});
        // The overlay callbacks stand in for the cursor view. A showing records whether it is a
        // first one, and forgetting makes the next showing first again.
        flow = OnboardingFlow::create({state, std::make_shared<CompanionServiceClients>(velmo::test::bundleServiceClients(env.players)),
                                       std::make_shared<CompanionUsageEvents>(),
                                       [this] {
                                           overlayShowings.push_back(!overlayShownBefore);
                                           overlayShownBefore = true;
                                       },
                                       [this] { overlayShownBefore = false; }, env.screens, env.players, env.videos});
        // Work queued by creation is run and its events and log lines are dropped, so each test
        // sees only what it triggers.
        env.loop().runUntilIdle();
        env.events.clear();
        env.log.clear();
        // Counts the panel dismissals that Start and replay post through the default center.
        dismissToken = NotificationCenter::defaultCenter().addObserver(velmoDismissPanel, [this](const Notification&) { ++dismissals; });
    }
    void TearDown() override {
        // The default center outlives the fixture and the observer captures `this`, so it must go
        // before the fixture does.
        NotificationCenter::defaultCenter().removeObserver(dismissToken);
        env.loop().runUntilIdle();
    }

    std::shared_ptr<SimulatedAudioPlayer> music() { return env.players->lastPlayer(); }
    std::shared_ptr<SimulatedVideoPlayer> video() { return env.videos->lastPlayer(); }
    // Each demonstration that reaches the network makes exactly one such request, so this counts
    // demonstrations that ran.
    std::size_t demoRequests() { return env.messagesServer.requestCountWith("POST", "/v1/messages"); }
    // Runs the loop until a line with the prefix appears, failing the test if it never does.
    void awaitLog(const std::string& prefix) {
        ASSERT_TRUE(env.loop().runUntil([&] { return !env.log.linesStartingWith(prefix).empty(); })) << prefix;
    }
    // Runs the demonstration on a reply from the messages service and waits for its log line.
    void demonstrate(const std::string& reply) {
        // The route is set before the demonstration starts, so its single request gets this
        // streamed reply.
        env.messagesServer.route("POST", "/v1/messages", LoopbackAnswer::streamed(200, {sseReply({reply})}));
        flow->startOnboardingDemo();
        awaitLog("🎯 Onboarding demo:");
    }
};

}  // namespace

TEST_F(Onboarding, StartRunsTheWholeTimetable) {
    // `POINT:none` gives the timetable's demonstration a reply with nothing to point at, so only
    // its log line is checked.
    env.messagesServer.route("POST", "/v1/messages", LoopbackAnswer::streamed(200, {sseReply({"cute icon [POINT:none]"})}));
    flow->triggerOnboarding();
    // The dismissal is posted on the loop, not delivered inline, so nothing is counted until the
    // loop runs.
    EXPECT_EQ(dismissals, 0);  // delivered on the loop
    env.loop().runUntilIdle();
    EXPECT_EQ(dismissals, 1);
    EXPECT_TRUE(UserDefaults::standard().boolForKey("hasCompletedOnboarding"));
    EXPECT_EQ(env.eventNames(), std::vector<std::string>{"onboarding_started"});
    ASSERT_TRUE(music());
    // The music starts at 0.3 volume before it plays, and its data is the bundled file's bytes.
    EXPECT_EQ(music()->calls(), (std::vector<std::string>{"volume 0.30", "play"}));
    EXPECT_EQ(music()->data(), "ID3 music");
    EXPECT_FALSE(overlayShowings.empty());
    EXPECT_TRUE(overlayShowings.back());

    // The cursor view's welcome ends at 5 s and starts the video.
    env.loop().advance(5.0s);
    flow->startOnboardingVideo();
    ASSERT_TRUE(video());
    EXPECT_EQ(state->onboardingVideoPlayer.get(), video());
    EXPECT_TRUE(state->showOnboardingVideo);
    EXPECT_DOUBLE_EQ(state->onboardingVideoOpacity, 0.0);
    EXPECT_EQ(video()->calls(), (std::vector<std::string>{"muted false", "volume 0.00", "play"}));
    // The video stays transparent for 0.2 s and then jumps to full opacity, which is also when its
    // volume fade begins.
    env.loop().advance(0.199s);
    EXPECT_DOUBLE_EQ(state->onboardingVideoOpacity, 0.0);
    env.loop().advance(0.001s);
    EXPECT_DOUBLE_EQ(state->onboardingVideoOpacity, 1.0);
    // After 0.2 + 1.999 s there are 20 writes: the initial 0.0 and 19 fade steps. At 2.2 s the
    // 20th step and the exact final 1.0 arrive, making 22.
    env.loop().advance(1.999s);
    EXPECT_EQ(video()->volumeWrites().size(), 20u);
    env.loop().advance(0.001s);  // 20 steps of 0.05 in 2.0 s, then exactly 1.0
    const auto& writes = video()->volumeWrites();
    ASSERT_EQ(writes.size(), 22u);
    EXPECT_EQ(writes[0], 0.0f);
    for (std::size_t i = 1; i <= 20; ++i) EXPECT_NEAR(writes[i], 0.05 * double(i), 1e-5) << i;
    EXPECT_EQ(writes.back(), 1.0f);

    // 40 s of playback, with the companion idle: the event and one demonstration request.
    env.loop().advance(Seconds(40.0 - 2.2 - 0.001));
    EXPECT_EQ(env.eventNames(), std::vector<std::string>{"onboarding_started"});
    env.loop().advance(0.001s);
    EXPECT_EQ(env.eventNames(), (std::vector<std::string>{"onboarding_started", "onboarding_demo_triggered"}));
    awaitLog("🎯 Onboarding demo:");
    EXPECT_EQ(env.log.linesStartingWith("🎯"), std::vector<std::string>{"🎯 Onboarding demo: no element to point at"});
    EXPECT_EQ(demoRequests(), 1u);

    // The end at 45 s of playback (50 s from Start).
    env.loop().advance(4.999s);
    EXPECT_EQ(env.eventNames().size(), 2u);
    env.loop().advance(0.001s);
    EXPECT_EQ(env.eventNames().back(), "onboarding_video_completed");
    EXPECT_DOUBLE_EQ(state->onboardingVideoOpacity, 0.0);
    EXPECT_TRUE(state->showOnboardingVideo);
    // The video fades out over 2 s and is then hidden, paused and dropped, along with its
    // observers. The prompt follows 0.3 s later.
    env.loop().advance(2.0s);
    EXPECT_FALSE(state->showOnboardingVideo);
    EXPECT_EQ(state->onboardingVideoPlayer.get(), nullptr);
    EXPECT_EQ(video()->calls().back(), "pause");
    EXPECT_FALSE(flow->hasOnboardingVideoObservers());
    EXPECT_FALSE(state->showOnboardingPrompt);
    env.loop().advance(0.3s);
    EXPECT_TRUE(state->showOnboardingPrompt);
    EXPECT_DOUBLE_EQ(state->onboardingPromptOpacity, 1.0);
    EXPECT_EQ(state->onboardingPromptText.get(), "");

    // One character every 0.03 s: 45 ticks type it all; the 46th starts the 10 s hold.
    const std::string message = OnboardingFlow::onboardingPromptMessage;
    ASSERT_EQ(message.size(), 45u);
    // The 1e-6 margin puts the clock just past the tenth tick, so rounding in 0.03 × 10 cannot
    // leave that tick unfired.
    env.loop().advance(Seconds(0.03 * 10 + 1e-6));
    EXPECT_EQ(state->onboardingPromptText.get(), message.substr(0, 10));
    env.loop().advance(Seconds(0.03 * 35));
    EXPECT_EQ(state->onboardingPromptText.get(), message);
    EXPECT_TRUE(flow->onboardingPromptTypingTimer());
    // The 46th tick finds nothing left to type, so it ends typing and schedules the hide.
    env.loop().advance(0.03s);  // the 46th tick
    EXPECT_FALSE(flow->onboardingPromptTypingTimer());
    // The hold is 10 s from the 46th tick. The earlier 1e-6 margin puts the clock 1e-6 before the
    // hide after this advance and 1e-6 past it after the next.
    env.loop().advance(Seconds(10.0 - 2e-6));
    EXPECT_DOUBLE_EQ(state->onboardingPromptOpacity, 1.0);
    env.loop().advance(2e-6s);
    EXPECT_DOUBLE_EQ(state->onboardingPromptOpacity, 0.0);
    EXPECT_TRUE(state->showOnboardingPrompt);
    // The prompt fades for 0.35 s after its opacity drops, and then it is hidden and its text
    // cleared.
    env.loop().advance(0.35s);
    EXPECT_FALSE(state->showOnboardingPrompt);
    EXPECT_EQ(state->onboardingPromptText.get(), "");

    // The music: 90 s after Start it fades in 30 ticks of 0.1 s and stops.
    env.loop().advance(Seconds(90.0 - env.loop().now() + 0.05));
    ASSERT_TRUE(music()->isPlaying());
    EXPECT_FLOAT_EQ(music()->volume(), 0.3f);
    // Each 0.1 s tick lowers the volume by 0.01. Ten ticks, at 91 s, leave 0.2, and the 30th, at
    // 93 s, reaches 0 and stops the player.
    env.loop().advance(1.0s);
    EXPECT_NEAR(music()->volume(), 0.2, 1e-5);
    env.loop().advance(1.9s);
    EXPECT_TRUE(music()->isPlaying());
    env.loop().advance(0.1s);
    EXPECT_FALSE(music()->isPlaying());
    EXPECT_NEAR(music()->volume(), 0.0, 1e-5);
    // The 31 volume calls are the starting 0.3 plus the 30 fade steps.
    EXPECT_EQ(
        std::count_if(music()->calls().begin(), music()->calls().end(), [](const std::string& c) { return c.rfind("volume", 0) == 0; }),
        31);
    EXPECT_FALSE(flow->onboardingMusicPlayer());
    EXPECT_FALSE(flow->onboardingMusicFadeTimer());
    EXPECT_EQ(env.eventNames(),
              (std::vector<std::string>{"onboarding_started", "onboarding_demo_triggered", "onboarding_video_completed"}));
    EXPECT_EQ(demoRequests(), 1u);
}

// Each case starts the video under one voice state and lets 40 s of playback pass. The event is
// counted every time, but a request is only expected in the idle and responding cases.
TEST_F(Onboarding, TheDemonstrationRunsOnlyWhenIdleOrRespondingButItsEventIsAlwaysSent) {
    env.messagesServer.route("POST", "/v1/messages", LoopbackAnswer::streamed(200, {sseReply({"nothing [POINT:none]"})}));
    struct Case {
        CompanionVoiceState state;
        bool runs;
    } cases[] = {{CompanionVoiceState::idle, true},
                 {CompanionVoiceState::listening, false},
                 {CompanionVoiceState::processing, false},
                 {CompanionVoiceState::responding, true}};
    std::size_t expectedRequests = 0;
    for (const auto& c : cases) {
        env.events.clear();
        env.log.clear();
        state->voiceState = c.state;
        flow->startOnboardingVideo();
        env.loop().advance(40.0s);
        EXPECT_EQ(env.eventNames(), std::vector<std::string>{"onboarding_demo_triggered"}) << caseName(c.state);
        if (c.runs) {
            ++expectedRequests;
            awaitLog("🎯 Onboarding demo:");
        } else {
            // Waiting 0.2 s with a condition that never holds gives a skipped demonstration time
            // to show a request if it made one.
            env.loop().runUntil([] { return false; }, 0.2s);
        }
        EXPECT_EQ(demoRequests(), expectedRequests) << caseName(c.state);
        EXPECT_EQ(state->voiceState.get(), c.state);  // the demonstration changes no voice state
        // Stopping the video before the next case keeps a player and its observers from firing
        // into a later case.
        flow->stopOnboardingVideo();
    }
}

TEST_F(Onboarding, TheDemonstrationSendsTheCursorDisplayAndPublishesTheCommentThePointAndTheFrame) {
    // The reply points at (640, 400) in the 1280×831 capture of the 1512×982 display. x is 640 ×
    // 1512 / 1280 = 756. y is flipped from a top-left origin: 982 − 400 × 982 / 831 ≈ 509.316.
    demonstrate("ooh, a tidy budget sheet [POINT:640,400:budget spreadsheet]");
    EXPECT_EQ(env.log.linesStartingWith("🎯"),
              std::vector<std::string>{"🎯 Onboarding demo: pointing at \"budget spreadsheet\" — \"ooh, a tidy budget sheet\""});
    EXPECT_EQ(state->detectedElementBubbleText.get(), std::optional<std::string>("ooh, a tidy budget sheet"));
    ASSERT_TRUE(state->detectedElementScreenLocation.get());
    EXPECT_DOUBLE_EQ(state->detectedElementScreenLocation->value().x, 756.0);
    EXPECT_NEAR(state->detectedElementScreenLocation->value().y, 982.0 - 400.0 * 982.0 / 831.0, 1e-9);
    EXPECT_NEAR(state->detectedElementScreenLocation->value().y, 509.316, 1e-3);
    EXPECT_EQ(state->detectedElementDisplayFrame.get(), std::optional<Rect>(Rect{0, 0, 1512, 982}));
    // The demonstration publishes a point, but unlike a normal reply it records no usage event.
    EXPECT_TRUE(env.eventNames().empty());

    auto requests = env.messagesServer.requestsWith("POST", "/v1/messages");
    ASSERT_EQ(requests.size(), 1u);
    json body = json::parse(requests[0].body);
    EXPECT_EQ(body["system"], OnboardingFlow::onboardingDemoSystemPrompt);
    // Only one message is sent, so no conversation history goes with the demonstration.
    ASSERT_EQ(body["messages"].size(), 1u);  // no history
    const json& content = body["messages"][0]["content"];
    int images = 0;
    std::vector<std::string> texts;
    for (const auto& part : content) {
        if (part["type"] == "image") ++images;
        if (part["type"] == "text") texts.push_back(part["text"]);
    }
    // One image is sent, not one per display. Its text label gives the capture's size, 1280×831,
    // which the reply's coordinates refer to.
    EXPECT_EQ(images, 1);  // the cursor's display only
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find(" (image dimensions: 1280x831 pixels)"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], "look around my screen and find something interesting to point at");
}

TEST_F(Onboarding, ARepliesWithoutCoordinatesPublishNothingAndFarCoordinatesAreClamped) {
    // A reply with `POINT:none` and a reply with no tag at all both leave the bubble text and the
    // location empty.
    for (const std::string& reply : {std::string("just a desktop [POINT:none]"), std::string("no tag at all")}) {
        env.log.clear();
        demonstrate(reply);
        EXPECT_EQ(env.log.linesStartingWith("🎯"), std::vector<std::string>{"🎯 Onboarding demo: no element to point at"}) << reply;
        EXPECT_FALSE(state->detectedElementScreenLocation->has_value()) << reply;
        EXPECT_FALSE(state->detectedElementBubbleText->has_value()) << reply;
    }
    env.log.clear();
    // The coordinate (5000, 0) is clamped to the display's right edge. Its y of 0, the capture's
    // top, flips to 982. A tag without a label is logged as "element".
    demonstrate("far right [POINT:5000,0]");
    ASSERT_TRUE(state->detectedElementScreenLocation.get());
    EXPECT_DOUBLE_EQ(state->detectedElementScreenLocation->value().x, 1512.0);
    EXPECT_DOUBLE_EQ(state->detectedElementScreenLocation->value().y, 982.0);
    EXPECT_EQ(env.log.linesStartingWith("🎯"), std::vector<std::string>{"🎯 Onboarding demo: pointing at \"element\" — \"far right\""});
}

TEST_F(Onboarding, DemonstrationFailuresEndItWithOneLine) {
    // A cursor on no display ends the demonstration before any request is made.
    env.screens->setMouseLocation({-100, -100});  // on no display
    flow->startOnboardingDemo();
    awaitLog("🎯");
    EXPECT_EQ(env.log.linesStartingWith("🎯"), std::vector<std::string>{"🎯 Onboarding demo: no cursor screen found"});
    env.screens->setMouseLocation({700, 500});
    // An HTTP 500 from the service gives exactly one error line and publishes no point.
    env.messagesServer.route("POST", "/v1/messages", LoopbackAnswer::text(500, "overloaded"));
    flow->startOnboardingDemo();
    awaitLog("⚠️ Onboarding demo error: ");
    EXPECT_EQ(env.log.linesStartingWith("⚠️").size(), 1u);
    EXPECT_FALSE(state->detectedElementScreenLocation->has_value());
}

TEST_F(Onboarding, MissingOrUnreadableMusicGivesOneLineAndOnboardingGoesOn) {
    // With no music file, Start logs once and still shows the overlay and sends its event.
    std::filesystem::remove(bundleDir / "Velmo.app/Contents/Resources/ff.mp3");
    flow->triggerOnboarding();
    EXPECT_EQ(env.log.lines(), std::vector<std::string>{"⚠️ Velmo: ff.mp3 not found in bundle"});
    EXPECT_FALSE(overlayShowings.empty());
    EXPECT_EQ(env.eventNames(), std::vector<std::string>{"onboarding_started"});

    env.log.clear();
    // An empty file makes the factory refuse the data. The failure is logged and neither the
    // player nor the fade timer is kept.
    bundleDir.write("Velmo.app/Contents/Resources/ff.mp3", "");  // the factory refuses empty data
    flow->replayOnboarding();
    ASSERT_EQ(env.log.lines().size(), 1u);
    EXPECT_EQ(env.log.lines()[0].rfind("⚠️ Velmo: Failed to play onboarding music: ", 0), 0u) << env.log.lines()[0];
    EXPECT_FALSE(flow->onboardingMusicPlayer());
    EXPECT_FALSE(flow->onboardingMusicFadeTimer());
    // The overlay is still shown by both Start and replay, even though the music failed both
    // times.
    EXPECT_EQ(overlayShowings.size(), 2u);
}

TEST_F(Onboarding, ReplayDuringTheMusicFadeRestartsTheMusicAndResetsTheWelcome) {
    // Only replay forgets earlier showings, so after this Start's showing is not a first one.
    overlayShownBefore = true;  // an earlier showing
    flow->triggerOnboarding();
    EXPECT_FALSE(overlayShowings.back());  // Start does not reset it
    auto first = music();
    // At 91 s, ten ticks into the music fade, the volume has fallen from 0.3 to 0.2.
    env.loop().advance(91.0s);  // ten ticks into the fade
    EXPECT_NEAR(first->volume(), 0.2, 1e-5);

    flow->replayOnboarding();
    env.loop().runUntilIdle();
    EXPECT_TRUE(overlayShowings.back());
    // Start and replay each dismiss the panel once, which makes two.
    EXPECT_EQ(dismissals, 2);
    EXPECT_EQ(env.eventNames(), (std::vector<std::string>{"onboarding_started", "onboarding_replayed"}));
    EXPECT_FALSE(first->isPlaying());
    EXPECT_EQ(first->calls().back(), "stop");
    auto second = music();
    ASSERT_NE(second, first);
    EXPECT_EQ(second->calls(), (std::vector<std::string>{"volume 0.30", "play"}));
    const float firstVolume = first->volume();
    // The old player's volume stays where the replay left it, and the new one fades only after its
    // own 90 s timer.
    env.loop().advance(89.9s);
    EXPECT_FLOAT_EQ(first->volume(), firstVolume);  // the old fade timer is gone
    EXPECT_FLOAT_EQ(second->volume(), 0.3f);
    env.loop().advance(0.2s);
    EXPECT_LT(second->volume(), 0.3f);  // a new 90 s timer
}

TEST_F(Onboarding, ReplayLeavesTheCompletedFlagAlone) {
    flow->replayOnboarding();
    EXPECT_FALSE(UserDefaults::standard().boolForKey("hasCompletedOnboarding"));
    EXPECT_FALSE(overlayShowings.empty());
}

TEST_F(Onboarding, AVideoThatFailsEndsLikeItsEnd) {
    flow->startOnboardingVideo();
    // The video is playing when it fails. A failure takes the same path as its end: opacity to 0,
    // hidden after 2 s, the prompt 0.3 s later.
    env.loop().advance(3.0s);
    video()->fail("could not load the playlist");
    env.loop().runUntilIdle();
    EXPECT_EQ(env.log.linesStartingWith("⚠️"),
              std::vector<std::string>{"⚠️ Velmo: Onboarding video failed: could not load the playlist"});
    EXPECT_DOUBLE_EQ(state->onboardingVideoOpacity, 0.0);
    env.loop().advance(2.0s);
    EXPECT_FALSE(state->showOnboardingVideo);
    EXPECT_FALSE(state->onboardingVideoPlayer.get());
    env.loop().advance(0.3s);
    EXPECT_TRUE(state->showOnboardingPrompt);
    EXPECT_TRUE(env.eventNames().empty());  // a failure is not a completed video
    // The prompt takes 46 ticks of 0.03 s, then the 10 s hold, then the 0.35 s fade.
    env.loop().advance(Seconds(0.03 * 46 + 10.35));  // the prompt types, holds and goes
    EXPECT_FALSE(state->showOnboardingPrompt);
    EXPECT_FALSE(flow->onboardingPromptTypingTimer());
}

TEST_F(Onboarding, ASecondVideoStartStopsTheFirstAndItsObservers) {
    env.messagesServer.route("POST", "/v1/messages", LoopbackAnswer::streamed(200, {sseReply({"nothing [POINT:none]"})}));
    auto& center = NotificationCenter::defaultCenter();
    // The count is taken before any video, so the flow's own end observer can be counted on top of
    // whatever else is registered.
    const std::size_t endObserversBefore = center.observerCount(VideoPlayer::didPlayToEndTimeNotification);
    flow->startOnboardingVideo();
    auto first = video();
    env.loop().advance(10.0s);
    flow->startOnboardingVideo();
    auto second = video();
    ASSERT_NE(first, second);
    EXPECT_EQ(first->calls().back(), "pause");
    // After the second start only one end observer belongs to the flow, so the first player's
    // observers were removed.
    EXPECT_EQ(center.observerCount(VideoPlayer::didPlayToEndTimeNotification), endObserversBefore + 1);
    // The first player playing again counts for nothing: across 45 s only the second video's
    // demonstration and completion are recorded.
    first->play();  // even should the old one go on, it drives nothing
    env.loop().advance(45.0s);
    const auto names = env.eventNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "onboarding_demo_triggered"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "onboarding_video_completed"), 1);
    flow->stopOnboardingVideo();
    EXPECT_EQ(center.observerCount(VideoPlayer::didPlayToEndTimeNotification), endObserversBefore);
    // The demonstration started by the second video is awaited, so its request finishes inside
    // this test.
    awaitLog("🎯 Onboarding demo:");  // the one demonstration ends before the test does
    EXPECT_EQ(demoRequests(), 1u);
}

TEST_F(Onboarding, APromptPresentedAgainTypesIntoTheFieldOnlyOnce) {
    flow->presentOnboardingPrompt();
    // Presenting again mid-typing, 20 characters in, must leave a single timer typing. With two,
    // the text would grow past the message.
    env.loop().advance(Seconds(0.03 * 20 + 1e-6));
    flow->presentOnboardingPrompt();
    env.loop().advance(Seconds(0.03 * 45 + 1e-6));
    EXPECT_EQ(state->onboardingPromptText.get(), OnboardingFlow::onboardingPromptMessage);
    // 0.3 s after the text is complete it is unchanged, so no leftover timer appends to it.
    env.loop().advance(0.3s);
    EXPECT_EQ(state->onboardingPromptText.get(), OnboardingFlow::onboardingPromptMessage);

    // Hidden (as a press of the chord hides it), the prompt stops typing for good.
    flow->presentOnboardingPrompt();
    env.loop().advance(Seconds(0.03 * 5 + 1e-6));
    flow->hideOnboardingPrompt();
    env.loop().advance(2.0s);
    EXPECT_FALSE(state->showOnboardingPrompt);
    EXPECT_EQ(state->onboardingPromptText.get(), "");
    EXPECT_FALSE(flow->onboardingPromptTypingTimer());
}

// The first prompt's hide, 10 s after its typing, comes while a second prompt types: the
// hidden field stays empty.
TEST_F(Onboarding, AHiddenPromptTypesNoFurther) {
    flow->presentOnboardingPrompt();
    // The first prompt has finished typing and its hide is due 10 s from now.
    env.loop().advance(Seconds(0.03 * 46 + 1e-6));  // typed; its hide is due 10 s from now
    EXPECT_FALSE(flow->onboardingPromptTypingTimer());
    env.loop().advance(9.7s);
    flow->presentOnboardingPrompt();
    // 9.7 + 0.3 s reaches the first prompt's hide, by then ten ticks of 0.03 s into the second
    // prompt. That hide also ends the second prompt's typing.
    env.loop().advance(0.3s);  // the first prompt's hide, ten characters into the second
    EXPECT_DOUBLE_EQ(state->onboardingPromptOpacity, 0.0);
    EXPECT_FALSE(flow->onboardingPromptTypingTimer());
    env.loop().advance(0.35s);
    EXPECT_FALSE(state->showOnboardingPrompt);
    // With typing stopped, the field stays empty afterwards.
    env.loop().advance(2.0s);
    EXPECT_EQ(state->onboardingPromptText.get(), "");
}

TEST(OnboardingVideoURL, TheBundleByDefaultAConfiguredOriginOrNone) {
    velmo::test::TestDirectory dir;
    // The bundle path has a space, which must come out as %20 in the file URL.
    Bundle::Scope bundle(dir / "My Apps/Velmo.app");
    {
        // An empty origin means the bundled rendition under Resources/video.
        OnboardingFlow::VideoOriginScope origin("");
        EXPECT_EQ(
            OnboardingFlow::onboardingVideoURL(),
            "file://" + dir.path() + "/My%20Apps/Velmo.app/Contents/Resources/video/e5jB8UuSrtFABVnTHCR7k3sIsmcUHCyhtLu1tzqLlfs.m3u8");
    }
    struct Case {
        const char* origin;
        std::optional<std::string> url;
    } cases[] = {
        {"https://videos.example.com", "https://videos.example.com/e5jB8UuSrtFABVnTHCR7k3sIsmcUHCyhtLu1tzqLlfs.m3u8"},
        {"https://videos.example.com/", "https://videos.example.com/e5jB8UuSrtFABVnTHCR7k3sIsmcUHCyhtLu1tzqLlfs.m3u8"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/e5jB8UuSrtFABVnTHCR7k3sIsmcUHCyhtLu1tzqLlfs.m3u8"},
        {"not a url", std::nullopt},
        {"videos.example.com", std::nullopt},
        {"https://videos.example.com/?q=1", std::nullopt},
    };
    for (const auto& c : cases) {
        OnboardingFlow::VideoOriginScope origin(c.origin);
        EXPECT_EQ(OnboardingFlow::onboardingVideoURL(), c.url) << c.origin;
    }
}

TEST_F(Onboarding, AnAddressThatCannotBeFormedMeansNoVideo) {
    // With no address the video never starts. After 60 s there is no event and no prompt, because
    // the failure path is never entered.
    OnboardingFlow::VideoOriginScope origin("not a url");
    flow->startOnboardingVideo();
    EXPECT_FALSE(video());
    EXPECT_FALSE(state->showOnboardingVideo);
    env.loop().advance(60s);
    EXPECT_TRUE(env.eventNames().empty());
    EXPECT_FALSE(state->showOnboardingPrompt);
}

TEST_F(Onboarding, AVideoStoppedBeforeItsFadeInStaysTransparentAndSilent) {
    flow->startOnboardingVideo();
    auto player = video();
    // Stopped at 0.1 s, before the 0.2 s fade-in, the video gets no opacity change and no volume
    // write after its initial 0.0.
    env.loop().advance(0.1s);
    flow->stopOnboardingVideo();  // the cursor view went away
    env.loop().advance(3.0s);
    EXPECT_DOUBLE_EQ(state->onboardingVideoOpacity, 0.0);
    EXPECT_EQ(player->volumeWrites(), std::vector<float>{0.0f});
}
