/*
 * Provides a process-wide main loop and an epoll-based implementation of it. The static MainLoop
 * helpers forward to the installed loop; when none is installed, posted work is dropped and the
 * clock falls back to the monotonic clock. RealMainLoop keeps posted work, a timer heap and
 * descriptor watches under one mutex, and wakes its thread through an eventfd registered under
 * epoll id 0. Each pass of iterate works out a timeout, waits, dispatches descriptor events and
 * watches whose library already holds data, then runs the posted work and due timers. Callbacks
 * always run outside the lock, on whichever thread last called run or runUntil.
 */
#include "platform/runtime/MainLoop.h"

#include "platform/runtime/ProcessWide.h"
#include "platform/runtime/TimerHeap.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmo {

// ---- the installed loop ----

namespace {
// No default: a process without an installed loop drops what it posts.
ProcessWide<MainLoop>& loops() {
    static ProcessWide<MainLoop> instance("main loop");
    return instance;
}

// Monotonic time in nanoseconds; for example, 2 s and 500 ns give 2'000'000'500.
std::int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

std::shared_ptr<MainLoop> MainLoop::current() { return loops().installed(); }

void MainLoop::install(std::shared_ptr<MainLoop> loop) { loops().exchange(std::move(loop)); }

// With no installed loop the work is simply discarded.
void MainLoop::postToMain(std::function<void()> work) {
    if (auto loop = current()) loop->post(std::move(work));
}

WorkItem MainLoop::postToMainAfter(Seconds delay, std::function<void()> work) {
    if (auto loop = current()) return loop->postAfter(delay, std::move(work));
    // A WorkItem whose shared flag is already set, the same value postAfter returns after
    // shutdown.
    return WorkItem(std::make_shared<std::atomic<bool>>(true));
}

bool MainLoop::isMainThread() {
    auto loop = current();
    return loop && loop->isLoopThread();
}

// With no loop installed, returns seconds from the same monotonic clock that RealMainLoop::now
// uses.
double MainLoop::mainNow() {
    auto loop = current();
    return loop ? loop->now() : double(monotonicNanos()) / 1e9;
}

// ---- the real loop ----

struct RealMainLoop::Impl {
    // A watch is keyed by id, and that id is also the epoll user data. Id 0 is the wake
    // descriptor, so watch ids start at 1.
    struct Watch {
        std::uint64_t id;
        int fd;
        std::function<void(unsigned)> callback;
        // When set, the watch's library may hold buffered data that epoll cannot see; each pass
        // asks this question.
        std::function<bool()> holds;  // may be empty
    };

    int epollFd = -1;
    int wakeFd = -1;
    // The constructing thread counts as the loop thread until run or runUntil records its caller.
    std::atomic<std::thread::id> loopThread{std::this_thread::get_id()};
    std::atomic<bool> stopped{false};
    std::atomic<bool> isShutDown{false};
    // Counts the epoll_wait calls made so far.
    std::atomic<std::uint64_t> waits{0};

    std::mutex mutex;
    std::deque<std::function<void()>> ready;
    TimerHeap timers;
    std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> watches;
    // Lets watchesThatHold skip the scan of the map when no watch has a question.
    std::size_t holdingWatches = 0;  // watches with a `holds` question
    std::uint64_t nextWatchId = 1;

    ~Impl() {
        if (epollFd >= 0) ::close(epollFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // Adds 1 to the eventfd counter, which makes it readable and ends a sleeping epoll_wait.
    void wake() {
        std::uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;
    }
    bool onLoopThread() const { return loopThread.load() == std::this_thread::get_id(); }

    // The watches whose library holds what their descriptor will not announce. Asked outside the
    // lock: the question goes to the library.
    std::vector<std::shared_ptr<Watch>> watchesThatHold() {
        std::vector<std::shared_ptr<Watch>> holding;
        {
            std::lock_guard lock(mutex);
            if (holdingWatches == 0) return holding;
            for (const auto& [id, watch] : watches)
                if (watch->holds) holding.push_back(watch);
        }
        // Keeps only the watches whose library says it holds data now.
        std::erase_if(holding, [](const std::shared_ptr<Watch>& watch) { return !watch->holds(); });
        return holding;
    }

    bool isWatched(std::uint64_t id) {
        std::lock_guard lock(mutex);
        return watches.count(id) > 0;
    }

    // One pass: wait for readiness or the next timer, then run what became due.
    void iterate(int maxWaitMs, bool drainPosted) {
        // What a library already holds is handed out now, not after the next unrelated wake-up.
        const std::vector<std::shared_ptr<Watch>> holding = watchesThatHold();
        // Zero when posted work or held data is waiting. Otherwise the time left until the first
        // timer, rounded up to whole milliseconds so the wait never ends before the timer is due:
        // 1.2 ms left becomes 2. With nothing pending, -1 waits indefinitely.
        int timeoutMs;
        {
            std::lock_guard lock(mutex);
            if (!ready.empty() || !holding.empty()) {
                timeoutMs = 0;
            } else if (!timers.empty()) {
                std::int64_t wait = timers.firstDue() - monotonicNanos();
                timeoutMs = wait <= 0 ? 0 : int((wait + 999'999) / 1'000'000);
            } else {
                timeoutMs = -1;
            }
        }
        // A negative maxWaitMs means no cap; otherwise the wait is shortened to it.
        if (maxWaitMs >= 0 && (timeoutMs < 0 || timeoutMs > maxWaitMs)) timeoutMs = maxWaitMs;

        epoll_event events[32];
        waits.fetch_add(1, std::memory_order_relaxed);
        // At most 32 events per pass. Anything left over stays ready for the next pass.
        int n = epoll_wait(epollFd, events, 32, timeoutMs);
        std::vector<std::uint64_t> dispatched;
        for (int i = 0; i < n; ++i) {
            std::uint64_t id = events[i].data.u64;
            // The wake descriptor: reading it resets the counter, so it stops being readable.
            if (id == 0) {
                std::uint64_t count;
                ssize_t r = ::read(wakeFd, &count, sizeof count);
                (void)r;
                continue;
            }
            std::shared_ptr<Watch> watch;
            {
                std::lock_guard lock(mutex);
                auto it = watches.find(id);
                if (it != watches.end()) watch = it->second;
            }
            // The watch was removed after epoll reported it, so its event is ignored.
            if (!watch) continue;
            unsigned seen = 0;
            // Hang-up and error are reported as readable, so the reader's next read sees the end
            // of stream or the error.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) seen |= FdReadable;
            if (events[i].events & EPOLLOUT) seen |= FdWritable;
            // Only recorded when some watch holds data, so it can be served once in this pass.
            if (!holding.empty()) dispatched.push_back(id);
            watch->callback(seen);
        }
        for (const auto& watch : holding) {
            // Once a pass; a callback may have ended another watch.
            if (std::find(dispatched.begin(), dispatched.end(), watch->id) != dispatched.end() || !isWatched(watch->id)) continue;
            watch->callback(FdReadable);
        }

        runDue();
        // What that work posted runs in this pass as well: going back to epoll_wait only to
        // find it ready costs the process a wake-up for nothing. A few rounds at most, so work
        // that keeps posting cannot keep descriptors and timers from being looked at.
        for (int round = 0; drainPosted && round < kFollowUpRounds && hasReadyWork(); ++round) runDue();
    }

    static constexpr int kFollowUpRounds = 8;

    // False after stop or shutdown, which ends the follow-up rounds at once.
    bool hasReadyWork() {
        if (stopped.load() || isShutDown.load(std::memory_order_relaxed)) return false;
        std::lock_guard lock(mutex);
        return !ready.empty();
    }

    // Runs the posted work and the timers that are due, in that order.
    void runDue() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            std::int64_t now = monotonicNanos();
            timers.takeDue(now, [this](TimerHeap::Due due) {
                ready.push_back([work = std::move(due.work), c = std::move(due.cancelled)] {
                    if (!c->load(std::memory_order_acquire)) work();
                });
            });
            // Work posted while this batch runs waits for the next round or the next pass.
            batch.swap(ready);
        }
        for (auto& work : batch) {
            // A shutdown during the batch abandons the rest of it.
            if (isShutDown.load(std::memory_order_relaxed)) break;
            work();
        }
    }
};

RealMainLoop::RealMainLoop()
    : impl_(std::make_shared<Impl>()) {
    impl_->epollFd = epoll_create1(EPOLL_CLOEXEC);
    impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->epollFd < 0 || impl_->wakeFd < 0)
        throw std::runtime_error(std::string("main loop: cannot create epoll or eventfd: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    // The wake descriptor is registered under id 0, which iterate recognises.
    epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->wakeFd, &ev);
}

RealMainLoop::~RealMainLoop() = default;

void RealMainLoop::post(std::function<void()> work) {
    // After shutdown, posted work is dropped.
    if (impl_->isShutDown.load(std::memory_order_relaxed)) return;
    bool wasEmpty;
    {
        std::lock_guard lock(impl_->mutex);
        wasEmpty = impl_->ready.empty();
        impl_->ready.push_back(std::move(work));
    }
    // The loop thread checks the queue before it sleeps; others must wake it once per batch.
    if (wasEmpty && !impl_->onLoopThread()) impl_->wake();
}

WorkItem RealMainLoop::postAfter(Seconds delay, std::function<void()> work) {
    if (impl_->isShutDown.load(std::memory_order_relaxed)) return WorkItem(std::make_shared<std::atomic<bool>>(true));
    bool newFirst;
    WorkItem item;
    {
        std::lock_guard lock(impl_->mutex);
        std::int64_t due = monotonicNanos() + TimerHeap::delayNanos(delay);
        // Only a timer due earlier than the current first one needs a wake-up, because a sleeping
        // loop computed its timeout from the old first timer.
        newFirst = impl_->timers.empty() || due < impl_->timers.firstDue();
        item = impl_->timers.add(due, std::move(work));
    }
    if (newFirst && !impl_->onLoopThread()) impl_->wake();
    return item;
}

FdWatch RealMainLoop::watchFd(int fd, unsigned events, std::function<void(unsigned)> callback, std::function<bool()> holds) {
    std::uint64_t id;
    const bool asks = static_cast<bool>(holds);
    {
        // The watch is registered before epoll_ctl, so an event that fires immediately already
        // finds it. If epoll_ctl fails, the entry is removed again before the exception is thrown.
        std::lock_guard lock(impl_->mutex);
        id = impl_->nextWatchId++;
        impl_->watches[id] = std::make_shared<Impl::Watch>(Impl::Watch{id, fd, std::move(callback), std::move(holds)});
        if (asks) ++impl_->holdingWatches;
    }
    epoll_event ev{};
    ev.events = ((events & FdReadable) ? EPOLLIN : 0u) | ((events & FdWritable) ? EPOLLOUT : 0u);
    ev.data.u64 = id;
    if (epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        std::lock_guard lock(impl_->mutex);
        impl_->watches.erase(id);
        if (asks) --impl_->holdingWatches;
        throw std::runtime_error(std::string("main loop: cannot watch descriptor: ") + std::strerror(errno));
    }
    std::weak_ptr<Impl> weakImpl = impl_;
    // The closure holds the loop only weakly, so ending a watch after the loop is gone does
    // nothing. The decrement happens only when the erase removed something, so a watch ended twice
    // is counted once.
    return FdWatch([weakImpl, id, fd, asks] {
        auto impl = weakImpl.lock();
        if (!impl) return;
        epoll_ctl(impl->epollFd, EPOLL_CTL_DEL, fd, nullptr);
        std::lock_guard lock(impl->mutex);
        if (impl->watches.erase(id) && asks) --impl->holdingWatches;
    });
}

bool RealMainLoop::isLoopThread() const { return impl_->onLoopThread(); }

std::uint64_t RealMainLoop::waits() const { return impl_->waits.load(std::memory_order_relaxed); }

double RealMainLoop::now() const { return double(monotonicNanos()) / 1e9; }

void RealMainLoop::shutdown() {
    impl_->isShutDown.store(true);
    // Dropped outside the lock: what the work holds may end a watch or post as it goes.
    std::deque<std::function<void()>> ready;
    TimerHeap timers;
    {
        std::lock_guard lock(impl_->mutex);
        ready.swap(impl_->ready);
        timers = impl_->timers.takeAll();
    }
    // Cleared here, outside the lock, and before stop.
    ready.clear();
    timers = TimerHeap();
    stop();
}

// Records the caller as the loop thread and clears any earlier stop, so a loop can run again after
// being stopped. Passes repeat until stop is called from a callback or from another thread.
void RealMainLoop::run() {
    impl_->loopThread.store(std::this_thread::get_id());
    impl_->stopped.store(false);
    while (!impl_->stopped.load()) impl_->iterate(-1, true);
}

// Each wait lasts at most 50 ms, so the predicate is checked at least that often; 120 ms left
// waits 50 ms, and 0.4 ms left rounds up to 1 ms. Follow-up rounds of posted work are skipped
// here. At the deadline or on stop, the predicate's current value is returned.
bool RealMainLoop::runUntil(const std::function<bool()>& predicate, Seconds timeout) {
    impl_->loopThread.store(std::this_thread::get_id());
    impl_->stopped.store(false);
    std::int64_t deadline = monotonicNanos() + TimerHeap::delayNanos(timeout);
    while (!predicate()) {
        std::int64_t left = deadline - monotonicNanos();
        if (left <= 0 || impl_->stopped.load()) return predicate();
        impl_->iterate(int(std::min<std::int64_t>((left + 999'999) / 1'000'000, 50)), false);
    }
    return true;
}

void RealMainLoop::stop() {
    impl_->stopped.store(true);
    impl_->wake();
}

}  // namespace velmo
