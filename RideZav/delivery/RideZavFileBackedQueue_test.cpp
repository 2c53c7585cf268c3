/*
 * Exercises the file-backed queue through its public calls, checking the folder's entries directly
 * against what the store lists and reads back. Each test gets a fresh directory, a wall clock held
 * at 1704067200 seconds since 1970 that the test sets or advances by hand, a capture of log lines,
 * and debug logging switched on (off again when the test ends). The name tests check only the
 * static conversions between seconds and file names. The other tests build a store on a folder,
 * often filled beforehand with put, and reopen it as a new instance to see what a later start
 * would find. Legacy migration runs as a parameterised table over the same fixture.
 */
#include "RideZav/delivery/RideZavFileBackedQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "RideZav/core/CoreTesting.h"
#include "RideZav/core/RideZavLog.h"
#include "platform/base/LogCapture.h"
#include "platform/base/Logger.h"
#include "platform/foundation/TestDirectory.h"

using namespace std::chrono_literals;

namespace ridezav {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class FileBackedQueueTest : public testing::Test {
protected:
    // With debug logging on, every failed add logs its own line. The write-failure test switches
    // it per pass and counts lines with that in mind.
    FileBackedQueueTest() { RideZavLog::setDebug(true); }
    ~FileBackedQueueTest() override { RideZavLog::setDebug(false); }

    // A string rather than a path, so tests can append "/name" by concatenation.
    std::string folder() const { return dir / "ridezav.queueFolder"; }
    void put(const std::string& name, const std::string& contents) const { dir.write("ridezav.queueFolder/" + name, contents); }
    // Every entry of the folder, listed or not, as a set so order is ignored. Unnamed temporary
    // files have no entry and never show here.
    std::set<std::string> onDisk() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder())) names.insert(entry.path().filename().string());
        return names;
    }

    velmo::test::TestDirectory dir;
    // 1704067200000 ms is 1704067200.0 s, which is why the first add in most tests is named
    // "1704067200.0".
    std::shared_ptr<velmo::test::ManualWallClock> clock =
        std::make_shared<velmo::test::ManualWallClock>(velmo::test::dateFromMilliseconds(1704067200000));
    velmo::test::ScopedWallClock scopedClock{clock};
    // Holds the "[RideZav]" lines the store logs. Tests clear it before the step whose lines they
    // count.
    velmo::LogCapture log;
};

// Every case must format to exactly its text and parse back to the same double. 1.7e9 shows that
// the name uses fixed notation, never an exponent.
TEST(FileBackedQueueNames, ShortestRoundTripInFixedNotation) {
    const std::pair<double, const char*> cases[] = {
        {1704067200.0, "1704067200.0"},     {1.7e9, "1700000000.0"}, {1704067200.5, "1704067200.5"}, {999.5, "999.5"}, {0.1, "0.1"},
        {1704067200.123, "1704067200.123"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(RideZavFileBackedQueue::fileName(seconds), text);
        EXPECT_EQ(RideZavFileBackedQueue::nameValue(text), seconds);
    }
    // The double just above 1704067200.0 needs more digits than any case in the table, yet it must
    // still round-trip exactly. The clash handling relies on this when it takes the next name up.
    const double next = std::nextafter(1704067200.0, INFINITY);
    EXPECT_EQ(RideZavFileBackedQueue::nameValue(*RideZavFileBackedQueue::fileName(next)), next);
    // Temporary names, words, the empty string, "inf" and exponent forms are not plain decimals,
    // so each gives no value.
    EXPECT_FALSE(RideZavFileBackedQueue::nameValue(".ridezav-tmp-1-2"));
    EXPECT_FALSE(RideZavFileBackedQueue::nameValue("notes.txt"));
    EXPECT_FALSE(RideZavFileBackedQueue::nameValue(""));
    EXPECT_FALSE(RideZavFileBackedQueue::nameValue("inf"));
    EXPECT_FALSE(RideZavFileBackedQueue::nameValue("1e70"));
}

TEST(FileBackedQueueNames, NumbersWithoutAShortNameAreRefusedAndNearZeroTheNextNameIsAMicrosecondUp) {
    // 1e64 and larger need more than 64 characters in fixed notation, and so does -1e70.
    // denorm_min and 1e-300 need too many fractional digits. Infinity and NaN are not finite.
    for (const double seconds : {1e64, 1e70, -1e70, std::numeric_limits<double>::denorm_min(), 1e-300, double(INFINITY), double(NAN)}) {
        EXPECT_EQ(RideZavFileBackedQueue::fileName(seconds), std::nullopt) << seconds;
        EXPECT_FALSE(RideZavFileBackedQueue::hasFileName(seconds)) << seconds;
    }
    // 9.99e14 and 1e20 are large but still written in well under 64 characters.
    for (const double seconds : {0.0, 1e-6, 1704067200.0, 9.99e14, 1e20})
        EXPECT_TRUE(RideZavFileBackedQueue::hasFileName(seconds)) << seconds;
    // Just above zero the next double is far too small to have a short name, so nextName jumps a
    // microsecond, to 1e-6, written with six fractional digits.
    EXPECT_EQ(RideZavFileBackedQueue::nextName(0.0), 1e-6);
    EXPECT_EQ(RideZavFileBackedQueue::fileName(*RideZavFileBackedQueue::nextName(0.0)), "0.000001");
    EXPECT_EQ(RideZavFileBackedQueue::nextName(1704067200.0), std::nextafter(1704067200.0, INFINITY));
    // 1e70 has no name, and neither does any larger number, so no next name exists.
    EXPECT_EQ(RideZavFileBackedQueue::nextName(1e70), std::nullopt);
}

// Every event gets a name that reads back as a number, whatever the folder holds and whatever
// the clock says; what is not ours stays, unlisted.
TEST_F(FileBackedQueueTest, NamesAreMadeOrRefusedNeverLeftUnset) {
    // A 1 followed by seventy zeros and ".0" is plain decimal text, but too long to be a name. The
    // checks below require it to stay on disk and out of the list, while both adds still get
    // names.
    const std::string hugePlain = "1" + std::string(70, '0') + ".0";
    const struct {
        const char* what;
        std::vector<std::string> strays;
        std::int64_t clockMilliseconds;
        bool journal;
    } cases[] = {
        {"a stray file named 1e70", {"1e70"}, 1704067200000, false},
        {"a stray plain number of 1e70", {hugePlain}, 1704067200000, false},
        {"a stray file named 1e70, journaled", {"1e70"}, 1704067200000, true},
        {"a clash at 0.0", {}, 0, false},
        {"a clash at 0.0, journaled", {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder());
        for (const auto& stray : c.strays) put(stray, "stray");
        // At a reading of zero both adds clash at 0.0, so the second must take the microsecond-up
        // name.
        clock->set(velmo::test::dateFromMilliseconds(c.clockMilliseconds));
        {
            RideZavFileBackedQueue store(folder());
            if (c.journal) store.startJournal();
            EXPECT_TRUE(store.add("a"));
            EXPECT_TRUE(store.add("b"));  // the same clock reading
        }  // journaled: gone before writing, as if killed
        RideZavFileBackedQueue reloaded(folder());
        EXPECT_EQ(reloaded.peek(10), (Names{"a", "b"}));
        std::set<std::string> expected(c.strays.begin(), c.strays.end());
        for (const auto& name : reloaded.names()) expected.insert(name);
        // The disk must hold exactly the strays and the listed events: no journal, temporary or
        // other leftover file survives the reload.
        EXPECT_EQ(onDisk(), expected);
    }
}

// As text, "1000.25" sorts before "2.0" and "999.5", so the expected order proves the sort is
// numeric.
TEST_F(FileBackedQueueTest, SetupLoadsEarlierFilesInNumericOrderAndRemovesTemporaries) {
    put("1000.25", "c");
    put("999.5", "b");
    put("2.0", "a");
    // A temporary-named file stands for a torn write. Set-up deletes it, while the non-numeric
    // "notes.txt" stays unlisted.
    put(".ridezav-tmp-77-0", "{\"torn");
    put("notes.txt", "left alone");
    RideZavFileBackedQueue store(folder());
    EXPECT_EQ(store.names(), (Names{"2.0", "999.5", "1000.25"}));
    EXPECT_EQ(store.depth(), 3u);
    EXPECT_EQ(store.peek(10), (Names{"a", "b", "c"}));
    EXPECT_EQ(onDisk(), (std::set<std::string>{"2.0", "999.5", "1000.25", "notes.txt"}));
}

TEST_F(FileBackedQueueTest, SetupCreatesMissingFolders) {
    // None of the three levels exist yet, and set-up must create all of them.
    RideZavFileBackedQueue store(dir / "a/b/queue");
    EXPECT_TRUE(fs::is_directory(dir / "a/b/queue"));
    EXPECT_TRUE(store.add("x"));
    EXPECT_EQ(store.depth(), 1u);
}

TEST_F(FileBackedQueueTest, PeekSkipsAMissingFirstFileAndKeepsItsName) {
    put("1.0", "a");
    put("2.0", "b");
    put("3.0", "c");
    put("4.0", "d");
    RideZavFileBackedQueue store(folder());
    // The file goes after the store listed it, so its name stays listed while reading it fails.
    fs::remove(folder() + "/1.0");
    log.clear();
    // Walking stops once two contents are read: 1.0 is missing, then 2.0 and 3.0 are read. That
    // gives three names and two contents. The missing name is kept so that removing the batch also
    // removes it.
    const auto batch = store.peekBatch(2);
    EXPECT_EQ(batch.contents, (Names{"b", "c"}));
    EXPECT_EQ(batch.names, (Names{"1.0", "2.0", "3.0"}));
    EXPECT_EQ(log.lines(), (Names{"[RideZav] File file://" + folder() + "/1.0 does not exist"}));
    EXPECT_EQ(store.names().front(), "1.0");
}

TEST_F(FileBackedQueueTest, PeekDeletesAnUnreadableFileButKeepsItsName) {
    put("1.0", "a");
    // A directory under an event name is listed, but reading it fails. Peek logs it as corrupted
    // and deletes it, yet the name stays listed until it is removed.
    fs::create_directory(folder() + "/2.0");  // listed, but reading it fails
    put("3.0", "c");
    RideZavFileBackedQueue store(folder());
    log.clear();
    EXPECT_EQ(store.peek(5), (Names{"a", "c"}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("[RideZav] File file://" + folder() + "/2.0 is corrupted "));
    EXPECT_FALSE(fs::exists(folder() + "/2.0"));
    EXPECT_EQ(store.names(), (Names{"1.0", "2.0", "3.0"}));
}

TEST_F(FileBackedQueueTest, PeekOnAnEmptyStoreAndWithCountZero) {
    RideZavFileBackedQueue store(folder());
    EXPECT_TRUE(store.peek(3).empty());
    store.add("a");
    // With a count of zero nothing is walked, so not even the stored event's name is returned.
    EXPECT_TRUE(store.peekBatch(0).names.empty());
}

TEST_F(FileBackedQueueTest, PopPastTheEndEmptiesTheStore) {
    put("1.0", "a");
    put("2.0", "b");
    put("3.0", "c");
    RideZavFileBackedQueue store(folder());
    // Popping more than the depth empties the store and deletes every file, with no error.
    store.pop(5);
    EXPECT_EQ(store.depth(), 0u);
    EXPECT_TRUE(onDisk().empty());
}

TEST_F(FileBackedQueueTest, DeleteAtRemovesOneNameAndFileAndIgnoresAnEmptyList) {
    RideZavFileBackedQueue store(folder());
    // On an empty list index 0 is already out of range, so nothing happens.
    store.deleteAt(0);
    EXPECT_EQ(store.depth(), 0u);
    put("1.0", "a");
    put("2.0", "b");
    RideZavFileBackedQueue loaded(folder());
    loaded.deleteAt(0);
    // After the first delete only one name is left, so index 7 does nothing.
    loaded.deleteAt(7);
    EXPECT_EQ(loaded.names(), (Names{"2.0"}));
    EXPECT_EQ(onDisk(), (std::set<std::string>{"2.0"}));
}

TEST_F(FileBackedQueueTest, AddNamesTheFileByTheStoreTime) {
    RideZavFileBackedQueue store(folder());
    EXPECT_TRUE(store.add(R"({"event":"a"})"));
    // 1.5 s later the reading is 1704067201.5, which becomes the second name.
    clock->advance(std::chrono::milliseconds(1500));
    EXPECT_TRUE(store.add(R"({"event":"b"})"));
    EXPECT_EQ(store.names(), (Names{"1704067200.0", "1704067201.5"}));
    EXPECT_EQ(store.peek(2), (Names{R"({"event":"a"})", R"({"event":"b"})"}));
    EXPECT_EQ(onDisk(), (std::set<std::string>{"1704067200.0", "1704067201.5"}));
}

TEST_F(FileBackedQueueTest, NamesStayUniqueAndIncreasingOnOneClockReadingAndWhenTheClockStepsBack) {
    // A file named 100 s ahead of the clock sets the last name given. Adds must be named above it
    // even though the clock reads less, and still more after the clock steps back an hour.
    put("1704067300.0", "from an earlier run, ahead of the clock");
    RideZavFileBackedQueue store(folder());
    store.add("a");
    store.add("b");
    clock->advance(-std::chrono::hours(1));
    store.add("c");
    const Names names = store.names();
    ASSERT_EQ(names.size(), 4u);
    // The names must increase strictly, never merely stay equal, across the clash and the step
    // back.
    for (std::size_t i = 1; i < names.size(); ++i) {
        EXPECT_LT(*RideZavFileBackedQueue::nameValue(names[i - 1]), *RideZavFileBackedQueue::nameValue(names[i]));
    }
    EXPECT_EQ(onDisk().size(), 4u);
    EXPECT_EQ(store.peek(4), (Names{"from an earlier run, ahead of the clock", "a", "b", "c"}));
}

TEST_F(FileBackedQueueTest, AnExistingFileUnderTheNextNameIsNeverReplaced) {
    RideZavFileBackedQueue store(folder());
    // The file appears after set-up, under exactly the name the clock gives next. Because
    // publishing never replaces an entry, the add must take the next free name.
    put("1704067200.0", "placed behind the store's back");
    EXPECT_TRUE(store.add("new"));
    EXPECT_EQ(store.names().size(), 1u);
    EXPECT_NE(store.names()[0], "1704067200.0");
    EXPECT_EQ(store.peek(1), (Names{"new"}));
    std::string kept;
    // The >> operator stops at whitespace, so reading "placed" shows that the stranger's contents
    // were not overwritten.
    std::ifstream(folder() + "/1704067200.0") >> kept;
    EXPECT_EQ(kept, "placed");
}

TEST_F(FileBackedQueueTest, RemoveTakesExactlyTheNamesOfTheBatchWhereverTheyAre) {
    // Each file holds its own name as contents.
    for (const char* name : {"1.0", "2.0", "3.0", "4.0"}) put(name, name);
    RideZavFileBackedQueue store(folder());
    fs::remove(folder() + "/1.0");
    const auto batch = store.peekBatch(2);  // walks 1.0 (missing), 2.0, 3.0
    // This removes the listed name "1.0". The later remove must therefore skip a name that is
    // already gone and match the rest by name, not by position.
    store.deleteAt(0);  // a drop while the batch is in flight
    store.add("late");
    store.remove(batch.names);
    ASSERT_EQ(store.names().size(), 2u);
    EXPECT_EQ(store.names()[0], "4.0");
    EXPECT_EQ(store.peek(5), (Names{"4.0", "late"}));
}

TEST_F(FileBackedQueueTest, SpareFilesServeTheNextAddsAndLeaveWithTheStore) {
    constexpr std::size_t spares = RideZavFileBackedQueue::spareFiles;
    // Unnamed files show in /proc as "<folder>/#<inode> (deleted)".
    const auto unnamedOpen = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error).string().starts_with(folder() + "/#")) ++n;
        }
        return n;
    };
    const auto temporariesOnDisk = [&] {
        const auto names = onDisk();
        return static_cast<std::size_t>(std::count_if(
            names.begin(), names.end(), [](const std::string& name) { return RideZavFileBackedQueue::isTemporaryName(name); }));
    };
    enum class Kind { unnamed, unnamedThroughProc, named };
    // Three ways of making spares: unnamed files linked by descriptor, unnamed files linked
    // through /proc, and named temporaries.
    for (const Kind kind : {Kind::unnamed, Kind::unnamedThroughProc, Kind::named}) {
        const bool named = kind == Kind::named;
        fs::remove_all(folder());
        {
            RideZavFileBackedQueue store(folder());
            if (named) store.useNamedTemporariesForTesting();
            if (kind == Kind::unnamedThroughProc) store.linkThroughProcForTesting();
            store.prepareSpareFiles();
            // The second call finds the set already full and must make none beyond spareFiles.
            store.prepareSpareFiles();
            EXPECT_EQ(onDisk().size(), named ? spares : 0u) << static_cast<int>(kind);
            EXPECT_EQ(temporariesOnDisk(), named ? spares : 0u) << static_cast<int>(kind);
            EXPECT_EQ(unnamedOpen(), named ? 0u : spares) << static_cast<int>(kind);
            EXPECT_TRUE(store.add("a"));
            // The first add uses a spare and publishes it under the clock's name.
            EXPECT_TRUE(onDisk().contains("1704067200.0")) << static_cast<int>(kind);
            EXPECT_TRUE(store.add("b"));  // the same clock reading: the next name up
            EXPECT_EQ(store.names().size(), 2u) << static_cast<int>(kind);
            EXPECT_EQ(temporariesOnDisk() + unnamedOpen(), spares - 2) << static_cast<int>(kind);  // the adds took two
            // The refill brings the count back to exactly spareFiles.
            store.prepareSpareFiles();
            EXPECT_EQ(temporariesOnDisk() + unnamedOpen(), spares) << static_cast<int>(kind);
        }
        // Once the store is gone, only the two events remain: named spares are deleted and unnamed
        // ones closed.
        EXPECT_EQ(onDisk().size(), 2u) << static_cast<int>(kind);
        EXPECT_EQ(unnamedOpen(), 0u) << static_cast<int>(kind);
        RideZavFileBackedQueue reloaded(folder());
        EXPECT_EQ(reloaded.peek(3), (Names{"a", "b"})) << static_cast<int>(kind);
    }
}

TEST_F(FileBackedQueueTest, AFolderRemovedWhileInUseIsMadeAgainAndKeepsTheEvent) {
    for (const bool named : {false, true}) {
        fs::remove_all(folder());
        RideZavFileBackedQueue store(folder());
        if (named) store.useNamedTemporariesForTesting();
        store.prepareSpareFiles();  // made in the folder about to go
        ASSERT_TRUE(store.add("a"));
        // The spares go with the folder. The next add must make the folder again and drop those
        // spares rather than write into them.
        fs::remove_all(folder());
        log.clear();
        EXPECT_TRUE(store.add("b")) << named;
        EXPECT_TRUE(store.add("c")) << named;
        // Depth still counts "a", although its file went with the old folder.
        EXPECT_EQ(store.depth(), 3u) << named;
        EXPECT_EQ(onDisk().size(), 2u) << named;
        // Making the folder again counts as no write failure, so nothing is logged.
        EXPECT_EQ(log.linesStartingWith("[RideZav] Could not write file"), Names{}) << named;
        EXPECT_EQ(store.peek(3), (Names{"b", "c"})) << named;  // "a" went with the old folder
        EXPECT_EQ(RideZavFileBackedQueue(folder()).peek(3), (Names{"b", "c"})) << named;
    }
}

TEST_F(FileBackedQueueTest, AWriteThatCannotSucceedIsToldToTheUserOnceAndAddsNoName) {
    // The folder is replaced by a plain file, so every write fails and the folder cannot be made
    // again. This is not a lack of space, so each event is dropped and add returns false.
    RideZavFileBackedQueue store(dir / "gone");
    fs::remove_all(dir / "gone");
    dir.write("gone", "a file where the folder was");
    for (const bool debug : {false, true}) {
        RideZavLog::setDebug(debug);
        log.clear();
        EXPECT_FALSE(store.add("a"));
        EXPECT_FALSE(store.add("b"));
        EXPECT_FALSE(store.add("c"));
        // The first pass ends with a successful add of "d", so the debug pass counts one event.
        EXPECT_EQ(store.depth(), debug ? 1u : 0u);  // "d" below
        const auto lines = log.linesStartingWith("[RideZav] Could not write file ");
        // Debug logging adds a line per event; the user hears of it once either way.
        ASSERT_EQ(lines.size(), debug ? 4u : 1u) << debug;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.ends_with("; events are dropped until a write succeeds"); }),
                  1)
            << debug;
        if (!debug) {
            // A success ends the run; the next failure is told again.
            fs::remove(dir / "gone");
            // Removing the file lets this add make the folder and succeed. The file then comes
            // back, so the debug pass starts a new run of failures.
            EXPECT_TRUE(store.add("d"));
            fs::remove_all(dir / "gone");
            dir.write("gone", "again");
        }
    }
    RideZavLog::setDebug(true);
    log.clear();
    // The run that began in the debug pass continues, so "e" brings only its debug line and no
    // second line for the user.
    EXPECT_FALSE(store.add("e"));
    EXPECT_EQ(log.linesStartingWith("[RideZav] Could not write file ").size(), 1u);
}

TEST_F(FileBackedQueueTest, FilesAReadOnlyFolderKeepsAreEmptiedAndDeletedOnceItAllows) {
    RideZavFileBackedQueue store(folder());
    for (const char* contents : {"a", "b", "c"}) ASSERT_TRUE(store.add(contents));
    const Names names = store.names();
    velmo::test::ReadOnlyFolder readOnly(folder());
    // Where the folder cannot be made read-only, there is nothing to check.
    if (!readOnly.isReadOnly()) GTEST_SKIP() << "the folder cannot be made read-only here";
    // Two removals by name and one pop: each deletion is refused, so each file is emptied, yet all
    // three leave the list.
    store.remove({names[0], names[1]});
    store.pop(1);
    EXPECT_EQ(store.depth(), 0u);
    // Still there, but no event: the next start reads three empty files.
    EXPECT_EQ(onDisk(), (std::set<std::string>(names.begin(), names.end())));
    EXPECT_EQ(RideZavFileBackedQueue(folder()).peek(3), (Names{"", "", ""}));
    readOnly.release();
    store.remove({});
    EXPECT_EQ(onDisk().size(), 3u);  // nothing to remove: nothing tried
    ASSERT_TRUE(store.add("d"));
    // A removal with a name retries the kept files, so the three emptied files and the file of "d"
    // all go.
    store.remove({store.names()[0]});
    EXPECT_EQ(onDisk(), std::set<std::string>{});
}

TEST_F(FileBackedQueueTest, AnUnlistableFolderLeavesAnEmptyList) {
    // A regular file at the folder's path makes creating and listing the folder fail, each logged
    // once, and the store starts empty.
    dir.write("file", "not a folder");
    RideZavFileBackedQueue store(dir / "file");
    EXPECT_EQ(store.depth(), 0u);
    EXPECT_EQ(log.linesStartingWith("[RideZav] Error trying to create caching folder ").size(), 1u);
    EXPECT_EQ(log.linesStartingWith("[RideZav] Failed to load files for queue ").size(), 1u);
}

struct LegacyCase {
    const char* name;
    const char* legacy;
    Names files;  // expected names on disk after set-up
    Names contents;  // expected contents in order
    const char* logLine;  // expected line prefix, or null for none
};

class LegacyMigration : public FileBackedQueueTest, public testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyMigration, MigratesOnceAndDeletesTheLegacyFile) {
    const auto& c = GetParam();
    const std::string legacy = dir.write("ridezav.queue.plist", c.legacy);
    // An event with no timestamp is named by this reading, "1710000000.0".
    clock->set(velmo::test::dateFromMilliseconds(1710000000000));
    RideZavFileBackedQueue store(folder(), legacy);
    // The legacy file is deleted in every case, including the refused and unparsable ones.
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(store.names(), c.files);
    EXPECT_EQ(store.peek(10), c.contents);
    if (c.logLine) {
        EXPECT_EQ(log.linesStartingWith(c.logLine).size(), 1u) << c.logLine;
    } else {
        // A clean migration logs nothing at all.
        EXPECT_TRUE(log.lines().empty());
    }
}

// The non-object element 1 is skipped. Two equal timestamps clash, and the second takes the double
// just above 1704067200.0, written "1704067200.0000002". A top-level object and cut-off JSON each
// migrate nothing and log one line.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacyMigration,
    testing::Values(
        LegacyCase{"OneEventAmongOthers",
                   R"([1, {"event":"e","timestamp":"2024-01-01T00:00:00.000Z"}])",
                   {"1704067200.0"},
                   {R"({"event":"e","timestamp":"2024-01-01T00:00:00.000Z"})"},
                   nullptr},
        LegacyCase{"NoTimestampTakesTheCurrentTime", R"([{"event":"e"}])", {"1710000000.0"}, {R"({"event":"e"})"}, nullptr},
        LegacyCase{"TwoElementsWithOneTimestamp",
                   R"([{"event":"a","timestamp":"2024-01-01T00:00:00Z"},{"event":"b","timestamp":"2024-01-01T00:00:00Z"}])",
                   {"1704067200.0", "1704067200.0000002"},
                   {R"({"event":"a","timestamp":"2024-01-01T00:00:00Z"})", R"({"event":"b","timestamp":"2024-01-01T00:00:00Z"})"},
                   nullptr},
        LegacyCase{"TopLevelObjectRefused", R"({"event":"e"})", {}, {}, "[RideZav] Failed to migrate queue: invalid data format"},
        LegacyCase{"NotJSON", "[{\"event\"", {}, {}, "[RideZav] Failed to migrate queue "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileBackedQueueTest, ALegacyFileNestedTooDeeplyIsDroppedNotACrash) {
    // 300000 levels of nesting must end as one logged failure and a deleted file, not a crash.
    const std::string deep = "[" + std::string(300000, '[') + std::string(300000, ']') + "]";
    const std::string legacy = dir.write("ridezav.queue.plist", deep);
    RideZavFileBackedQueue store(folder(), legacy);
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(store.depth(), 0u);
    EXPECT_EQ(log.linesStartingWith("[RideZav] Failed to migrate queue ").size(), 1u);
}

TEST_F(FileBackedQueueTest, NoLegacyFileIsNoMigration) {
    // The path names no file, so there is nothing to migrate and nothing is logged.
    RideZavFileBackedQueue store(folder(), dir / "ridezav.queue.plist");
    EXPECT_EQ(store.depth(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace ridezav
