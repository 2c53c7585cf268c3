/*
 * Observers registered under a notification name are called on the main loop when that name is
 * posted. post copies the matching entries under the mutex, then posts one main-loop task per
 * observer, all sharing one Notification. Each entry has an atomic active flag that its tasks also
 * hold, so removing an observer stops deliveries already queued for it. A token keeps a weak
 * pointer to the center's state and an id, so removeObserver does nothing for a token from another
 * or destroyed center.
 */
#include "platform/runtime/NotificationCenter.h"

#include <algorithm>
#include <atomic>

#include "platform/runtime/MainLoop.h"

namespace velmo {

// Entries are kept in registration order and identified by ids taken from nextId.
struct NotificationCenter::State {
    struct Entry {
        std::uint64_t id;
        std::string name;
        std::shared_ptr<Observer> observer;
        std::shared_ptr<std::atomic<bool>> active;
    };
    mutable std::mutex mutex;
    std::vector<Entry> entries;
    std::uint64_t nextId = 0;
};

NotificationCenter::NotificationCenter()
    : state_(std::make_shared<State>()) {}

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: a queue's thread may still add or remove observers while the process exits
    // (an analytics client whose last owner was a request finishing then), after static destructors ran.
    static NotificationCenter* const center = new NotificationCenter;
    return *center;
}

void NotificationCenter::post(const std::string& name, std::any object) {
    // Entries are copied so the lock is released before any delivery is scheduled.
    std::vector<State::Entry> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& e : state_->entries)
            if (e.name == name) matching.push_back(e);
    }
    auto note = std::make_shared<Notification>(Notification{name, std::move(object)});
    for (auto& e : matching) {
        MainLoop::postToMain([observer = e.observer, active = e.active, note] {
            // The flag is read when the task runs on the main loop, so removing the observer after
            // post but before delivery still prevents the call.
            if (active->load()) (*observer)(*note);
        });
    }
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer observer) {
    std::lock_guard lock(state_->mutex);
    // Pre-increment, so the first id is 1.
    std::uint64_t id = ++state_->nextId;
    state_->entries.push_back(
        State::Entry{id, name, std::make_shared<Observer>(std::move(observer)), std::make_shared<std::atomic<bool>>(true)});
    return Token(std::weak_ptr<void>(state_), id);
}

void NotificationCenter::removeObserver(const Token& token) {
    // lock() gives null for a destroyed center, and a different state for another center's token;
    // neither matches.
    if (token.center_.lock() != state_) return;
    std::lock_guard lock(state_->mutex);
    for (auto& e : state_->entries)
        if (e.id == token.id_) e.active->store(false);
    std::erase_if(state_->entries, [&](const State::Entry& e) { return e.id == token.id_; });
}

std::size_t NotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    // Counts registered entries for the name; removed observers have already been erased.
    return std::count_if(state_->entries.begin(), state_->entries.end(), [&](const State::Entry& e) { return e.name == name; });
}

}  // namespace velmo
