// A page-aligned copy of a range of task memory in our own address space, so that readers of
// foreign data (unwind tables, symbol tables, image headers) read through pointers verified
// against the copy instead of one system call per field, and a damaged image cannot make the
// crash handler fault. Outside a crash the copy is a mapping of its own, made read-only; at
// crash time it is a block of the crash arena reserved at enable (zvcrash_async_arena.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"

struct zvcrash_async_mobject {
    zvcrash_async_task_t task;
    // Local pointer to the first requested byte.
    uintptr_t address;
    // The requested start address in the task.
    uint64_t task_address;
    // Usable bytes from task_address: the request, or less when only part could be mapped.
    uint64_t length;
    // task_address - address, to translate task addresses to local ones.
    int64_t vm_slide;
    // The page-aligned local pages that hold the copy, a whole number of them: a private mapping,
    // or a block of the crash arena at crash time (zvcrash_async_pages_take). Length 0 for a
    // record that owns nothing.
    uintptr_t vm_address;
    uint64_t vm_length;
};

// Copies [task_address, + length) into pages of its own. With require_full, every page must be
// readable; without it, a zero-length request fails with ZVCRASH_ERR_NOMEM, an unreadable first
// page fails with ZVCRASH_ERR_NOMEM and a later unreadable page cuts the copy short.
// ZVCRASH_ERR_NOMEM too when no pages can be had: at crash time, when the crash arena has no room
// left. A failed init holds nothing. Safe at crash time: the pages come from the crash arena
// there, and the task's reads never fault.
zvcrash_error_t zvcrash_async_mobject_init(zvcrash_async_mobject* mobj, zvcrash_async_task_t task, uint64_t task_address, uint64_t length,
                                           bool require_full);

// Safe at crash time (the three getters).
uint64_t zvcrash_async_mobject_base_address(const zvcrash_async_mobject* mobj);
uint64_t zvcrash_async_mobject_length(const zvcrash_async_mobject* mobj);
zvcrash_async_task_t zvcrash_async_mobject_task(const zvcrash_async_mobject* mobj);

// The checks and reads below are inline: the table readers go through them for every field.

// Whether [pointer + offset, + length) lies inside the mapped bytes, without wrapping.
// Safe at crash time.
inline bool zvcrash_async_mobject_verify_local_pointer(const zvcrash_async_mobject* mobj, uintptr_t pointer, int64_t offset,
                                                       size_t length) {
    uint64_t start;
    if (!zvcrash_async_address_apply_offset(pointer, offset, &start)) return false;
    if (start < mobj->address) return false;
    uint64_t end;
    if (__builtin_add_overflow(start, static_cast<uint64_t>(length), &end)) return false;
    return end <= mobj->address + mobj->length;
}

// The local pointer of task address + offset when [that, + length) is mapped, else null.
// Safe at crash time.
inline void* zvcrash_async_mobject_remap_address(const zvcrash_async_mobject* mobj, uint64_t task_address, int64_t offset, size_t length) {
    // Translate in unsigned arithmetic: the slide may be either sign.
    const uintptr_t local = static_cast<uintptr_t>(task_address - static_cast<uint64_t>(mobj->vm_slide));
    if (!zvcrash_async_mobject_verify_local_pointer(mobj, local, offset, length)) return nullptr;
    return reinterpret_cast<void*>(local + static_cast<uintptr_t>(offset));
}

namespace zvcrash::async::detail {
template <typename T>
inline zvcrash_error_t mobjectRead(const zvcrash_async_mobject* mobj, uint64_t task_address, int64_t offset, T* out) {
    const void* local = zvcrash_async_mobject_remap_address(mobj, task_address, offset, sizeof(T));
    if (local == nullptr) return ZVCRASH_ERR_INVAL;
    // One load that may be unaligned, never a call: fields of foreign tables need no alignment.
    typedef T __attribute__((aligned(1), may_alias)) Unaligned;
    *out = *static_cast<const Unaligned*>(local);
    return ZVCRASH_OK;
}
}  // namespace zvcrash::async::detail

// Reads through the mapping; ZVCRASH_ERR_INVAL when out of range. Safe at crash time (all four).
inline zvcrash_error_t zvcrash_async_mobject_read_uint8(const zvcrash_async_mobject* mobj, uint64_t task_address, int64_t offset,
                                                        uint8_t* out) {
    return zvcrash::async::detail::mobjectRead(mobj, task_address, offset, out);
}
inline zvcrash_error_t zvcrash_async_mobject_read_uint16(const zvcrash_async_mobject* mobj, const zvcrash_async_byteorder* byteorder,
                                                         uint64_t task_address, int64_t offset, uint16_t* out) {
    zvcrash_error_t error = zvcrash::async::detail::mobjectRead(mobj, task_address, offset, out);
    if (error == ZVCRASH_OK) *out = byteorder->swap16(*out);
    return error;
}
inline zvcrash_error_t zvcrash_async_mobject_read_uint32(const zvcrash_async_mobject* mobj, const zvcrash_async_byteorder* byteorder,
                                                         uint64_t task_address, int64_t offset, uint32_t* out) {
    zvcrash_error_t error = zvcrash::async::detail::mobjectRead(mobj, task_address, offset, out);
    if (error == ZVCRASH_OK) *out = byteorder->swap32(*out);
    return error;
}
inline zvcrash_error_t zvcrash_async_mobject_read_uint64(const zvcrash_async_mobject* mobj, const zvcrash_async_byteorder* byteorder,
                                                         uint64_t task_address, int64_t offset, uint64_t* out) {
    zvcrash_error_t error = zvcrash::async::detail::mobjectRead(mobj, task_address, offset, out);
    if (error == ZVCRASH_OK) *out = byteorder->swap64(*out);
    return error;
}

// Gives the pages back (into the crash arena when they came from it). Safe at crash time.
void zvcrash_async_mobject_free(zvcrash_async_mobject* mobj);
