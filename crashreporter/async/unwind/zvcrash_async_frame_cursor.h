// Walking a thread's stack one frame at a time, from its register state to the outermost
// caller. Each step asks a list of frame readers in turn for the caller's registers; the first
// that succeeds gives the next frame.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/images/zvcrash_async_image_list.h"
#include "crashreporter/async/threads/zvcrash_async_thread_state.h"
#include "crashreporter/async/unwind/zvcrash_async_walk_storage.h"

// Result of a step or of a frame reader.
enum zvcrash_async_frame_error : int {
    ZVCRASH_FRAME_OK = 0,
    ZVCRASH_FRAME_ERR_UNKNOWN = 1,
    // The end of the stack.
    ZVCRASH_FRAME_ERR_NO_FRAME = 2,
    ZVCRASH_FRAME_ERR_BAD_FRAME = 3,
    ZVCRASH_FRAME_ERR_NOTSUP = 4,
    ZVCRASH_FRAME_ERR_INVAL = 5,
    ZVCRASH_FRAME_ERR_INTERNAL = 6,
    ZVCRASH_FRAME_ERR_BAD_REG = 7,
};

// The message of a frame result; "Unhandled error code" for any other value. Safe at crash time.
const char* zvcrash_async_frame_strerror(int error);

// Reads the caller of current: 0 and *new_state filled, or an error and *new_state undefined.
// previous is the frame produced before current, null when current is the first frame.
using zvcrash_async_frame_reader = zvcrash_async_frame_error (*)(zvcrash_async_task_t task, zvcrash_async_image_list* image_list,
                                                                 const zvcrash_async_thread_state* current,
                                                                 const zvcrash_async_thread_state* previous,
                                                                 zvcrash_async_thread_state* new_state);

// A value on the walking thread's stack.
struct zvcrash_async_frame_cursor {
    zvcrash_async_task_t task;
    zvcrash_async_image_list* image_list;
    // 0 before the first step, then the number of frames produced.
    uint32_t depth;
    zvcrash_async_thread_state prev_frame;
    zvcrash_async_thread_state frame;
};

// A cursor at initial_state, whose instruction pointer is where the thread stopped. Returns 0.
// Safe at crash time.
zvcrash_error_t zvcrash_async_frame_cursor_init(zvcrash_async_frame_cursor* cursor, zvcrash_async_task_t task,
                                                const zvcrash_async_thread_state* initial_state, zvcrash_async_image_list* image_list);

// A cursor at the registers of another thread of this process, stopped by the thread
// rendezvous; the code of zvcrash_async_thread_state_mach_thread_init. Safe at crash time.
zvcrash_error_t zvcrash_async_frame_cursor_thread_init(zvcrash_async_frame_cursor* cursor, zvcrash_async_task_t task, pid_t thread,
                                                       zvcrash_async_image_list* image_list);

// Makes the readers of a cursor just made read through the storage: the stack from its current
// frame's stack pointer up is copied once as the walk climbs it, and rules found are kept for
// later frames. The frames found are those of a walk without it. The storage serves this cursor
// until another walk begins with it. Safe at crash time.
void zvcrash_async_frame_cursor_use_storage(zvcrash_async_frame_cursor* cursor, zvcrash_async_walk_storage* storage);

// One step: the first gives the initial state itself and calls no reader; each later one asks
// the readers in order and fails with the last one's code when none succeeds. A caller whose
// instruction pointer is unknown or at or below 0x1000 ends the walk (ZVCRASH_FRAME_ERR_NO_FRAME).
// ZVCRASH_FRAME_ERR_INVAL without readers. Safe at crash time.
zvcrash_async_frame_error zvcrash_async_frame_cursor_next_with_readers(zvcrash_async_frame_cursor* cursor,
                                                                       const zvcrash_async_frame_reader* readers, size_t reader_count);

// A step with the default readers: a call's landing, compact unwind, DWARF, frame pointers.
// Safe at crash time.
zvcrash_async_frame_error zvcrash_async_frame_cursor_next(zvcrash_async_frame_cursor* cursor);

// The current frame's register: ZVCRASH_FRAME_ERR_NOTSUP when it is not known there.
// Safe at crash time.
zvcrash_async_frame_error zvcrash_async_frame_cursor_get_reg(const zvcrash_async_frame_cursor* cursor, zvcrash_async_regnum regnum,
                                                             uint64_t* value);
// Where the current frame's function is looked up: its instruction pointer, one byte back when
// that is a return address (every caller's frame but one a signal interrupted), since a call to
// a function that never returns may be its caller's last instruction. ZVCRASH_FRAME_ERR_NOTSUP
// without an instruction pointer. Safe at crash time.
zvcrash_async_frame_error zvcrash_async_frame_cursor_get_lookup_address(const zvcrash_async_frame_cursor* cursor, uint64_t* address);
// Whether the current frame was reached out of a signal frame (the frame before it is the
// kernel's signal trampoline, which is entered at its first instruction, not called).
// Safe at crash time.
bool zvcrash_async_frame_cursor_follows_signal_frame(const zvcrash_async_frame_cursor* cursor);

// Safe at crash time (both).
const char* zvcrash_async_frame_cursor_get_regname(const zvcrash_async_frame_cursor* cursor, zvcrash_async_regnum regnum);
size_t zvcrash_async_frame_cursor_get_regcount(const zvcrash_async_frame_cursor* cursor);

// Nothing to release: a task here holds no reference. Safe at crash time.
void zvcrash_async_frame_cursor_free(zvcrash_async_frame_cursor* cursor);

// The default readers. Each holds the image list's reader count while it looks at images and
// releases every mapping it made before it returns. Safe at crash time (all four).

// The first frame of a thread stopped because its instruction could not be fetched (a page
// fault at the instruction pointer), where no image has code: a call through a null or wild
// function pointer, or into data. Nothing of the callee ran, so the thread stands where the call
// landed, as a debugger takes it: the return address at the stack pointer, the caller's stack
// pointer one word above it, every register the callee must keep still the caller's. Any other
// frame: ZVCRASH_FRAME_ERR_NOTSUP. Safe at crash time.
zvcrash_async_frame_error zvcrash_async_frame_read_call_landing(zvcrash_async_task_t task, zvcrash_async_image_list* image_list,
                                                                const zvcrash_async_thread_state* current,
                                                                const zvcrash_async_thread_state* previous,
                                                                zvcrash_async_thread_state* new_state);

// Through the compact unwind section of the image holding the PC (none on ELF images).
// Safe at crash time.
zvcrash_async_frame_error zvcrash_async_frame_read_compact_unwind(zvcrash_async_task_t task, zvcrash_async_image_list* image_list,
                                                                  const zvcrash_async_thread_state* current,
                                                                  const zvcrash_async_thread_state* previous,
                                                                  zvcrash_async_thread_state* new_state);
// Through the DWARF call-frame information of the image holding the PC. Safe at crash time.
zvcrash_async_frame_error zvcrash_async_frame_read_dwarf_unwind(zvcrash_async_task_t task, zvcrash_async_image_list* image_list,
                                                                const zvcrash_async_thread_state* current,
                                                                const zvcrash_async_thread_state* previous,
                                                                zvcrash_async_thread_state* new_state);
// Through the saved frame-pointer chain; needs no image. Safe at crash time.
zvcrash_async_frame_error zvcrash_async_frame_read_frame_pointer(zvcrash_async_task_t task, zvcrash_async_image_list* image_list,
                                                                 const zvcrash_async_thread_state* current,
                                                                 const zvcrash_async_thread_state* previous,
                                                                 zvcrash_async_thread_state* new_state);
