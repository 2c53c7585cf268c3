/*
 * Checks three things: the standard factory's key lookups, the lazy once-only making of each
 * client together with stopping speech through the kept client, and the refusal of incomplete
 * factories. The makers in the second test count their calls so the test can see when each client
 * is made.
 */
#include "companion/CompanionServiceClients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "companion/CompanionTestEnvironment.h"

using namespace velmo;
using velmo::test::CompanionTestEnvironment;

// The keys come from the configuration the application read at start-up, each looked up when
// its client is made; one that is not configured is sent empty.
TEST(CompanionServiceClientFactory, TheStandardClientsTakeTheKeysOfTheConfigurationTheyAreGiven) {
    CompanionTestEnvironment env;  // the warm-up goes to its loopback server
    std::vector<std::string> asked;
    auto factory = CompanionServiceClientFactory::standard(
        [&](const std::string& key) -> std::optional<std::string> {
            asked.push_back(key);
            if (key == "ElevenLabsAPIKey") return "el-from-configuration";
            if (key == "ElevenLabsVoiceID") return "voice-from-configuration";
            return std::nullopt;
        },
        env.players);
    // Nothing is looked up when the factory is built; only making a client reads its keys.
    EXPECT_TRUE(asked.empty());
    const auto tts = factory.makeElevenLabsTTSClient();
    EXPECT_EQ(tts->apiKey(), "el-from-configuration");
    EXPECT_EQ(tts->voiceId(), "voice-from-configuration");
    const auto claude = factory.makeClaudeAPI();
    // This lookup returns nullopt for AnthropicAPIKey, so that key is sent empty.
    EXPECT_EQ(claude->fields().apiKey, "");
    EXPECT_EQ(claude->fields().model, CompanionServiceClientFactory::claudeModel);
    // Sorting makes the check independent of the order the keys are asked in, while the exact list
    // still shows each key was asked once.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"AnthropicAPIKey", "ElevenLabsAPIKey", "ElevenLabsVoiceID"}));
}

TEST(CompanionServiceClients, EachClientIsMadeOnceWhenFirstNeededAndStoppingSpeechDropsItsPlayer) {
    CompanionTestEnvironment env;
    int claudeMade = 0, speechMade = 0;
    auto players = env.players;
    CompanionServiceClients clients({[&] {
                                         ++claudeMade;
                                         return std::make_shared<ClaudeAPI>("", "model");
                                     },
                                     [&] {
                                         ++speechMade;
                                         return std::make_shared<ElevenLabsTTSClient>("", "", nullptr, nullptr, players);
                                     }});
    EXPECT_EQ(claudeMade + speechMade, 0);
    // Both calls return the same pointer, so the client was kept and not made again.
    EXPECT_EQ(clients.claudeAPI(), clients.claudeAPI());
    EXPECT_EQ(claudeMade, 1);
    EXPECT_EQ(speechMade, 0);

    clients.stopSpeech();  // nothing spoken yet: makes the client and stops nothing
    EXPECT_EQ(speechMade, 1);
    // A playing simulated player put on the client plays the part of a clip being spoken;
    // stopSpeech must stop it and clear the field without making a second client.
    auto player = players->playerWithData("ID3 clip");
    player->play();
    clients.elevenLabsTTSClient()->audioPlayer = player;
    clients.stopSpeech();
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(clients.elevenLabsTTSClient()->audioPlayer, nullptr);
    EXPECT_EQ(speechMade, 1);
}

TEST(CompanionServiceClients, AFactoryWithoutBothMakersIsRefused) {
    // A null configuration is accepted here. The standard makers are borrowed to build factories
    // missing one maker each, and {} has neither.
    auto standard = CompanionServiceClientFactory::standard(nullptr, std::make_shared<SimulatedAudioPlayerFactory>());
    EXPECT_THROW(CompanionServiceClients({}), std::invalid_argument);
    EXPECT_THROW(CompanionServiceClients({standard.makeClaudeAPI, nullptr}), std::invalid_argument);
    EXPECT_THROW(CompanionServiceClients({nullptr, standard.makeElevenLabsTTSClient}), std::invalid_argument);
}
