// Storage a stack walk reads through, reserved before any crash: a copy of the walked thread's
// stack, taken in a few large reads as the walk climbs it instead of one system call per saved
// word, and the call-frame rules already evaluated. Reads the copy cannot answer are answered
// from the tables the image list already holds copies of, and only then from the task itself,
// whose reads never fault: memory that cannot be read gives the task's own error codes, as it
// would without the storage. One walk at a time uses a storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/unwind/zvcrash_async_dwarf_rule_cache.h"
#include "crashreporter/async/images/zvcrash_async_image_list.h"

// Bytes of a thread's stack a walk copies at most; a walk that climbs past them reads the rest
// from the task.
constexpr size_t ZVCRASH_WALK_STACK_BYTES = 512 * 1024;
// Code addresses whose rules a storage keeps.
constexpr uint32_t ZVCRASH_WALK_RULE_SLOTS = 256;

struct zvcrash_async_walk_storage {
    // The task the walk reads through; first, so that a task pointer to it leads back here.
    zvcrash_async_task view;
    // The task the walk is of, and the images whose table copies answer reads.
    zvcrash_async_task_t source;
    zvcrash_async_image_list* images;
    // The copy: stack_copied bytes of the task from stack_start, at most stack_capacity (the
    // reserved bytes, less what a walk near the top of the address space cannot use).
    uint8_t* stack;
    uint64_t stack_reserved;
    uint64_t stack_capacity;
    uint64_t stack_pointer;
    uint64_t stack_start;
    uint64_t stack_copied;
    // A page of the stack could not be read: the copy ends there for this walk.
    bool stack_ended;
    zvcrash_async_dwarf_rule_cache rules;
};

// Reserves stack_bytes of stack copy and rule_slots rule slots. ZVCRASH_ERR_NOMEM when either
// cannot be had; a failure holds nothing. Not safe at crash time: maps memory.
zvcrash_error_t zvcrash_async_walk_storage_init(zvcrash_async_walk_storage* storage, size_t stack_bytes, uint32_t rule_slots);
// Not safe at crash time: unmaps memory.
void zvcrash_async_walk_storage_free(zvcrash_async_walk_storage* storage);

// Starts the walk of a stack whose innermost frame's stack pointer is stack_pointer: the copy is
// emptied (it is filled as the walk reads) and the returned task reads source through it.
// images may be null. The rules stay. Safe at crash time.
zvcrash_async_task_t zvcrash_async_walk_storage_begin(zvcrash_async_walk_storage* storage, zvcrash_async_task_t source,
                                                      zvcrash_async_image_list* images, uint64_t stack_pointer);

// Forgets the rules: for a new report, whose images may not be those of the last. Safe at
// crash time.
void zvcrash_async_walk_storage_forget_rules(zvcrash_async_walk_storage* storage);

// The storage a task returned by zvcrash_async_walk_storage_begin reads through; null for any
// other task. Safe at crash time.
zvcrash_async_walk_storage* zvcrash_async_walk_storage_of(zvcrash_async_task_t task);
