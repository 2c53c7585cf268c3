/*
 * Runs one push-to-talk dictation at a time on the main thread. It checks permissions, starts the
 * microphone tap at once, opens a streaming transcription session and feeds audio to it. On
 * release it asks for the final transcript, with a delayed fallback that finishes anyway. Every
 * state change goes through transition, which asks nextDictationState for the next state and
 * republishes the derived flags. The tap runs on the audio thread and shares TapState with the
 * main thread under its mutex: buffers heard before the session is ready are kept and handed over
 * first. Asynchronous callbacks carry the session tag they were made for and are dropped on the
 * main thread once that tag is no longer active; finishDictation and cancelDictation both end in
 * resetDictationState.
 */
#include "voice/MirrinDictationManager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>

#include "platform/base/Error.h"
#include "platform/base/Logger.h"
#include "platform/foundation/Unicode.h"
#include "platform/runtime/MainThreadBound.h"

namespace velmo {

namespace {
// Negative infinity makes the first power sample of a dictation pass the interval check, since now
// minus it is infinite.
constexpr double kDistantPast = -std::numeric_limits<double>::infinity();
// An exception whose text equals this generic wording gets the caller's fallback message instead.
const char* kGenericErrorDescription = "The operation couldn\u2019t be completed.";
}  // namespace

// What the tap thread works with, under the mutex: the dictation being recorded, its session
// once that is ready, and what the microphone heard before. Every buffer is handed to the session
// under the mutex, so the kept ones and the new ones reach it one at a time, in order.
struct MirrinDictationManager::TapState {
    std::mutex mutex;
    std::shared_ptr<MirrinStreamingTranscriptionSession> session;
    // The tap keeps or forwards buffers only while this equals the tag it was installed with; it
    // is set to 0 when the session is cleared.
    std::uint64_t sessionTag = 0;
    std::vector<std::shared_ptr<const AudioPCMBuffer>> keptAudio;
    double keptSeconds = 0;

    // A buffer that would push the total past audioKeptUntilSessionIsReady is dropped without
    // advancing keptSeconds, so the earliest audio is what is kept; a rate that is not positive
    // counts as zero seconds.
    void keep(const std::shared_ptr<const AudioPCMBuffer>& buffer) {
        const double rate = buffer->format().sampleRate;
        const double seconds = rate > 0 ? buffer->frameLength() / rate : 0;
        if (keptSeconds + seconds > audioKeptUntilSessionIsReady.count()) return;  // the start of the speech matters most
        keptSeconds += seconds;
        keptAudio.push_back(buffer);
    }
    void forgetKeptAudio() {
        keptAudio.clear();
        keptSeconds = 0;
    }
};

// Names used in log lines; the fallback covers a value outside the enumeration.
std::string caseName(MirrinDictationStartSource source) {
    switch (source) {
        case MirrinDictationStartSource::microphoneButton:
            return "microphoneButton";
        case MirrinDictationStartSource::keyboardShortcut:
            return "keyboardShortcut";
    }
    return "unknown";
}

// Throws invalid_argument unless the provider, engine and authorization are all present;
// activateApplication may be empty and is checked before use.
std::shared_ptr<MirrinDictationManager> MirrinDictationManager::create(Dependencies dependencies) {
    if (!dependencies.transcriptionProvider || !dependencies.audioEngine || !dependencies.authorization)
        throw std::invalid_argument(
            "MirrinDictationManager: a transcription provider, an audio engine and the media authorization are needed");
    auto manager = makeMainBound<MirrinDictationManager>(PrivateTag{}, std::move(dependencies));
    // A microphone that becomes usable is readied for the next press.
    std::weak_ptr<MirrinDictationManager> weak = manager;
    // The observer holds only a weak pointer and hops to the main thread before touching the
    // manager, so the subscription neither keeps the manager alive nor runs it off the main
    // thread.
    manager->microphoneChanges_ = manager->authorization_->observeMicrophoneChanges([weak] {
        MainLoop::postToMain([weak] {
            if (auto m = weak.lock()) m->prepareMicrophone();
        });
    });
    manager->prepareMicrophone();
    // The first press should not wait for a recogniser's model to load while the user speaks.
    manager->transcriptionProvider_->prepare();
    return manager;
}

// Prepares the engine only while idle and only with microphone access authorized; otherwise it
// does nothing.
void MirrinDictationManager::prepareMicrophone() {
    if (state_ != MirrinDictationState::idle) return;
    if (authorization_->microphoneAuthorizationStatus() != MediaAuthorizationStatus::authorized) return;
    audioEngine_->prepare();
}

MirrinDictationManager::MirrinDictationManager(PrivateTag, Dependencies dependencies)
    : transcriptionProvider_(std::move(dependencies.transcriptionProvider)),
      audioEngine_(std::move(dependencies.audioEngine)),
      authorization_(std::move(dependencies.authorization)),
      activateApplication_(std::move(dependencies.activateApplication)),
      tapState_(std::make_shared<TapState>()),
      lastRecordedAudioPowerSampleDate_(kDistantPast) {
    // The provider's display name is published once, at construction.
    transcriptionProviderDisplayName_.set(transcriptionProvider_->displayName());
}

MirrinDictationManager::~MirrinDictationManager() = default;

// Built once; these terms come before the contextual ones when the two lists are merged at each
// session start.
const std::vector<std::string>& MirrinDictationManager::builtInKeyterms() {
    static const std::vector<std::string> terms = {"tinkerloom", "Korvale", "Codex",  "Claude",  "Anthropic", "OpenAI",
                                                   "SwiftUI",    "Xcode",   "Vercel", "Next.js", "localhost"};
    return terms;
}

bool MirrinDictationManager::isDictationBusy() const {
    sequenceChecker_.check();
    return state_ != MirrinDictationState::idle;
}

namespace {
// One flag per published boolean, so transition can assign them by name in a chosen order.
enum class Flag { preparing, microphone, keyboard, keyboardSession, finalizing };
constexpr Flag kAllFlags[] = {Flag::preparing, Flag::microphone, Flag::keyboard, Flag::keyboardSession, Flag::finalizing};

// The flags an event assigns, in the order it assigns them.
std::span<const Flag> flagsAssignedBy(MirrinDictationEvent event) {
    static constexpr Flag preparingOnly[] = {Flag::preparing};
    static constexpr Flag began[] = {Flag::finalizing, Flag::microphone, Flag::keyboard, Flag::keyboardSession};
    static constexpr Flag stopped[] = {Flag::microphone, Flag::keyboard, Flag::finalizing};
    switch (event) {
        case MirrinDictationEvent::startRequested:
        case MirrinDictationEvent::preparationEnded:
            return preparingOnly;
        case MirrinDictationEvent::dictationBegan:
            return began;
        case MirrinDictationEvent::stopRequested:
            return stopped;
        case MirrinDictationEvent::finishBegan:
            // finishBegan names no flag, so only the flags whose values change are assigned.
            return {};
        case MirrinDictationEvent::reset:
            return kAllFlags;
    }
    return {};
}
}  // namespace

// Returns false and leaves everything unchanged when nextDictationState refuses the event; the
// refusal is logged.
bool MirrinDictationManager::transition(MirrinDictationEvent event) {
    const auto next = nextDictationState(state_, event);
    if (!next) {
        logLine("⚠️ MirrinDictationManager: " + caseName(event) + " refused while " + caseName(state_));
        return false;
    }
    state_ = *next;
    // All flag values are derived from the new state and the start source, never stored
    // separately.
    const MirrinDictationFlags flags = dictationFlags(state_, activeStartSource_);
    auto field = [&](Flag flag) -> std::pair<Published<bool>*, bool> {
        switch (flag) {
            case Flag::preparing:
                return {&isPreparingToRecord_, flags.isPreparingToRecord};
            case Flag::microphone:
                return {&isRecordingFromMicrophoneButton_, flags.isRecordingFromMicrophoneButton};
            case Flag::keyboard:
                return {&isRecordingFromKeyboardShortcut_, flags.isRecordingFromKeyboardShortcut};
            case Flag::keyboardSession:
                return {&isKeyboardShortcutSessionActiveOrFinalizing_, flags.isKeyboardShortcutSessionActiveOrFinalizing};
            case Flag::finalizing:
                return {&isFinalizingTranscript_, flags.isFinalizingTranscript};
        }
        return {nullptr, false};
    };
    // The flags the event names are assigned (subscribers hear them even when equal); any
    // other flag only when it no longer matches the state.
    const auto named = flagsAssignedBy(event);
    // Named flags are assigned even when unchanged, so subscribers hear them.
    for (Flag flag : named) {
        auto [published, value] = field(flag);
        *published = value;
    }
    // By now the named flags already match, so this loop touches only the other flags that drifted
    // from the state.
    for (Flag flag : kAllFlags) {
        auto [published, value] = field(flag);
        if (**published != value) *published = value;
    }
    return true;
}

// The final transcript is submitted automatically only when the draft is blank after trimming;
// otherwise it is appended to the draft.
Task<void> MirrinDictationManager::startPushToTalkFromKeyboardShortcut(std::string currentDraftText,
                                                                       std::function<void(const std::string&)> updateDraftText,
                                                                       std::function<void(const std::string&)> submitDraftText) {
    sequenceChecker_.check();
    const bool submit = trimWhitespaceAndNewlines(currentDraftText).empty();
    return startDictation(MirrinDictationStartSource::keyboardShortcut, std::move(currentDraftText),
                          MirrinDictationDraftCallbacks{std::move(updateDraftText), std::move(submitDraftText)}, submit);
}

Task<void> MirrinDictationManager::startDictation(MirrinDictationStartSource source, std::string draftText,
                                                  MirrinDictationDraftCallbacks callbacks, bool shouldAutomaticallySubmitFinalDraft) {
    sequenceChecker_.check();
    // shared_from_this keeps the manager alive for as long as the start coroutine runs.
    return runStartDictation(shared_from_this(), source, std::move(draftText), std::move(callbacks), shouldAutomaticallySubmitFinalDraft);
}

namespace {
// Why a start found no usable microphone: a missing sound server or capture device is no denial.
std::string refusalLine(AudioInputAvailability availability) {
    switch (availability) {
        case AudioInputAvailability::noSoundServer:
            return "🎙️ MirrinDictationManager: no audio input source (no sound server)";
        case AudioInputAvailability::noCaptureDevice:
            return "🎙️ MirrinDictationManager: no audio input source (no capture device)";
        case AudioInputAvailability::available:
            break;
    }
    return "🎙️ MirrinDictationManager: permissions missing or denied";
}
}  // namespace

// progress tells how far the start got: preparing only ends the preparing flag, stateSet resets
// the dictation, and sessionOpening first stops audio and cancels the session, then resets.
void MirrinDictationManager::abandonStart(const std::string& line, StartProgress progress) {
    logLine(line);
    switch (progress) {
        case StartProgress::preparing:
            transition(MirrinDictationEvent::preparationEnded);
            return;
        case StartProgress::sessionOpening:
            stopAudioEngineAndRemoveTap();
            if (activeTranscriptionSession_) activeTranscriptionSession_->cancel();
            [[fallthrough]];
        case StartProgress::stateSet:
            resetDictationState();
            return;
    }
}

Task<void> MirrinDictationManager::runStartDictation(std::shared_ptr<MirrinDictationManager> self, MirrinDictationStartSource source,
                                                     std::string draftText, MirrinDictationDraftCallbacks callbacks, bool autoSubmit) {
    MirrinDictationManager& m = *self;
    // A press while a dictation is active or being prepared is ignored.
    if (m.isDictationBusy()) co_return;
    logLine("🎙️ MirrinDictationManager: start requested (" + caseName(source) + ")");

    // When a permission is still undetermined, the application is activated and the coroutine
    // waits initialPermissionsSettleDelay; a cancellation thrown by the wait is swallowed so the
    // checks below handle it.
    if (m.shouldRequestInitialPermissions()) {
        logLine("🎙️ MirrinDictationManager: requesting initial permissions");
        if (m.activateApplication_) m.activateApplication_();
        try {
            co_await sleepFor(initialPermissionsSettleDelay);
        } catch (const CancellationError&) {
            // A release during the wait is noticed by the checks below.
        }
    }

    // stopPushToTalk, cancelDictation and resetDictationState each replace
    // pendingStartRequestIdentifier_, so a mismatch below means one of them ran while permissions
    // were awaited.
    const std::uint64_t requestIdentifier = m.newIdentifier();
    m.pendingStartRequestIdentifier_ = requestIdentifier;
    m.lastErrorMessage_ = std::nullopt;
    m.currentPermissionProblem_ = std::nullopt;
    m.transition(MirrinDictationEvent::startRequested);

    Task<bool> permissions = requestPermissionsIfNeeded(self);
    const bool granted = co_await permissions;
    if (!granted) {
        // A missing sound server or capture device is no denial: the line says which it is.
        m.abandonStart(refusalLine(m.authorization_->audioInputAvailability()), StartProgress::preparing);
        co_return;
    }
    if (Task<>::isCurrentCancelled()) {
        m.abandonStart("🎙️ MirrinDictationManager: start cancelled (shortcut released during permission check)",
                       StartProgress::preparing);
        co_return;
    }
    if (m.pendingStartRequestIdentifier_ != requestIdentifier) {
        m.abandonStart("🎙️ MirrinDictationManager: start request superseded", StartProgress::preparing);
        co_return;
    }

    // The draft, callbacks and source are stored only once permissions are granted and the request
    // is still current, so a refused start leaves the previous values untouched.
    m.draftTextBeforeCurrentDictation_ = draftText;
    m.latestRecognizedText_.clear();
    m.draftCallbacks_ = callbacks;
    m.activeStartSource_ = source;
    m.shouldAutomaticallySubmitFinalDraft_ = autoSubmit;
    m.transition(MirrinDictationEvent::dictationBegan);
    m.currentAudioPowerLevel_ = 0.0;
    // The meter history starts full of floor values, at its fixed length.
    m.recordedAudioPowerHistory_ = std::vector<double>(audioPowerHistoryLength, audioPowerHistoryFloor);
    m.microphoneButtonRecordingStartedAt_ = std::nullopt;
    m.lastRecordedAudioPowerSampleDate_ = kDistantPast;

    if (Task<>::isCurrentCancelled()) {
        m.abandonStart("🎙️ MirrinDictationManager: start cancelled (shortcut released before recording began)",
                       StartProgress::stateSet);
        co_return;
    }

    // A fresh tag for this session, distinct from the request identifier, so callbacks from an
    // older session can be recognized.
    const std::uint64_t sessionTag = m.newIdentifier();
    std::exception_ptr failure;
    bool stillCurrent = true;
    // The exception is only captured here, so the tag check below runs before any failure is
    // handled.
    try {
        Task<bool> opening = openTranscriptionSession(self, sessionTag);
        stillCurrent = co_await opening;
    } catch (...) {
        failure = std::current_exception();
    }
    // The tag changes when resetDictationState sets it to 0 or a newer start opens a session;
    // stillCurrent is false when openTranscriptionSession found itself replaced after the await.
    if (m.activeSessionTag_ != sessionTag || !stillCurrent) {
        // The dictation was torn down (cancelled, or failed) while the session was opening; what
        // this start opened is already cancelled and the newer state is not ours to touch.
        logLine("🎙️ MirrinDictationManager: start request superseded");
        co_return;
    }
    if (failure) {
        // The error message is set before the teardown, and resetDictationState does not clear
        // lastErrorMessage_, so it survives for display.
        m.transition(MirrinDictationEvent::preparationEnded);
        m.lastErrorMessage_ = userFacingErrorMessage(failure, "couldn't start voice input. try again.");
        // An engine that failed to start leaves an open session behind: cancel it, not only release it.
        m.abandonStart("❌ MirrinDictationManager: failed to start recognition session (" + m.transcriptionProvider_->displayName() +
                           "): " + describeException(failure),
                       StartProgress::sessionOpening);
        co_return;
    }
    if (Task<>::isCurrentCancelled()) {
        m.abandonStart("🎙️ MirrinDictationManager: start cancelled (shortcut released during session start)",
                       StartProgress::sessionOpening);
        co_return;
    }

    // The start time is recorded only for the microphone button, and only once the session is
    // ready.
    if (source == MirrinDictationStartSource::microphoneButton) m.microphoneButtonRecordingStartedAt_ = std::chrono::system_clock::now();
    m.transition(MirrinDictationEvent::preparationEnded);
    logLine("🎙️ MirrinDictationManager: recognition session started");
}

Task<bool> MirrinDictationManager::openTranscriptionSession(std::shared_ptr<MirrinDictationManager> self, std::uint64_t sessionTag) {
    MirrinDictationManager& m = *self;
    // Any previous session is cancelled and cleared from TapState first, which also zeroes the tap
    // tag until the new tag is set.
    if (m.activeTranscriptionSession_) m.activeTranscriptionSession_->cancel();
    m.setActiveTranscriptionSession(nullptr);
    m.activeSessionTag_ = sessionTag;
    const std::string displayName = m.transcriptionProvider_->displayName();
    logLine("🎙️ MirrinDictationManager: opening transcription provider " + displayName);
    // The microphone starts now, not once the session is ready (a hosted one takes a network
    // round trip or more): what it hears meanwhile is kept and handed over first.
    m.installAudioTap(sessionTag);

    std::weak_ptr<MirrinDictationManager> weak = self;
    // Each callback hops to the main thread and is dropped there unless its session is still
    // the active one.
    auto onMain = [weak, sessionTag](auto handle) {
        MainLoop::postToMain([weak, sessionTag, handle = std::move(handle)] {
            auto manager = weak.lock();
            if (manager && manager->activeSessionTag_ == sessionTag) handle(*manager);
        });
    };
    MirrinTranscriptUpdateCallback onTranscriptUpdate = [onMain](const std::string& text) {
        onMain([text](MirrinDictationManager& manager) { manager.handleTranscriptUpdate(text); });
    };
    MirrinFinalTranscriptCallback onFinalTranscriptReady = [onMain](const std::string& text) {
        onMain([text](MirrinDictationManager& manager) { manager.handleFinalTranscriptReady(text); });
    };
    MirrinTranscriptionErrorCallback onError = [onMain](std::exception_ptr error) {
        // Moved, not copied: the back-end's thread keeps no share of the error to release later.
        onMain([error = std::move(error)](MirrinDictationManager& manager) { manager.handleTranscriptionError(error); });
    };
    // The awaited task is a named local: g++ 12 destroys the temporaries of a co_await
    // expression twice when the awaited coroutine throws.
    auto opening = m.transcriptionProvider_->startStreamingSession(m.mergedKeyterms(), std::move(onTranscriptUpdate),
                                                                   std::move(onFinalTranscriptReady), std::move(onError));
    auto session = co_await opening;
    // The MessageError is caught in runStartDictation and ends the start as a failure.
    if (!session) throw MessageError("MirrinDictationManager", "the transcription provider opened no session.");
    // A teardown or newer start during the await changed the tag, so this session is cancelled and
    // never becomes active.
    if (m.activeSessionTag_ != sessionTag) {
        session->cancel();
        co_return false;
    }
    // Making it active also hands it the audio kept so far.
    m.setActiveTranscriptionSession(session);
    logLine("🎙️ MirrinDictationManager: provider ready, starting audio engine");
    co_return true;
}

void MirrinDictationManager::setActiveTranscriptionSession(std::shared_ptr<MirrinStreamingTranscriptionSession> session) {
    std::shared_ptr<MirrinStreamingTranscriptionSession> previous;  // let go outside the lock
    {
        std::lock_guard lock(tapState_->mutex);
        previous = std::move(tapState_->session);
        tapState_->session = session;
        if (session) {
            // The kept buffers are handed over while the lock is held, so a tap buffer arriving
            // meanwhile waits and follows them in order.
            for (const auto& buffer : tapState_->keptAudio) session->appendAudioBuffer(buffer);
        } else {
            // With no session, tag 0 makes the tap ignore buffers until installAudioTap sets a tag
            // again.
            tapState_->sessionTag = 0;
        }
        tapState_->forgetKeptAudio();
    }
    // The main thread's own pointer, used for cancel and for the final transcript request.
    activeTranscriptionSession_ = std::move(session);
}

void MirrinDictationManager::installAudioTap(std::uint64_t sessionTag) {
    {
        std::lock_guard lock(tapState_->mutex);
        // The tag is set before the tap is installed, so the very first buffers already match it.
        tapState_->sessionTag = sessionTag;
        tapState_->forgetKeptAudio();
    }
    // The format is read before the previous tap is removed.
    const AudioFormat format = audioEngine_->inputFormat();
    audioEngine_->removeTap();
    std::weak_ptr<MirrinDictationManager> weak = weak_from_this();
    // The closure owns TapState, so the state outlives the manager, and checks a weak pointer so
    // audio arriving after the manager is gone is dropped.
    audioEngine_->installTap(tapBufferSize, format,
                             [state = tapState_, weak, sessionTag](const std::shared_ptr<const AudioPCMBuffer>& buffer) {
                                 // Audio thread: to the session, or kept until it is ready.
                                 {
                                     std::lock_guard lock(state->mutex);
                                     if (state->sessionTag == sessionTag && !weak.expired()) {
                                         if (state->session) {
                                             state->session->appendAudioBuffer(buffer);
                                         } else {
                                             state->keep(buffer);
                                         }
                                     }
                                 }
                                 // The level is measured outside the lock and posted only while
                                 // the tag is still active.
                                 const auto level = measureAudioPowerLevel(*buffer);
                                 if (!level) return;
                                 MainLoop::postToMain([weak, sessionTag, level = *level] {
                                     auto manager = weak.lock();
                                     if (manager && manager->activeSessionTag_ == sessionTag) manager->applyAudioPowerLevel(level);
                                 });
                             });
    // A failure while opening in the background or while recording ends this dictation.
    audioEngine_->setFailureHandler([weak, sessionTag](std::exception_ptr error) {
        MainLoop::postToMain([weak, sessionTag, error = std::move(error)] {
            auto manager = weak.lock();
            if (manager && manager->activeSessionTag_ == sessionTag) manager->handleAudioInputFailure(error);
        });
    });
    // Start failures reach the failure handler installed above, posted to the main thread.
    audioEngine_->prepare();
    audioEngine_->start();
}

void MirrinDictationManager::handleAudioInputFailure(std::exception_ptr error) {
    // A failure during finishing is ignored; otherwise the dictation is cancelled without keeping
    // partial text.
    if (state_ == MirrinDictationState::finishing) return;
    logLine("❌ MirrinDictationManager: audio input failed: " + describeException(error));
    lastErrorMessage_ = userFacingErrorMessage(error, "couldn't record from the microphone. try again.");
    cancelDictation(false);
}

void MirrinDictationManager::stopAudioEngineAndRemoveTap() {
    audioEngine_->stop();
    audioEngine_->removeTap();
}

std::vector<std::string> MirrinDictationManager::mergedKeyterms() const {
    sequenceChecker_.check();
    return mergeKeyterms(builtInKeyterms(), contextualKeyterms);
}

// Terms are trimmed and deduplicated case-insensitively, keeping the first spelling; built-in
// terms come first, so a contextual " Foo " after a built-in "foo" is dropped, and blank terms are
// skipped.
std::vector<std::string> MirrinDictationManager::mergeKeyterms(const std::vector<std::string>& builtIn,
                                                               const std::vector<std::string>& contextual) {
    std::vector<std::string> merged;
    std::vector<std::string> seen;
    auto add = [&](const std::string& term) {
        std::string trimmed = trimWhitespaceAndNewlines(term);
        if (trimmed.empty()) return;
        std::string lower = toLowerCase(trimmed);
        if (std::find(seen.begin(), seen.end(), lower) != seen.end()) return;
        seen.push_back(std::move(lower));
        merged.push_back(std::move(trimmed));
    };
    for (const auto& term : builtIn) add(term);
    for (const auto& term : contextual) add(term);
    return merged;
}

// True when microphone access is undetermined, or when the provider needs speech recognition and
// that permission is undetermined.
bool MirrinDictationManager::shouldRequestInitialPermissions() {
    if (authorization_->microphoneAuthorizationStatus() == MediaAuthorizationStatus::notDetermined) return true;
    return transcriptionProvider_->requiresSpeechRecognitionPermission() &&
           authorization_->speechRecognitionAuthorizationStatus() == MediaAuthorizationStatus::notDetermined;
}

Task<bool> MirrinDictationManager::requestPermissionsIfNeeded(std::shared_ptr<MirrinDictationManager> self) {
    MirrinDictationManager& m = *self;
    // A request already in flight is shared, so concurrent starts await one answer.
    if (m.activePermissionRequestTask_) {
        Task<bool> shared = *m.activePermissionRequestTask_;
        co_return co_await shared;
    }
    // Within the reuse window no request is made: the answer comes from the microphone status
    // alone, and any status except denied or restricted counts as granted.
    if (m.lastPermissionRequestCompletedAt_ && MainLoop::mainNow() - *m.lastPermissionRequestCompletedAt_ < permissionRequestReuseWindow) {
        const auto status = m.authorization_->microphoneAuthorizationStatus();
        co_return status != MediaAuthorizationStatus::denied&& status != MediaAuthorizationStatus::restricted;
    }
    // Started as its own task so other callers can await it; the handle is cleared once it
    // finishes, and the completion time opens the reuse window.
    Task<bool> task = startTask([self]() -> Task<bool> {
        Task<bool> request = runPermissionRequest(self);
        co_return co_await request;
    });
    m.activePermissionRequestTask_ = task;
    const bool result = co_await task;
    m.activePermissionRequestTask_.reset();
    m.lastPermissionRequestCompletedAt_ = MainLoop::mainNow();
    co_return result;
}

Task<bool> MirrinDictationManager::runPermissionRequest(std::shared_ptr<MirrinDictationManager> self) {
    MirrinDictationManager& m = *self;
    auto authorization = m.authorization_;
    Task<bool> microphone = m.requestPermissionIfNeeded(
        authorization->microphoneAuthorizationStatus(),
        [authorization](std::function<void(bool)> answer) { authorization->requestMicrophoneAccess(std::move(answer)); },
        MirrinDictationPermissionProblem::microphoneAccessDenied);
    // The microphone is checked first; a refusal stops before speech recognition is asked for,
    // with a message that depends on whether any input exists.
    if (!co_await microphone) {
        m.lastErrorMessage_ = authorization->audioInputAvailability() == AudioInputAvailability::available
                                  ? std::string("microphone permission is required for push to talk.")
                                  : std::string("no microphone is available.");
        co_return false;
    }
    if (m.transcriptionProvider_->requiresSpeechRecognitionPermission()) {
        Task<bool> speech = m.requestPermissionIfNeeded(
            authorization->speechRecognitionAuthorizationStatus(),
            [authorization](std::function<void(bool)> answer) {
                authorization->requestSpeechRecognitionAuthorization(
                    [answer](MediaAuthorizationStatus status) { answer(status == MediaAuthorizationStatus::authorized); });
            },
            MirrinDictationPermissionProblem::speechRecognitionDenied);
        if (!co_await speech) {
            m.lastErrorMessage_ = std::string("speech recognition permission is required for push to talk.");
            co_return false;
        }
    }
    co_return true;
}

// Only an undetermined status asks; for any other status the result is simply whether it is
// authorized.
Task<bool> MirrinDictationManager::requestPermissionIfNeeded(MediaAuthorizationStatus status,
                                                             std::function<void(std::function<void(bool)>)> ask,
                                                             MirrinDictationPermissionProblem problem) {
    bool granted = status == MediaAuthorizationStatus::authorized;
    if (status == MediaAuthorizationStatus::notDetermined) {
        Completion<bool> answer;
        ask([answer](bool g) { answer.resolve(g); });
        granted = co_await answer;
    }
    // Each call sets or clears the reported problem, so the last permission checked decides it.
    currentPermissionProblem_ = granted ? std::nullopt : std::optional<MirrinDictationPermissionProblem>(problem);
    co_return granted;
}

// Only channel 0 is measured; a buffer with no float samples there, or with no frames, yields no
// level.
std::optional<double> MirrinDictationManager::measureAudioPowerLevel(const AudioPCMBuffer& buffer) {
    const float* samples = buffer.floatChannelData(0);
    const std::uint32_t frames = buffer.frameLength();
    if (!samples || frames == 0) return std::nullopt;
    float sumOfSquares = 0;
    for (std::uint32_t i = 0; i < frames; ++i) sumOfSquares += samples[i] * samples[i];
    const float rms = std::sqrt(sumOfSquares / float(frames));
    // The RMS is scaled by audioPowerGain and clamped to the range 0 to 1.
    return double(std::clamp(rms * float(audioPowerGain), 0.0f, 1.0f));
}

void MirrinDictationManager::applyAudioPowerLevel(double level) {
    // A peak hold: the meter jumps up to a louder level at once but falls by audioPowerDecayFactor
    // per buffer.
    currentAudioPowerLevel_ = std::max(level, audioPowerDecayFactor * *currentAudioPowerLevel_);
    const double now = MainLoop::mainNow();
    if (Seconds(now - lastRecordedAudioPowerSampleDate_) >= audioPowerHistorySampleInterval) {
        lastRecordedAudioPowerSampleDate_ = now;
        // History samples are taken at most once per audioPowerHistorySampleInterval and never go
        // below the floor.
        appendAudioPowerSample(std::max(level, audioPowerHistoryFloor));
    }
}

void MirrinDictationManager::appendAudioPowerSample(double level) {
    // The history is edited as a copy and assigned back whole, so subscribers see one change,
    // trimmed to the newest audioPowerHistoryLength values.
    std::vector<double> history = *recordedAudioPowerHistory_;
    history.push_back(level);
    if (history.size() > audioPowerHistoryLength)
        history.erase(history.begin(), history.begin() + std::ptrdiff_t(history.size() - audioPowerHistoryLength));
    recordedAudioPowerHistory_ = std::move(history);
}

void MirrinDictationManager::handleTranscriptUpdate(const std::string& text) { latestRecognizedText_ = text; }

void MirrinDictationManager::handleFinalTranscriptReady(const std::string& text) {
    latestRecognizedText_ = text;
    // A final transcript that arrives while recording only updates the text; it finishes the
    // dictation only while finalizing.
    if (isFinalizingState(state_)) finishDictation(shouldAutomaticallySubmitFinalDraft_);
}

void MirrinDictationManager::handleTranscriptionError(std::exception_ptr error) {
    // Ignored while finishing; while recording, or with a blank partial text, the error is
    // reported and the dictation cancelled.
    if (state_ == MirrinDictationState::finishing) return;
    if (isFinalizingState(state_) && !trimWhitespaceAndNewlines(latestRecognizedText_).empty()) {
        finishDictation(shouldAutomaticallySubmitFinalDraft_);  // the partial text stands in for the final one
        return;
    }
    logLine("❌ Mirrin dictation error (" + transcriptionProvider_->displayName() + "): " + describeException(error));
    lastErrorMessage_ = userFacingErrorMessage(error, "couldn't transcribe that. try again.");
    cancelDictation(false);
}

void MirrinDictationManager::stopPushToTalk(MirrinDictationStartSource source) {
    sequenceChecker_.check();
    // The new identifier supersedes any start still awaiting permissions, even when nothing is
    // recording.
    pendingStartRequestIdentifier_ = newIdentifier();
    // A release from a source other than the one recording, or with no active source, only ends
    // the preparing flag.
    if (!activeStartSource_ || *activeStartSource_ != source) {
        transition(MirrinDictationEvent::preparationEnded);
        return;
    }
    // A second release while finalizing or finishing does nothing.
    if (isFinalizingState(state_) || state_ == MirrinDictationState::finishing) return;
    logLine("🎙️ MirrinDictationManager: stop requested (" + caseName(source) + ")");
    if (!transition(MirrinDictationEvent::stopRequested)) return;
    const double delay =
        activeTranscriptionSession_ ? activeTranscriptionSession_->finalTranscriptFallbackDelaySeconds() : fallbackDelayWithoutSession;
    std::weak_ptr<MirrinDictationManager> weak = weak_from_this();
    // What the microphone captured up to the release may still be on its way (the sound server
    // holds the last fragment): the session is asked for its final transcript once it has it.
    const std::uint64_t sessionTag = activeSessionTag_;
    std::weak_ptr<MirrinStreamingTranscriptionSession> session = activeTranscriptionSession_;
    // The callback is tied to the tag and session current at release; a true result means nothing
    // more is pending, so delivery is handled at once.
    const bool ended = audioEngine_->stopAfterCapturedAudio([weak, sessionTag, session] {
        MainLoop::postToMain([weak, sessionTag, session] {
            auto manager = weak.lock();
            if (manager && sessionTag != 0 && manager->activeSessionTag_ == sessionTag) manager->capturedAudioDelivered(session.lock());
        });
    });
    if (ended) capturedAudioDelivered(activeTranscriptionSession_);
    // Any earlier fallback is replaced; the submit choice is captured now, because reset clears
    // it.
    finalizeFallbackWorkItem_.cancel();
    const bool submit = shouldAutomaticallySubmitFinalDraft_;
    // The fallback finishes after the provider's delay whether or not a final transcript came;
    // finishDictation cancels it when the transcript wins.
    finalizeFallbackWorkItem_ = MainLoop::postToMainAfter(Seconds(delay), [weak, submit] {
        if (auto manager = weak.lock()) manager->finishDictation(submit);
    });
}

void MirrinDictationManager::capturedAudioDelivered(const std::shared_ptr<MirrinStreamingTranscriptionSession>& session) {
    if (!isFinalizingState(state_)) return;
    // Removing the tap means no audio after the release reaches the session.
    audioEngine_->removeTap();
    // Only a session that was open at the release is asked; one that opened later has no request.
    if (session && session == activeTranscriptionSession_) session->requestFinalTranscript();
}

void MirrinDictationManager::finishDictation(bool submit) {
    // A refused transition (already finishing or idle) makes repeat calls no-ops.
    if (!transition(MirrinDictationEvent::finishBegan)) return;
    finalizeFallbackWorkItem_.cancel();
    finalizeFallbackWorkItem_ = WorkItem();
    // The draft and transcript are computed before resetDictationState clears their sources.
    const std::string draft = composeDraftText(draftTextBeforeCurrentDictation_, latestRecognizedText_);
    const std::string transcript = trimWhitespaceAndNewlines(latestRecognizedText_);
    // Copied, because resetDictationState clears draftCallbacks_ before the submit below.
    const auto callbacks = draftCallbacks_;
    // Without submit the draft is updated before teardown; with submit the update is skipped, and
    // the composed draft is submitted afterwards.
    if (!submit && !draft.empty() && callbacks && callbacks->updateDraftText) callbacks->updateDraftText(draft);
    stopAudioEngineAndRemoveTap();
    if (activeTranscriptionSession_) activeTranscriptionSession_->cancel();
    resetDictationState();
    // Handed over once the manager is idle again; a blank transcript submits nothing.
    if (submit && !transcript.empty() && callbacks && callbacks->submitDraftText) callbacks->submitDraftText(draft);
}

void MirrinDictationManager::cancelDictation(bool keepPartialTranscript) {
    sequenceChecker_.check();
    // The new identifier also supersedes a start still waiting, even when nothing is busy.
    pendingStartRequestIdentifier_ = newIdentifier();
    if (!isDictationBusy()) return;
    finalizeFallbackWorkItem_.cancel();
    finalizeFallbackWorkItem_ = WorkItem();
    // With keepPartialTranscript, the recognized text so far is merged into the draft before
    // teardown.
    if (keepPartialTranscript && draftCallbacks_ && draftCallbacks_->updateDraftText)
        draftCallbacks_->updateDraftText(composeDraftText(draftTextBeforeCurrentDictation_, latestRecognizedText_));
    stopAudioEngineAndRemoveTap();
    if (activeTranscriptionSession_) activeTranscriptionSession_->cancel();
    resetDictationState();
}

void MirrinDictationManager::resetDictationState() {
    pendingStartRequestIdentifier_ = newIdentifier();
    // A fallback still waiting belongs to the dictation being torn down; left alone it would
    // finish the next one.
    finalizeFallbackWorkItem_.cancel();
    finalizeFallbackWorkItem_ = WorkItem();
    // Tag 0 makes every pending posted callback drop, and with the session cleared the tap accepts
    // no more audio.
    activeSessionTag_ = 0;
    setActiveTranscriptionSession(nullptr);
    draftCallbacks_.reset();
    activeStartSource_.reset();
    draftTextBeforeCurrentDictation_.clear();
    latestRecognizedText_.clear();
    shouldAutomaticallySubmitFinalDraft_ = false;
    // reset names every flag, so each is assigned even when unchanged.
    transition(MirrinDictationEvent::reset);
    currentAudioPowerLevel_ = 0.0;
    recordedAudioPowerHistory_ = std::vector<double>(audioPowerHistoryLength, audioPowerHistoryFloor);
    microphoneButtonRecordingStartedAt_ = std::nullopt;
    lastRecordedAudioPowerSampleDate_ = kDistantPast;
    prepareMicrophone();  // ready again should the stream have failed
}

// A blank transcript returns the draft unchanged, and a whitespace-only draft is replaced;
// otherwise a space is added unless the draft already ends in a space or newline: ("hello", "
// world ") gives "hello world".
std::string MirrinDictationManager::composeDraftText(const std::string& draftBeforeDictation, const std::string& transcript) {
    const std::string t = trimWhitespaceAndNewlines(transcript);
    if (t.empty()) return draftBeforeDictation;
    if (trimWhitespaceAndNewlines(draftBeforeDictation).empty()) return t;
    const char last = draftBeforeDictation.back();
    if (last == ' ' || last == '\n') return draftBeforeDictation + t;
    return draftBeforeDictation + " " + t;
}

// A null error, an Error with a blank description, a std::exception whose text is blank or the
// generic wording, and any other thrown type all give the fallback.
std::string MirrinDictationManager::userFacingErrorMessage(std::exception_ptr error, const std::string& fallback) {
    if (!error) return fallback;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // Our errors carry their own description for people.
        std::string text = trimWhitespaceAndNewlines(e.localizedDescription());
        if (!text.empty()) return text;
        return fallback;
    } catch (const std::exception& e) {
        std::string text = trimWhitespaceAndNewlines(e.what());
        if (text.empty() || text == kGenericErrorDescription) return fallback;
        return text;
    } catch (...) {
        return fallback;
    }
}

}  // namespace velmo
