/*
 * Moves captured events from the file-backed store to the upload API. add serialises an event into
 * the store, and take hops to the serial dispatch queue, where takeOnQueue claims the single
 * in-flight slot, peeks a batch and hands it to the batch or snapshot upload. handleUploadResult
 * decides from the status whether the batch was answered. An answered batch has exactly its peeked
 * file names removed; any other outcome leaves the files and sets a back-off pause of 5 seconds
 * per failure in a row, capped at 30. canFlush checks the in-flight flag, the reachability pause
 * and that deadline, and the main-loop timer and reachability callbacks consult it before starting
 * a take.
 */
#include "RideZav/delivery/RideZavQueue.h"

#include <time.h>

#include <algorithm>
#include <charconv>

#include "RideZav/core/RideZavLog.h"
#include "RideZav/core/RideZavUtils.h"
#include "RideZav/core/WallClock.h"
#include "RideZav/network/Reachability.h"
#include "platform/runtime/MainLoop.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Timer.h"

namespace ridezav {

namespace {

// The shortest decimal of a double that reads back the same, with a fraction ("5.0", "1.0").
std::string shortestDecimal(double value) { return RideZavFileBackedQueue::fileName(value).value_or(std::to_string(value)); }

// A rate limit or an outage in front of the service: the events were not taken.
bool isTransientStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

}  // namespace

// Any raw value other than 0 or 1, such as 2 or -1, gives none rather than falling back to a
// default endpoint.
std::optional<RideZavApiEndpoint> apiEndpointFromRaw(int raw) {
    switch (raw) {
        case 0:
            return RideZavApiEndpoint::batch;
        case 1:
            return RideZavApiEndpoint::snapshot;
        default:
            return std::nullopt;
    }
}

std::shared_ptr<RideZavQueue> RideZavQueue::create(const RideZavConfig& config, std::shared_ptr<RideZavBatchUploading> api,
                                                   std::shared_ptr<Reachability> reachability, RideZavApiEndpoint endpoint,
                                                   std::shared_ptr<velmo::SerialQueue> dispatchQueue,
                                                   std::shared_ptr<RideZavFileBackedQueue> fileQueue) {
    // The constructor is private and the queue is only handed out as a shared_ptr, because start,
    // take and the upload callbacks call weak_from_this and shared_from_this, which need an owning
    // shared_ptr to exist.
    return std::shared_ptr<RideZavQueue>(
        new RideZavQueue(config, std::move(api), std::move(reachability), endpoint, std::move(dispatchQueue), std::move(fileQueue)));
}

RideZavQueue::RideZavQueue(const RideZavConfig& config, std::shared_ptr<RideZavBatchUploading> api,
                           std::shared_ptr<Reachability> reachability, RideZavApiEndpoint endpoint,
                           std::shared_ptr<velmo::SerialQueue> dispatchQueue, std::shared_ptr<RideZavFileBackedQueue> fileQueue)
    : config_(config),
      api_(std::move(api)),
      reachability_(std::move(reachability)),
      endpoint_(endpoint),
      dispatchQueue_(std::move(dispatchQueue)),
      fileQueue_(std::move(fileQueue)) {
    // Adds only copy into the journal; the dispatch queue writes the event files.
    fileQueue_->startJournal();
}

// Runs with timerLock_ held. The timer is moved into a main-loop task so that invalidate happens
// there. If a tick fires before that task runs, its weak pointer no longer locks and it
// invalidates the timer itself.
RideZavQueue::~RideZavQueue() {
    std::lock_guard lock(timerLock_);
    if (timer_) {
        // Timers belong to the main loop; the tick only holds the queue weakly meanwhile.
        velmo::MainLoop::postToMain([timer = std::move(timer_)] { timer->invalidate(); });
    }
}

// Both blocks go onto the same serial queue, so pending journal entries are written before spare
// files are prepared. Each is queued only when the store reports it wants that work.
void RideZavQueue::askForSpareFiles() {
    // Journal entries become files, and adds without a journal find theirs already created, off
    // the capturing thread.
    if (fileQueue_->wantsWriting()) dispatchQueue_->async([store = fileQueue_] { store->writePending(); });
    if (fileQueue_->wantsSpareFiles()) dispatchQueue_->async([store = fileQueue_] { store->prepareSpareFiles(); });
}

// Spare files are asked for before anything else, so the first adds after start find them ready.
void RideZavQueue::start(bool disableReachabilityForTesting, bool disableQueueTimerForTesting) {
    askForSpareFiles();
    if (!disableReachabilityForTesting && reachability_) {
        // Subscribers, not the monitor's single callback slots: both queues share one monitor.
        std::weak_ptr<RideZavQueue> weak = weak_from_this();
        // The callbacks capture only a weak pointer, so the subscriptions never keep a destroyed
        // queue alive. The tokens stay in members for as long as the queue exists.
        reachableToken_ = reachability_->subscribeWhenReachable([weak](Reachability& monitor) {
            if (auto self = weak.lock()) self->reachable(monitor);
        });
        unreachableToken_ = reachability_->subscribeWhenUnreachable([weak](Reachability&) {
            if (auto self = weak.lock()) self->unreachable();
        });
        // A notifier that fails to start is only logged. The queue then never pauses for
        // reachability, but the timer and flushAt still start batches.
        try {
            reachability_->startNotifier();
        } catch (const std::exception& error) {
            ridezavLog(std::string("Error: Unable to monitor network reachability: ") + error.what());
        }
    }
    if (!disableQueueTimerForTesting) {
        std::lock_guard lock(timerLock_);
        velmo::MainLoop::postToMain([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            // Repeats every flushIntervalSeconds. Once the queue is gone, the next firing
            // invalidates the timer instead of ticking.
            auto timer = velmo::Timer::scheduled(self->config_.flushIntervalSeconds, true, [weak](velmo::Timer& timer) {
                if (auto queue = weak.lock()) {
                    queue->tick();
                } else {
                    timer.invalidate();
                }
            });
            std::lock_guard timerGuard(self->timerLock_);
            // A second start replaces the earlier timer instead of leaving two of them repeating.
            if (self->timer_) self->timer_->invalidate();
            self->timer_ = std::move(timer);
        });
    }
}

void RideZavQueue::tick() {
    // isFlushing is checked first so that a tick during an upload returns quietly instead of
    // logging "Already flushing" through canFlush on every interval.
    if (!isFlushing() && canFlush()) take(static_cast<std::size_t>(config_.maxBatchSize));
}

bool RideZavQueue::add(const RideZavEvent& event) {
    // Fullness is measured before this event is added. With maxQueueSize 1000 and depth 1000, the
    // new event is stored and then the oldest dropped, so depth stays at 1000.
    const bool full = static_cast<std::int64_t>(depth()) >= config_.maxQueueSize;
    const auto data = jsonData(event.toJSON());
    // An event that cannot be serialised returns false before the store is touched, so nothing is
    // dropped for it.
    if (!data) {
        ridezavLog("Tried to queue unserialisable RideZavEvent");
        return false;
    }
    const auto added = fileQueue_->add(*data);
    // An event neither stored nor held drops nothing, so a failed write at the cap loses no older
    // event.
    if ((added.stored || added.held) && full) {
        // Only now that the new event is safely kept; its file goes with the next write.
        ridezavLog("Queue is full, dropping oldest event");
        fileQueue_->dropOldest();
    }
    // After the drop, so the write this asks for also removes the dropped event's file.
    askForSpareFiles();
    // A held event still returns false here, even though it may have caused a drop above.
    if (!added.stored) return false;
    const std::size_t storedDepth = depth();
    if (RideZavLog::isDebug()) ridezavLog("Queued event '" + event.event + "'. Depth: " + std::to_string(storedDepth));
    // With flushAt 20, the nineteenth stored event leaves depth 19 and sends nothing; the
    // twentieth reaches 20 and starts a batch of up to maxBatchSize.
    if (static_cast<std::int64_t>(storedDepth) >= config_.flushAt && canFlush()) {
        take(static_cast<std::size_t>(config_.maxBatchSize));
    }
    return true;
}

// Formats in UTC through gmtime_r, so the text does not depend on the local time zone: a deadline
// five seconds past midnight reads "2024-01-01 00:00:05 +0000".
std::string RideZavQueue::pausedUntilLine(Date until) {
    const time_t seconds = std::chrono::system_clock::to_time_t(until);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return std::string("The queue is paused until `") + text + "`";
}

// Three checks in order, each logging its own reason: a batch in flight, the reachability pause,
// then the back-off deadline. The deadline is copied under the lock and compared after it is
// released.
bool RideZavQueue::canFlush() {
    if (isFlushing()) {
        ridezavLog("Already flushing");
        return false;
    }
    std::optional<Date> until;
    {
        std::lock_guard lock(pausedLock_);
        if (paused_) {
            ridezavLog("The queue is paused due to the reachability check");
            return false;
        }
        until = pausedUntil_;
    }
    // The comparison is strict, so a flush is allowed again at the very instant the deadline is
    // reached.
    if (until && *until > WallClock::current()->now()) {
        ridezavLog(pausedUntilLine(*until));
        return false;
    }
    return true;
}

// take does not consult canFlush; callers check it themselves. That lets a caller send during a
// back-off pause.
void RideZavQueue::take(std::size_t count) {
    // The counter rises before the block is queued, so isBusy reports true from the moment of the
    // call.
    takesQueued_.fetch_add(1);
    dispatchQueue_->async([self = shared_from_this(), count] {
        self->takeOnQueue(count);  // a batch it starts is flushing before it counts as run
        self->takesQueued_.fetch_sub(1);
    });
}

// Only one batch is in flight at a time. A take that finds the flag set reads nothing and returns.
void RideZavQueue::takeOnQueue(std::size_t count) {
    {
        std::lock_guard lock(isFlushingLock_);
        if (isFlushing_) return;  // the batch in flight finishes on its own
        isFlushing_ = true;
    }
    auto batch = fileQueue_->peekBatch(count);
    // done must clear isFlushing_ on every path; otherwise no later take would ever read again. On
    // failure the files stay in place for the next attempt.
    BatchCompletion done = [self = shared_from_this(), names = std::move(batch.names)](bool success) {
        // Exactly the names this batch walked: not "that many from the front", which a drop
        // or a missing file would shift onto events never sent.
        if (success && !names.empty()) {
            self->fileQueue_->remove(names);
            ridezavLog("Completed!");
        }
        std::lock_guard lock(self->isFlushingLock_);
        self->isFlushing_ = false;
    };
    // Contents that cannot be decoded are left out of events, but their names stay in the batch,
    // so an answered upload removes them too.
    if (endpoint_ == RideZavApiEndpoint::batch) {
        // The stored bytes are the events' JSON form, written once at capture: the batch body is
        // made of them. Only contents in another form are read as events and written anew.
        std::vector<std::string> events;
        events.reserve(batch.contents.size());
        for (auto& contents : batch.contents) {
            if (RideZavEvent::isJSONForm(contents)) {
                events.push_back(std::move(contents));
            } else if (auto event = decodeEvent(contents)) {
                if (auto data = jsonData(event->toJSON())) events.push_back(std::move(*data));
            }
        }
        sendBatch(std::move(events), std::move(done));
        return;
    }
    // The snapshot path always decodes each content into an event. Undecodable ones are skipped
    // here and removed with the batch in the same way.
    std::vector<RideZavEvent> events;
    events.reserve(batch.contents.size());
    for (const auto& contents : batch.contents) {
        if (auto event = decodeEvent(contents)) events.push_back(std::move(*event));
    }
    sendSnapshots(std::move(events), std::move(done));
}

std::optional<RideZavEvent> RideZavQueue::decodeEvent(std::string_view contents) {
    const auto value = parseJSON(contents);
    // Non-JSON text and JSON that is not an object, such as "[1,2]", give none. An object can
    // still give none from fromJSON, as "{}" does.
    if (!value || !value->isObject()) return std::nullopt;
    return RideZavEvent::fromJSON(*value->get<Object>());
}

template <class Events, class Upload>
void RideZavQueue::sendThrough(Events events, BatchCompletion completion, Upload upload) {
    // A batch whose files all failed to decode sends no request. It completes as a success so
    // those files are removed instead of being read again on every take.
    if (events.empty()) {
        completion(true);  // removes the undecodable files that were read
        return;
    }
    ridezavLog("Sending batch of " + std::to_string(events.size()) + " events to RideZav");
    // The result callback holds a shared pointer, so the queue lives until the upload answers.
    upload(std::move(events), [self = shared_from_this(), completion = std::move(completion)](RideZavBatchUploadInfo info) {
        self->handleUploadResult(info, completion);
    });
}

void RideZavQueue::sendBatch(std::vector<std::string> events, BatchCompletion completion) {
    sendThrough(std::move(events), std::move(completion),
                [this](auto events, auto onResult) { api_->batchJSON(std::move(events), std::move(onResult)); });
}

void RideZavQueue::sendSnapshots(std::vector<RideZavEvent> events, BatchCompletion completion) {
    sendThrough(std::move(events), std::move(completion),
                [this](auto events, auto onResult) { api_->snapshot(std::move(events), std::move(onResult)); });
}

void RideZavQueue::handleUploadResult(const RideZavBatchUploadInfo& info, const BatchCompletion& completion) {
    const auto status = info.statusCode;
    // Answered means a status is present and is not -1, 3xx, 429, 502, 503 or 504. So 200, 400,
    // 500 and 0 remove the batch, while no status, -1, 302 or 503 keep it.
    const bool answered = status && *status != -1 && !(*status >= 300 && *status <= 399) && !isTransientStatus(*status);
    if (answered) {
        {
            std::lock_guard lock(pausedLock_);
            retryCount_ = 0;
        }
        completion(true);
        return;
    }
    double retries;
    double delay;
    {
        std::lock_guard lock(pausedLock_);
        retries = retryCount_ += 1;
        // The delay grows by 5 seconds per failure in a row and is capped at 30: one failure gives
        // 5, four give 20, six or more give 30. The deadline counts from the current wall-clock
        // time.
        delay = std::min(retries * 5.0, 30.0);
        pausedUntil_ = WallClock::current()->now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(delay));
    }
    ridezavLog("Pausing queue consumption for " + shortestDecimal(delay) + " seconds due to " + shortestDecimal(retries) +
               " API failure(s).");
    // Called after pausedLock_ is released, because the completion takes isFlushingLock_ and the
    // two locks are never held together.
    completion(false);
}

void RideZavQueue::reachable(Reachability& monitor) {
    const Connection connection = monitor.connection();
    {
        std::lock_guard lock(pausedLock_);
        // In WiFi mode any other connection keeps the queue paused; any other report clears the
        // pause.
        if (config_.dataMode == RideZavDataMode::wifi && connection != Connection::wifi) {
            ridezavLog("Queue is paused because its not in WiFi mode");
            paused_ = true;
        } else {
            paused_ = false;
        }
    }
    // This is how a resumed network sends what waited: a batch starts at once instead of at the
    // next tick. isFlushing is checked first to avoid the "Already flushing" log line.
    if (connection != Connection::unavailable && !isFlushing() && canFlush()) {
        take(static_cast<std::size_t>(config_.maxBatchSize));
    }
}

// Only the flag is set; a batch already in flight is left to finish.
void RideZavQueue::unreachable() {
    std::lock_guard lock(pausedLock_);
    ridezavLog("Queue is paused because network is unreachable");
    paused_ = true;
}

bool RideZavQueue::isFlushing() const {
    std::lock_guard lock(isFlushingLock_);
    return isFlushing_;
}

// takesQueued_ covers the gap between take and its block setting isFlushing_, so isBusy never
// reads false in between.
bool RideZavQueue::isBusy() const { return takesQueued_.load() > 0 || isFlushing(); }

bool RideZavQueue::paused() const {
    std::lock_guard lock(pausedLock_);
    return paused_;
}

std::optional<Date> RideZavQueue::pausedUntil() const {
    std::lock_guard lock(pausedLock_);
    return pausedUntil_;
}

double RideZavQueue::retryCount() const {
    std::lock_guard lock(pausedLock_);
    return retryCount_;
}

}  // namespace ridezav
