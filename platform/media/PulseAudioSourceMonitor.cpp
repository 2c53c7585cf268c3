/*
 * Keeps a cached Snapshot of the PulseAudio server's capture sources, filled by a Loop that runs
 * on a threaded main loop. Loop connects a context under a connect-limit timer. Once the context
 * is ready, it subscribes to source and server events, and each event starts a refresh that asks
 * for the server info and the source list, then publishes once both have answered. A failed or
 * terminated context, or an expired limit, drops the context, publishes noServer and arms a retry
 * that connects again. publish swaps the snapshot under mutex_, then wakes waiters, runs queued
 * whenSettled completions and reports state changes, all outside the lock.
 */
#include "platform/media/PulseAudioSourceMonitor.h"

#include <pulse/pulseaudio.h>

namespace velmo {

namespace {
// One second, in PulseAudio's microsecond units.
constexpr pa_usec_t kRetryInterval = PA_USEC_PER_SEC;
}  // namespace

std::optional<PulseAudioSourceInfo> PulseAudioSourceMonitor::Snapshot::source(const std::string& name) const {
    // Only an empty name falls back: with sources {a, b} and default "c", source() gives a, but
    // source("c") gives nullopt.
    const std::string& target = name.empty() ? defaultSourceName : name;
    for (const auto& s : sources)
        if (s.name == target) return s;
    if (name.empty() && !sources.empty()) return sources.front();
    return std::nullopt;
}

// Everything here runs on the loop's thread (PulseAudio callbacks) or under its lock.
struct PulseAudioSourceMonitor::Loop {
    PulseAudioSourceMonitor* owner = nullptr;
    pa_threaded_mainloop* loop = nullptr;
    pa_mainloop_api* api = nullptr;
    pa_context* context = nullptr;
    pa_time_event* timer = nullptr;  // connect limit while connecting, else the retry
    pa_usec_t connectLimit = 0;
    // One refresh at a time; events during one ask for another.
    bool refreshing = false;
    // Set by events that arrive mid-refresh; refreshed() then runs exactly one more pass, however
    // many events came.
    bool refreshAgain = false;
    // Both answers must arrive before refreshed() publishes pending.
    bool serverInfoDone = false;
    bool listDone = false;
    Snapshot pending;

    // Clearing first keeps at most one time event alive; the deadline is the current time plus
    // `after` microseconds.
    void setTimer(pa_usec_t after, pa_time_event_cb_t callback) {
        clearTimer();
        timeval when;
        pa_timeval_add(pa_gettimeofday(&when), after);
        timer = api->time_new(api, &when, callback, this);
    }
    void clearTimer() {
        if (timer) api->time_free(timer);
        timer = nullptr;
    }

    // NOAUTOSPAWN never starts a server; if READY does not come before connectLimit,
    // onConnectLimit calls lost().
    void connect() {
        context = pa_context_new(api, "velmo-sources");
        if (!context) return lost();
        pa_context_set_state_callback(context, onContextState, this);
        pa_context_set_subscribe_callback(context, onEvent, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return lost();
        setTimer(connectLimit, onConnectLimit);
    }
    void dropContext() {
        if (!context) return;
        // Callbacks are detached before disconnecting so that the resulting state change cannot
        // re-enter onContextState and call lost() again.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    // No server (gone, refused or silent): said so, and tried again later.
    void lost() {
        dropContext();
        // Cleared so that the first refresh after a reconnect is not taken for a nested one and
        // swallowed.
        refreshing = refreshAgain = false;
        owner->publish(Snapshot{State::noServer, {}, {}});
        setTimer(kRetryInterval, onRetry);
    }
    void refresh() {
        if (refreshing) {
            refreshAgain = true;
            return;
        }
        refreshing = true;
        serverInfoDone = listDone = false;
        pending = Snapshot{};
        if (pa_operation* op = pa_context_get_server_info(context, onServerInfo, this)) {
            pa_operation_unref(op);
        } else {
            // Without server info the default name stays empty, so Snapshot::source() falls back
            // to the first source; only a failed list request counts as losing the server.
            serverInfoDone = true;
        }
        if (pa_operation* op = pa_context_get_source_info_list(context, onSourceInfo, this)) {
            pa_operation_unref(op);
        } else {
            return lost();
        }
    }
    void refreshed() {
        if (!serverInfoDone || !listDone) return;
        refreshing = false;
        // An empty list still means the server answered, so it is noSource rather than noServer.
        pending.state = pending.sources.empty() ? State::noSource : State::available;
        owner->publish(pending);
        if (refreshAgain) {
            refreshAgain = false;
            refresh();
        }
    }

    static void onContextState(pa_context* c, void* userdata) {
        auto* self = static_cast<Loop*>(userdata);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY: {
                // Cancels the connect limit.
                self->clearTimer();
                const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
                // The subscription result is not awaited; the refresh below covers the state as it
                // is now.
                if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
                self->refresh();
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->lost();
                break;
            default:
                break;
        }
    }
    // Every source or server event, of any kind, triggers a full refresh.
    static void onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) { static_cast<Loop*>(userdata)->refresh(); }
    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Loop*>(userdata);
        if (info && info->default_source_name) self->pending.defaultSourceName = info->default_source_name;
        self->serverInfoDone = true;
        self->refreshed();
    }
    static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* self = static_cast<Loop*>(userdata);
        // Any nonzero eol ends the list, and the refresh completes with whatever sources arrived.
        if (eol != 0) {
            self->listDone = true;
            self->refreshed();
            return;
        }
        if (info && info->name) self->pending.sources.push_back({info->name, info->sample_spec.rate, info->sample_spec.channels});
    }
    static void onConnectLimit(pa_mainloop_api*, pa_time_event* event, const timeval*, void* userdata) {
        auto* self = static_cast<Loop*>(userdata);
        // The fired event is freed here and timer nulled, so that lost()'s setTimer does not free
        // it a second time.
        self->api->time_free(event);
        self->timer = nullptr;
        self->lost();
    }
    static void onRetry(pa_mainloop_api*, pa_time_event* event, const timeval*, void* userdata) {
        auto* self = static_cast<Loop*>(userdata);
        // Same hand-off as onConnectLimit, before connect() arms the connect limit.
        self->api->time_free(event);
        self->timer = nullptr;
        self->connect();
    }
};

PulseAudioSourceMonitor::PulseAudioSourceMonitor(std::chrono::milliseconds connectLimit)
    : loop_(std::make_unique<Loop>()) {
    loop_->owner = this;
    // For example, 3000 ms becomes 3,000,000 µs.
    loop_->connectLimit = pa_usec_t(std::chrono::duration_cast<std::chrono::microseconds>(connectLimit).count());
    loop_->loop = pa_threaded_mainloop_new();
    if (!loop_->loop) {
        // loop stays null, so the destructor returns at once.
        publish(Snapshot{State::noServer, {}, {}});
        return;
    }
    loop_->api = pa_threaded_mainloop_get_api(loop_->loop);
    pa_threaded_mainloop_set_name(loop_->loop, "pulse.sources");
    // The first connect happens under the lock, before the loop thread runs any callback.
    pa_threaded_mainloop_lock(loop_->loop);
    loop_->connect();
    pa_threaded_mainloop_unlock(loop_->loop);
    // If the thread cannot start, the context and timer are torn down and loop is nulled, so the
    // destructor does nothing.
    if (pa_threaded_mainloop_start(loop_->loop) < 0) {
        pa_threaded_mainloop_lock(loop_->loop);
        loop_->clearTimer();
        loop_->dropContext();
        pa_threaded_mainloop_unlock(loop_->loop);
        pa_threaded_mainloop_free(loop_->loop);
        loop_->loop = nullptr;
        publish(Snapshot{State::noServer, {}, {}});
    }
}

PulseAudioSourceMonitor::~PulseAudioSourceMonitor() {
    if (!loop_->loop) return;
    pa_threaded_mainloop_lock(loop_->loop);
    // Timer and context are released under the lock before the thread is stopped and the loop
    // freed.
    loop_->clearTimer();
    loop_->dropContext();
    pa_threaded_mainloop_unlock(loop_->loop);
    pa_threaded_mainloop_stop(loop_->loop);
    pa_threaded_mainloop_free(loop_->loop);
}

PulseAudioSourceMonitor::Snapshot PulseAudioSourceMonitor::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

void PulseAudioSourceMonitor::whenSettled(std::function<void(const Snapshot&)> completion) {
    Snapshot now;
    {
        std::lock_guard lock(mutex_);
        // Snapshot starts as connecting, so early callers are queued here and run later by
        // publish.
        if (snapshot_.state == State::connecting) {
            waiting_.push_back(std::move(completion));
            return;
        }
        now = snapshot_;
    }
    completion(now);
}

bool PulseAudioSourceMonitor::waitUntilSettled(std::chrono::milliseconds limit) const {
    return waitUntil([](const Snapshot& s) { return s.state != State::connecting; }, limit);
}

bool PulseAudioSourceMonitor::waitUntil(const std::function<bool(const Snapshot&)>& predicate, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked under mutex_ against snapshot_ on every notify, as well as once up
    // front.
    return changed_.wait_for(lock, limit, [&] { return predicate(snapshot_); });
}

Cancellable PulseAudioSourceMonitor::observeStateChanges(std::function<void()> changed) {
    return stateChanges_.publisher().sink([changed = std::move(changed)](const State&) { changed(); });
}

void PulseAudioSourceMonitor::publish(Snapshot next) {
    std::vector<std::function<void(const Snapshot&)>> settled;
    bool stateChanged;
    {
        std::lock_guard lock(mutex_);
        // A changed source list with the same state replaces the snapshot and wakes waiters, but
        // sends nothing to stateChanges_.
        stateChanged = snapshot_.state != next.state;
        snapshot_ = next;
        // Completions are taken only for a settled state; a publish of connecting leaves them
        // queued.
        if (next.state != State::connecting) settled.swap(waiting_);
    }
    changed_.notify_all();
    // Run outside the lock so that completions may call snapshot() or whenSettled without
    // deadlocking.
    for (auto& completion : settled) completion(next);
    if (stateChanged) stateChanges_.send(next.state);
}

}  // namespace velmo
