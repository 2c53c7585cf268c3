#include "crashreporter/async/images/zvcrash_async_gnu_hash.h"

#include <cstddef>

namespace {

// Words read at once: half a KiB of the handler's stack.
constexpr uint32_t kPieceWords = 128;

// Up to wanted words at address (never more than fit before the page ends, but at least one, and
// never more than kPieceWords) read into words; how many, 0 when they cannot be read. A piece
// that stops at the page's end keeps an unmapped page after the table from failing a read of
// words that lie before it. Safe at crash time.
uint64_t readPiece(zvcrash_async_task_t task, uint64_t address, uint64_t wanted, uint32_t* words) {
    // Modulo 2^64 this is right even in the last page of the address space.
    const uint64_t pageLeft = ((address | (task->page_size - 1)) + 1) - address;
    uint64_t piece = pageLeft / sizeof(uint32_t);
    if (piece == 0) piece = 1;
    if (piece > wanted) piece = wanted;
    if (piece > kPieceWords) piece = kPieceWords;
    if (zvcrash_async_task_memcpy(task, address, 0, words, static_cast<size_t>(piece) * sizeof(uint32_t)) != ZVCRASH_OK) return 0;
    return piece;
}

}  // namespace

bool zvcrash_async_gnu_hash_symbol_count(zvcrash_async_task_t task, uint64_t table, uint64_t end, uint64_t max_count, uint32_t* count) {
    if (max_count > UINT32_MAX) max_count = UINT32_MAX;
    uint32_t header[4];
    uint64_t bloom;
    if (__builtin_add_overflow(table, sizeof(header), &bloom) || bloom > end) return false;
    if (zvcrash_async_task_memcpy(task, table, 0, header, sizeof(header)) != ZVCRASH_OK) return false;
    const uint32_t nbuckets = header[0];
    const uint32_t symoffset = header[1];
    const uint64_t bloomBytes = uint64_t{header[2]} * sizeof(uintptr_t);
    if (nbuckets == 0 || nbuckets > ZVCRASH_GNU_HASH_MAX_WORDS) return false;
    uint64_t buckets, chains;
    if (__builtin_add_overflow(bloom, bloomBytes, &buckets) ||
        __builtin_add_overflow(buckets, uint64_t{nbuckets} * sizeof(uint32_t), &chains) || chains > end)
        return false;
    uint64_t budget = ZVCRASH_GNU_HASH_MAX_WORDS - nbuckets;

    uint32_t words[kPieceWords];
    uint32_t highest = 0;
    for (uint64_t i = 0; i < nbuckets;) {
        const uint64_t got = readPiece(task, buckets + i * sizeof(uint32_t), nbuckets - i, words);
        if (got == 0) return false;
        for (uint64_t j = 0; j < got; ++j) {
            if (words[j] > highest) highest = words[j];
        }
        i += got;
    }
    // Every bucket empty, or none past the symbols the table leaves out.
    if (highest == 0 || highest < symoffset) {
        if (symoffset == 0 || symoffset > max_count) return false;
        *count = symoffset;
        return true;
    }

    // Follow the chain that starts highest to its end marker.
    for (uint64_t index = highest;;) {
        if (index >= max_count || budget == 0) return false;
        const uint64_t address = chains + (index - symoffset) * sizeof(uint32_t);
        if (address < chains || address > end || end - address < sizeof(uint32_t)) return false;
        uint64_t wanted = (end - address) / sizeof(uint32_t);
        if (wanted > max_count - index) wanted = max_count - index;
        if (wanted > budget) wanted = budget;
        const uint64_t got = readPiece(task, address, wanted, words);
        if (got == 0) return false;
        budget -= got;
        for (uint64_t j = 0; j < got; ++j) {
            if ((words[j] & 1) != 0) {
                *count = static_cast<uint32_t>(index + j + 1);
                return true;
            }
        }
        index += got;
    }
}
