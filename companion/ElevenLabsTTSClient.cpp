/*
 * Sends one JSON POST per reply to the text-to-speech endpoint for the stored voice, checks the
 * answer, and hands the audio bytes to a player made by the factory, which then becomes
 * `audioPlayer`. Transport errors pass through unchanged, except an oversized body, which becomes
 * error -4. A status outside 200-299 becomes an error carrying up to 4 KiB of the body as text.
 * The session and factory are copied into the coroutine before the first await, so the transfer
 * and player creation keep them alive.
 */
#include "companion/ElevenLabsTTSClient.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/base/Logger.h"
#include "platform/base/UTF8.h"

using namespace std::chrono_literals;

namespace velmo {

// Only used when the constructor receives a null session.
std::shared_ptr<URLSession> ElevenLabsTTSClient::makeDefaultSession() {
    URLSessionConfiguration configuration = URLSessionConfiguration::defaultSessionConfiguration();
    configuration.timeoutIntervalForRequest = 30s;
    configuration.timeoutIntervalForResource = 60s;
    return std::make_shared<URLSession>(configuration);
}

ElevenLabsTTSClient::ElevenLabsTTSClient(std::string apiKey, std::string voiceId, std::shared_ptr<AudioPlayer> player,
                                         std::shared_ptr<URLSession> session, std::shared_ptr<AudioPlayerFactory> playerFactory)
    : audioPlayer(std::move(player)),
      apiKey_(std::move(apiKey)),
      voiceId_(std::move(voiceId)),
      session_(session ? std::move(session) : makeDefaultSession()),
      playerFactory_(std::move(playerFactory)) {}

std::string ElevenLabsTTSClient::requestURL(const std::string& voiceId) {
    // Escaped as one segment, so an identifier cannot reach another path or a query.
    return "https://api.elevenlabs.io/v1/text-to-speech/" + percentEncodedPathSegment(voiceId);
}

Task<void> ElevenLabsTTSClient::speakText(std::string text) {
    // Checked before any request is built, so a key holding CR or LF never reaches a header and
    // the call fails with code -3.
    if (!isValidHTTPHeaderValue(apiKey_))
        throw Error(errorDomain, -3, "The API key holds a line break (CR or LF) and cannot be sent; nothing was sent.");
    // Local copies live in the coroutine frame and keep the session and factory alive across the
    // await below.
    auto session = session_;
    auto factory = playerFactory_;

    URLRequest request(requestURL(voiceId_), Seconds(60));
    request.httpMethod = "POST";
    request.setValue(apiKey_, "xi-api-key");
    request.setValue("application/json", "Content-Type");
    request.setValue("audio/mpeg", "Accept");
    nlohmann::json body = {
        {"text", text},
        {"model_id", "eleven_multilingual_v2"},
        {"voice_settings", {{"stability", 0.5}, {"similarity_boost", 0.75}}},
    };
    request.httpBody = body.dump();
    // A longer audio body makes the session fail with `dataLengthExceedsMaximum`, which is turned
    // into error -4 below.
    request.maximumBodyBytes = maximumAudioBytes;
    // A few bytes more, so the cut below sees whether a character crosses the bound.
    request.maximumErrorBodyBytes = maximumErrorBodyBytes + 4;

    URLDataResponse result;
    try {
        result = co_await session->data(std::move(request));
    } catch (const URLError& error) {
        // Every other transport error, including the transfer's own cancellation, propagates as it
        // is.
        if (error.urlCode() != URLError::dataLengthExceedsMaximum) throw;
        logLine("⚠️ ElevenLabs TTS audio longer than " + std::to_string(maximumAudioBytes) + " bytes; nothing is played");
        throw Error(errorDomain, -4,
                    "The spoken reply is longer than " + std::to_string(maximumAudioBytes / (1024 * 1024)) + " MiB of audio.");
    }
    if (!result.response.isHTTP()) throw Error(errorDomain, -1, "Invalid response");
    int status = result.response.statusCode;
    if (status < 200 || status > 299) {
        // The prefix is at most 4096 bytes and never ends inside a character. For example, 4095
        // ASCII bytes followed by a two-byte character keep only the 4095 bytes. Text that is not
        // valid UTF-8 is reported as "Unknown error".
        const std::string_view kept = utf8Prefix(result.data, maximumErrorBodyBytes);
        std::string detail = isValidUTF8(kept) ? std::string(kept) : "Unknown error";
        throw Error(errorDomain, status, "TTS API error (" + std::to_string(status) + "): " + detail);
    }
    // If the task was cancelled after the audio arrived, this throws before any player exists, so
    // nothing plays and `audioPlayer` is unchanged.
    Task<>::checkCancellation();

    // The size is read here because the data is moved into the player on the next line.
    std::size_t size = result.data.size();
    std::shared_ptr<AudioPlayer> player = factory->playerWithData(std::move(result.data));
    // Assigned only after the factory returns, so a factory that throws leaves the previous player
    // in place.
    audioPlayer = player;
    player->play();
    // Integer division by 1024: 46,000 bytes logs "45KB", and 1023 bytes logs "0KB".
    logLine("🔊 ElevenLabs TTS: playing " + std::to_string(size / 1024) + "KB audio");
}

}  // namespace velmo
