/*
 * Turns one push-to-talk recording into a single upload to the hosted transcription service. The
 * provider checks its key and passes its settings to a session. The session converts each appended
 * buffer under the converter mutex and queues the PCM on its serial state queue.
 * `requestFinalTranscript` drains the converter, marks the state and takes the audio in one
 * synchronous step, then starts `runUpload` on the main thread. `runUpload` sends the audio as a
 * WAV file inside a multipart form, checks the session and cancellation again after the reply, and
 * only then calls back.
 */
#include "voice/OpenAIAudioTranscriptionProvider.h"

#include <nlohmann/json.hpp>

#include "platform/base/Logger.h"
#include "platform/base/UTF8.h"
#include "platform/base/UUID.h"
#include "platform/foundation/Unicode.h"
#include "platform/runtime/MainThreadBound.h"

using namespace std::chrono_literals;

namespace velmo {

namespace {

// The WAV header describes the converter's output: 16 kHz mono 16-bit, so one second of audio is
// 16000 × 2 = 32000 bytes of PCM.
constexpr std::uint32_t kSampleRate = 16000;
constexpr std::uint16_t kChannels = 1;
constexpr std::uint16_t kBitsPerSample = 16;
// Used only to report the WAV size in the failure log. For example, one second of PCM (32000
// bytes) logs 32044.
constexpr std::size_t kWAVHeaderByteCount = 44;

// The answer rules: a 2xx reply's JSON "text" (trimmed, possibly empty), else its plain text.
std::string transcriptFromReply(const URLDataResponse& reply) {
    // A response that is not HTTP fails before any status is read.
    if (!reply.response.isHTTP()) throw OpenAIAudioTranscriptionProviderError("OpenAI transcription returned an invalid response.");
    const int status = reply.response.statusCode;
    if (status < 200 || status > 299) {
        // The error body is cut to `maximumErrorBodyBytes`. If the kept part is not valid UTF-8,
        // the message uses a fixed text instead of raw bytes.
        const std::string_view kept = utf8Prefix(reply.data, OpenAIAudioTranscriptionSession::maximumErrorBodyBytes);
        throw OpenAIAudioTranscriptionProviderError("OpenAI transcription failed: " +
                                                    (isValidUTF8(kept) ? std::string(kept) : std::string("Unknown error")));
    }
    // A JSON "text" member wins even when it is blank: a 2xx reply of {"text":"  "} yields "" with
    // no error. Only a non-JSON body must be non-blank.
    if (auto decoded = TranscriptionResponse::decode(reply.data)) return trimWhitespaceAndNewlines(decoded->text);
    // Plain-text fallback. The body must be valid UTF-8 and non-empty after trimming, otherwise it
    // falls through to the empty-transcript error.
    if (isValidUTF8(reply.data)) {
        std::string text = trimWhitespaceAndNewlines(reply.data);
        if (!text.empty()) return text;
    }
    throw OpenAIAudioTranscriptionProviderError("OpenAI transcription returned an empty transcript.");
}

}  // namespace

std::optional<TranscriptionResponse> TranscriptionResponse::decode(std::string_view body) {
    // With exceptions off, a parse failure yields a discarded value, which is not an object, so
    // malformed JSON returns absent rather than throwing.
    nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    auto text = json.find("text");
    if (text == json.end() || !text->is_string()) return std::nullopt;
    return TranscriptionResponse{text->get<std::string>()};
}

// ---------------------------------------------------------------------------------------------
// Provider

OpenAIAudioTranscriptionProvider::OpenAIAudioTranscriptionProvider(std::optional<std::string> apiKey, std::string modelName)
    : OpenAIAudioTranscriptionProvider(std::move(apiKey), std::move(modelName), Options{}) {}

// An empty key becomes absent, so `isConfigured` and `unavailableExplanation` agree on it. An
// empty model name falls back to `defaultModelName`.
OpenAIAudioTranscriptionProvider::OpenAIAudioTranscriptionProvider(std::optional<std::string> apiKey, std::string modelName,
                                                                   Options options)
    : apiKey_(apiKey && !apiKey->empty() ? std::move(apiKey) : std::nullopt),
      modelName_(modelName.empty() ? std::string(defaultModelName) : std::move(modelName)),
      options_(std::move(options)) {
    // Filled here so every session gets a boundary generator even when the caller's Options leave
    // it empty.
    if (!options_.makeBoundaryIdentifier) options_.makeBoundaryIdentifier = [] { return UUID::random().uuidString(); };
}

std::optional<std::string> OpenAIAudioTranscriptionProvider::unavailableExplanation() const {
    if (apiKey_) return std::nullopt;
    return std::string(notConfiguredMessage);
}

Task<std::shared_ptr<MirrinStreamingTranscriptionSession>> OpenAIAudioTranscriptionProvider::startStreamingSession(
    std::vector<std::string> keyterms, MirrinTranscriptUpdateCallback onTranscriptUpdate,
    MirrinFinalTranscriptCallback onFinalTranscriptReady, MirrinTranscriptionErrorCallback onError) {
    // Without a key no session and no URL session are made, and nothing is sent.
    if (!apiKey_) throw OpenAIAudioTranscriptionProviderError(notConfiguredMessage);
    OpenAIAudioTranscriptionSession::Settings settings;
    settings.apiKey = *apiKey_;
    settings.modelName = modelName_;
    settings.keyterms = std::move(keyterms);
    settings.makeBoundaryIdentifier = options_.makeBoundaryIdentifier;
    settings.maximumBufferedByteCount = options_.maximumBufferedByteCount;
    co_return OpenAIAudioTranscriptionSession::make(std::move(settings), std::move(onTranscriptUpdate), std::move(onFinalTranscriptReady),
                                                    std::move(onError));
}

// ---------------------------------------------------------------------------------------------
// Session

std::shared_ptr<OpenAIAudioTranscriptionSession> OpenAIAudioTranscriptionSession::make(Settings settings,
                                                                                       MirrinTranscriptUpdateCallback onTranscriptUpdate,
                                                                                       MirrinFinalTranscriptCallback onFinalTranscriptReady,
                                                                                       MirrinTranscriptionErrorCallback onError) {
    // Only members can form a `PrivateTag`, so sessions are made through this function and are
    // always owned by a shared pointer, which `weak_from_this` needs.
    return makeMainBound<OpenAIAudioTranscriptionSession>(PrivateTag{}, std::move(settings), std::move(onTranscriptUpdate),
                                                          std::move(onFinalTranscriptReady), std::move(onError));
}

OpenAIAudioTranscriptionSession::OpenAIAudioTranscriptionSession(PrivateTag, Settings settings,
                                                                 MirrinTranscriptUpdateCallback onTranscriptUpdate,
                                                                 MirrinFinalTranscriptCallback onFinalTranscriptReady,
                                                                 MirrinTranscriptionErrorCallback onError)
    : apiKey_(std::move(settings.apiKey)),
      modelName_(std::move(settings.modelName)),
      keyterms_(std::move(settings.keyterms)),
      makeBoundaryIdentifier_(settings.makeBoundaryIdentifier ? std::move(settings.makeBoundaryIdentifier)
                                                              : [] { return UUID::random().uuidString(); }),
      onTranscriptUpdate_(std::move(onTranscriptUpdate)),
      onFinalTranscriptReady_(std::move(onFinalTranscriptReady)),
      onError_(std::move(onError)),
      state_(settings.maximumBufferedByteCount),
      urlSession_(std::make_shared<URLSession>(urlSessionConfiguration())) {}

// Cancelling first stops a transfer still in flight. `runUpload` holds no strong reference across
// the await, so this destructor can run mid-upload.
OpenAIAudioTranscriptionSession::~OpenAIAudioTranscriptionSession() {
    transcriptionUploadTask_.cancel();
    urlSession_.reset();
}

URLSessionConfiguration OpenAIAudioTranscriptionSession::urlSessionConfiguration() {
    URLSessionConfiguration configuration = URLSessionConfiguration::defaultSessionConfiguration();
    // Each request may idle 45 s, and the whole transfer may take 90 s. While offline the session
    // waits for connectivity instead of failing at once.
    configuration.timeoutIntervalForRequest = 45s;
    configuration.timeoutIntervalForResource = 90s;
    configuration.waitsForConnectivity = true;
    return configuration;
}

const std::string& OpenAIAudioTranscriptionSession::transcriptionURL() {
    static const std::string url = "https://api.openai.com/v1/audio/transcriptions";
    return url;
}

void OpenAIAudioTranscriptionSession::appendAudioBuffer(const std::shared_ptr<const AudioPCMBuffer>& buffer) {
    // A null buffer is ignored.
    if (!buffer) return;
    // Queued under the converter's lock, so the request's tail always follows this audio.
    std::lock_guard lock(converterMutex_);
    // Conversion runs on the tap thread. An empty result, when the resampler keeps the samples for
    // later, queues nothing.
    MirrinPCM16Data bytes = audioPCM16Converter_.convert(*buffer);
    if (bytes.empty()) return;
    // Captures `this` without ownership. The state queue is declared last so it is destroyed
    // first, and queued blocks run while `state_` lives. The flags are read on the queue, so
    // buffers in flight after the request or cancel are dropped.
    stateQueue_.async([this, bytes = std::move(bytes)] {
        if (state_.hasRequestedFinalTranscript || state_.isCancelled) return;
        state_.bufferedPCM16AudioData.append(bytes);
    });
}

void OpenAIAudioTranscriptionSession::requestFinalTranscript() {
    // Synchronous, so a `cancel` right after it always finds the upload task.
    std::optional<MirrinPCM16Data> audio;
    {
        // The lock spans the drain and the sync, so no append can convert audio between them.
        // Because the queue is serial, every earlier append's block runs before the sync block,
        // keeping audio order.
        std::lock_guard lock(converterMutex_);
        const MirrinPCM16Data tail = audioPCM16Converter_.drain();
        stateQueue_.sync([&] {
            // A second call, or a call after cancel, leaves `audio` absent, so no second upload
            // starts.
            if (state_.hasRequestedFinalTranscript || state_.isCancelled) return;
            if (!tail.empty()) state_.bufferedPCM16AudioData.append(tail);
            state_.hasRequestedFinalTranscript = true;
            // Handed over rather than copied: nothing appends to the buffer from here on.
            audio = state_.bufferedPCM16AudioData.take();
        });
    }
    if (!audio) return;
    // A weak reference, so the task does not keep the session alive.
    transcriptionUploadTask_ = runUpload(weak_from_this(), std::move(*audio));
    transcriptionUploadTask_.start();
}

void OpenAIAudioTranscriptionSession::cancel() {
    // `isCancelled` is set on the queue. `runUpload`'s synchronous check waits behind this block,
    // so it sees the flag.
    stateQueue_.async([this] {
        state_.isCancelled = true;
        state_.bufferedPCM16AudioData.clear();
    });
    transcriptionUploadTask_.cancel();  // cancels the transfer in flight
    // Releasing the URL session also stops an upload not yet begun: `runUpload` returns when it
    // finds none.
    urlSession_.reset();
}

bool OpenAIAudioTranscriptionSession::isCancelledOnStateQueue() {
    bool cancelled = false;
    // Synchronous, so it observes every block queued before it, including `cancel`'s.
    stateQueue_.sync([&] { cancelled = state_.isCancelled; });
    return cancelled;
}

void OpenAIAudioTranscriptionSession::deliverFinalTranscript(const std::string& text) {
    // `OnceCallback` makes the final transcript fire at most once.
    if (!onFinalTranscriptReady_.isSpent()) onFinalTranscriptReady_(text);
}

Task<void> OpenAIAudioTranscriptionSession::runUpload(std::weak_ptr<OpenAIAudioTranscriptionSession> weakSession, MirrinPCM16Data audio) {
    auto self = weakSession.lock();
    // Each of these bails out silently: session gone, task cancelled, session cancelled, or URL
    // session released.
    if (!self || Task<>::isCurrentCancelled() || self->isCancelledOnStateQueue() || !self->urlSession_) co_return;
    // No audio means no request. The final transcript is "" and no update is sent.
    if (audio.empty()) {
        self->deliverFinalTranscript("");
        co_return;
    }
    // Computed before `audio` is moved, for the failure log.
    const std::size_t wavByteCount = kWAVHeaderByteCount + audio.size();
    auto upload = uploadTranscription(self->urlSession_, self->apiKey_, self->modelName_, makeTranscriptionPrompt(self->keyterms_),
                                      self->makeBoundaryIdentifier_(), std::move(audio));
    // Not held across the upload: destroying the session cancels it.
    self.reset();

    std::string text;
    std::exception_ptr failure;
    try {
        text = co_await upload;
    } catch (...) {
        failure = std::current_exception();
    }

    // After the await the session may be gone or cancelled. In either case nothing is logged or
    // called back.
    self = weakSession.lock();
    if (!self || Task<>::isCurrentCancelled() || self->isCancelledOnStateQueue()) co_return;
    if (failure) {
        logLine("[OpenAI Transcription] ❌ Upload failed (audio size: " + std::to_string(wavByteCount) +
                " bytes): " + describeException(failure));
        if (self->onError_) self->onError_(failure);
        co_return;
    }
    // The update is sent only for non-empty text, and always precedes the final transcript.
    if (!text.empty() && self->onTranscriptUpdate_) self->onTranscriptUpdate_(text);
    self->deliverFinalTranscript(text);
}

Task<std::string> OpenAIAudioTranscriptionSession::uploadTranscription(std::shared_ptr<URLSession> session, std::string apiKey,
                                                                       std::string modelName, std::optional<std::string> prompt,
                                                                       std::string boundaryIdentifier, MirrinPCM16Data audio) {
    const std::string authorization = "Bearer " + apiKey;
    // Checked before the request is built, so a key with CR or LF never reaches a header.
    if (!isValidHTTPHeaderValue(authorization))
        throw OpenAIAudioTranscriptionProviderError("The API key holds a line break (CR or LF) and cannot be sent; nothing was sent.");
    const std::string boundary = "Boundary-" + boundaryIdentifier;

    URLRequest request(transcriptionURL(), requestTimeout);
    request.httpMethod = "POST";
    request.setValue(authorization, "Authorization");
    request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
    {
        // At most two copies of the audio live at once: the PCM and the WAV, then the WAV and the
        // body. Only the body travels.
        std::vector<std::uint8_t> wav = makeWAVData(audio, kSampleRate, kChannels, kBitsPerSample);
        // Swapping with an empty buffer frees the PCM now, not when the coroutine frame ends.
        MirrinPCM16Data().swap(audio);
        request.httpBody = makeMultipartBody(boundary, modelName, prompt, wav);
    }

    // A reply longer than this ends in `dataLengthExceedsMaximum`, which is turned into a readable
    // error below.
    request.maximumBodyBytes = maximumReplyBytes;
    // A few bytes more, so the cut sees whether a character crosses the bound.
    request.maximumErrorBodyBytes = maximumErrorBodyBytes + 4;

    auto transfer = session->data(std::move(request));
    URLDataResponse reply;
    try {
        reply = co_await transfer;
    } catch (const URLError& error) {
        // Other URL errors are rethrown unchanged.
        if (error.urlCode() != URLError::dataLengthExceedsMaximum) throw;
        throw OpenAIAudioTranscriptionProviderError("OpenAI transcription reply is longer than " + std::to_string(maximumReplyBytes) +
                                                    " bytes.");
    }
    co_return transcriptFromReply(reply);
}

std::optional<std::string> OpenAIAudioTranscriptionSession::makeTranscriptionPrompt(const std::vector<std::string>& keyterms) {
    // For example, keyterms {" alpha ", "", "beta"} give terms "alpha, beta", and the prompt ends
    // "such as: alpha, beta.".
    std::string terms;
    for (const auto& keyterm : keyterms) {
        std::string term = trimWhitespaceAndNewlines(keyterm);
        if (term.empty()) continue;
        if (!terms.empty()) terms += ", ";
        terms += term;
    }
    if (terms.empty()) return std::nullopt;
    return "This is a short push-to-talk transcript for a coding and product app. Expect product names, technical terms, "
           "and app-specific vocabulary such as: " +
           terms + ".";
}

// Writes one part: the delimiter line, the Content-Disposition header, a blank line, then the
// value, each line ending in CR LF.
void OpenAIAudioTranscriptionSession::appendFormField(std::string& body, const std::string& boundary, const std::string& name,
                                                      const std::string& value) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
}

std::string OpenAIAudioTranscriptionSession::makeMultipartBody(const std::string& boundary, const std::string& modelName,
                                                               const std::optional<std::string>& prompt,
                                                               const std::vector<std::uint8_t>& wavData) {
    static constexpr std::string_view fileHeader =
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"voice-input.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
    std::string body;
    // Sized once: the audio is by far the largest part and is not copied twice.
    body.reserve(512 + 6 * boundary.size() + modelName.size() + (prompt ? prompt->size() : 0) + wavData.size());
    appendFormField(body, boundary, "model", modelName);
    appendFormField(body, boundary, "language", "en");
    appendFormField(body, boundary, "response_format", "json");
    if (prompt) appendFormField(body, boundary, "prompt", *prompt);
    body += "--";
    body += boundary;
    body += fileHeader;
    // The WAV bytes go in raw; multipart needs no encoding here.
    body.append(reinterpret_cast<const char*>(wavData.data()), wavData.size());
    // The closing delimiter is the boundary followed by "--".
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    return body;
}

}  // namespace velmo
