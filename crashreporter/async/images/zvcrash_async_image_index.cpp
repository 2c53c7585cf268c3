#include "crashreporter/async/images/zvcrash_async_image_index.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace {

using List = zvcrash::async::async_list<zvcrash_async_image*>;

// A reader holds a buffer for one binary search, so a buffer is free again within a few
// scheduler turns; one held longer (a reader stopped in a debugger) costs only the index.
constexpr int kWaitTurns = 1000;

// Waits a little for the readers of a buffer to leave. Not safe at crash time: yields.
bool waitUntilEmpty(zvcrash_async_image_index_buffer* buffer) {
    for (int turn = 0; turn < kWaitTurns; ++turn) {
        if (buffer->readers.load(std::memory_order_seq_cst) == 0) return true;
        sched_yield();
    }
    return false;
}

// Room for count entries, grown ahead so that most rebuilds allocate nothing.
// Not safe at crash time: allocates.
bool reserve(zvcrash_async_image_index_buffer* buffer, size_t count) {
    if (count <= buffer->capacity) return true;
    const size_t capacity = std::max<size_t>(64, count * 2);
    auto* entries = static_cast<zvcrash_async_image_index_entry*>(std::malloc(capacity * sizeof(zvcrash_async_image_index_entry)));
    if (entries == nullptr) return false;
    std::free(buffer->entries);
    buffer->entries = entries;
    buffer->capacity = capacity;
    return true;
}

// Sorted extents that neither overlap nor run past the top of the address space, so that the
// one extent at or below an address is the only one that can hold it. Not safe at crash time.
bool disjoint(const zvcrash_async_image_index_entry* entries, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].size - 1 > UINT64_MAX - entries[i].base) return false;
        if (i + 1 < count && entries[i].size > entries[i + 1].base - entries[i].base) return false;
    }
    return true;
}

}  // namespace

void zvcrash_async_image_index_free(zvcrash_async_image_index* index) {
    index->published.store(nullptr, std::memory_order_relaxed);
    for (auto& buffer : index->buffers) {
        std::free(buffer.entries);
        buffer.entries = nullptr;
        buffer.count = 0;
        buffer.capacity = 0;
    }
}

void zvcrash_async_image_index_withdraw(zvcrash_async_image_index* index) {
    // Ordered before the change of the list and before its check of the reader count, so that a
    // reader counted in after that check finds no index naming an image the change released.
    index->published.store(nullptr, std::memory_order_seq_cst);
}

void zvcrash_async_image_index_rebuild(zvcrash_async_image_index* index, List* list) {
    zvcrash_async_image_index_withdraw(index);
    size_t count = 0;
    for (List::node* node = list->first(); node != nullptr; node = List::after(node)) {
        if (node->value->size != 0) ++count;
    }

    zvcrash_async_image_index_buffer* buffer = nullptr;
    for (unsigned turn = 1; turn <= 2 && buffer == nullptr; ++turn) {
        const unsigned which = (index->last + turn) % 2;
        if (waitUntilEmpty(&index->buffers[which])) {
            buffer = &index->buffers[which];
            index->last = which;
        }
    }
    if (buffer == nullptr || !reserve(buffer, count)) return;

    size_t filled = 0;
    for (List::node* node = list->first(); node != nullptr && filled < count; node = List::after(node)) {
        zvcrash_async_image* image = node->value;
        // An empty extent holds no address.
        if (image->size != 0) buffer->entries[filled++] = zvcrash_async_image_index_entry{image->base, image->size, image};
    }
    std::sort(buffer->entries, buffer->entries + filled,
              [](const zvcrash_async_image_index_entry& a, const zvcrash_async_image_index_entry& b) { return a.base < b.base; });
    buffer->count = filled;
    // Overlapping images are answered in list order, which only the walk knows.
    if (!disjoint(buffer->entries, filled)) return;
    index->published.store(buffer, std::memory_order_seq_cst);
}

zvcrash_async_image_index_answer zvcrash_async_image_index_find(zvcrash_async_image_index* index, uint64_t address,
                                                                zvcrash_async_image** image) {
    zvcrash_async_image_index_buffer* buffer = index->published.load(std::memory_order_seq_cst);
    if (buffer == nullptr) return ZVCRASH_ASYNC_IMAGE_INDEX_UNKNOWN;
    buffer->readers.fetch_add(1, std::memory_order_seq_cst);
    // Still published once counted in: no writer rewrites it until this reader leaves. Otherwise
    // a writer is at work and the walk answers; this reader never waits for it.
    if (index->published.load(std::memory_order_seq_cst) != buffer) {
        buffer->readers.fetch_sub(1, std::memory_order_release);
        return ZVCRASH_ASYNC_IMAGE_INDEX_UNKNOWN;
    }
    const zvcrash_async_image_index_entry* entries = buffer->entries;
    // The first entry above address; the one before it is the only one that may hold it.
    size_t low = 0;
    size_t high = buffer->count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (entries[middle].base <= address) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    zvcrash_async_image_index_answer answer = ZVCRASH_ASYNC_IMAGE_INDEX_ABSENT;
    if (low > 0 && address - entries[low - 1].base < entries[low - 1].size) {
        *image = entries[low - 1].image;
        answer = ZVCRASH_ASYNC_IMAGE_INDEX_FOUND;
    }
    buffer->readers.fetch_sub(1, std::memory_order_release);
    return answer;
}
