// The extents of an image list's images sorted by address, so that the lookup of every frame at
// crash time is a binary search instead of a walk of every node. Writers rebuild it under its
// lock whenever they change the list; a reader never meets a half-built index: two buffers take
// turns, one at most is published through an atomic pointer, and a reader counts itself into the
// buffer it found and confirms that it is still the published one before reading it. A writer
// withdraws the index before it changes the list and only rewrites a buffer no reader is in.
// When there is no published index (a change under way, images that overlap) the reader says it
// does not know and the caller walks the list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "crashreporter/async/images/zvcrash_async_image.h"
#include "crashreporter/async/memory/zvcrash_async_list.h"

struct zvcrash_async_image_index_entry {
    uint64_t base;
    uint64_t size;
    zvcrash_async_image* image;
};

struct zvcrash_async_image_index_buffer {
    // Readers in this buffer (or about to find that it is no longer published).
    std::atomic<uint32_t> readers{0};
    // Sorted by base; the extents do not overlap.
    zvcrash_async_image_index_entry* entries = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

struct zvcrash_async_image_index {
    // Held across a change of the list and the rebuild after it; taken before the list's lock.
    std::mutex write_lock;
    // Null while the list is being changed or when the images cannot be indexed.
    std::atomic<zvcrash_async_image_index_buffer*> published{nullptr};
    zvcrash_async_image_index_buffer buffers[2];
    // The buffer the last rebuild filled; the next one starts with the other.
    unsigned last = 0;
};

enum zvcrash_async_image_index_answer : uint32_t {
    // The list's images (not those found at crash time) hold the address in this image alone.
    ZVCRASH_ASYNC_IMAGE_INDEX_FOUND = 1,
    // No image of the list holds the address.
    ZVCRASH_ASYNC_IMAGE_INDEX_ABSENT = 2,
    // No index can answer now: walk the list.
    ZVCRASH_ASYNC_IMAGE_INDEX_UNKNOWN = 3,
};

// Frees the buffers. For an index no other thread uses any more. Not safe at crash time.
void zvcrash_async_image_index_free(zvcrash_async_image_index* index);

// Makes readers walk the list until the next rebuild. The caller holds write_lock and calls it
// before it changes the list. Not safe at crash time: writers only.
void zvcrash_async_image_index_withdraw(zvcrash_async_image_index* index);

// Sorts the extents of the list's images into a buffer no reader is in and publishes it; leaves
// the index withdrawn when the extents overlap or wrap, memory cannot be had, or readers stay in
// both buffers. The caller holds write_lock and no other writer changes the list.
// Not safe at crash time: allocates and may yield to readers.
void zvcrash_async_image_index_rebuild(zvcrash_async_image_index* index, zvcrash::async::async_list<zvcrash_async_image*>* list);

// Which indexed image holds address (stored in *image when found). Unloaded marks are not looked
// at. The caller holds the list's reader count, so an image it returns stays readable.
// Safe at crash time: two atomic adds and a binary search; never waits for a writer.
zvcrash_async_image_index_answer zvcrash_async_image_index_find(zvcrash_async_image_index* index, uint64_t address,
                                                                zvcrash_async_image** image);
