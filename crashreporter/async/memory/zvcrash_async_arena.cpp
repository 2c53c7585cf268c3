#include "crashreporter/async/memory/zvcrash_async_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// length rounded up to whole pages; false when that overflows. Safe at crash time.
bool roundToPages(uint64_t length, uint64_t page, uint64_t* out) {
    if (length > UINT64_MAX - (page - 1)) return false;
    *out = (length + page - 1) & ~(page - 1);
    return true;
}

// Empties [offset, + length) of the arena: the pages read as zeroes again and hold no memory.
// Should the kernel refuse, the bytes are cleared by hand so that what lies above the top still
// reads as zeroes. Safe at crash time.
void empty(zvcrash_async_arena* arena, uint64_t offset, uint64_t length) {
    if (length == 0) return;
    if (madvise(arena->base + offset, length, MADV_DONTNEED) != 0) zvcrash_async_memset(arena->base + offset, 0, length);
}

// The index of the block that starts at pointer, or block_count. Newest first: blocks mostly go
// back in the order opposite to how they were taken. Safe at crash time.
uint32_t blockAt(const zvcrash_async_arena* arena, const void* pointer) {
    if (!zvcrash_async_arena_holds(arena, pointer)) return arena->block_count;
    const auto offset = static_cast<uint64_t>(static_cast<const uint8_t*>(pointer) - arena->base);
    for (uint32_t i = arena->block_count; i > 0; --i) {
        const zvcrash_async_arena_block& block = arena->blocks[i - 1];
        if (block.offset == offset && !block.released) return i - 1;
    }
    return arena->block_count;
}

// Lowers the top past every released block at the end. Safe at crash time.
void popReleased(zvcrash_async_arena* arena) {
    while (arena->block_count > 0 && arena->blocks[arena->block_count - 1].released) {
        --arena->block_count;
        arena->top = arena->blocks[arena->block_count].offset;
    }
}

}  // namespace

zvcrash_error_t zvcrash_async_arena_init(zvcrash_async_arena* arena, uint64_t bytes) {
    *arena = {};
    const long page = sysconf(_SC_PAGESIZE);
    arena->page_size = page > 0 ? static_cast<uint64_t>(page) : 4096;
    uint64_t size;
    if (bytes == 0 || !roundToPages(bytes, arena->page_size, &size)) return ZVCRASH_ERR_NOMEM;
    // Address space only: no page is committed until a crash copies into it.
    void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return ZVCRASH_ERR_NOMEM;
    arena->base = static_cast<uint8_t*>(area);
    arena->size = size;
    return ZVCRASH_OK;
}

void zvcrash_async_arena_free(zvcrash_async_arena* arena) {
    if (arena->base != nullptr) munmap(arena->base, arena->size);
    *arena = {};
}

zvcrash_error_t zvcrash_async_arena_take(zvcrash_async_arena* arena, uint64_t length, void** out) {
    uint64_t rounded;
    if (arena->base == nullptr || length == 0 || !roundToPages(length, arena->page_size, &rounded)) return ZVCRASH_ERR_NOMEM;
    if (arena->block_count == ZVCRASH_ARENA_MAX_BLOCKS || rounded > arena->size - arena->top) return ZVCRASH_ERR_NOMEM;
    arena->blocks[arena->block_count++] = {arena->top, rounded, false};
    *out = arena->base + arena->top;
    arena->top += rounded;
    return ZVCRASH_OK;
}

void zvcrash_async_arena_trim(zvcrash_async_arena* arena, void* block, uint64_t kept) {
    const uint32_t index = blockAt(arena, block);
    if (index == arena->block_count) return;
    zvcrash_async_arena_block& held = arena->blocks[index];
    uint64_t rounded;
    if (!roundToPages(kept, arena->page_size, &rounded) || rounded >= held.length) return;
    empty(arena, held.offset + rounded, held.length - rounded);
    // Only the newest block's room can go back now; an older one keeps its length until it goes.
    if (index + 1 != arena->block_count) return;
    held.length = rounded;
    arena->top = held.offset + rounded;
}

void zvcrash_async_arena_give(zvcrash_async_arena* arena, void* block) {
    const uint32_t index = blockAt(arena, block);
    if (index == arena->block_count) return;
    zvcrash_async_arena_block& held = arena->blocks[index];
    empty(arena, held.offset, held.length);
    held.released = true;
    popReleased(arena);
}

bool zvcrash_async_arena_holds(const zvcrash_async_arena* arena, const void* address) {
    const auto* at = static_cast<const uint8_t*>(address);
    return arena->base != nullptr && at >= arena->base && static_cast<uint64_t>(at - arena->base) < arena->size;
}

namespace {

zvcrash_async_arena crashArena;
// Published once crashArena is whole.
std::atomic<zvcrash_async_arena*> publishedArena{nullptr};
// The thread that writes the crash report; 0 outside a crash.
std::atomic<pid_t> arenaThread{0};

}  // namespace

zvcrash_error_t zvcrash_async_crash_arena_reserve(uint64_t bytes) {
    static std::mutex reserving;
    std::lock_guard<std::mutex> guard(reserving);
    if (publishedArena.load(std::memory_order_acquire) != nullptr) return ZVCRASH_OK;
    const zvcrash_error_t error = zvcrash_async_arena_init(&crashArena, bytes);
    if (error != ZVCRASH_OK) return error;
    publishedArena.store(&crashArena, std::memory_order_release);
    return ZVCRASH_OK;
}

zvcrash_async_arena* zvcrash_async_crash_arena() { return publishedArena.load(std::memory_order_acquire); }

void zvcrash_async_crash_arena_begin() {
    arenaThread.store(zvcrash_async_current_thread_port(), std::memory_order_relaxed);
    // A system-call filter may have come since enable: look before the crash path reads anything.
    zvcrash_async_task_self_check_filter();
}

void zvcrash_async_crash_arena_end() {
    pid_t self = zvcrash_async_current_thread_port();
    arenaThread.compare_exchange_strong(self, 0, std::memory_order_relaxed);
}

bool zvcrash_async_crash_arena_in_use() {
    // No system call outside a crash: the thread id is asked only once one has begun.
    const pid_t thread = arenaThread.load(std::memory_order_relaxed);
    return thread != 0 && thread == zvcrash_async_current_thread_port();
}

zvcrash_error_t zvcrash_async_pages_take(uint64_t length, void** out) {
    if (zvcrash_async_crash_arena_in_use()) {
        zvcrash_async_arena* arena = zvcrash_async_crash_arena();
        if (arena == nullptr) return ZVCRASH_ERR_NOMEM;
        return zvcrash_async_arena_take(arena, length, out);
    }
    if (length == 0) return ZVCRASH_ERR_NOMEM;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return ZVCRASH_ERR_NOMEM;
    *out = mapping;
    return ZVCRASH_OK;
}

void zvcrash_async_pages_trim(void* pages, uint64_t length, uint64_t kept) {
    zvcrash_async_arena* arena = zvcrash_async_crash_arena();
    if (arena != nullptr && zvcrash_async_arena_holds(arena, pages)) {
        zvcrash_async_arena_trim(arena, pages, kept);
        return;
    }
    // A mapping: never one of the crashing thread, whose pages all come from the arena.
    const long page = sysconf(_SC_PAGESIZE);
    const uint64_t pageMask = (page > 0 ? static_cast<uint64_t>(page) : 4096) - 1;
    if (kept > UINT64_MAX - pageMask) return;
    const uint64_t rounded = (kept + pageMask) & ~pageMask;
    if (rounded < length) munmap(static_cast<uint8_t*>(pages) + rounded, length - rounded);
}

void zvcrash_async_pages_seal(void* pages, uint64_t length) {
    zvcrash_async_arena* arena = zvcrash_async_crash_arena();
    if (arena != nullptr && zvcrash_async_arena_holds(arena, pages)) return;
    mprotect(pages, length, PROT_READ);
}

void zvcrash_async_pages_give(void* pages, uint64_t length) {
    if (pages == nullptr || length == 0) return;
    zvcrash_async_arena* arena = zvcrash_async_crash_arena();
    if (arena != nullptr && zvcrash_async_arena_holds(arena, pages)) {
        zvcrash_async_arena_give(arena, pages);
        return;
    }
    munmap(pages, length);
}
