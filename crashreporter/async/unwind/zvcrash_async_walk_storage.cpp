#include "crashreporter/async/unwind/zvcrash_async_walk_storage.h"

#include <sys/mman.h>

#include <initializer_list>

namespace {

// What the first read of a walk reads ahead, and the least any later one does; later ones read
// ahead as much as is copied already, up to the most.
constexpr uint64_t kFirstChunk = 32 * 1024;
constexpr uint64_t kLargestChunk = 128 * 1024;

zvcrash_error_t viewRead(const zvcrash_async_task* task, uint64_t address, void* dest, size_t length);

uint64_t roundDown(uint64_t value, uint64_t unit) { return value & ~(unit - 1); }

// Copies more of the stack, so that the copy reaches need (at most the end of the storage), as
// far as the stack can be read. A read ahead that fails is halved until the first page that
// cannot be read is found (a task that copies what it can says at once): the copy then ends
// exactly there, and stays ended for this walk.
void extendCopy(zvcrash_async_walk_storage* storage, uint64_t need) {
    const zvcrash_async_task_t source = storage->source;
    const uint64_t page = source->page_size;
    const uint64_t limit = storage->stack_start + storage->stack_capacity;
    uint64_t have = storage->stack_start + storage->stack_copied;
    if (storage->stack_ended || need <= have) return;

    uint64_t chunk = storage->stack_copied < kFirstChunk ? kFirstChunk : storage->stack_copied;
    if (chunk > kLargestChunk) chunk = kLargestChunk;
    // A chunk past what is needed, to the page: the walk climbs on.
    uint64_t want = roundDown(need + chunk, page);
    if (want <= need || want > limit) want = limit;
    uint8_t* into = storage->stack + storage->stack_copied;
    uint64_t low = have;
    if (source->read_prefix != nullptr) {
        const size_t copied = source->read_prefix(source, have, into, want - have);
        storage->stack_copied += copied;
        if (copied == want - have) return;
        low = have + copied;
    } else {
        if (source->read(source, have, into, want - have) == ZVCRASH_OK) {
            storage->stack_copied = want - storage->stack_start;
            return;
        }
        // [low, high) holds the first page that cannot be read.
        uint64_t high = want;
        while (true) {
            const uint64_t firstPageEnd = roundDown(low, page) + page;
            if (firstPageEnd >= high) break;
            uint64_t middle = roundDown(low + (high - low) / 2, page);
            if (middle <= low) middle = firstPageEnd;
            if (source->read(source, low, storage->stack + (low - storage->stack_start), middle - low) == ZVCRASH_OK) {
                low = middle;
            } else {
                high = middle;
            }
        }
    }
    storage->stack_copied = low - storage->stack_start;
    storage->stack_ended = true;
    if (storage->stack_copied != 0 || storage->stack_start != storage->stack_pointer) return;
    // Not even the stack pointer's page: a thread that overflowed its stack has its stack
    // pointer on the guard page below it, and its frames start on the next page.
    const uint64_t next = roundDown(storage->stack_pointer, page) + page;
    if (next <= storage->stack_pointer || next - storage->stack_pointer >= storage->stack_capacity) return;
    storage->stack_capacity -= next - storage->stack_pointer;
    storage->stack_start = next;
    storage->stack_ended = false;
    if (need > next) extendCopy(storage, need);
}

// The image table copy that holds [address, end), or null.
const zvcrash_async_mobject* imageCopyHolding(zvcrash_async_image_list* images, uint64_t address, uint64_t end) {
    for (const zvcrash_async_image* image = zvcrash_async_image_list_next(images, nullptr); image != nullptr;
         image = zvcrash_async_image_list_next(images, image)) {
        if (image->format != ZVCRASH_ASYNC_IMAGE_FORMAT_ELF) continue;
        const zvcrash_async_elf& elf = image->elf;
        if (address < elf.mapped_start || end > elf.mapped_end) continue;
        for (const zvcrash_async_mobject* copy : {&elf.eh_frame_hdr_copy, &elf.eh_frame_copy, &elf.dynsym_copy, &elf.dynstr_copy}) {
            if (copy->length != 0 && address >= copy->task_address && end - copy->task_address <= copy->length) return copy;
        }
    }
    return nullptr;
}

// Bytes from a copy: a word at a time for the saved registers most reads are.
void copyOut(uint8_t* out, const uint8_t* from, uint64_t length) {
    typedef uint64_t __attribute__((aligned(1), may_alias)) UnalignedWord;
    if (length == 8) {
        *reinterpret_cast<UnalignedWord*>(out) = *reinterpret_cast<const UnalignedWord*>(from);
        return;
    }
    zvcrash_async_memcpy(out, from, length);
}

zvcrash_error_t viewRead(const zvcrash_async_task* task, uint64_t address, void* dest, size_t length) {
    auto* storage = zvcrash_async_walk_storage_of(task);
    const zvcrash_async_task_t source = storage->source;
    uint64_t end;
    if (length == 0 || __builtin_add_overflow(address, uint64_t{length}, &end)) return source->read(source, address, dest, length);
    auto* out = static_cast<uint8_t*>(dest);
    // Most reads are of what is copied already.
    if (address >= storage->stack_start && end - storage->stack_start <= storage->stack_copied) {
        copyOut(out, storage->stack + (address - storage->stack_start), length);
        return ZVCRASH_OK;
    }

    // The stack: from the copy, growing it first when the read lies within the storage.
    if (address >= storage->stack_start && address - storage->stack_start < storage->stack_capacity) {
        const uint64_t limit = storage->stack_start + storage->stack_capacity;
        extendCopy(storage, end < limit ? end : limit);
    }
    const uint64_t start = storage->stack_start;
    if (address >= start && address - start < storage->stack_capacity) {
        const uint64_t copiedEnd = start + storage->stack_copied;
        if (address < copiedEnd) {
            const uint64_t covered = end < copiedEnd ? end : copiedEnd;
            copyOut(out, storage->stack + (address - start), covered - address);
            if (covered == end) return ZVCRASH_OK;
            // Past the end of the copy: the task says what is there.
            return source->read(source, covered, out + (covered - address), end - covered);
        }
    }

    // Image tables the list holds copies of: unwind tables and dynamic symbols.
    if (storage->images != nullptr) {
        zvcrash_async_image_list_set_reading(storage->images, true);
        const zvcrash_async_mobject* copy = imageCopyHolding(storage->images, address, end);
        if (copy != nullptr) {
            copyOut(out, static_cast<const uint8_t*>(zvcrash_async_mobject_remap_address(copy, address, 0, length)), length);
        }
        zvcrash_async_image_list_set_reading(storage->images, false);
        if (copy != nullptr) return ZVCRASH_OK;
    }
    return source->read(source, address, dest, length);
}

}  // namespace

zvcrash_error_t zvcrash_async_walk_storage_init(zvcrash_async_walk_storage* storage, size_t stack_bytes, uint32_t rule_slots) {
    *storage = {};
    storage->view = {viewRead, 4096, nullptr};
    if (stack_bytes != 0) {
        // Reserved, not touched: only the pages a walk copies into ever take memory.
        void* area = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) return ZVCRASH_ERR_NOMEM;
        storage->stack = static_cast<uint8_t*>(area);
        storage->stack_reserved = stack_bytes;
    }
    const zvcrash_error_t error = zvcrash_async_dwarf_rule_cache_init(&storage->rules, rule_slots);
    if (error != ZVCRASH_OK) {
        zvcrash_async_walk_storage_free(storage);
        return error;
    }
    return ZVCRASH_OK;
}

void zvcrash_async_walk_storage_free(zvcrash_async_walk_storage* storage) {
    if (storage->stack != nullptr) munmap(storage->stack, storage->stack_reserved);
    storage->stack = nullptr;
    storage->stack_reserved = 0;
    storage->stack_capacity = 0;
    storage->stack_copied = 0;
    zvcrash_async_dwarf_rule_cache_free(&storage->rules);
}

zvcrash_async_task_t zvcrash_async_walk_storage_begin(zvcrash_async_walk_storage* storage, zvcrash_async_task_t source,
                                                      zvcrash_async_image_list* images, uint64_t stack_pointer) {
    storage->view.page_size = source->page_size;
    storage->source = source;
    storage->images = images;
    storage->stack_pointer = stack_pointer;
    storage->stack_start = stack_pointer;
    storage->stack_copied = 0;
    storage->stack_ended = false;
    // A storage that would reach past the top of the address space is cut there.
    storage->stack_capacity = storage->stack_reserved;
    if (storage->stack_capacity > UINT64_MAX - stack_pointer) storage->stack_capacity = UINT64_MAX - stack_pointer;
    return &storage->view;
}

void zvcrash_async_walk_storage_forget_rules(zvcrash_async_walk_storage* storage) {
    zvcrash_async_dwarf_rule_cache_forget(&storage->rules);
}

zvcrash_async_walk_storage* zvcrash_async_walk_storage_of(zvcrash_async_task_t task) {
    if (task == nullptr || task->read != viewRead) return nullptr;
    return reinterpret_cast<zvcrash_async_walk_storage*>(const_cast<zvcrash_async_task*>(task));
}
