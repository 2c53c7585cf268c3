/*
 * Builds the standard client makers from a configuration lookup and keeps one lazily made client
 * of each kind. Every call is checked against the owning sequence.
 */
#include "companion/CompanionServiceClients.h"

#include <stdexcept>

namespace velmo {

CompanionServiceClientFactory CompanionServiceClientFactory::standard(MirrinConfigurationLookup configuration,
                                                                      std::shared_ptr<AudioPlayerFactory> players) {
    // Both makers share one lookup, and keys are read only when a maker runs; an empty lookup or
    // an unset key yields an empty string.
    auto lookup = std::make_shared<MirrinConfigurationLookup>(std::move(configuration));
    auto value = [lookup](const char* key) { return *lookup ? (*lookup)(key).value_or("") : std::string(); };
    CompanionServiceClientFactory factory;
    factory.makeClaudeAPI = [value] { return std::make_shared<ClaudeAPI>(value("AnthropicAPIKey"), claudeModel); };
    factory.makeElevenLabsTTSClient = [value, players] {
        return std::make_shared<ElevenLabsTTSClient>(value("ElevenLabsAPIKey"), value("ElevenLabsVoiceID"), nullptr, nullptr, players);
    };
    return factory;
}

CompanionServiceClients::CompanionServiceClients(CompanionServiceClientFactory factory)
    : factory_(std::move(factory)) {
    // Both makers must be set, so the accessors below never call an empty function.
    if (!factory_) throw std::invalid_argument("CompanionServiceClients: a maker for each client is needed");
}

std::shared_ptr<ClaudeAPI> CompanionServiceClients::claudeAPI() {
    sequenceChecker_.check();
    // A maker that returns null causes a throw and leaves the member empty, so the next call tries
    // the maker again.
    if (!claudeAPI_ && !(claudeAPI_ = factory_.makeClaudeAPI())) throw std::logic_error("CompanionServiceClients: no messages client made");
    return claudeAPI_;
}

std::shared_ptr<ElevenLabsTTSClient> CompanionServiceClients::elevenLabsTTSClient() {
    sequenceChecker_.check();
    if (!elevenLabsTTSClient_ && !(elevenLabsTTSClient_ = factory_.makeElevenLabsTTSClient()))
        throw std::logic_error("CompanionServiceClients: no speech client made");
    return elevenLabsTTSClient_;
}

void CompanionServiceClients::stopSpeech() {
    sequenceChecker_.check();
    // Going through the accessor means that stopping before any speech makes the client; the
    // player is dropped even when it was not playing.
    auto tts = elevenLabsTTSClient();
    if (tts->audioPlayer) tts->audioPlayer->stop();
    tts->audioPlayer = nullptr;
}

}  // namespace velmo
