/*
 * A test main loop whose clock is virtual nanoseconds, moved only by advance and
 * runUntilAdvancing, while posts from other threads and descriptor watches are real: an eventfd
 * wakes a poll on the watched descriptors. The ready queue, the timer heap and the watch list are
 * shared under one mutex. runUntilIdle repeatedly serves watches without blocking, moves due
 * timers into the ready queue and runs one batch, until a pass finds nothing. advance steps the
 * clock from timer to timer with idle runs in between, and runUntil waits in real time; all
 * driving happens on the constructing thread.
 */
#include "platform/runtime/VirtualMainLoop.h"

#include "platform/runtime/SequenceChecker.h"
#include "platform/runtime/TimerHeap.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo {

namespace {
// Real time is used only for the deadlines of runUntil and runUntilAdvancing.
std::int64_t realNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
// Delays are converted the way TimerHeap converts them, so virtual due times match the heap's
// arithmetic.
std::int64_t toNanos(Seconds duration) { return TimerHeap::delayNanos(duration); }
}  // namespace

struct VirtualMainLoop::Impl {
    struct Watch {
        std::uint64_t id;
        int fd;
        unsigned events;
        // Shared so a snapshot copy can call the same callable after the lock is released.
        std::shared_ptr<std::function<void(unsigned)>> callback;
        std::shared_ptr<std::function<bool()>> holds;  // null when the watch asks nothing
    };

    // Posts made from this thread skip the eventfd wake-up.
    std::thread::id loopThread = std::this_thread::get_id();
    SequenceChecker driver;  // the loop is driven from the thread that made it
    // Virtual time in nanoseconds, starting at 0.
    std::atomic<std::int64_t> now{0};
    std::atomic<bool> isShutDown{false};
    // Non-blocking: one read drains the whole counter however many wakes were written; the
    // destructor closes it only if creation succeeded.
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    struct Ready {
        std::function<void()> work;
        // Null for plain posts; timers bring their WorkItem's flag, so a cancel made after the
        // timer was taken is still seen before it runs.
        std::shared_ptr<std::atomic<bool>> cancelled;  // set for timers
    };
    mutable std::mutex mutex;
    std::vector<Ready> ready;
    std::vector<Ready> batch;  // reused by runUntilIdle, touched only on the loop thread
    TimerHeap timers;
    std::vector<Watch> watches;
    std::uint64_t nextWatchId = 1;

    ~Impl() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void wake() {
        std::uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;
    }

    // Waits (in real time) for a post from another thread or a watched descriptor, then
    // dispatches the descriptors that became ready, and those whose library holds what its
    // descriptor will not announce (asked before the wait, as the real loop asks). Whether any
    // of those was served.
    bool waitForOutside(int timeoutMs) {
        std::vector<pollfd> fds;
        std::vector<Watch> snapshot;
        {
            std::lock_guard lock(mutex);
            // Work already queued means the poll must not block.
            if (!ready.empty()) timeoutMs = 0;
            snapshot = watches;
        }
        std::vector<bool> holding(snapshot.size(), false);
        for (std::size_t i = 0; i < snapshot.size(); ++i)
            if (snapshot[i].holds && (*snapshot[i].holds)()) holding[i] = true;
        const bool held = std::find(holding.begin(), holding.end(), true) != holding.end();
        if (held) timeoutMs = 0;
        // Entry 0 is the eventfd, so watch i sits at fds[i + 1]; hence holding[i - 1] below.
        fds.push_back(pollfd{wakeFd, POLLIN, 0});
        for (const auto& w : snapshot)
            fds.push_back(pollfd{w.fd, short(((w.events & FdReadable) ? POLLIN : 0) | ((w.events & FdWritable) ? POLLOUT : 0)), 0});
        int n = ::poll(fds.data(), fds.size(), timeoutMs);
        // On a poll error nothing is dispatched and no hold is reported.
        if (n < 0) return false;
        if (fds[0].revents) {
            std::uint64_t count;
            ssize_t r = ::read(wakeFd, &count, sizeof count);
            (void)r;
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents && !holding[i - 1]) continue;
            unsigned seen = holding[i - 1] ? unsigned(FdReadable) : 0u;
            // Hang-up and error are reported as readable so the callback's read sees them.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) seen |= FdReadable;
            if (fds[i].revents & POLLOUT) seen |= FdWritable;
            // An earlier callback in this same loop may have cancelled this watch, so it is looked
            // up again.
            bool stillWatched = false;
            {
                std::lock_guard lock(mutex);
                for (const auto& w : watches)
                    if (w.id == snapshot[i - 1].id) stillWatched = true;
            }
            if (stillWatched) (*snapshot[i - 1].callback)(seen);
        }
        // Reports whether any library held input, not whether a descriptor was ready; runUntilIdle
        // repeats on it.
        return held;
    }

    // Moves timers due by now to the ready queue and takes the ready batch into `batch`.
    void takeBatch() {
        batch.clear();
        std::lock_guard lock(mutex);
        std::int64_t t = now.load();
        // Due timers are appended after the posts already queued.
        timers.takeDue(t, [this](TimerHeap::Due due) { ready.push_back(Ready{std::move(due.work), std::move(due.cancelled)}); });
        // The swap empties ready, so posts made while the batch runs go into the next one.
        batch.swap(ready);
    }

    // The due time of the earliest live timer, or -1.
    std::int64_t nextDue() {
        std::lock_guard lock(mutex);
        return timers.nextLiveDue();
    }
};

VirtualMainLoop::VirtualMainLoop()
    : impl_(std::make_shared<Impl>()) {
    impl_->driver.check();
}
VirtualMainLoop::~VirtualMainLoop() = default;

void VirtualMainLoop::post(std::function<void()> work) {
    if (impl_->isShutDown.load()) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ready.push_back(Impl::Ready{std::move(work), nullptr});
    }
    // A post from another thread may find the loop blocked in poll, so it is woken.
    if (std::this_thread::get_id() != impl_->loopThread) impl_->wake();
}

WorkItem VirtualMainLoop::postAfter(Seconds delay, std::function<void()> work) {
    // An already cancelled item, so callers can still cancel it or test it.
    if (impl_->isShutDown.load()) return WorkItem(std::make_shared<std::atomic<bool>>(true));
    WorkItem item;
    {
        std::lock_guard lock(impl_->mutex);
        // The due time counts from the current virtual time.
        item = impl_->timers.add(impl_->now.load() + toNanos(delay), std::move(work));
    }
    if (std::this_thread::get_id() != impl_->loopThread) impl_->wake();
    return item;
}

FdWatch VirtualMainLoop::watchFd(int fd, unsigned events, std::function<void(unsigned)> callback, std::function<bool()> holds) {
    std::uint64_t id;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->nextWatchId++;
        impl_->watches.push_back(Impl::Watch{id, fd, events, std::make_shared<std::function<void(unsigned)>>(std::move(callback)),
                                             holds ? std::make_shared<std::function<bool()>>(std::move(holds)) : nullptr});
    }
    // Weak, so a watch that outlives the loop ends without touching it.
    std::weak_ptr<Impl> weak = impl_;
    return FdWatch([weak, id] {
        if (auto impl = weak.lock()) {
            std::lock_guard lock(impl->mutex);
            std::erase_if(impl->watches, [id](const Impl::Watch& w) { return w.id == id; });
        }
    });
}

bool VirtualMainLoop::isLoopThread() const { return std::this_thread::get_id() == impl_->loopThread; }

double VirtualMainLoop::now() const { return double(impl_->now.load()) / 1e9; }

// The flag is set first, so posts racing with shutdown are refused before the queues are emptied.
void VirtualMainLoop::shutdown() {
    impl_->isShutDown.store(true);
    std::vector<Impl::Ready> dropped;
    TimerHeap droppedTimers;
    {
        std::lock_guard lock(impl_->mutex);
        dropped.swap(impl_->ready);
        droppedTimers = impl_->timers.takeAll();
    }
    // Destroyed outside the lock: captured objects may post while they go.
}

// Returns how many work items ran; cancelled timers are not counted.
std::size_t VirtualMainLoop::runUntilIdle() {
    impl_->driver.check();
    std::size_t ran = 0;
    for (;;) {
        bool watching;
        {
            std::lock_guard lock(impl_->mutex);
            watching = !impl_->watches.empty();
        }
        // Cross-thread posts are already queued; what a watched library holds is ready too.
        const bool served = watching && impl_->waitForOutside(0);
        impl_->takeBatch();
        if (impl_->batch.empty()) {
            // A served library may hold more: with held = 2 this passes twice before returning.
            if (served) continue;  // until it holds no more
            return ran;
        }
        // Moved out so that work which drives the loop again (nested runs) stays safe.
        std::vector<Impl::Ready> batch;
        batch.swap(impl_->batch);
        for (auto& item : batch) {
            // If work shuts the loop down, the rest of the batch is discarded with the local
            // vector.
            if (impl_->isShutDown.load()) return ran;
            if (item.cancelled && item.cancelled->load(std::memory_order_acquire)) continue;
            item.work();
            ++ran;
        }
        batch.clear();
        // The larger buffer is kept for reuse by the next pass.
        if (impl_->batch.capacity() < batch.capacity()) impl_->batch.swap(batch);
    }
}

void VirtualMainLoop::advance(Seconds duration) {
    impl_->driver.check();
    // Example: at 0 with timers at 1 s and 2 s, advance(3 s) runs idle, steps to 1 s, runs, steps
    // to 2 s, runs, then ends at 3 s.
    std::int64_t target = impl_->now.load() + toNanos(duration);
    for (;;) {
        runUntilIdle();
        std::int64_t due = impl_->nextDue();
        if (due < 0 || due > target) break;
        // The clock only moves forward.
        if (due > impl_->now.load()) impl_->now.store(due);
    }
    // The clock reaches the target even when no timer is due.
    impl_->now.store(target);
    runUntilIdle();
}

bool VirtualMainLoop::runUntil(const std::function<bool()>& predicate, Seconds realTimeout) {
    impl_->driver.check();
    std::int64_t deadline = realNanos() + toNanos(realTimeout);
    for (;;) {
        runUntilIdle();
        if (predicate()) return true;
        std::int64_t left = deadline - realNanos();
        if (left <= 0) return false;
        // Waits at most 20 ms per round, rounding up to whole milliseconds: 1.5 ms left waits 2
        // ms.
        impl_->waitForOutside(int(std::min<std::int64_t>((left + 999'999) / 1'000'000, 20)));
    }
}

// Like runUntil, but when no outside event arrives, the virtual clock jumps to the next live
// timer.
bool VirtualMainLoop::runUntilAdvancing(const std::function<bool()>& predicate, Seconds realTimeout) {
    impl_->driver.check();
    std::int64_t deadline = realNanos() + toNanos(realTimeout);
    for (;;) {
        runUntilIdle();
        if (predicate()) return true;
        if (realNanos() >= deadline) return false;
        impl_->waitForOutside(2);
        {
            std::lock_guard lock(impl_->mutex);
            // New posts run before the clock is allowed to jump.
            if (!impl_->ready.empty()) continue;
        }
        std::int64_t due = impl_->nextDue();
        if (due >= 0 && due > impl_->now.load()) impl_->now.store(due);
    }
}

std::size_t VirtualMainLoop::pendingPostCount() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    // Entries that came from timers carry a flag and are left out of this count.
    for (const auto& item : impl_->ready) n += item.cancelled ? 0 : 1;
    return n;
}

std::size_t VirtualMainLoop::pendingTimerCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->timers.liveCount();
}

VirtualMainLoopScope::VirtualMainLoopScope()
    : loop_(std::make_shared<VirtualMainLoop>()),
      previous_(MainLoop::current()) {
    MainLoop::install(loop_);
}

VirtualMainLoopScope::~VirtualMainLoopScope() {
    // Pending work runs first, then shutdown drops whatever is still queued, before the previous
    // loop returns.
    loop_->runUntilIdle();
    loop_->shutdown();
    MainLoop::install(previous_);
}

}  // namespace velmo
