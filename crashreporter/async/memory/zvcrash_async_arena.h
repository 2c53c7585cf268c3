// Pages for the copies the crash path makes of task memory: memory objects, the window of a
// DWARF step over one frame record and its CIE, the class cache. Outside a crash each request is
// a fresh private mapping. Once a crash has begun, the crashing thread carves its pages from an
// arena reserved when the reporter was enabled, so that the crash path maps nothing: a process
// at its mapping limit, or whose mapping calls are what broke, still gets its report.
#pragma once

#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"

// Blocks an arena hands out at once. A frame step holds three or four, a symbol look-up two, a
// Mach-O image's class metadata about a dozen.
constexpr uint32_t ZVCRASH_ARENA_MAX_BLOCKS = 64;

// The crash arena's address space. The largest tables a crash-time copy takes at once are an
// image's dynamic symbols with their names, or its frame table between a CIE and an FDE (with
// .eh_frame_hdr): about 6 MiB for the largest common libraries (a compiler toolkit's shared
// library). 64 MiB leaves ten times that. The pages are reserved, not committed: they cost no
// memory until a crash copies into them, and a damaged length asks for no more than this.
constexpr uint64_t ZVCRASH_CRASH_ARENA_BYTES = uint64_t{64} << 20;

struct zvcrash_async_arena_block {
    // From the arena's base, and its length; both whole pages.
    uint64_t offset;
    uint64_t length;
    // Given back while a newer block is still held: its room is reused once that one goes too.
    bool released;
};

// Bump allocation with release in any order: the room of the newest blocks given back is
// reused at once, that of an older one when every newer block is given back too. Every page
// above the top reads as zeroes and holds no memory.
struct zvcrash_async_arena {
    uint8_t* base;
    uint64_t size;
    uint64_t page_size;
    // Bytes in use from base.
    uint64_t top;
    uint32_t block_count;
    zvcrash_async_arena_block blocks[ZVCRASH_ARENA_MAX_BLOCKS];
};

// Reserves bytes (rounded up to pages) of anonymous address space, MAP_NORESERVE and untouched.
// ZVCRASH_ERR_NOMEM when it cannot be had; a failure holds nothing. Not safe at crash time: maps
// memory.
zvcrash_error_t zvcrash_async_arena_init(zvcrash_async_arena* arena, uint64_t bytes);
// Not safe at crash time: unmaps memory.
void zvcrash_async_arena_free(zvcrash_async_arena* arena);

// A page-aligned block of length bytes (rounded up to pages) reading as zeroes;
// ZVCRASH_ERR_NOMEM when the arena has no room for it or holds ZVCRASH_ARENA_MAX_BLOCKS blocks
// already. Safe at crash time.
zvcrash_error_t zvcrash_async_arena_take(zvcrash_async_arena* arena, uint64_t length, void** out);
// Keeps the first kept bytes (rounded up to pages) of a block and empties the rest, which the
// newest block gives back to the arena at once. Safe at crash time (madvise).
void zvcrash_async_arena_trim(zvcrash_async_arena* arena, void* block, uint64_t kept);
// Gives a block back, in any order: its pages are emptied (madvise), so that they read as
// zeroes again and hold no memory. A pointer that starts no block is ignored. Safe at crash time.
void zvcrash_async_arena_give(zvcrash_async_arena* arena, void* block);
// Whether the address lies in the arena's reserved space. Safe at crash time.
bool zvcrash_async_arena_holds(const zvcrash_async_arena* arena, const void* address);

// Reserves the process's crash arena of bytes, once: later calls change nothing and return 0.
// ZVCRASH_ERR_NOMEM when it cannot be had; a crash then copies nothing (its copies fail with
// ZVCRASH_ERR_NOMEM). Not safe at crash time: maps memory and locks.
zvcrash_error_t zvcrash_async_crash_arena_reserve(uint64_t bytes);
// The process's crash arena; null before it is reserved. Safe at crash time.
zvcrash_async_arena* zvcrash_async_crash_arena();
// Called where the crash path begins, by the one thread that writes the report: from then on
// that thread's pages come from the crash arena, and other threads' stay mappings; its opens may
// take the descriptors kept in reserve (zvcrash_async_descriptors.h), and it looks for a
// system-call filter before it reads memory (zvcrash_async_task_self_check_filter). Never undone
// by a crash, since the process is ending. Safe at crash time.
void zvcrash_async_crash_arena_begin();
// Ends what begin started, for code that plays a crash in a living process (tests): the calling
// thread's pages are mappings again. Blocks still held stay valid and are given back as usual.
// Safe at crash time.
void zvcrash_async_crash_arena_end();
// Whether the calling thread takes its pages from the crash arena. Safe at crash time.
bool zvcrash_async_crash_arena_in_use();

// Pages of length bytes (rounded up to pages), readable and writable, reading as zeroes: from
// the crash arena on the thread that writes a crash report, else a private mapping.
// ZVCRASH_ERR_NOMEM when they cannot be had. Safe at crash time (the arena there).
zvcrash_error_t zvcrash_async_pages_take(uint64_t length, void** out);
// Keeps the first kept bytes of pages taken with length bytes; the rest go back.
// Safe at crash time (the crashing thread's pages are all the arena's: none is unmapped there).
void zvcrash_async_pages_trim(void* pages, uint64_t length, uint64_t kept);
// Makes a mapping read-only, so that nothing writes into a copy by mistake. Pages of the crash
// arena are left as they are: changing their protection would split the arena into more
// mappings, which is what the crash path must not make. Safe at crash time.
void zvcrash_async_pages_seal(void* pages, uint64_t length);
// Gives pages back: into the crash arena when they came from it, else unmapped.
// Safe at crash time (as trim).
void zvcrash_async_pages_give(void* pages, uint64_t length);
