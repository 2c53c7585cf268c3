/*
 * Drives a stack walk. init and thread_init set a cursor at a register state, and use_storage can
 * redirect its task through walk storage. Each next step either yields that first state or asks
 * readers in order for the caller's registers, and shifts frame into prev_frame on success. depth
 * decides both whether readers run and whether they get a previous frame. The accessors read the
 * current frame, and derive its look-up address and signal-frame status from ip_is_return_address.
 */
#include "crashreporter/async/unwind/zvcrash_async_frame_cursor.h"

namespace {
// Return addresses at or below this lie in the never-mapped first page: the end of the stack.
constexpr uint64_t kLowestReturnAddress = 0x1000;
}  // namespace

const char* zvcrash_async_frame_strerror(int error) {
    switch (error) {
        case ZVCRASH_FRAME_OK:
            return "No error";
        case ZVCRASH_FRAME_ERR_UNKNOWN:
            return "Unknown error";
        case ZVCRASH_FRAME_ERR_NO_FRAME:
            return "No frames are available";
        case ZVCRASH_FRAME_ERR_BAD_FRAME:
            return "Corrupted frame";
        case ZVCRASH_FRAME_ERR_NOTSUP:
            return "Operation not supported";
        case ZVCRASH_FRAME_ERR_INVAL:
            return "Invalid argument";
        case ZVCRASH_FRAME_ERR_INTERNAL:
            return "Internal error";
        case ZVCRASH_FRAME_ERR_BAD_REG:
            return "Invalid register";
        default:
            return "Unhandled error code";
    }
}

// With depth 0, the first step returns this state without calling any reader.
zvcrash_error_t zvcrash_async_frame_cursor_init(zvcrash_async_frame_cursor* cursor, zvcrash_async_task_t task,
                                                const zvcrash_async_thread_state* initial_state, zvcrash_async_image_list* image_list) {
    cursor->task = task;
    cursor->image_list = image_list;
    cursor->depth = 0;
    zvcrash_async_thread_state_copy(&cursor->frame, initial_state);
    // The first frame is where the thread stopped.
    cursor->frame.ip_is_return_address = false;
    return ZVCRASH_OK;
}

// If reading the thread's registers fails, the cursor is not touched.
zvcrash_error_t zvcrash_async_frame_cursor_thread_init(zvcrash_async_frame_cursor* cursor, zvcrash_async_task_t task, pid_t thread,
                                                       zvcrash_async_image_list* image_list) {
    zvcrash_async_thread_state state;
    zvcrash_error_t error = zvcrash_async_thread_state_mach_thread_init(&state, thread);
    if (error != ZVCRASH_OK) return error;
    return zvcrash_async_frame_cursor_init(cursor, task, &state, image_list);
}

// A missing stack pointer is passed on as UINT64_MAX.
void zvcrash_async_frame_cursor_use_storage(zvcrash_async_frame_cursor* cursor, zvcrash_async_walk_storage* storage) {
    // Without a stack pointer there is no stack to copy: the storage still keeps rules.
    const uint64_t sp = zvcrash_async_thread_state_has_reg(&cursor->frame, ZVCRASH_REG_SP)
                            ? zvcrash_async_thread_state_get_reg(&cursor->frame, ZVCRASH_REG_SP)
                            : UINT64_MAX;
    // A cursor that already reads through a storage walks the task behind it.
    const zvcrash_async_walk_storage* current = zvcrash_async_walk_storage_of(cursor->task);
    // Keeps storage from stacking on storage: after a first storage A, a second storage B reads
    // from A's source, not through A.
    const zvcrash_async_task_t source = current != nullptr ? current->source : cursor->task;
    cursor->task = zvcrash_async_walk_storage_begin(storage, source, cursor->image_list, sp);
}

zvcrash_async_frame_error zvcrash_async_frame_cursor_next_with_readers(zvcrash_async_frame_cursor* cursor,
                                                                       const zvcrash_async_frame_reader* readers, size_t reader_count) {
    if (cursor->depth == 0) {
        cursor->depth = 1;
        return ZVCRASH_FRAME_OK;
    }
    // Checked only after the first step, which never needs readers.
    if (reader_count == 0) return ZVCRASH_FRAME_ERR_INVAL;

    // At depth 1 the current frame is the initial one, so it has no previous frame.
    const zvcrash_async_thread_state* previous = cursor->depth == 1 ? nullptr : &cursor->prev_frame;
    zvcrash_async_thread_state caller;
    zvcrash_async_frame_error result = ZVCRASH_FRAME_ERR_UNKNOWN;
    // On failure, result holds the last reader's code and caller is never copied.
    for (size_t i = 0; i < reader_count; ++i) {
        result = readers[i](cursor->task, cursor->image_list, &cursor->frame, previous, &caller);
        if (result == ZVCRASH_FRAME_OK) break;
    }
    if (result != ZVCRASH_FRAME_OK) return result;

    if (!zvcrash_async_thread_state_has_reg(&caller, ZVCRASH_REG_IP) ||
        zvcrash_async_thread_state_get_reg(&caller, ZVCRASH_REG_IP) <= kLowestReturnAddress)
        return ZVCRASH_FRAME_ERR_NO_FRAME;

    // prev_frame must take the current frame before frame is overwritten with the caller.
    zvcrash_async_thread_state_copy(&cursor->prev_frame, &cursor->frame);
    zvcrash_async_thread_state_copy(&cursor->frame, &caller);
    ++cursor->depth;
    return ZVCRASH_FRAME_OK;
}

zvcrash_async_frame_error zvcrash_async_frame_cursor_next(zvcrash_async_frame_cursor* cursor) {
    // call_landing comes first because it answers only for a faulting first frame. frame_pointer
    // comes last as the one reader that needs no image.
    static constexpr zvcrash_async_frame_reader kReaders[] = {
        zvcrash_async_frame_read_call_landing,
        zvcrash_async_frame_read_compact_unwind,
        zvcrash_async_frame_read_dwarf_unwind,
        zvcrash_async_frame_read_frame_pointer,
    };
    return zvcrash_async_frame_cursor_next_with_readers(cursor, kReaders, sizeof kReaders / sizeof kReaders[0]);
}

zvcrash_async_frame_error zvcrash_async_frame_cursor_get_reg(const zvcrash_async_frame_cursor* cursor, zvcrash_async_regnum regnum,
                                                             uint64_t* value) {
    // A register number beyond the count, or a register not known, both give NOTSUP.
    if (regnum >= zvcrash_async_thread_state_get_reg_count(&cursor->frame) || !zvcrash_async_thread_state_has_reg(&cursor->frame, regnum))
        return ZVCRASH_FRAME_ERR_NOTSUP;
    *value = zvcrash_async_thread_state_get_reg(&cursor->frame, regnum);
    return ZVCRASH_FRAME_OK;
}

zvcrash_async_frame_error zvcrash_async_frame_cursor_get_lookup_address(const zvcrash_async_frame_cursor* cursor, uint64_t* address) {
    uint64_t pc = 0;
    const zvcrash_async_frame_error error = zvcrash_async_frame_cursor_get_reg(cursor, ZVCRASH_REG_IP, &pc);
    if (error != ZVCRASH_FRAME_OK) return error;
    *address = cursor->frame.ip_is_return_address && pc != 0 ? pc - 1 : pc;
    return ZVCRASH_FRAME_OK;
}

bool zvcrash_async_frame_cursor_follows_signal_frame(const zvcrash_async_frame_cursor* cursor) {
    // depth > 1 excludes the initial frame, whose flag init cleared; a later frame qualifies only
    // when the reader that produced it marked its IP as not a return address.
    return cursor->depth > 1 && !cursor->frame.ip_is_return_address;
}

const char* zvcrash_async_frame_cursor_get_regname(const zvcrash_async_frame_cursor* cursor, zvcrash_async_regnum regnum) {
    return zvcrash_async_thread_state_get_reg_name(&cursor->frame, regnum);
}

size_t zvcrash_async_frame_cursor_get_regcount(const zvcrash_async_frame_cursor* cursor) {
    return zvcrash_async_thread_state_get_reg_count(&cursor->frame);
}

void zvcrash_async_frame_cursor_free(zvcrash_async_frame_cursor* cursor) {}
