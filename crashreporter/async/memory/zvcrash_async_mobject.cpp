/*
 * Copies a task's memory range into fresh pages, one page-bounded read at a time, then seals them;
 * the record keeps both the task address and the local address so the inline readers can translate
 * between them, and free gives the pages back.
 */
#include "crashreporter/async/memory/zvcrash_async_mobject.h"

#include "crashreporter/async/memory/zvcrash_async_arena.h"

zvcrash_error_t zvcrash_async_mobject_init(zvcrash_async_mobject* mobj, zvcrash_async_task_t task, uint64_t task_address, uint64_t length,
                                           bool require_full) {
    // The mask needs page_size to be a power of two.
    const uint64_t pageMask = task->page_size - 1;
    const uint64_t pageStart = task_address & ~pageMask;
    uint64_t end;
    // Keeping end at most UINT64_MAX - pageMask stops the round-up below from wrapping.
    if (__builtin_add_overflow(task_address, length, &end) || end > UINT64_MAX - pageMask) return ZVCRASH_ERR_NOMEM;
    // Whole pages from pageStart: page size 4096, address 0x1010 and length 0x20 give pageStart
    // 0x1000, end 0x1030 and total 0x1000.
    uint64_t total = ((end - pageStart) + pageMask) & ~pageMask;
    if (length == 0) {
        if (!require_full) return ZVCRASH_ERR_NOMEM;
        // An empty range still gets one page so that the record has a mapping like any other.
        total = task->page_size;
    }

    void* mapping = nullptr;
    if (zvcrash_async_pages_take(total, &mapping) != ZVCRASH_OK) return ZVCRASH_ERR_NOMEM;
    const uintptr_t vmAddress = reinterpret_cast<uintptr_t>(mapping);
    const uint64_t lead = task_address - pageStart;

    // Fill the requested bytes page piece by page piece, so that only an unreadable page ends the
    // copy, and it ends exactly there.
    uint64_t copied = 0;
    while (copied < length) {
        const uint64_t address = task_address + copied;
        // Each read stops at the next page boundary; in the example pieceEnd is 0x2000, so the
        // piece is 0xFF0 bytes, capped to 0x20.
        const uint64_t pieceEnd = ((address & ~pageMask) + task->page_size);
        uint64_t piece = pieceEnd - address;
        if (piece > length - copied) piece = length - copied;
        zvcrash_error_t error = task->read(task, address, reinterpret_cast<void*>(vmAddress + lead + copied), piece);
        if (error != ZVCRASH_OK) {
            // With nothing copied there is no usable prefix, so even a partial request fails.
            if (require_full || copied == 0) {
                zvcrash_async_pages_give(mapping, total);
                return ZVCRASH_ERR_NOMEM;
            }
            break;
        }
        copied += piece;
    }
    if (!require_full && copied < length) {
        // Keep only the pages the copied bytes cover.
        const uint64_t kept = ((lead + copied) + pageMask) & ~pageMask;
        zvcrash_async_pages_trim(mapping, total, kept);
        total = kept;
    }
    zvcrash_async_pages_seal(mapping, total);

    mobj->task = task;
    mobj->address = vmAddress + lead;
    mobj->task_address = task_address;
    mobj->length = copied;
    // In the example, address is the mapping plus 0x10, and subtracting vm_slide from a task
    // address gives its place in the copy.
    mobj->vm_slide = static_cast<int64_t>(task_address - mobj->address);
    mobj->vm_address = vmAddress;
    mobj->vm_length = total;
    return ZVCRASH_OK;
}

uint64_t zvcrash_async_mobject_base_address(const zvcrash_async_mobject* mobj) { return mobj->task_address; }
uint64_t zvcrash_async_mobject_length(const zvcrash_async_mobject* mobj) { return mobj->length; }
zvcrash_async_task_t zvcrash_async_mobject_task(const zvcrash_async_mobject* mobj) { return mobj->task; }

void zvcrash_async_mobject_free(zvcrash_async_mobject* mobj) {
    if (mobj->vm_length != 0) zvcrash_async_pages_give(reinterpret_cast<void*>(mobj->vm_address), mobj->vm_length);
    mobj->vm_address = 0;
    mobj->vm_length = 0;
    mobj->length = 0;
}
