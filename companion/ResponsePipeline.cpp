/*
 * Turns a final transcript into a reply that is spoken and may also point at something on screen.
 * The reply task captures every display, sends the labelled screenshots, the kept conversation
 * history and the transcript to the messages client, and reads a point tag out of the reply. When
 * the tag has a coordinate and one capture is the cursor's display, it publishes the pointed spot
 * there, then stores the exchange and hands the text to the speech client. Each new transcript
 * first cancels the running task and stops speech, so only the latest one goes on. `stop` marks
 * the pipeline as stopping so a transfer it cuts short is not reported, and `resume` clears that
 * mark. The published voice state goes to processing during the work, and to responding and then
 * idle, or straight to idle, at its end.
 */
#include "companion/ResponsePipeline.h"

#include <stdexcept>

#include "companion/CompanionSystemPrompt.h"
#include "companion/ScreenshotPointing.h"
#include "platform/base/Logger.h"
#include "platform/foundation/Unicode.h"
#include "platform/runtime/MainThreadBound.h"

namespace velmo {

// All four shared dependencies are required. Building through `makeMainBound` with the private tag
// keeps this the only way to get an instance.
std::shared_ptr<ResponsePipeline> ResponsePipeline::create(Dependencies dependencies) {
    if (!dependencies.state || !dependencies.clients || !dependencies.events || !dependencies.screens)
        throw std::invalid_argument(
            "ResponsePipeline: the published state, the service clients, the usage events and the screen layer are needed");
    return makeMainBound<ResponsePipeline>(PrivateTag{}, std::move(dependencies));
}

ResponsePipeline::ResponsePipeline(PrivateTag, Dependencies dependencies)
    : state_(std::move(dependencies.state)),
      clients_(std::move(dependencies.clients)),
      events_(std::move(dependencies.events)),
      screens_(std::move(dependencies.screens)) {}

const std::vector<ConversationExchange>& ResponsePipeline::conversationHistory() const {
    sequenceChecker_.check();
    return conversationHistory_;
}

const Task<void>& ResponsePipeline::currentResponseTask() const {
    sequenceChecker_.check();
    return currentResponseTask_;
}

// The closure holds only a weak pointer, so it does not keep the pipeline alive. Because `events_`
// is captured by value, the log line and the usage event still go out after the pipeline is gone.
// Only the published transcript and the submission are skipped then.
std::function<void(const std::string&)> ResponsePipeline::finalTranscriptHandler() {
    sequenceChecker_.check();
    std::weak_ptr<ResponsePipeline> weak = weak_from_this();
    return [weak, events = events_](const std::string& transcript) {
        if (auto self = weak.lock()) self->state_->lastTranscript = transcript;
        logLine("🗣️ Companion received transcript: " + transcript);
        events->userMessageSent(transcript);
        if (auto self = weak.lock()) self->submitTranscript(transcript);
    };
}

// Cancels the running reply task, if any, and silences speech that may already be playing from an
// earlier reply.
void ResponsePipeline::interrupt() {
    sequenceChecker_.check();
    if (currentResponseTask_.isValid()) currentResponseTask_.cancel();
    clients_->stopSpeech();
}

// Interrupting first means an earlier reply cannot go on speaking or publishing after this one
// starts. The task captures `self`, which keeps the pipeline alive until the task ends.
void ResponsePipeline::submitTranscript(const std::string& transcript) {
    sequenceChecker_.check();
    interrupt();
    auto self = shared_from_this();
    currentResponseTask_ = startTask([self, transcript]() -> Task<void> {
        auto response = runResponse(self, transcript);
        co_await response;
    });
}

// `stopping_` is set before the cancel so the cancelled task's error path sees
// `stoppedByApplication` and reports nothing. The stored task is then replaced by an empty one.
void ResponsePipeline::stop() {
    sequenceChecker_.check();
    stopping_ = true;
    if (currentResponseTask_.isValid()) currentResponseTask_.cancel();
    currentResponseTask_ = Task<void>();
}

void ResponsePipeline::resume() {
    sequenceChecker_.check();
    stopping_ = false;
}

// `self` keeps the pipeline alive for the whole coroutine, which is what makes the plain
// references to its state and events below hold across every `co_await`.
Task<void> ResponsePipeline::runResponse(std::shared_ptr<ResponsePipeline> self, std::string transcript) {
    CompanionPublishedState& state = *self->state_;
    CompanionUsageEvents& events = *self->events_;
    auto cancelled = [] { return Task<>::isCurrentCancelled(); };
    // The application is going away: the transfer it cut short is not worth a report.
    auto stoppedByApplication = [&] { return self->stopping_ && cancelled(); };
    // Cancellation errors and transfers cut short by `stop` are neither counted nor logged. A
    // cancelled task leaves the voice state to whatever cancelled it rather than forcing idle.
    auto requestFailed = [&](const std::exception_ptr& error) {
        if (!isCancellationError(error) && !stoppedByApplication()) {
            events.responseError(localizedDescriptionOf(error));
            logLine("⚠️ Companion response error: " + describeException(error));
        }
        if (!cancelled()) state.voiceState = CompanionVoiceState::idle;
    };

    state.voiceState = CompanionVoiceState::processing;

    // `outcomeOf` turns a thrown failure into the `error` field, so the failure takes the same
    // path as a failed request.
    auto captured = co_await outcomeOf(captureAllDisplays(self->screens_));
    if (captured.error) {
        requestFailed(captured.error);
        co_return;
    }
    // Cancellation is checked after every await, because a newer transcript or `stop` may have
    // cancelled the task while it waited.
    if (cancelled()) co_return;
    const std::vector<CompanionScreenCapture>& captures = *captured.value;

    std::vector<ClaudeAPI::Image> images;
    images.reserve(captures.size());
    for (const auto& c : captures) images.push_back(labelledImageOf(c));
    std::vector<ClaudeAPI::HistoryPair> history;
    // Earlier exchanges are copied into the request so the reply can follow on from them. The
    // current transcript is sent apart from them.
    for (const auto& exchange : self->conversationHistory_) history.push_back({exchange.userTranscript, exchange.assistantResponse});

    auto replied = co_await outcomeOf(
        self->clients_->claudeAPI()->streamMessage(std::move(images), std::string(companionSystemPrompt), std::move(history), transcript));
    if (replied.error) {
        requestFailed(replied.error);
        co_return;
    }
    if (cancelled()) co_return;

    // Without a coordinate, the reply is only spoken and its label, or "no element", is logged.
    ParsedPointTag parsed = parsePointTag(*replied.value);
    const CompanionScreenCapture* cursorCapture = nullptr;
    if (parsed.coordinate) {
        // Idle is set as soon as a coordinate is known, before speech begins.
        state.voiceState = CompanionVoiceState::idle;  // the cursor flies while the answer is spoken
        cursorCapture = cursorCaptureIn(captures);
    }
    // Pointing also needs the capture of the display under the cursor. Without it the reply is
    // only logged and spoken.
    if (parsed.coordinate && cursorCapture) {
        state.detectedElementScreenLocation = screenPointOf(*parsed.coordinate, *cursorCapture);
        state.detectedElementDisplayFrame = cursorCapture->displayFrame;
        events.elementPointed(parsed.elementLabel);
        // `saturatedWholeNumber` keeps the logged coordinates whole, even when the reply gives
        // huge values.
        logLine("🎯 Element pointing: (" + std::to_string(saturatedWholeNumber(parsed.coordinate->x)) + ", " +
                std::to_string(saturatedWholeNumber(parsed.coordinate->y)) + ") → \"" + parsed.elementLabel.value_or("element") + "\"");
    } else {
        logLine("🎯 Element pointing: " + parsed.elementLabel.value_or("no element"));
    }

    auto& history_ = self->conversationHistory_;
    history_.push_back({transcript, parsed.spokenText});
    // Only the newest exchanges are kept. With a cap of 10 and 11 stored, one erase removes the
    // oldest single exchange.
    if (history_.size() > maximumConversationExchanges)
        history_.erase(history_.begin(), history_.begin() + std::ptrdiff_t(history_.size() - maximumConversationExchanges));
    logLine("🧠 Conversation history: " + std::to_string(history_.size()) + " exchanges");

    events.aiResponseReceived(parsed.spokenText);

    // A reply that is only whitespace is not sent to speech, and the state goes back to idle.
    if (trimWhitespaceAndNewlines(parsed.spokenText).empty()) {
        if (!cancelled()) state.voiceState = CompanionVoiceState::idle;
        co_return;
    }
    auto spoken = co_await outcomeOf(self->clients_->elevenLabsTTSClient()->speakText(parsed.spokenText));
    if (spoken.error) {
        // A speech failure caused by `stop` ends the task silently. Any other failure is counted
        // and logged, and the state returns to idle unless the task was cancelled.
        if (stoppedByApplication()) co_return;
        events.ttsError(localizedDescriptionOf(spoken.error));
        logLine("⚠️ ElevenLabs TTS error: " + describeException(spoken.error));
        if (!cancelled()) state.voiceState = CompanionVoiceState::idle;
        co_return;
    }
    // `speakText` has returned, so responding is set and then idle at once. Observers of the
    // published state see both values.
    state.voiceState = CompanionVoiceState::responding;  // playback has begun
    if (!cancelled()) state.voiceState = CompanionVoiceState::idle;
}

}  // namespace velmo
