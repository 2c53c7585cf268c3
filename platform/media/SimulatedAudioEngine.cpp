/*
 * A test audio engine whose thread, run(), takes buffers from queue_ and calls the tap with each
 * one outside the lock. deliver adds buffers to the queue. holdBack stashes buffers that only
 * stopAfterCapturedAudio moves into the queue, followed by a null marker; when run() reaches the
 * marker it stops the engine and calls back. Atomic counters record each call, plus every buffer
 * delivered or dropped.
 */
#include "platform/media/SimulatedAudioEngine.h"

#include <pthread.h>

#include <chrono>

#include "platform/base/Error.h"

namespace velmo {

SimulatedAudioEngine::SimulatedAudioEngine(AudioFormat format)
    : format_(format) {
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "sim-audio");
}

SimulatedAudioEngine::~SimulatedAudioEngine() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so run()'s wait sees it; run() then returns even with buffers still
        // queued.
        quitting_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

AudioFormat SimulatedAudioEngine::inputFormat() {
    std::lock_guard lock(mutex_);
    return format_;
}

void SimulatedAudioEngine::setInputFormat(const AudioFormat& format) {
    std::lock_guard lock(mutex_);
    format_ = format;
}

void SimulatedAudioEngine::installTap(std::uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) {
    ++installTapCount;
    std::lock_guard lock(mutex_);
    // Held by shared_ptr so run() can copy it and call it unlocked while installTap or removeTap
    // replace it.
    tap_ = std::make_shared<AudioTapBlock>(std::move(block));
    tapBufferSize_ = bufferSize;
    tapFormat_ = format;
}

void SimulatedAudioEngine::removeTap() {
    ++removeTapCount;
    std::lock_guard lock(mutex_);
    tap_.reset();
}

void SimulatedAudioEngine::prepare() { ++prepareCount; }

void SimulatedAudioEngine::start() {
    ++startCount;
    std::lock_guard lock(mutex_);
    // Throws before running_ is set, so a failed start leaves the engine stopped; startCount
    // already counts it.
    if (startFailure_) throw Error("SimulatedAudioEngine", 1, *startFailure_);
    running_.store(true);
}

void SimulatedAudioEngine::stop() {
    ++stopCount;
    std::lock_guard lock(mutex_);
    running_.store(false);
    heldBack_.clear();
    // A null marker already queued then finds no callback and does nothing; buffers still queued
    // are dropped because running_ is false.
    endingDelivered_ = nullptr;
}

bool SimulatedAudioEngine::stopAfterCapturedAudio(std::function<void()> delivered) {
    ++stopAfterCapturedAudioCount;
    {
        std::lock_guard lock(mutex_);
        // Returns false when the stop will finish later on the engine thread, and true when it
        // stopped here.
        if (running_.load() && !heldBack_.empty()) {
            for (auto& b : heldBack_) queue_.push_back(std::move(b));
            heldBack_.clear();
            queue_.push_back(nullptr);
            endingDelivered_ = std::move(delivered);
            wake_.notify_all();
            return false;
        }
    }
    stop();
    return true;
}

void SimulatedAudioEngine::holdBack(std::vector<std::shared_ptr<const AudioPCMBuffer>> buffers) {
    std::lock_guard lock(mutex_);
    for (auto& b : buffers) heldBack_.push_back(std::move(b));
}

void SimulatedAudioEngine::setFailureHandler(AudioEngineFailureHandler handler) {
    std::lock_guard lock(mutex_);
    failureHandler_ = std::move(handler);
}

bool SimulatedAudioEngine::failWhileRunning(const std::string& message) {
    // exchange lets only one caller see a running engine and report the failure.
    if (!running_.exchange(false)) return false;
    AudioEngineFailureHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = failureHandler_;
    }
    if (handler) handler(std::make_exception_ptr(Error("SimulatedAudioEngine", 2, message)));
    return true;
}

void SimulatedAudioEngine::setStartFailure(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    startFailure_ = std::move(message);
}

void SimulatedAudioEngine::deliver(std::vector<std::shared_ptr<const AudioPCMBuffer>> buffers) {
    {
        std::lock_guard lock(mutex_);
        for (auto& b : buffers) queue_.push_back(std::move(b));
    }
    wake_.notify_all();
}

bool SimulatedAudioEngine::waitUntilDelivered(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    // Idle means an empty queue and no tap or callback in progress.
    return idle_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return queue_.empty() && !delivering_; });
}

std::uint32_t SimulatedAudioEngine::lastTapBufferSize() const {
    std::lock_guard lock(mutex_);
    return tapBufferSize_;
}

std::optional<AudioFormat> SimulatedAudioEngine::lastTapFormat() const {
    std::lock_guard lock(mutex_);
    return tapFormat_;
}

void SimulatedAudioEngine::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return quitting_ || !queue_.empty(); });
        if (quitting_) return;
        auto buffer = std::move(queue_.front());
        queue_.pop_front();
        auto tap = tap_;
        if (!buffer) {
            // The end of a stop that waited for the held-back buffers.
            auto delivered = std::move(endingDelivered_);
            endingDelivered_ = nullptr;
            if (delivered) {
                // The deferred stop is counted here, where it takes effect.
                ++stopCount;
                running_.store(false);
                delivering_ = true;
                lock.unlock();
                delivered();
                // Released before relocking so its captures are destroyed outside the lock; the
                // same applies to buffer and tap below.
                delivered = nullptr;
                lock.lock();
                delivering_ = false;
            }
        } else if (!running_.load() || !tap) {
            ++droppedCount;
        } else {
            delivering_ = true;
            lock.unlock();
            (*tap)(buffer);
            buffer.reset();
            tap.reset();
            lock.lock();
            delivering_ = false;
            ++deliveredCount;
        }
        // Wakes waitUntilDelivered once the last queued entry is handled.
        if (queue_.empty()) idle_.notify_all();
    }
}

}  // namespace velmo
