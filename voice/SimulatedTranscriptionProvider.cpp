/*
 * Implements a scripted transcription back-end for tests. Each start builds a session and records
 * it. The provider then either returns the session at once or queues it until the test releases or
 * fails it. Sessions log every appended buffer and the thread that appended it, and count appends
 * made after a final request or cancel. On a test's request, a session forwards text or errors to
 * the callbacks it was built with.
 */
#include "voice/SimulatedTranscriptionProvider.h"

#include "platform/base/Error.h"

namespace velmo {

SimulatedTranscriptionSession::SimulatedTranscriptionSession(double fallbackDelaySeconds, std::vector<std::string> keyterms,
                                                             MirrinTranscriptUpdateCallback onTranscriptUpdate,
                                                             MirrinFinalTranscriptCallback onFinalTranscriptReady,
                                                             MirrinTranscriptionErrorCallback onError)
    : fallbackDelaySeconds_(fallbackDelaySeconds),
      keyterms_(std::move(keyterms)),
      onTranscriptUpdate_(std::move(onTranscriptUpdate)),
      onFinalTranscriptReady_(std::move(onFinalTranscriptReady)),
      onError_(std::move(onError)) {}

void SimulatedTranscriptionSession::appendAudioBuffer(const std::shared_ptr<const AudioPCMBuffer>& buffer) {
    // The late check reads only the atomics before locking: once requestFinalTranscript or cancel
    // has returned, every later append counts as late.
    if (requestFinalTranscriptCount.load() > 0 || cancelCount.load() > 0) ++lateAppends_;
    ++appendedBufferCount;
    // One lock covers both vectors, so entry i of each describes the same append.
    std::lock_guard lock(mutex_);
    appendThreads_.push_back(std::this_thread::get_id());
    appendedBuffers_.push_back(buffer);
}

std::vector<std::thread::id> SimulatedTranscriptionSession::appendThreads() const {
    std::lock_guard lock(mutex_);
    return appendThreads_;
}

std::vector<std::shared_ptr<const AudioPCMBuffer>> SimulatedTranscriptionSession::appendedBuffers() const {
    std::lock_guard lock(mutex_);
    return appendedBuffers_;
}

void SimulatedTranscriptionSession::sendTranscriptUpdate(const std::string& text) const {
    // Any callback may be empty; sending through an empty one does nothing.
    if (onTranscriptUpdate_) onTranscriptUpdate_(text);
}

void SimulatedTranscriptionSession::sendFinalTranscript(const std::string& text) const {
    if (onFinalTranscriptReady_) onFinalTranscriptReady_(text);
}

void SimulatedTranscriptionSession::sendError(std::exception_ptr error) const {
    if (onError_) onError_(std::move(error));
}

void SimulatedTranscriptionSession::sendError(const std::string& message) const {
    // Wrapping the message as a MessageError lets it reach onError_ as an exception_ptr, like any
    // other failure.
    sendError(std::make_exception_ptr(MessageError("SimulatedTranscription", message)));
}

SimulatedTranscriptionProvider::SimulatedTranscriptionProvider(Options options)
    : options_(std::move(options)) {}

Task<std::shared_ptr<MirrinStreamingTranscriptionSession>> SimulatedTranscriptionProvider::startStreamingSession(
    std::vector<std::string> keyterms, MirrinTranscriptUpdateCallback onTranscriptUpdate,
    MirrinFinalTranscriptCallback onFinalTranscriptReady, MirrinTranscriptionErrorCallback onError) {
    // The count rises before the scripted failure check, so a start that fails still counts.
    ++startCount_;
    auto session =
        std::make_shared<SimulatedTranscriptionSession>(options_.fallbackDelaySeconds, std::move(keyterms), std::move(onTranscriptUpdate),
                                                        std::move(onFinalTranscriptReady), std::move(onError));
    std::optional<Completion<std::shared_ptr<MirrinStreamingTranscriptionSession>>> wait;
    {
        std::lock_guard lock(mutex_);
        // std::exchange clears the stored failure, so only one start fails. The session built
        // above is then never added to sessions_.
        if (nextStartFailure_) std::rethrow_exception(std::exchange(nextStartFailure_, nullptr));
        sessions_.push_back(session);
        if (holdOpenings_) {
            // The caller waits on this opening's completion, which releaseHeldOpening or
            // failHeldOpening settles, oldest first.
            held_.push_back(HeldOpening{session, {}});
            wait = held_.back().completion;
        }
    }
    // The wait happens after the lock is released, so the test thread can take mutex_ to settle
    // the opening.
    if (wait) co_return co_await *wait;
    co_return session;
}

// This affects only later starts; openings already held stay queued until settled.
void SimulatedTranscriptionProvider::holdOpenings(bool hold) {
    std::lock_guard lock(mutex_);
    holdOpenings_ = hold;
}

bool SimulatedTranscriptionProvider::releaseHeldOpening() {
    HeldOpening opening;
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return false;
        opening = std::move(held_.front());
        held_.erase(held_.begin());
    }
    // The completion is settled outside the lock, so code resumed by it can call back into the
    // provider without blocking on mutex_.
    opening.completion.resolve(opening.session);
    return true;
}

bool SimulatedTranscriptionProvider::failHeldOpening(std::exception_ptr error) {
    HeldOpening opening;
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return false;
        opening = std::move(held_.front());
        held_.erase(held_.begin());
    }
    // A failed opening's session stays in sessions_.
    opening.completion.fail(std::move(error));
    return true;
}

std::size_t SimulatedTranscriptionProvider::heldOpeningCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void SimulatedTranscriptionProvider::failNextStart(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // A second call before any start replaces the first error.
    nextStartFailure_ = std::move(error);
}

std::vector<std::shared_ptr<SimulatedTranscriptionSession>> SimulatedTranscriptionProvider::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::shared_ptr<SimulatedTranscriptionSession> SimulatedTranscriptionProvider::lastSession() const {
    std::lock_guard lock(mutex_);
    // Returns nullptr before the first successful start.
    return sessions_.empty() ? nullptr : sessions_.back();
}

}  // namespace velmo
