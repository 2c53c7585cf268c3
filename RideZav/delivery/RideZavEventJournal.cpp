/*
 * Keeps a fixed-size file, mapped shared, as an append-only log of named events. Its header holds
 * the file size, a committed offset and a published offset. create reserves the blocks, maps the
 * file and writes the header; append writes a whole entry and then moves committed; next reads the
 * entry at published, up to committed; markPublished moves published past it. reset puts both
 * offsets back at the end of the header. pending rereads a file's raw bytes with the same
 * per-entry check, entryAt, which tests magic, length, finiteness and CRC. The appender and the
 * publisher share only the two offsets, reached through atomic_ref.
 */
#include "RideZav/delivery/RideZavEventJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace ridezav {

namespace {

constexpr char journalMagic[8] = {'R', 'Z', 'J', 'R', 'N', 'L', '1', '\0'};
constexpr std::uint32_t entryMagic = 0x56455a52;  // "RZEV"
// Header fields at 8-aligned offsets (published is at 32), so atomic_ref over the page-aligned
// mapping is aligned.
constexpr std::size_t sizeOffset = 16;
constexpr std::size_t committedOffset = 24;

// memcpy reads in host order from any alignment, since pending's input need not be aligned.
std::uint64_t load(const char* bytes, std::size_t offset) {
    std::uint64_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

std::uint32_t load32(const char* bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Only for the mapping, whose base is page-aligned; offsets 24 and 32 keep the 64-bit word
// aligned.
std::atomic_ref<std::uint64_t> field(char* map, std::size_t offset) {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(map + offset));
}

// CRC-32 over the double's eight bytes in host order, then the contents in pieces of at most 2^30
// bytes, because crc32 takes a uInt length.
std::uint32_t checksum(double name, std::string_view contents) {
    uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(&name), sizeof name);
    while (!contents.empty()) {
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(contents.size(), 1u << 30));
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(contents.data()), chunk);
        contents.remove_prefix(chunk);
    }
    return static_cast<std::uint32_t>(crc);
}

// The entry at `offset` if it lies whole before `limit` and reads back; none otherwise.
std::optional<RideZavEventJournal::Entry> entryAt(const char* bytes, std::uint64_t offset, std::uint64_t limit) {
    // limit - offset is taken only once offset <= limit is known, so it cannot wrap.
    if (offset > limit || limit - offset < RideZavEventJournal::entryHeaderSize) return std::nullopt;
    if (load32(bytes, offset) != entryMagic) return std::nullopt;
    const std::uint64_t length = load32(bytes, offset + 4);
    // Compared against the room left rather than computing offset+length, which a garbled length
    // could overflow; e.g. at offset 64 with limit 4096 the length may be at most 4008.
    if (length > limit - offset - RideZavEventJournal::entryHeaderSize) return std::nullopt;
    double name;
    std::memcpy(&name, bytes + offset + 8, sizeof name);
    // A NaN or infinite name is refused like a bad CRC, since names become event file names.
    if (!std::isfinite(name)) return std::nullopt;
    const std::string_view contents(bytes + offset + RideZavEventJournal::entryHeaderSize, length);
    if (load32(bytes, offset + 16) != checksum(name, contents)) return std::nullopt;
    const std::uint64_t end = offset + RideZavEventJournal::entrySize(length);
    // Padding can still overrun: at offset 64 with limit 91, length 3 fits (64+24+3), but the end
    // is 64+32=96.
    if (end > limit) return std::nullopt;
    return RideZavEventJournal::Entry{name, contents, end};
}

}  // namespace

// Rounds the contents up to 8 so every entry starts 8-aligned: length 0 gives 24, 5 gives 32, 300
// gives 328.
std::size_t RideZavEventJournal::entrySize(std::size_t length) { return entryHeaderSize + ((length + 7) & ~std::size_t{7}); }

std::unique_ptr<RideZavEventJournal> RideZavEventJournal::create(int fd, std::size_t size) {
    // At least a header and one empty entry, rounded down to 8: 100 becomes 96, and 0 becomes 88.
    size = std::max(size, headerSize + entryHeaderSize) & ~std::size_t{7};
    // Blocks reserved now, or ENOSPC now: a store into a page the file system cannot back
    // would raise SIGBUS instead (a file sized by ftruncate has no blocks behind it).
    if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size))) {
        ::close(fd);
        // posix_fallocate returns its error instead of setting errno, so it is copied there for
        // the caller.
        errno = error;
        return nullptr;
    }
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    char* bytes = static_cast<char*>(map);
    // A write to every page now takes the faults here, on the thread that makes journals,
    // rather than on the one that appends.
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf may return -1, in which case 4096 is the stride; each page takes a store rather than
    // a load, so the write fault is taken here too.
    for (std::size_t offset = 0; offset < size; offset += static_cast<std::size_t>(page > 0 ? page : 4096))
        std::atomic_ref<char>(bytes[offset]).store(0, std::memory_order_relaxed);
    std::memcpy(bytes, journalMagic, sizeof journalMagic);
    const std::uint32_t header = headerSize;
    std::memcpy(bytes + 8, &header, sizeof header);
    const std::uint64_t total = size;
    std::memcpy(bytes + sizeOffset, &total, sizeof total);
    // Both offsets start at the end of the header, so a fresh journal has nothing pending.
    field(bytes, committedOffset).store(headerSize, std::memory_order_release);
    field(bytes, publishedOffset).store(headerSize, std::memory_order_release);
    // The constructor is private, so this is the only way to get one; the object now owns fd and
    // mapping, released by the destructor.
    return std::unique_ptr<RideZavEventJournal>(new RideZavEventJournal(fd, bytes, size));
}

RideZavEventJournal::~RideZavEventJournal() {
    ::munmap(map_, size_);
    ::close(fd_);
}

// Acquire pairs with append's release store, so a reader that sees an offset also sees every entry
// byte before it.
std::uint64_t RideZavEventJournal::committed() const { return field(map_, committedOffset).load(std::memory_order_acquire); }

bool RideZavEventJournal::append(double name, std::string_view contents) {
    // Relaxed is enough: under the one-appender contract this thread wrote the value last.
    const std::uint64_t at = field(map_, committedOffset).load(std::memory_order_relaxed);
    // A length over UINT32_MAX cannot go in the u32 field. E.g. with size 4096 and committed 4000,
    // a 100-byte entry needs 128 of the 96 left, so it is refused.
    if (contents.size() > UINT32_MAX || entrySize(contents.size()) > size_ - at) return false;
    char* entry = map_ + at;
    const std::uint32_t magic = entryMagic;
    const auto length = static_cast<std::uint32_t>(contents.size());
    const std::uint32_t crc = checksum(name, contents);
    const std::uint32_t zero = 0;
    std::memcpy(entry, &magic, 4);
    std::memcpy(entry + 4, &length, 4);
    std::memcpy(entry + 8, &name, 8);
    std::memcpy(entry + 16, &crc, 4);
    std::memcpy(entry + 20, &zero, 4);
    std::memcpy(entry + entryHeaderSize, contents.data(), contents.size());
    const std::size_t padding = entrySize(contents.size()) - entryHeaderSize - contents.size();
    // Zeroed because a reset does not clear the mapping, and old bytes would otherwise lie in the
    // padding.
    std::memset(entry + entryHeaderSize + contents.size(), 0, padding);
    // The entry is whole before it counts.
    field(map_, committedOffset).store(at + entrySize(contents.size()), std::memory_order_release);
    return true;
}

std::optional<RideZavEventJournal::Entry> RideZavEventJournal::next() const {
    // Relaxed: only the publisher writes published, and the publisher is the caller here.
    const std::uint64_t published = field(map_, publishedOffset).load(std::memory_order_relaxed);
    // Bytes past committed are never read, so an append under way on the other thread stays
    // unseen.
    return entryAt(map_, published, committed());
}

// Fed an Entry::end from next, so published stays on an entry boundary.
void RideZavEventJournal::markPublished(std::uint64_t end) { field(map_, publishedOffset).store(end, std::memory_order_release); }

void RideZavEventJournal::reset() {
    // Committed first: a published offset past the committed one reads as nothing pending.
    field(map_, committedOffset).store(headerSize, std::memory_order_release);
    field(map_, publishedOffset).store(headerSize, std::memory_order_release);
}

bool RideZavEventJournal::linked() const {
    struct stat status;
    // st_nlink drops to 0 once the file's last name is removed, e.g. with its folder.
    return ::fstat(fd_, &status) == 0 && status.st_nlink > 0;
}

std::vector<RideZavEventJournal::Entry> RideZavEventJournal::pending(std::string_view bytes) {
    std::vector<Entry> entries;
    // Any header mismatch reads as nothing pending.
    if (bytes.size() < headerSize || std::memcmp(bytes.data(), journalMagic, sizeof journalMagic) != 0) return entries;
    if (load32(bytes.data(), 8) != headerSize) return entries;
    // The smaller of the stated size and the real length, so a truncated file is read only as far
    // as it goes.
    const std::uint64_t limit = std::min<std::uint64_t>(load(bytes.data(), sizeOffset), bytes.size());
    // A file cut short still holds the whole entries before the cut.
    const std::uint64_t said = load(bytes.data(), committedOffset);
    const std::uint64_t committed = std::min(said, limit);
    std::uint64_t offset = load(bytes.data(), publishedOffset);
    // Checked against the stored committed, not the clamped one: a reset cut between its two
    // stores leaves e.g. committed 64 and published 200, which gives nothing.
    if (offset < headerSize || offset > said) return entries;
    // Stops at the first entry that fails; a misaligned published offset finds no magic and gives
    // nothing.
    while (offset < committed) {
        auto entry = entryAt(bytes.data(), offset, committed);
        if (!entry) break;
        offset = entry->end;
        // The entries view `bytes`, which must outlive them.
        entries.push_back(*entry);
    }
    return entries;
}

}  // namespace ridezav
