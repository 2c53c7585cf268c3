/*
 * Cursor reads over a DWARF byte range are served from a local mapping of the task's memory. Init
 * turns the task address plus offset into a local pointer once, and every later read moves current
 * within [local_start, local_end]. Fixed-size reads do one unaligned load and then swap through
 * the stream's byte order. The LEB and pointer readers instead read through the memory object at
 * position, which maps the cursor back to a task address, and the size they report is then checked
 * against the stream's end before the cursor moves.
 */
#include "crashreporter/async/unwind/zvcrash_async_dwarf_opstream.h"

zvcrash_error_t zvcrash_async_dwarf_opstream_init(zvcrash_async_dwarf_opstream* stream, const zvcrash_async_mobject* mobj,
                                                  const zvcrash_async_byteorder* byteorder, uint64_t address, int64_t offset,
                                                  int64_t length) {
    // A negative length would turn into a huge size_t in the remap below.
    if (length < 0) return ZVCRASH_ERR_INVAL;
    uint64_t start;
    // The signed offset must not wrap the address; a wrapped start would point at unrelated
    // memory.
    if (!zvcrash_async_address_apply_offset(address, offset, &start)) return ZVCRASH_ERR_INVAL;
    uint64_t end;
    // Rejecting overflow here keeps end_task_address a real address past start, so the stored
    // range is consistent.
    if (__builtin_add_overflow(start, static_cast<uint64_t>(length), &end)) return ZVCRASH_ERR_INVAL;
    // A null result means the bytes are not all inside the mapping; after this, reads only need to
    // stay within the local bounds.
    void* local = zvcrash_async_mobject_remap_address(mobj, start, 0, static_cast<size_t>(length));
    if (local == nullptr) return ZVCRASH_ERR_INVAL;
    stream->mobj = mobj;
    stream->byteorder = byteorder;
    stream->start_task_address = start;
    stream->end_task_address = end;
    stream->local_start = reinterpret_cast<uintptr_t>(local);
    stream->local_end = stream->local_start + static_cast<uintptr_t>(length);
    stream->current = stream->local_start;
    return ZVCRASH_OK;
}

// Using >= instead of == also counts a cursor beyond local_end as finished.
bool zvcrash_async_dwarf_opstream_at_end(const zvcrash_async_dwarf_opstream* stream) { return stream->current >= stream->local_end; }

uint64_t zvcrash_async_dwarf_opstream_position(const zvcrash_async_dwarf_opstream* stream) {
    // The cursor's distance from local_start is added to the task start; for example, 3 bytes into
    // a stream starting at 0x10000 gives 0x10003.
    return stream->start_task_address + (stream->current - stream->local_start);
}

namespace {
template <typename T>
bool readRaw(zvcrash_async_dwarf_opstream* stream, T* out) {
    // The first test keeps the unsigned subtraction from wrapping. The second requires sizeof(T)
    // bytes to remain; with 3 bytes left, a uint32 read fails and current stays put.
    if (stream->current > stream->local_end || stream->local_end - stream->current < sizeof(T)) return false;
    // Operands sit at any alignment: one unaligned load, never a call.
    typedef T __attribute__((aligned(1), may_alias)) Unaligned;
    *out = *reinterpret_cast<const Unaligned*>(stream->current);
    stream->current += sizeof(T);
    return true;
}

template <typename T>
zvcrash_error_t readLeb(zvcrash_async_dwarf_opstream* stream, T* out,
                        zvcrash_error_t (*reader)(const zvcrash_async_mobject*, uint64_t, int64_t, T*, uint64_t*)) {
    if (zvcrash_async_dwarf_opstream_at_end(stream)) return ZVCRASH_ERR_INVAL;
    uint64_t size;
    T value;
    // The LEB reader reads through the mapping at the cursor's task address, so its limit is the
    // mapping's and not the stream's; size is the number of bytes it consumed.
    zvcrash_error_t error = reader(stream->mobj, zvcrash_async_dwarf_opstream_position(stream), 0, &value, &size);
    if (error != ZVCRASH_OK) return error;
    // A number that ends past the stream is rejected even when it lies inside the mapping, and on
    // failure neither current nor out changes.
    if (stream->local_end - stream->current < size) return ZVCRASH_ERR_INVAL;
    stream->current += size;
    *out = value;
    return ZVCRASH_OK;
}
}  // namespace

bool zvcrash_async_dwarf_opstream_read_uint8(zvcrash_async_dwarf_opstream* stream, uint8_t* out) { return readRaw(stream, out); }

bool zvcrash_async_dwarf_opstream_read_uint16(zvcrash_async_dwarf_opstream* stream, uint16_t* out) {
    if (!readRaw(stream, out)) return false;
    *out = stream->byteorder->swap16(*out);
    return true;
}

bool zvcrash_async_dwarf_opstream_read_uint32(zvcrash_async_dwarf_opstream* stream, uint32_t* out) {
    if (!readRaw(stream, out)) return false;
    *out = stream->byteorder->swap32(*out);
    return true;
}

bool zvcrash_async_dwarf_opstream_read_uint64(zvcrash_async_dwarf_opstream* stream, uint64_t* out) {
    if (!readRaw(stream, out)) return false;
    *out = stream->byteorder->swap64(*out);
    return true;
}

zvcrash_error_t zvcrash_async_dwarf_opstream_read_uleb128(zvcrash_async_dwarf_opstream* stream, uint64_t* out) {
    return readLeb(stream, out, zvcrash_async_dwarf_read_uleb128);
}

zvcrash_error_t zvcrash_async_dwarf_opstream_read_sleb128(zvcrash_async_dwarf_opstream* stream, int64_t* out) {
    return readLeb(stream, out, zvcrash_async_dwarf_read_sleb128);
}

bool zvcrash_async_dwarf_opstream_skip(zvcrash_async_dwarf_opstream* stream, int64_t offset) {
    // Both values are unsigned distances from local_start, so the bounds tests below compare
    // offsets rather than pointers.
    const uint64_t used = stream->current - stream->local_start;
    const uint64_t total = stream->local_end - stream->local_start;
    if (offset < 0) {
        // Negating in unsigned arithmetic also covers INT64_MIN, which becomes 2^63 and exceeds
        // any used. Moving back exactly used bytes lands on local_start and is allowed.
        if (static_cast<uint64_t>(0) - static_cast<uint64_t>(offset) > used) return false;
    } else if (static_cast<uint64_t>(offset) > total - used) {
        return false;
    }
    // The unsigned sum wraps modulo 2^64, so a negative offset still works; for example, used 10
    // with offset -4 gives 6.
    stream->current = stream->local_start + static_cast<uintptr_t>(used + static_cast<uint64_t>(offset));
    return true;
}

namespace zvcrash::async {

template <typename machine_ptr>
zvcrash_error_t zvcrash_async_dwarf_opstream_read_pointer(zvcrash_async_dwarf_opstream* stream, const gnu_ehptr_reader<machine_ptr>* reader,
                                                          uint8_t encoding, machine_ptr* out) {
    uint64_t size;
    machine_ptr value;
    // The encoding decides how the pointer is decoded at the cursor's task address, and size is
    // the number of bytes it took.
    zvcrash_error_t error = reader->read(stream->mobj, zvcrash_async_dwarf_opstream_position(stream), 0, encoding, &value, &size);
    if (error != ZVCRASH_OK) return error;
    // The skip both bounds-checks and advances the cursor, so out is only written once the whole
    // pointer fits.
    if (!zvcrash_async_dwarf_opstream_skip(stream, static_cast<int64_t>(size))) return ZVCRASH_ERR_INVAL;
    *out = value;
    return ZVCRASH_OK;
}

// The template body is defined in this file, so only these two pointer widths are instantiated by
// it.
template zvcrash_error_t zvcrash_async_dwarf_opstream_read_pointer<unsigned int>(zvcrash_async_dwarf_opstream*,
                                                                                 const gnu_ehptr_reader<unsigned int>*, uint8_t,
                                                                                 unsigned int*);
template zvcrash_error_t zvcrash_async_dwarf_opstream_read_pointer<unsigned long long>(zvcrash_async_dwarf_opstream*,
                                                                                       const gnu_ehptr_reader<unsigned long long>*, uint8_t,
                                                                                       unsigned long long*);

}  // namespace zvcrash::async
