// How many .dynsym entries an ELF image has, from its GNU hash table: ELF keeps no count of its
// dynamic symbols in memory, and the table is the one place that implies it. The table is read
// out of the task through checked reads, also at crash time for an image found then, so a damaged
// table costs a bounded number of reads and maps nothing.
#pragma once

#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"

// Words (buckets and chain entries) one count reads at most: the table of an image with four
// million dynamic symbols, far more than any library has.
constexpr uint64_t ZVCRASH_GNU_HASH_MAX_WORDS = uint64_t{1} << 20;

// The number of .dynsym entries the GNU hash table at table implies: one past the highest index
// any chain reaches (the symbols below symoffset, which the table leaves out, count too). The
// table must lie below end (the end of the image's mapped extent) and the count may not pass
// max_count (the entries that fit between .dynsym and end). Buckets and chain entries are read in
// pieces that never cross a page, into a buffer on the stack, and at most
// ZVCRASH_GNU_HASH_MAX_WORDS of them; false for a table that breaks any of that or cannot be read.
// Safe at crash time: maps and allocates nothing.
bool zvcrash_async_gnu_hash_symbol_count(zvcrash_async_task_t task, uint64_t table, uint64_t end, uint64_t max_count, uint32_t* count);
