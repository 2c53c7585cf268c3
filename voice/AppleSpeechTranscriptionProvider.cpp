/*
 * Provides dictation through SpeechRecognizer behind the Mirrin streaming interface. The provider
 * picks a recognizer for the current locale, falling back to "en-US" and then to the default; each
 * session starts its recognition task as it is made. Audio buffers go into the request until
 * requestFinalTranscript ends the audio; results come back on the recognizer's delivery thread,
 * where each partial updates the latest text and the update callback, and a final result or an
 * error after the final request delivers the final transcript. The atomic flag is the only state
 * shared between the tap thread and the requesting thread.
 */
#include "voice/AppleSpeechTranscriptionProvider.h"

#include <atomic>

#include "platform/foundation/Unicode.h"
#include "platform/runtime/MainThreadBound.h"
#include "platform/runtime/OnceCallback.h"

namespace velmo {

namespace {

class AppleSpeechTranscriptionSession final : public MirrinStreamingTranscriptionSession,
                                              public std::enable_shared_from_this<AppleSpeechTranscriptionSession> {
    // The explicit default constructor keeps a braced {} from making a tag, and the tag is
    // private, so only make() can construct the public constructor that makeMainBound needs.
    struct PrivateTag {
        explicit PrivateTag() = default;
    };

public:
    // Creates the session and starts recognising at once, before the first buffer arrives.
    static std::shared_ptr<AppleSpeechTranscriptionSession> make(const std::shared_ptr<SpeechRecognizer>& recognizer,
                                                                 MirrinTranscriptUpdateCallback onTranscriptUpdate,
                                                                 MirrinFinalTranscriptCallback onFinalTranscriptReady,
                                                                 MirrinTranscriptionErrorCallback onError) {
        auto session = makeMainBound<AppleSpeechTranscriptionSession>(PrivateTag{}, std::move(onTranscriptUpdate),
                                                                      std::move(onFinalTranscriptReady), std::move(onError));
        auto& request = *session->recognitionRequest_;
        request.shouldReportPartialResults = true;
        request.taskHint = SpeechRecognitionTaskHint::dictation;
        request.addsPunctuation = true;
        // On-device recognition is required only where the recognizer supports it; otherwise the
        // choice stays the request's.
        if (recognizer->supportsOnDeviceRecognition()) request.requiresOnDeviceRecognition = true;
        // The task holds the session only weakly, so results arriving after the session is gone
        // are dropped rather than keeping it alive.
        std::weak_ptr<AppleSpeechTranscriptionSession> weak = session;
        session->recognitionTask_ = recognizer->recognitionTask(
            session->recognitionRequest_, [weak](const std::optional<SpeechRecognitionResult>& result, std::exception_ptr error) {
                if (auto self = weak.lock()) self->handleRecognitionResult(result, error);
            });
        return session;
    }

    AppleSpeechTranscriptionSession(PrivateTag, MirrinTranscriptUpdateCallback onTranscriptUpdate,
                                    MirrinFinalTranscriptCallback onFinalTranscriptReady, MirrinTranscriptionErrorCallback onError)
        : onTranscriptUpdate_(std::move(onTranscriptUpdate)),
          onFinalTranscriptReady_(std::move(onFinalTranscriptReady)),
          onError_(std::move(onError)) {}

    ~AppleSpeechTranscriptionSession() override {
        // A session dropped without cancel() still stops its task.
        if (recognitionTask_) recognitionTask_->cancel();
    }

    double finalTranscriptFallbackDelaySeconds() const override { return finalTranscriptFallbackDelaySeconds_; }

    void appendAudioBuffer(const std::shared_ptr<const AudioPCMBuffer>& buffer) override {
        // Read on the tap thread while the main thread may be requesting the final transcript.
        if (hasRequestedFinalTranscript_.load(std::memory_order_acquire)) return;
        // Buffers arriving after the final request are dropped by the check above, since the audio
        // has already ended.
        recognitionRequest_->appendAudioPCMBuffer(buffer);
    }

    void requestFinalTranscript() override {
        // exchange makes the second and later calls no-ops, so endAudio is sent only once.
        if (hasRequestedFinalTranscript_.exchange(true, std::memory_order_acq_rel)) return;
        recognitionRequest_->endAudio();
    }

    void cancel() override {
        // Clearing the task makes later cancels and the destructor skip it; the final-request flag
        // is left as it was.
        if (!recognitionTask_) return;
        recognitionTask_->cancel();
        recognitionTask_.reset();
    }

private:
    // On the recogniser's delivery thread.
    void handleRecognitionResult(const std::optional<SpeechRecognitionResult>& result, std::exception_ptr error) {
        // Worked case: after requestFinalTranscript with text "hello so far", an error delivers
        // "hello so far" as the final transcript; with only whitespace recognised, the same error
        // goes to onError_.
        if (result) {
            latestRecognizedText_ = result->formattedString;
            if (onTranscriptUpdate_) onTranscriptUpdate_(latestRecognizedText_);
            if (result->isFinal) {
                deliverFinalTranscript();
                return;  // an error passed along with a final result is not looked at
            }
        }
        if (!error) return;
        if (hasRequestedFinalTranscript_.load(std::memory_order_acquire) && !trimWhitespaceAndNewlines(latestRecognizedText_).empty()) {
            deliverFinalTranscript();
            return;
        }
        if (onError_) onError_(error);
    }

    void deliverFinalTranscript() {
        // Calls the final callback only while isSpent() is false, so a second final result does
        // not deliver again.
        if (!onFinalTranscriptReady_.isSpent()) onFinalTranscriptReady_(latestRecognizedText_);
    }

    const double finalTranscriptFallbackDelaySeconds_ = 1.8;
    const std::shared_ptr<SpeechAudioBufferRecognitionRequest> recognitionRequest_ =
        std::make_shared<SpeechAudioBufferRecognitionRequest>();
    std::shared_ptr<SpeechRecognitionTask> recognitionTask_;
    const MirrinTranscriptUpdateCallback onTranscriptUpdate_;
    OnceCallback<const std::string&> onFinalTranscriptReady_;  // delivery thread only
    const MirrinTranscriptionErrorCallback onError_;
    std::string latestRecognizedText_;  // delivery thread only
    std::atomic<bool> hasRequestedFinalTranscript_{false};
};

}  // namespace

AppleSpeechTranscriptionProvider::AppleSpeechTranscriptionProvider()
    : AppleSpeechTranscriptionProvider(&SpeechRecognizer::make, &SpeechRecognizer::currentLocaleIdentifier) {}

AppleSpeechTranscriptionProvider::AppleSpeechTranscriptionProvider(RecognizerFactory makeRecognizer,
                                                                   std::function<std::string()> currentLocaleIdentifier)
    : makeRecognizer_(std::move(makeRecognizer)),
      currentLocaleIdentifier_(std::move(currentLocaleIdentifier)) {}

std::shared_ptr<SpeechRecognizer> AppleSpeechTranscriptionProvider::makeSpeechRecognizer() const {
    // With no factory there is no recognizer, so prepare() does nothing and startStreamingSession
    // fails.
    if (!makeRecognizer_) return nullptr;
    // Without a locale function the first attempt gets an empty identifier.
    const std::string current = currentLocaleIdentifier_ ? currentLocaleIdentifier_() : std::string();
    if (auto recognizer = makeRecognizer_(current)) return recognizer;
    if (auto recognizer = makeRecognizer_(std::string("en-US"))) return recognizer;
    // Last try: nullopt, leaving the locale to the recognizer factory.
    return makeRecognizer_(std::nullopt);
}

void AppleSpeechTranscriptionProvider::prepare() {
    if (auto recognizer = makeSpeechRecognizer()) recognizer->prepare();
}

Task<std::shared_ptr<MirrinStreamingTranscriptionSession>> AppleSpeechTranscriptionProvider::startStreamingSession(
    std::vector<std::string> keyterms, MirrinTranscriptUpdateCallback onTranscriptUpdate,
    MirrinFinalTranscriptCallback onFinalTranscriptReady, MirrinTranscriptionErrorCallback onError) {
    auto recognizer = makeSpeechRecognizer();
    // Only when all three attempts give no recognizer does the task fail with this error.
    if (!recognizer) throw AppleSpeechTranscriptionProviderError("dictation is not available on this mac.");
    co_return AppleSpeechTranscriptionSession::make(recognizer, std::move(onTranscriptUpdate), std::move(onFinalTranscriptReady),
                                                    std::move(onError));
}

}  // namespace velmo
