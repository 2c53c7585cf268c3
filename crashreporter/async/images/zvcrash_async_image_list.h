// The process's own list of loaded images, read without a lock on the crash path while other
// threads load and unload libraries. Writers (the feeder, outside the crash path) serialise on
// the list's lock; readers bracket their walk with set_reading(true) ... set_reading(false).
// At crash time the list is brought to what the loader holds without the lock: images found
// then join from storage reserved ahead, and images no longer loaded are marked and passed by.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/images/zvcrash_async_image.h"
#include "crashreporter/async/images/zvcrash_async_image_index.h"
#include "crashreporter/async/memory/zvcrash_async_list.h"

// More images than any process loads: the bound of every crash-time walk of the listed images,
// which a damaged list could otherwise make endless.
constexpr uint32_t ZVCRASH_IMAGE_LIST_MAX_WALK = 1u << 16;

// One object of the loader's list, as a crash-time catch-up read it.
struct zvcrash_async_loaded_object {
    // Task addresses of its dynamic section (how the list knows it), of where the loader put it
    // (its load bias) and of its path.
    uint64_t dynamic;
    uint64_t bias;
    uint64_t name;
    // Its place in the loader's list.
    uint32_t position;
    // Set by the match when an image of the list has its dynamic section.
    bool listed;
};

// Images found at crash time: records and a pool for their paths, reserved ahead, and room for
// the loader's objects as a catch-up reads them.
struct zvcrash_async_image_list_late {
    uint32_t capacity;
    // Records in use; each is complete before the count covers it.
    std::atomic<uint32_t> count;
    zvcrash_async_image* images;
    char* paths;
    size_t paths_size;
    size_t paths_used;
    zvcrash_async_loaded_object* objects;
    uint32_t objects_capacity;
};

struct zvcrash_async_image_list {
    zvcrash_async_task_t task;
    zvcrash::async::async_list<zvcrash_async_image*>* list;
    // Null until reserved.
    zvcrash_async_image_list_late* late;
    // The listed images by address; rebuilt by every append and remove.
    zvcrash_async_image_index* index;
    // Mach-O images listed: while there are none, no frame has compact unwind information to
    // look up (images found at crash time are ELF).
    uint32_t macho_images;
};

// An empty list of the task's images. Not safe at crash time: allocates the list body.
void zvcrash_async_image_list_init(zvcrash_async_image_list* list, zvcrash_async_task_t task);
// Whether a Mach-O image is listed. Safe at crash time.
bool zvcrash_async_image_list_holds_macho(const zvcrash_async_image_list* list);
// Releases every image and node. Only for a list no other thread uses any more.
// Not safe at crash time: frees memory.
void zvcrash_async_image_list_free(zvcrash_async_image_list* list);

// Reads the image at header_address (ELF or Mach-O) and appends it; an image that cannot be
// read is left out and false returned. Not safe at crash time: allocates and takes the lock.
bool zvcrash_async_image_list_append(zvcrash_async_image_list* list, uint64_t header_address, const char* path);
// Removes the first image with that header address; nothing happens when there is none. The
// image is released once no reader can reach it. Not safe at crash time: takes the lock.
void zvcrash_async_image_list_remove(zvcrash_async_image_list* list, uint64_t header_address);

// Reserves room for capacity images found at crash time, path_bytes of their paths and
// object_capacity objects of the loader's list; false when the memory cannot be had.
// Not safe at crash time: allocates.
bool zvcrash_async_image_list_reserve_late(zvcrash_async_image_list* list, uint32_t capacity, size_t path_bytes, uint32_t object_capacity);
// Forgets the images found at crash time and every unloaded mark, for a resync that lists the
// loader's images again. No reader may be on a late image. Not safe at crash time: for resyncs.
void zvcrash_async_image_list_reset_late(zvcrash_async_image_list* list);

// The crash-time sync, which runs while nothing else changes the list; the caller holds the
// reader count. Sorts the objects by dynamic section, then, in one pass of at most
// ZVCRASH_IMAGE_LIST_MAX_WALK listed images and the images found at crash time, takes each image
// the loader's list would name (an ELF image with a dynamic section) as loaded when an object
// has its dynamic section, and as unloaded when none has and every_object says the objects are
// the loader's whole list; each object an image has (and each repeat of an object) is marked
// listed. With check_headers (the loader was changing its list), an image whose header can no
// longer be read is taken as unloaded too. Safe at crash time: no allocation, O((n + m) log m).
void zvcrash_async_image_list_match_loaded(zvcrash_async_image_list* list, zvcrash_async_loaded_object* objects, uint32_t count,
                                           bool every_object, bool check_headers);
// Reads the ELF image at header_address, and its NUL-terminated path at path_address, of the
// list's task into the reserved storage and lists it after the others; null when the storage is
// full or the image cannot be read, or its dynamic section does not lie at dynamic.
// Safe at crash time.
zvcrash_async_image* zvcrash_async_image_list_add_late(zvcrash_async_image_list* list, uint64_t header_address, uint64_t path_address,
                                                       uint64_t dynamic);

// Counts the caller in (true) or out (false) as a reader. Safe at crash time.
void zvcrash_async_image_list_set_reading(zvcrash_async_image_list* list, bool reading);

// The first image that contains address, or null; unloaded images are passed by. Asks the index
// and walks the list only when no index is published or for images found at crash time. The
// caller holds the reader count. Safe at crash time.
zvcrash_async_image* zvcrash_async_image_containing_address(zvcrash_async_image_list* list, uint64_t address);
// The same answer from a walk of every image, what a lookup does without an index. The caller
// holds the reader count. Safe at crash time.
zvcrash_async_image* zvcrash_async_image_containing_address_by_walk(zvcrash_async_image_list* list, uint64_t address);

// The oldest image when current is null, else the image after current; null after the last.
// Unloaded images are passed by; images found at crash time come last. The caller holds the
// reader count. Safe at crash time.
zvcrash_async_image* zvcrash_async_image_list_next(zvcrash_async_image_list* list, const zvcrash_async_image* current);
