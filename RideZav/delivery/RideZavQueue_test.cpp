/*
 * Tests RideZavQueue against a real file-backed store in a temporary folder, a scripted uploader
 * whose requests are answered by hand, a manual wall clock and a virtual main loop. QueueTest
 * builds the queue lazily on the first queue() call, so a test can change config or the endpoint
 * first. drain waits out the dispatch queue, and flushAndWait starts a take and waits for a given
 * number of requests. Parameterised suites cover full disks and upload status codes, and a
 * reachability fixture drives a simulated target through the main loop.
 */
#include "RideZav/delivery/RideZavQueue.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "RideZav/core/CoreTesting.h"
#include "RideZav/core/RideZavLog.h"
#include "RideZav/delivery/DeliveryTesting.h"
#include "RideZav/network/Reachability.h"
#include "platform/base/LogCapture.h"
#include "platform/base/Logger.h"
#include "platform/foundation/TestDirectory.h"
#include "platform/net/SimulatedReachabilityTarget.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/TmpfsMount.h"

using namespace std::chrono_literals;

namespace ridezav {
namespace {

using Lines = std::vector<std::string>;
namespace Flag = velmo::ReachabilityFlag;

class QueueTest : public testing::Test {
protected:
    // Debug logging is on, so each add logs its "Queued event ... Depth" line for the tests to
    // match.
    QueueTest() { RideZavLog::setDebug(true); }
    // Syncs the dispatch queue so that no block queued by a test runs after this body; the store,
    // folder and uploader are destroyed only after it.
    ~QueueTest() override {
        if (queue_) dispatchQueue->sync([] {});
        RideZavLog::setDebug(false);
    }

    // The endpoint argument only counts on the first call. Resetting both queue_ and store makes
    // the next call start over the same folder, like a new process.
    RideZavQueue& queue(RideZavApiEndpoint endpoint = RideZavApiEndpoint::batch) {
        if (!queue_) {
            store = std::make_shared<RideZavFileBackedQueue>(dir / "ridezav.queueFolder");
            queue_ = RideZavQueue::create(config, uploader, reachability, endpoint, dispatchQueue, store);
        }
        return *queue_;
    }
    // Events are named "e<n>" and stamped from the manual clock, so batches can be checked by name
    // and order.
    RideZavEvent event(int n) const {
        return RideZavEvent("e" + std::to_string(n), "user", Object{{"n", n}}, clock->now(), velmo::UUID::random());
    }
    void addEvents(int count, int first = 0) {
        for (int n = first; n < first + count; ++n) EXPECT_TRUE(queue().add(event(n)));
    }
    // Waits until every block already on the dispatch queue has run.
    void drain() {
        dispatchQueue->sync([] {});
    }
    // Starts a batch now and waits for its request.
    void flushAndWait(std::size_t call) {
        queue().take(static_cast<std::size_t>(config.maxBatchSize));
        ASSERT_TRUE(uploader->waitForCalls(call));
    }
    // call is the zero-based index of a recorded request.
    std::vector<std::string> eventNames(std::size_t call) const {
        std::vector<std::string> names;
        const auto calls = uploader->calls();
        for (const auto& e : calls.at(call).events) names.push_back(e.event);
        return names;
    }
    Lines pausingLines() const { return log.linesStartingWith("[RideZav] Pausing queue consumption for "); }

    velmo::test::TestDirectory dir;
    // The clock moves only when a test advances it, so back-off deadlines and their log text come
    // out exact.
    std::shared_ptr<velmo::test::ManualWallClock> clock =
        std::make_shared<velmo::test::ManualWallClock>(velmo::test::dateFromMilliseconds(1704067200000));
    // Declared after clock, so the clock exists before it is installed as the current wall clock.
    velmo::test::ScopedWallClock scopedClock{clock};
    velmo::VirtualMainLoopScope mainLoop;
    velmo::LogCapture log;
    RideZavConfig config{"phc_key"};
    std::shared_ptr<velmo::test::ScriptedUploader> uploader = std::make_shared<velmo::test::ScriptedUploader>();
    std::shared_ptr<velmo::SerialQueue> dispatchQueue = std::make_shared<velmo::SerialQueue>("com.ridezav.Queue");
    // Stays null unless a subclass creates one; start then skips reachability entirely.
    std::shared_ptr<Reachability> reachability;
    std::shared_ptr<RideZavFileBackedQueue> store;
    std::shared_ptr<RideZavQueue> queue_;
};

TEST(RideZavApiEndpoint, FromRaw) {
    EXPECT_EQ(apiEndpointFromRaw(0), RideZavApiEndpoint::batch);
    EXPECT_EQ(apiEndpointFromRaw(1), RideZavApiEndpoint::snapshot);
    // Both a value past the last endpoint and a negative one give none.
    EXPECT_EQ(apiEndpointFromRaw(2), std::nullopt);
    EXPECT_EQ(apiEndpointFromRaw(-1), std::nullopt);
}

// The default flushAt is reached on the twentieth add. The batch holds all twenty, oldest first,
// and the 200 answer empties the queue.
TEST_F(QueueTest, TheTwentiethAddStartsABatchAndTheNineteenthDoesNot) {
    addEvents(19);
    drain();
    EXPECT_TRUE(uploader->calls().empty());
    EXPECT_TRUE(log.contains("[RideZav] Queued event 'e18'. Depth: 19"));
    queue().add(event(19));
    ASSERT_TRUE(uploader->waitForCalls(1));
    const auto names = eventNames(0);
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), "e0");
    EXPECT_EQ(names.back(), "e19");
    EXPECT_EQ(uploader->calls()[0].endpoint, RideZavApiEndpoint::batch);
    EXPECT_TRUE(log.contains("[RideZav] Sending batch of 20 events to RideZav"));
    uploader->answer(200);
    EXPECT_EQ(queue().depth(), 0u);
    EXPECT_FALSE(queue().isFlushing());
    EXPECT_TRUE(log.contains("[RideZav] Completed!"));
}

TEST_F(QueueTest, ABatchTakesAtMostMaxBatchSizeOldestFirst) {
    // flushAt is raised out of reach so adds never start a batch. The sixty events give one batch
    // of fifty, leaving ten.
    config.flushAt = 10000;
    addEvents(60);
    flushAndWait(1);
    const auto names = eventNames(0);
    ASSERT_EQ(names.size(), 50u);
    EXPECT_EQ(names.front(), "e0");
    EXPECT_EQ(names.back(), "e49");
    uploader->answer(200);
    EXPECT_EQ(queue().depth(), 10u);
}

// At the cap of 1000 the new event is stored first and only then is the oldest dropped, both its
// name and its file. The log lines come in that order.
TEST_F(QueueTest, AtTheCapTheOldestIsDroppedAfterTheNewOneIsStored) {
    config.flushAt = 10000;
    addEvents(1000);
    const std::string oldest = store->names().front();
    log.clear();
    queue().add(event(1000));
    EXPECT_EQ(queue().depth(), 1000u);
    EXPECT_NE(store->names().front(), oldest);
    EXPECT_FALSE(std::filesystem::exists(dir / ("ridezav.queueFolder/" + oldest)));
    EXPECT_EQ(log.lines(), (Lines{"[RideZav] Queue is full, dropping oldest event", "[RideZav] Queued event 'e1000'. Depth: 1000"}));
    EXPECT_EQ(RideZavQueue::decodeEvent(store->peekBatch(1000).contents.back())->event, "e1000");
}

// A file in place of the folder makes the write fail. add returns false, and nothing is dropped
// even though the queue is full.
TEST_F(QueueTest, AtTheCapAFailedWriteDropsNothing) {
    config.flushAt = 10000;
    config.maxQueueSize = 3;
    addEvents(3);
    drain();  // the spare file is made on the dispatch queue
    std::filesystem::remove_all(dir / "ridezav.queueFolder");
    dir.write("ridezav.queueFolder", "a file where the folder was");
    EXPECT_FALSE(queue().add(event(3)));  // says that nothing was stored
    EXPECT_EQ(queue().depth(), 3u);
    EXPECT_FALSE(log.contains("[RideZav] Queue is full, dropping oldest event"));
}

// The twelve files cannot be deleted after their answered upload. Yet after a restart over the
// same folder only the new event is sent, and only journal-named entries remain once it is
// answered.
TEST_F(QueueTest, ABatchSentFromAReadOnlyFolderIsNotSentAgainAtTheNextStart) {
    config.flushAt = 10000;
    addEvents(12);
    drain();  // the journal's entries are event files before the folder turns read-only
    velmo::test::ReadOnlyFolder readOnly(dir / "ridezav.queueFolder");
    if (!readOnly.isReadOnly()) GTEST_SKIP() << "the folder cannot be made read-only here";
    flushAndWait(1);
    uploader->answer(200);
    drain();
    EXPECT_EQ(queue().depth(), 0u);
    readOnly.release();

    // The next start: the twelve files are still there, but only the new event goes out.
    queue_.reset();
    store.reset();
    queue().add(event(12));
    flushAndWait(2);
    EXPECT_EQ(eventNames(1), Lines{"e12"});
    uploader->answer(200);
    drain();
    EXPECT_EQ(queue().depth(), 0u);
    for (const auto& entry : std::filesystem::directory_iterator(dir / "ridezav.queueFolder"))
        EXPECT_TRUE(RideZavFileBackedQueue::isJournalName(entry.path().filename().string())) << entry.path();
}

// The queue's folder on a file system with no room: a small tmpfs mounted and filled where this
// process may mount one, else the store's own injected ENOSPC.
enum class FullDisk { tmpfs, injected };

// Runs once with a real, nearly full tmpfs and once with the store's injected full-disk flag.
class QueueOnAFullDisk : public QueueTest, public testing::WithParamInterface<FullDisk> {};

TEST_P(QueueOnAFullDisk, SetUpAndAddsKeepTheProcessAliveAndLoseNoEventOnceThereIsRoom) {
    std::optional<velmo::test::TmpfsMount> tmpfs;
    std::filesystem::path folder = dir / "ridezav.queueFolder";
    if (GetParam() == FullDisk::tmpfs) {
        tmpfs.emplace(dir / "small", "4m");  // room for a journal once the filler goes
        if (!tmpfs->mounted()) GTEST_SKIP() << tmpfs->skipReason();
        folder = tmpfs->path() / "ridezav.queueFolder";
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(tmpfs->fill());
    }
    store = std::make_shared<RideZavFileBackedQueue>(folder);
    if (GetParam() == FullDisk::injected) store->fillFileSystemForTesting(true);
    // Debug is off so that only the two error lines are logged while the disk is full.
    RideZavLog::setDebug(false);
    queue_ = RideZavQueue::create(config, uploader, reachability, RideZavApiEndpoint::batch, dispatchQueue, store);
    // Both reachability and the timer are disabled, so start only asks for spare files.
    queue_->start(true, true);
    // Each add returns false, yet depth counts all five: they are held in memory until there is
    // room.
    for (int n = 0; n < 5; ++n) EXPECT_FALSE(queue().add(event(n))) << "stored where nothing fits";
    drain();
    EXPECT_EQ(queue().depth(), 5u);
    // The user hears once that there is no journal and once that events wait for room.
    EXPECT_EQ(log.lines().size(), 2u) << testing::PrintToString(log.lines());
    EXPECT_EQ(log.linesStartingWith("[RideZav] Could not make a journal ").size(), 1u);
    EXPECT_EQ(log.linesStartingWith("[RideZav] Could not write file ").size(), 1u);

    if (tmpfs) tmpfs->makeRoom();
    store->fillFileSystemForTesting(false);
    // Returns true once writes succeed, and the event lands after the five held ones.
    EXPECT_TRUE(queue().add(event(5)));  // after the five kept in memory
    drain();
    // Advancing by journalRetryInterval lets the writer try again to make a journal.
    clock->advance(RideZavFileBackedQueue::journalRetryInterval);
    EXPECT_TRUE(queue().add(event(6)));
    drain();  // the writer takes a journal again
    EXPECT_TRUE(queue().add(event(7)));
    bool journaled = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        journaled |= RideZavFileBackedQueue::isJournalName(entry.path().filename().string());
    EXPECT_TRUE(journaled);
    flushAndWait(1);
    // All eight go out in capture order, held and stored alike.
    EXPECT_EQ(eventNames(0), (Lines{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"}));
    uploader->answer(200);
    EXPECT_EQ(queue().depth(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, QueueOnAFullDisk, testing::Values(FullDisk::tmpfs, FullDisk::injected),
                         [](const auto& info) { return info.param == FullDisk::tmpfs ? "Tmpfs" : "Injected"; });

// status is what the uploader answers, and removed is whether the batch's files should be gone
// afterwards.
struct AnswerCase {
    std::optional<int> status;
    bool removed;
};

class QueueAnswers : public QueueTest, public testing::WithParamInterface<AnswerCase> {};

// A removed batch resets retryCount and allows a flush at once. A kept batch pauses for 5 seconds:
// still paused at 4999 ms, free at exactly 5000, and the same three events are sent again.
TEST_P(QueueAnswers, AnsweredBatchesAreRemovedOthersStayAndBackOff) {
    config.flushAt = 10000;
    addEvents(3);
    flushAndWait(1);
    uploader->answer(GetParam().status);
    EXPECT_FALSE(queue().isFlushing());
    if (GetParam().removed) {
        EXPECT_EQ(queue().depth(), 0u);
        EXPECT_EQ(queue().retryCount(), 0);
        EXPECT_TRUE(pausingLines().empty());
        EXPECT_TRUE(queue().canFlush());
        return;
    }
    EXPECT_EQ(queue().depth(), 3u);
    EXPECT_EQ(queue().retryCount(), 1);
    EXPECT_EQ(pausingLines(), (Lines{"[RideZav] Pausing queue consumption for 5.0 seconds due to 1.0 API failure(s)."}));
    clock->advance(std::chrono::milliseconds(4999));
    log.clear();
    EXPECT_FALSE(queue().canFlush());
    EXPECT_EQ(log.lines(), (Lines{"[RideZav] The queue is paused until `2024-01-01 00:00:05 +0000`"}));
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(queue().canFlush());
    // Sent again once the pause is over.
    flushAndWait(2);
    EXPECT_EQ(eventNames(1), (std::vector<std::string>{"e0", "e1", "e2"}));
    uploader->answer(200);
    EXPECT_EQ(queue().depth(), 0u);
}

// 0, 299, 400, 413 and 500 count as answered. 300 to 399, -1, no status, 429, 502, 503 and 504 do
// not.
INSTANTIATE_TEST_SUITE_P(Table, QueueAnswers,
                         testing::Values(AnswerCase{200, true}, AnswerCase{204, true}, AnswerCase{400, true}, AnswerCase{413, true},
                                         AnswerCase{500, true}, AnswerCase{0, true}, AnswerCase{299, true}, AnswerCase{300, false},
                                         AnswerCase{302, false}, AnswerCase{399, false}, AnswerCase{-1, false},
                                         AnswerCase{std::nullopt, false}, AnswerCase{429, false}, AnswerCase{502, false},
                                         AnswerCase{503, false}, AnswerCase{504, false}));

// take bypasses canFlush, so each retry is sent during the pause. The delays climb by 5 seconds to
// the 30 cap, and the deadline is 30 seconds from the unmoved clock.
TEST_F(QueueTest, FailuresInARowBackOffUpToThirtySecondsAndAnAnswerResets) {
    config.flushAt = 10000;
    addEvents(1);
    for (int i = 1; i <= 7; ++i) {
        flushAndWait(static_cast<std::size_t>(i));
        uploader->answer(std::nullopt);
    }
    EXPECT_EQ(pausingLines(), (Lines{"[RideZav] Pausing queue consumption for 5.0 seconds due to 1.0 API failure(s).",
                                     "[RideZav] Pausing queue consumption for 10.0 seconds due to 2.0 API failure(s).",
                                     "[RideZav] Pausing queue consumption for 15.0 seconds due to 3.0 API failure(s).",
                                     "[RideZav] Pausing queue consumption for 20.0 seconds due to 4.0 API failure(s).",
                                     "[RideZav] Pausing queue consumption for 25.0 seconds due to 5.0 API failure(s).",
                                     "[RideZav] Pausing queue consumption for 30.0 seconds due to 6.0 API failure(s).",
                                     "[RideZav] Pausing queue consumption for 30.0 seconds due to 7.0 API failure(s)."}));
    EXPECT_EQ(queue().pausedUntil(), clock->now() + std::chrono::seconds(30));
    flushAndWait(8);
    // An answer after seven failures resets the retry count to zero and removes the event.
    uploader->answer(200);
    EXPECT_EQ(queue().retryCount(), 0);
    EXPECT_EQ(queue().depth(), 0u);
}

// None of the four files reads as an event, so no request is made. The empty batch still
// completes, which removes every one of them.
TEST_F(QueueTest, AnAllUndecodableBatchSendsNothingAndRemovesItsFiles) {
    dir.write("ridezav.queueFolder/1.0", "not json");
    dir.write("ridezav.queueFolder/2.0", "[1,2]");
    dir.write("ridezav.queueFolder/3.0", "{}");
    dir.write("ridezav.queueFolder/4.0", R"({"event":"no distinct id"})");
    EXPECT_EQ(queue().depth(), 4u);
    queue().take(50);
    drain();
    EXPECT_TRUE(uploader->calls().empty());
    EXPECT_EQ(queue().depth(), 0u);
    for (const auto& entry : std::filesystem::directory_iterator(dir / "ridezav.queueFolder"))
        EXPECT_TRUE(RideZavFileBackedQueue::isJournalName(entry.path().filename().string())) << entry.path();
    EXPECT_TRUE(log.contains("[RideZav] Completed!"));
    EXPECT_FALSE(queue().isFlushing());
}

// The torn file comes first but is left out of the request. Its name is still removed when the
// batch is answered.
TEST_F(QueueTest, UndecodableContentsAreSkippedAndRemovedWithTheirBatch) {
    dir.write("ridezav.queueFolder/1.0", "torn {");
    config.flushAt = 10000;
    addEvents(2);
    flushAndWait(1);
    EXPECT_EQ(eventNames(0), (std::vector<std::string>{"e0", "e1"}));
    uploader->answer(200);
    EXPECT_EQ(queue().depth(), 0u);
}

// A take while a batch is in flight reads nothing. The answer removes only the three events that
// were sent, leaving the two added meanwhile for the next batch.
TEST_F(QueueTest, ATakeWhileABatchIsInFlightReadsNothing) {
    config.flushAt = 10000;
    addEvents(3);
    flushAndWait(1);
    addEvents(2, 3);
    EXPECT_FALSE(queue().canFlush());
    EXPECT_TRUE(log.contains("[RideZav] Already flushing"));
    queue().take(50);
    drain();
    EXPECT_EQ(uploader->calls().size(), 1u);
    EXPECT_TRUE(queue().isFlushing());
    uploader->answer(200);
    EXPECT_FALSE(queue().isFlushing());
    // Exactly the three sent are gone; the two added meanwhile stay.
    EXPECT_EQ(queue().depth(), 2u);
    flushAndWait(2);
    EXPECT_EQ(eventNames(1), (std::vector<std::string>{"e3", "e4"}));
    uploader->answer(200);
}

// e0 is dropped while in flight. The answer then removes the names sent, and e3, which was never
// sent, stays.
TEST_F(QueueTest, ADropWhileABatchIsInFlightKeepsTheUnsentEvents) {
    config.flushAt = 10000;
    config.maxQueueSize = 3;
    addEvents(3);
    flushAndWait(1);  // e0 e1 e2 in flight
    queue().add(event(3));  // full: e0 dropped, e3 stored
    uploader->answer(200);
    ASSERT_EQ(queue().depth(), 1u);
    EXPECT_EQ(RideZavQueue::decodeEvent(store->peek(1).at(0))->event, "e3");
}

// flushAt 1 makes the first add send, through the snapshot request.
TEST_F(QueueTest, TheReplayQueueUploadsThroughTheSnapshotRequest) {
    config.flushAt = 1;
    queue(RideZavApiEndpoint::snapshot).add(event(0));
    ASSERT_TRUE(uploader->waitForCalls(1));
    EXPECT_EQ(uploader->calls()[0].endpoint, RideZavApiEndpoint::snapshot);
    uploader->answer(200);
}

// The timer is made by a main-loop task, which runUntilIdle runs. Virtual main-loop time does not
// move the wall clock, so the 5-second back-off still holds at the next tick until the clock is
// advanced by hand.
TEST_F(QueueTest, TheTimerFlushesEveryIntervalOnTheMainLoop) {
    config.flushIntervalSeconds = std::chrono::duration<double>(30.0);
    queue().start(true, false);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(mainLoop.loop().pendingTimerCount(), 1u);
    addEvents(3);
    mainLoop.loop().advance(29.9s);
    drain();
    EXPECT_TRUE(uploader->calls().empty());
    mainLoop.loop().advance(0.1s);
    ASSERT_TRUE(uploader->waitForCalls(1));
    uploader->answer(std::nullopt);  // back off for 5 s: the next tick still finds the pause over
    addEvents(1, 3);
    mainLoop.loop().advance(30s);
    ASSERT_FALSE(uploader->waitForCalls(2, std::chrono::milliseconds(200)));  // wall clock did not move
    clock->advance(std::chrono::seconds(6));
    mainLoop.loop().advance(30s);
    ASSERT_TRUE(uploader->waitForCalls(2));
    EXPECT_EQ(eventNames(1).size(), 4u);
    uploader->answer(200);
}

// With the timer disabled, start posts no main-loop task, so no timer is pending.
TEST_F(QueueTest, NoTimerWhenDisabled) {
    queue().start(true, true);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(mainLoop.loop().pendingTimerCount(), 0u);
}

class QueueReachabilityTest : public QueueTest {
protected:
    // The simulated target starts reachable, and deliveries come on the main queue.
    QueueReachabilityTest() { reachability = Reachability::create(target, Reachability::mainQueue()); }
    // Runs earlier deliveries, sets the flags, and waits until the monitor sees them. It then
    // spins the loop briefly so the queue's callbacks run.
    void report(velmo::ReachabilityFlags flags) {
        mainLoop.loop().runUntilIdle();  // earlier deliveries first: each reads the connection when it runs
        target->setFlags(flags);
        ASSERT_TRUE(mainLoop.loop().runUntil([&] { return reachability->flags() == flags; }));
        mainLoop.loop().runUntil([] { return false; }, 0.05s);
    }
    std::shared_ptr<velmo::SimulatedReachabilityTarget> target = std::make_shared<velmo::SimulatedReachabilityTarget>(Flag::reachable);
};

// Flags of 0 read as unreachable. The queue subscribes rather than taking the monitor's slot, so
// the slot callback still runs exactly once. Becoming reachable again clears the pause and sends
// the waiting events.
TEST_F(QueueReachabilityTest, UnreachablePausesAndReachableResumesWithABatch) {
    config.flushAt = 10000;
    int slotCalls = 0;
    reachability->setWhenUnreachable([&](Reachability&) { ++slotCalls; });
    queue().start(false, true);
    report(0);
    EXPECT_TRUE(queue().paused());
    EXPECT_TRUE(log.contains("[RideZav] Queue is paused because network is unreachable"));
    EXPECT_EQ(log.linesStartingWith("[RideZav] Queue is paused because network is unreachable").size(), 1u);
    EXPECT_EQ(slotCalls, 1) << "the monitor's own slot was taken over";
    addEvents(2);
    log.clear();
    EXPECT_FALSE(queue().canFlush());
    EXPECT_EQ(log.lines(), (Lines{"[RideZav] The queue is paused due to the reachability check"}));
    report(Flag::reachable);
    EXPECT_FALSE(queue().paused());
    ASSERT_TRUE(uploader->waitForCalls(1));
    uploader->answer(200);
    EXPECT_EQ(queue().depth(), 0u);
}

// In WiFi mode, a reachable report with isDirect set unpauses the queue without the WiFi-mode log
// line.
TEST_F(QueueReachabilityTest, WiFiModeAcceptsAWiFiConnection) {
    config.dataMode = RideZavDataMode::wifi;
    queue().start(false, true);
    report(0);
    report(Flag::reachable | Flag::isDirect);
    EXPECT_FALSE(queue().paused());
    EXPECT_FALSE(log.contains("[RideZav] Queue is paused because its not in WiFi mode"));
}

// The notifier fails to start and this is logged once. With flushAt 1, an add still sends its
// batch.
TEST_F(QueueReachabilityTest, ANotifierThatCannotStartIsLoggedAndTheQueueRunsOn) {
    target->failNextSetCallback(22);
    config.flushAt = 1;
    queue().start(false, true);
    EXPECT_EQ(log.linesStartingWith("[RideZav] Error: Unable to monitor network reachability: ").size(), 1u);
    queue().add(event(0));
    ASSERT_TRUE(uploader->waitForCalls(1));
    uploader->answer(200);
}

// Disabled reachability leaves the notifier stopped, so an unreachable report does not pause the
// queue.
TEST_F(QueueReachabilityTest, DisabledReachabilityNeitherSubscribesNorStarts) {
    queue().start(true, true);
    EXPECT_FALSE(reachability->notifierRunning());
    target->setFlags(0);
    mainLoop.loop().runUntil([] { return false; }, 0.05s);
    EXPECT_FALSE(queue().paused());
}

}  // namespace
}  // namespace ridezav
