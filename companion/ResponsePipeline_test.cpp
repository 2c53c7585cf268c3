// The pipeline on its own: the published state it writes, the real clients made by a factory
// with the keys it is given, loopback messages and speech servers, simulated displays.
#include "companion/ResponsePipeline.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "companion/CompanionTestEnvironment.h"

using namespace velmo;
using velmo::test::CompanionTestEnvironment;
using velmo::test::LoopbackAnswer;
using velmo::test::sseReply;

namespace {

// Fixture with real clients from the standard factory. Its key lookup knows only the two keys
// below and answers nullopt for any other, so the speech request goes out with an empty key.
struct Pipeline : testing::Test {
    CompanionTestEnvironment env;
    std::shared_ptr<CompanionPublishedState> state = std::make_shared<CompanionPublishedState>();
    std::shared_ptr<CompanionServiceClients> clients = std::make_shared<CompanionServiceClients>(CompanionServiceClientFactory::standard(
        [](const std::string& key) -> std::optional<std::string> {
            const std::map<std::string, std::string> keys{{"AnthropicAPIKey", "sk-given"}, {"ElevenLabsVoiceID", "voice9"}};
            auto found = keys.find(key);
            if (found == keys.end()) return std::nullopt;
            return found->second;
        },
        env.players));
    std::shared_ptr<ResponsePipeline> pipeline =
        ResponsePipeline::create({state, clients, std::make_shared<CompanionUsageEvents>(), env.screens});
    std::vector<CompanionVoiceState> voiceTrace;
    // Kept as a member so that the subscription lasts as long as the fixture and records every
    // voice state the pipeline publishes.
    Cancellable voiceSub = state->voiceState.publisher().sink([this](const CompanionVoiceState& s) { voiceTrace.push_back(s); });

    // One 1440x900 display at the origin, with the mouse on it, and a speech answer of 2048 bytes
    // served as audio/mpeg, so that a reply with words ends in a clip that plays.
    Pipeline() {
        env.screens->setDisplaysWithScreens({{1, 1440, 900, {0, 0, 1440, 900}}});
        env.screens->setMouseLocation({100, 100});
        env.speechServer.route("POST", "/v1/text-to-speech/voice9", LoopbackAnswer::text(200, std::string(2048, '\xFF'), "audio/mpeg"));
        // Cleared so that the trace holds only the states published after the fixture is built.
        voiceTrace.clear();
    }
    // A reply counts as finished only once a task exists and is done; before the first submission
    // the task is not valid.
    bool replied() { return pipeline->currentResponseTask().isValid() && pipeline->currentResponseTask().isDone(); }
};

}  // namespace

TEST_F(Pipeline, ATaggedReplyIsPointedStoredAndSpoken) {
    env.messagesServer.route("POST", "/v1/messages",
                             LoopbackAnswer::streamed(200, {sseReply({"up there [POINT:1100,42:color inspector]"})}));
    pipeline->submitTranscript("how do i grade?");
    ASSERT_TRUE(env.loop().runUntil([&] { return replied(); }));

    ASSERT_EQ(env.messagesServer.requestsWith("POST", "/v1/messages").size(), 1u);
    EXPECT_EQ(env.messagesServer.requestsWith("POST", "/v1/messages")[0].header("x-api-key"), "sk-given");
    // (1100, 42) on the 1280x800 shot of the 1440x900 display.
    EXPECT_EQ(state->detectedElementScreenLocation.get(), (Point{1237.5, 852.75}));
    EXPECT_EQ(state->detectedElementDisplayFrame.get(), (Rect{0, 0, 1440, 900}));
    // The tag's label does not become bubble text.
    EXPECT_FALSE(state->detectedElementBubbleText->has_value());
    ASSERT_EQ(pipeline->conversationHistory().size(), 1u);
    EXPECT_EQ(pipeline->conversationHistory()[0].userTranscript, "how do i grade?");
    // The stored answer has the tag and the space before it removed.
    EXPECT_EQ(pipeline->conversationHistory()[0].assistantResponse, "up there");
    // A direct submitTranscript records no user_message_sent; only the transcript handler does.
    EXPECT_EQ(env.eventNames(), (std::vector<std::string>{"element_pointed", "ai_response_received"}));
    ASSERT_EQ(env.speechServer.requestsWith("POST").size(), 1u);
    EXPECT_EQ(env.speechServer.requestsWith("POST")[0].header("xi-api-key"), "");  // not configured: sent empty
    // The state goes back to idle between the reply and the speech, then to responding while the
    // clip plays.
    EXPECT_EQ(voiceTrace, (std::vector<CompanionVoiceState>{CompanionVoiceState::processing, CompanionVoiceState::idle,
                                                            CompanionVoiceState::responding, CompanionVoiceState::idle}));

    // An interruption stops the clip being spoken.
    auto clip = env.players->lastPlayer();
    ASSERT_TRUE(clip && clip->isPlaying());
    pipeline->interrupt();
    EXPECT_FALSE(clip->isPlaying());
    // After the interruption the speech client no longer holds a player.
    EXPECT_EQ(clients->elevenLabsTTSClient()->audioPlayer, nullptr);
}

TEST_F(Pipeline, TheTranscriptHandlerStillLogsAndCountsOnceThePipelineIsGone) {
    // A reply that is only a "none" tag has no words, so nothing is spoken and no point is
    // published.
    env.messagesServer.route("POST", "/v1/messages", LoopbackAnswer::streamed(200, {sseReply({"[POINT:none]"})}));
    auto handler = pipeline->finalTranscriptHandler();
    handler("first");
    // The handler stores the transcript at once, before the loop runs the reply.
    EXPECT_EQ(state->lastTranscript.get(), std::optional<std::string>("first"));
    ASSERT_TRUE(env.loop().runUntil([&] { return replied(); }));
    EXPECT_TRUE(env.log.contains("🎯 Element pointing: none"));
    EXPECT_EQ(state->voiceState.get(), CompanionVoiceState::idle);  // nothing to say
    EXPECT_TRUE(env.speechServer.requestsWith("POST").empty());

    // This drops the fixture's reference. With the reply done and the loop drained, nothing else
    // holds the pipeline, and the handler's weak hold finds it gone.
    pipeline.reset();
    env.loop().runUntilIdle();
    handler("second");
    env.loop().runUntilIdle();
    // The second transcript is logged and counted but not stored, and it sends no request.
    EXPECT_EQ(state->lastTranscript.get(), std::optional<std::string>("first"));
    EXPECT_EQ(env.log.linesStartingWith("🗣️"),
              (std::vector<std::string>{"🗣️ Companion received transcript: first", "🗣️ Companion received transcript: second"}));
    // Both calls to the handler count a user_message_sent, and only the first brings an
    // ai_response_received.
    EXPECT_EQ(env.eventNames(), (std::vector<std::string>{"user_message_sent", "ai_response_received", "user_message_sent"}));
    EXPECT_EQ(env.messagesServer.requestsWith("POST", "/v1/messages").size(), 1u);
}

// In each case exactly one dependency is null, so every check in create is exercised on its own.
TEST(ResponsePipeline, EachMissingDependencyIsRefused) {
    auto state = std::make_shared<CompanionPublishedState>();
    auto clients = std::make_shared<CompanionServiceClients>(
        CompanionServiceClientFactory::standard(nullptr, std::make_shared<SimulatedAudioPlayerFactory>()));
    auto events = std::make_shared<CompanionUsageEvents>();
    auto screens = std::make_shared<SimulatedScreenLayer>();
    const ResponsePipeline::Dependencies cases[] = {{nullptr, clients, events, screens},
                                                    {state, nullptr, events, screens},
                                                    {state, clients, nullptr, screens},
                                                    {state, clients, events, nullptr}};
    for (const auto& dependencies : cases) EXPECT_THROW(ResponsePipeline::create(dependencies), std::invalid_argument);
}
