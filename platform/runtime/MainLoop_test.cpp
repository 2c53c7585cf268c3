/*
 * Tests for both loops: FIFO and never-inline posting, timer order and cancellation, dropping
 * after shutdown, descriptor watches (including ones whose library holds input), stopping,
 * real-time timeouts, wait counts and main-loop destruction. The virtual tests use
 * VirtualMainLoopScope, which installs the loop as current so that MainLoop::postToMain reaches
 * it, and their clock moves only through advance. The real tests build a RealMainLoop and drive it
 * with run or runUntil on the test thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/MainLoop.h"
#include "platform/runtime/MainThreadBound.h"
#include "platform/runtime/VirtualMainLoop.h"

using namespace std::chrono_literals;

using namespace velmo;

// Work 3 is queued while work 1 runs, so it lands behind work 4, which was queued earlier; the
// expected 1, 2, 4, 3 shows both FIFO order and that nothing runs inline.
TEST(VirtualMainLoop, PostedWorkRunsInFifoOrderAndNeverInline) {
    VirtualMainLoopScope scope;
    std::vector<int> order;
    MainLoop::postToMain([&] {
        order.push_back(1);
        MainLoop::postToMain([&] { order.push_back(3); });
        order.push_back(2);
    });
    MainLoop::postToMain([&] { order.push_back(4); });
    // Posting alone runs nothing; only driving the loop does.
    EXPECT_TRUE(order.empty());
    scope.loop().runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

TEST(VirtualMainLoop, TimersRunAtTheirDueTimeAndEqualTimesInInsertionOrder) {
    VirtualMainLoopScope scope;
    auto& loop = scope.loop();
    std::vector<std::pair<std::string, double>> fired;
    auto record = [&](std::string name) { return [&fired, &loop, name] { fired.emplace_back(name, loop.now()); }; };
    // b1, b2 and b3 share the 0.5 s due time, so only their insertion order can decide the order
    // they run in.
    loop.postAfter(0.5s, record("b1"));
    loop.postAfter(0.2s, record("a"));
    loop.postAfter(0.5s, record("b2"));
    loop.postAfter(0.5s, record("b3"));
    WorkItem cancelled = loop.postAfter(0.3s, record("never"));
    cancelled.cancel();

    // The clock passes 0.2 s (a runs) and 0.3 s (cancelled, skipped) but stops short of 0.5 s; a
    // records 0.2 because the clock steps to each due time, not straight to the target.
    loop.advance(0.49s);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].first, "a");
    EXPECT_DOUBLE_EQ(fired[0].second, 0.2);
    // This reaches exactly 0.5 s, and all three equal-time timers run at that time.
    loop.advance(0.01s);
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired[1].first, "b1");
    EXPECT_EQ(fired[2].first, "b2");
    EXPECT_EQ(fired[3].first, "b3");
    EXPECT_DOUBLE_EQ(fired[3].second, 0.5);
    EXPECT_DOUBLE_EQ(loop.now(), 0.5);
}

TEST(VirtualMainLoop, WorkPostedByATimerRunsBeforeTheClockMovesOn) {
    VirtualMainLoopScope scope;
    auto& loop = scope.loop();
    double ranAt = -1;
    // The timer at 1 s posts work, and that work must run at 1 s, before advance moves the clock
    // on to the timer at 2 s.
    loop.postAfter(1.0s, [&] { MainLoop::postToMain([&] { ranAt = loop.now(); }); });
    loop.postAfter(2.0s, [] {});
    loop.advance(3.0s);
    EXPECT_DOUBLE_EQ(ranAt, 1.0);
}

TEST(VirtualMainLoop, ShutdownDropsLatePosts) {
    // The loop is not installed, so it is called directly rather than through MainLoop.
    auto loop = std::make_shared<VirtualMainLoop>();
    bool ran = false;
    loop->shutdown();
    loop->post([&] { ran = true; });
    // Even a zero delay is refused after shutdown.
    loop->postAfter(0s, [&] { ran = true; });
    loop->runUntilIdle();
    EXPECT_FALSE(ran);
}

TEST(VirtualMainLoop, WatchedDescriptorCallsBackOnTheLoop) {
    VirtualMainLoopScope scope;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    FdWatch watch = scope.loop().watchFd(fds[0], FdReadable, [&](unsigned events) {
        char buf[16];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
    });
    // The write comes from another thread, so the data reaches the loop through a real descriptor
    // and not through posted work.
    std::thread writer([&] { ASSERT_EQ(write(fds[1], "ping", 4), 4); });
    writer.join();
    // runUntil polls the watched descriptors in real time for up to 5 s.
    EXPECT_TRUE(scope.loop().runUntil([&] { return got == "ping"; }, 5s));
    watch.cancel();
    close(fds[0]);
    close(fds[1]);
}

// A library that reads its descriptor itself may hold what it read while waiting for a reply:
// a watch whose library says so is served before the loop waits, though the descriptor stays
// quiet, for as long as it holds something and no longer.
TEST(VirtualMainLoop, AWatchWhoseLibraryHoldsInputIsServedBeforeTheLoopWaits) {
    VirtualMainLoopScope scope;
    auto& loop = scope.loop();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int held = 0;
    std::vector<unsigned> served;
    FdWatch watch = loop.watchFd(
        fds[0], FdReadable,
        [&](unsigned events) {
            served.push_back(events);
            --held;
        },
        [&] { return held > 0; });
    // held is 0, so holds answers false and the quiet pipe gives the callback nothing to do.
    loop.runUntilIdle();
    EXPECT_TRUE(served.empty());
    // The posted work runs inside runUntilIdle; from then on every pass asks holds, serves the
    // watch with FdReadable and drops held by one, until it reaches 0 after two calls.
    MainLoop::postToMain([&] { held = 2; });  // as a reply's wait in posted work takes in two events
    loop.runUntilIdle();
    EXPECT_EQ(served, (std::vector<unsigned>{FdReadable, FdReadable}));
    watch.cancel();
    // The watch is gone once cancelled, so its holds is never asked again and held = 1 has no
    // effect.
    held = 1;
    loop.runUntilIdle();
    EXPECT_EQ(served.size(), 2u);
    close(fds[0]);
    close(fds[1]);
}

TEST(RealMainLoop, AWatchWhoseLibraryHoldsInputIsServedBeforeTheLoopSleeps) {
    auto loop = std::make_shared<RealMainLoop>();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int held = 0;
    std::vector<unsigned> served;
    FdWatch watch = loop->watchFd(
        fds[0], FdReadable,
        [&](unsigned events) {
            served.push_back(events);
            --held;
        },
        [&] { return held > 0; });
    // held becomes 2 only after 5 ms, once the loop is already waiting.
    loop->postAfter(0.005s, [&] { held = 2; });
    // Nothing makes the descriptor readable: a loop that slept would give up at the timeout.
    EXPECT_TRUE(loop->runUntil([&] { return served.size() == 2; }, 10s));
    EXPECT_EQ(served, (std::vector<unsigned>{FdReadable, FdReadable}));
    // Once held is back at 0, the loop blocks normally and serves nothing during the 50 ms.
    EXPECT_FALSE(loop->runUntil([&] { return served.size() > 2; }, 0.05s));
    close(fds[0]);
    close(fds[1]);
}

TEST(RealMainLoop, RunsPostsTimersAndDescriptorsUntilStopped) {
    auto loop = std::make_shared<RealMainLoop>();
    std::vector<std::string> events;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // stop from inside the callback ends run, so the test finishes when the byte arrives.
    FdWatch watch = loop->watchFd(fds[0], FdReadable, [&](unsigned) {
        char c;
        if (read(fds[0], &c, 1) == 1) events.push_back(std::string("fd:") + c);
        loop->stop();
    });
    loop->post([&] { events.push_back("post"); });
    loop->postAfter(0.02s, [&] {
        events.push_back("timer");
        // The byte is written only after the timer has run, so the descriptor cannot become ready
        // before about 20 ms.
        std::thread([&] { ASSERT_EQ(write(fds[1], "x", 1), 1); }).detach();
    });
    // This timer is due before the other, but it is cancelled, so it must never appear in events.
    WorkItem never = loop->postAfter(0.01s, [&] { events.push_back("cancelled"); });
    never.cancel();
    auto start = std::chrono::steady_clock::now();
    loop->run();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(events, (std::vector<std::string>{"post", "timer", "fd:x"}));
    // run must have waited for the 20 ms timer, with a millisecond of margin.
    EXPECT_GE(elapsed, std::chrono::milliseconds(19));
    watch.cancel();
    close(fds[0]);
    close(fds[1]);
}

TEST(RealMainLoop, WorkPostedByRunningWorkRunsWithoutAnotherWait) {
    auto loop = std::make_shared<RealMainLoop>();
    std::vector<std::string> order;
    loop->postAfter(0.005s, [&] {
        order.push_back("timer");
        loop->post([&] {
            order.push_back("first");
            loop->post([&] {
                order.push_back("second");
                loop->stop();
            });
        });
    });
    // The single wait that waits() expects is the sleep until the timer; both nested posts run
    // without another wait.
    loop->run();
    EXPECT_EQ(order, (std::vector<std::string>{"timer", "first", "second"}));
    // One sleep until the timer; what it set off follows in the same pass.
    EXPECT_EQ(loop->waits(), 1u);
}

// A chain of work that always posts more must not keep the loop from serving a descriptor, since
// run makes only a few rounds of same-pass work before it waits again.
TEST(RealMainLoop, WorkThatKeepsPostingStillLetsDescriptorsBeServed) {
    auto loop = std::make_shared<RealMainLoop>();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool served = false;
    FdWatch watch = loop->watchFd(fds[0], FdReadable, [&](unsigned) {
        served = true;
        loop->stop();
    });
    int runs = 0;
    std::function<void()> again = [&] {
        // The descriptor becomes ready only once the loop is busy with this chain.
        if (++runs == 1) {
            EXPECT_EQ(write(fds[1], "x", 1), 1);
        }
        // The chain posts itself again until the watch is served.
        if (!served) loop->post(again);
    };
    loop->post(again);
    loop->run();
    EXPECT_TRUE(served);
    // More than one run shows the descriptor was served while the chain was still going.
    EXPECT_GT(runs, 1);
    watch.cancel();
    close(fds[0]);
    close(fds[1]);
}

TEST(RealMainLoop, RunUntilGivesUpAtTheTimeout) {
    auto loop = std::make_shared<RealMainLoop>();
    auto start = std::chrono::steady_clock::now();
    // The predicate is never true, so runUntil can only return at the timeout.
    EXPECT_FALSE(loop->runUntil([] { return false; }, 0.05s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

namespace {
// Records which thread ran the destructor.
struct Tracked {
    static inline std::thread::id destroyedOn;
    ~Tracked() { destroyedOn = std::this_thread::get_id(); }
};
}  // namespace

TEST(MainThreadBound, LastReleaseElsewhereDestroysOnTheMainLoop) {
    VirtualMainLoopScope scope;
    auto object = makeMainBound<Tracked>();
    // The last reference is dropped on another thread; the test then expects the destruction to
    // wait for the main loop.
    std::thread([o = std::move(object)]() mutable { o.reset(); }).join();
    EXPECT_NE(Tracked::destroyedOn, std::this_thread::get_id());  // not yet destroyed
    scope.loop().runUntilIdle();
    EXPECT_EQ(Tracked::destroyedOn, std::this_thread::get_id());
}

// shutdown runs on a second thread and must destroy the dropped work; the captured objects cancel
// a watch and post, and both of those lock the loop again while they are destroyed.
TEST(RealMainLoop, ShutdownDropsWorkWhoseCapturesEndAWatchOrPostWithoutDeadlock) {
    RealMainLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A waiting timer and a posted item each hold an object that, when dropped, ends its watch
    // and posts: both go back to the loop.
    struct EndsWatch {
        EndsWatch(RealMainLoop* l, int fd)
            : loop(l),
              watch(l->watchFd(fd, FdReadable, [](unsigned) {})) {}
        RealMainLoop* loop;
        FdWatch watch;
        ~EndsWatch() {
            watch.cancel();
            loop->post([] {});
        }
    };
    // One watch on each end of the pipe, so both objects hold a live watch.
    auto timerHeld = std::make_shared<EndsWatch>(&loop, fds[0]);
    auto postHeld = std::make_shared<EndsWatch>(&loop, fds[1]);
    loop.postAfter(60s, [timerHeld] {});
    loop.post([postHeld] {});
    std::weak_ptr<EndsWatch> timerWeak = timerHeld, postWeak = postHeld;
    // After these resets, the only owners left are the captures queued in the loop.
    timerHeld.reset();
    postHeld.reset();
    std::thread shutdown([&] { loop.shutdown(); });
    shutdown.join();  // a deadlock here is the fault
    // Expired pointers show that shutdown destroyed the timer and the posted work together with
    // their captures.
    EXPECT_TRUE(timerWeak.expired());
    EXPECT_TRUE(postWeak.expired());
    close(fds[0]);
    close(fds[1]);
}
