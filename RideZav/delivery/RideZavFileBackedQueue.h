#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RideZav/core/ReadWriteLock.h"
#include "RideZav/core/RideZavValue.h"
#include "RideZav/delivery/RideZavEventJournal.h"

namespace ridezav {

// The persistent store under an upload queue: one file per event in `queue`, named by its store
// time in seconds since 1970 ("1704067200.0"), and the names in upload order in memory.
// Each event is written whole into a file that has no name yet (an unnamed temporary file, or
// where the file system has none, one under a temporary non-numeric name) and only then linked
// or moved to its numeric name without replacing anything, so a crash never leaves a torn event
// under a numeric name and names never clash. Creating a file is the slow step on a journalled
// file system, so spare files are made ahead, off the capturing thread.
// Once the journal is started, an add only copies the event into a journal (a shared mapping,
// see RideZavEventJournal) and names it; writePending, run by the caller's writer thread, turns
// journal entries into event files, and set-up turns those a killed process left into event
// files before it lists the folder. Reads, removals and names() write pending entries first.
// Nothing is fsynced: an event whose add returned survives the death of the process (the page
// cache outlives it); after a power loss the newest events may be missing or empty, and an empty
// or cut file reads as no event and leaves with its batch.
// A full file system never stops the process: a journal is reserved whole before it is mapped,
// and where that fails adds go to event files, as without a journal, until one can be made again;
// an event that no write can store for want of space is kept in memory, counted in depth, and
// written (before any later event) once a write succeeds.
// Thread contract: every operation from any thread. _items is guarded by its read-write lock
// (file I/O outside it); lastName_, spares_, journals_ and spareJournal_ by addMutex_, which
// serialises the naming of new events so names increase (writers make and fill their files
// outside it); writeMutex_ serialises the publishing of journal entries; held_ by heldMutex_,
// which serialises writing it out (taken before addMutex_ and _items' lock, never after).
class RideZavFileBackedQueue {
public:
    // What one batch read: every name it walked (missing and unreadable files included), and
    // the contents it could read, oldest first.
    struct Batch {
        std::vector<std::string> names;
        std::vector<std::string> contents;
    };

    explicit RideZavFileBackedQueue(std::filesystem::path queue, std::optional<std::filesystem::path> oldQueue = std::nullopt);
    ~RideZavFileBackedQueue();
    RideZavFileBackedQueue(const RideZavFileBackedQueue&) = delete;
    RideZavFileBackedQueue& operator=(const RideZavFileBackedQueue&) = delete;

    // Creates the folder, migrates the legacy file, removes leftover temporary files and loads
    // the names in numeric order. Entries whose names are not numbers are left alone, unlisted.
    void setup(const std::optional<std::filesystem::path>& oldQueue);
    // What add did with an event: true only when it is stored where it outlives the process.
    struct Added {
        bool stored = false;  // in a journal or an event file
        bool held = false;  // kept in memory until a write has room for it
        explicit operator bool() const { return stored; }
    };
    // Stores a new event: into the journal once it is started, else as a new event file whose
    // name it appends. Where the file system has no room it is held in memory instead; other
    // failures drop it (with a log line). A folder removed meanwhile is made again. The first
    // failure of a run of failures is also said whether debug logging is on or not.
    Added add(std::string_view contents);
    // From now on adds go into journals of `journalSize` bytes, while one can be made.
    void startJournal(std::size_t journalSize = defaultJournalSize);
    static constexpr std::size_t defaultJournalSize = std::size_t{2} << 20;
    // After a journal could not be made, how long until it is tried again.
    static constexpr std::chrono::seconds journalRetryInterval{10};
    // Writes the journal's pending entries and then the held events as event files, in order,
    // and keeps a spare journal ready, or makes one again where none could be made; what it
    // cannot write stays for the next call.
    void writePending();
    // True once per run of adds that left work for writePending: the caller then has it run.
    bool wantsWriting();
    // Up to `count` contents from the front, without removing anything.
    std::vector<std::string> peek(std::size_t count);
    // As peek, also naming every entry walked, so that exactly those can be removed later.
    Batch peekBatch(std::size_t count);
    // Counts the oldest event as gone at once; with a journal its file is removed by the next
    // writePending (without one, at once).
    void dropOldest();
    // Removes the name at `index` and its file in one locked step; nothing when out of range.
    void deleteAt(std::size_t index);
    // Removes up to `count` names from the front and their files.
    void pop(std::size_t count);
    // Removes exactly these names (wherever they are now) and their files. A file the folder
    // will not let go (read-only) is emptied instead, so the next start reads it as no event
    // rather than sending it again, and its deletion is tried again with each later removal.
    void remove(const std::vector<std::string>& names);
    // Stored events, those still in the journal included.
    std::size_t depth() const;
    // Opens empty temporary files for the next adds, up to `spareFiles`, so that creating a file
    // happens on the caller's thread rather than the capturing one.
    void prepareSpareFiles();
    static constexpr std::size_t spareFiles = 8;
    // True when half the spare files are used and no refill was asked for since the last one
    // began: the caller then has prepareSpareFiles run. Handing work to another thread costs a
    // wake-up, so the capturing thread asks once per few adds.
    bool wantsSpareFiles();
    // Makes every later temporary file a named one, as on a file system without unnamed files.
    void useNamedTemporariesForTesting() { unnamedTemporaries_.store(false); }
    // Links unnamed files through /proc, as where linking a descriptor is refused.
    void linkThroughProcForTesting() { linkByDescriptor_.store(false); }
    // Makes every later write and journal reservation fail with ENOSPC, as on a full file
    // system, until called with false.
    void fillFileSystemForTesting(bool full) { fullForTesting_.store(full); }

    const std::filesystem::path& queue() const { return queue_; }
    // A copy of the names in upload order.
    std::vector<std::string> names() {
        writeStored();
        return _items.value();
    }

    // "1704067200.0": the shortest text that reads back as `seconds`, in fixed notation with
    // at least one fractional digit; none where that takes more than 64 characters (1e64 and
    // up, tiny non-zero numbers) or the number is not finite.
    static std::optional<std::string> fileName(double seconds);
    // Whether fileName(seconds) makes a name.
    static bool hasFileName(double seconds);
    // The smallest number above `seconds` that has a name (near zero, a microsecond up); none
    // when there is no such number.
    static std::optional<double> nextName(double seconds);
    // The number a name stands for; none for names that are not plain decimal numbers.
    static std::optional<double> nameValue(std::string_view name);
    static bool isTemporaryName(std::string_view name);
    static bool isJournalName(std::string_view name);

private:
    // An open temporary file; `path` is empty for an unnamed one.
    struct Temporary {
        std::string path;
        int fd = -1;
    };
    // Writes `contents` under the first free name at or after `seconds`; the name, or none
    // (logged). Caller holds addMutex_.
    std::optional<std::string> write(std::string_view contents, double seconds);
    // `contents` written into the spare, or into a new temporary file; none when that failed
    // (logged).
    std::optional<Temporary> writeTemporary(std::string_view contents, std::optional<Temporary> spare, int& error);
    // Makes the folder again after it was removed, dropping the spares made in the old one.
    // Caller holds addMutex_.
    bool remakeFolder();
    // Logs a failed add (`error` an errno, or -1 when every name was taken); `kept` when the
    // event waits for room (in memory or in a journal) rather than being dropped.
    void addFailed(int error, bool kept = false);
    // Keeps an event no write had room for, named now, after those held before it.
    Added hold(std::string_view contents);
    // Writes the held events as files, oldest first; true when none is left.
    bool writeHeld();
    // Drops the oldest held event; false when none is held.
    bool dropHeld();
    // Writes the journal's pending entries as files (writePending's first step).
    void writeJournal();
    // The journal part of writes done before a read or a removal, without making journals.
    void writeStored();
    // Whether a journal may be tried now, after one could not be made.
    bool journalRetryDue() const;
    void journalFailed(const std::string& what, int error, bool forAdds);
    // Deletes an event's file, or empties it where the folder refuses.
    void removeFile(const std::string& name);
    void retryKeptFiles();
    // Gives the written temporary the first free name at or after `seconds` and closes it. On
    // failure `error` is the errno to report, 0 when an unnamed file cannot be linked on this
    // system (unnamed files are then given up), or -1 when every name was taken.
    std::optional<std::string> publish(const Temporary& file, double seconds, int& error);
    // A new temporary file, or none with errno set.
    std::optional<Temporary> openTemporary();
    static void discard(const Temporary& file);
    void migrate(const std::filesystem::path& source);
    // The name of an event stored now: the clock's reading, or the next name after the last one
    // given when the clock has not passed it; none when no name is left. Caller holds addMutex_.
    std::optional<double> freshName() const;
    // The journal part of add; false when the event must go to a file directly.
    bool addToJournal(std::string_view contents);
    Added addDirectly(std::string_view contents);
    // Writes `contents` as an event file named `seconds` or the first free name after it; the
    // name, or none with `error` set as publish sets it.
    std::optional<std::string> store(std::string_view contents, double seconds, bool& remade, int& error);
    // A new journal, locked and linked into the folder; none (logged) when that failed, told to
    // the user once per run of failures when it was to take adds (`forAdds`), not a spare.
    std::shared_ptr<RideZavEventJournal> makeJournal(bool forAdds);
    // Turns the journals a killed process left into event files. Caller holds addMutex_.
    void recoverJournals();
    void recoverJournal(const std::filesystem::path& path);

    std::filesystem::path queue_;
    ReadWriteLock<std::vector<std::string>> _items{{}};
    std::mutex addMutex_;
    std::optional<double> lastName_;  // guarded by addMutex_: the highest name given out or loaded
    std::vector<Temporary> spares_;  // guarded by addMutex_
    bool refillAsked_ = false;  // guarded by addMutex_
    std::atomic<bool> addFailureSaid_{false};  // the current run of failed adds was logged for the user
    std::mutex keptMutex_;
    std::vector<std::string> kept_;  // guarded by keptMutex_: sent (emptied) or dropped, not yet deleted
    std::atomic<bool> unnamedTemporaries_{true};  // false once the file system refused one
    std::atomic<bool> linkByDescriptor_{true};  // false once linking a descriptor was refused
    std::atomic<std::size_t> journalSize_{0};
    std::deque<std::shared_ptr<RideZavEventJournal>> journals_;  // guarded by addMutex_: the back one takes adds
    std::shared_ptr<RideZavEventJournal> spareJournal_;  // guarded by addMutex_
    std::atomic<bool> journaling_{false};
    std::atomic<std::size_t> pending_{0};  // entries added and not yet in _items
    std::atomic<bool> writeAsked_{false};
    std::atomic<std::size_t> drops_{0};  // changed under _items' lock: drops that fall on journal entries
    std::mutex writeMutex_;
    std::mutex heldMutex_;
    std::deque<std::pair<double, std::string>> held_;  // guarded by heldMutex_: name and contents, oldest first
    std::atomic<std::size_t> heldCount_{0};  // changed under _items' lock once held_ was: its size
    std::atomic<double> journalRetryAt_{0};  // seconds since 1970: no journal is tried before then
    std::atomic<bool> journalFailureSaid_{false};  // the current run of journal failures was logged for the user
    std::atomic<bool> fullForTesting_{false};
};

double secondsSince1970(Date date);

}  // namespace ridezav
