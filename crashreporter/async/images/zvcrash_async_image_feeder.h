// Keeps an image list in step with what the dynamic loader has loaded in this process: from
// dl_iterate_phdr outside the crash path, and at crash time from the loader's own list of loaded
// objects (the link map debuggers read), so that a library loaded or unloaded after the last
// resync is listed or left out as the loader has it.
#pragma once

#include <cstdint>

#include "crashreporter/async/images/zvcrash_async_image_list.h"

struct zvcrash_async_image_feeder {
    zvcrash_async_image_list* list;
    // The loader's counts of loads and unloads at the last sync.
    unsigned long long adds;
    unsigned long long subs;
    bool synced;
    // Task address of the loader's record of its list (r_debug) that a catch-up reads: this
    // process's, set by init; a simulated one in tests.
    uint64_t loader_debug;
};

// Images that a crash-time catch-up can add, and the bytes of their paths.
constexpr uint32_t ZVCRASH_IMAGE_FEEDER_LATE_IMAGES = 256;
constexpr size_t ZVCRASH_IMAGE_FEEDER_LATE_PATH_BYTES = 64 * 1024;
// Objects of the loader's list a catch-up reads at most, over every namespace: more than any
// process loads, and the bound of the walk over a damaged list.
constexpr uint32_t ZVCRASH_IMAGE_FEEDER_LOADED_OBJECTS = 4096;

// Lists every image loaded now: the main executable (path from /proc/self/exe), the vDSO and
// every shared object; reserves the list's room for images found at crash time and for the
// loader's objects a catch-up reads.
// Not safe at crash time: calls the dynamic loader and allocates.
void zvcrash_async_image_feeder_init(zvcrash_async_image_feeder* feeder, zvcrash_async_image_list* list);

// Appends images loaded and removes images unloaded since the last sync; returns at once when
// the loader's counts have not moved. Resyncs from several threads take turns.
// Not safe at crash time: calls the dynamic loader and takes a lock.
void zvcrash_async_image_feeder_resync(zvcrash_async_image_feeder* feeder);

// Brings the list to the loader's list of loaded objects as it is now, read through the task's
// reads without the loader's lock: objects the list lacks are added from the reserved room (with
// their dynamic symbols only), listed images the loader no longer has are marked unloaded. The
// walk is bounded (ZVCRASH_IMAGE_FEEDER_LOADED_OBJECTS objects, a list that comes back on itself
// ends it), the images are matched to the objects by a sort, not a search of one for each other,
// and nothing is mapped or allocated. A list the walk cannot read to its end (cut short, cyclic,
// too long) leaves images unmarked (ZVCRASH_ERR_INTERNAL); ZVCRASH_ERR_NOMEM when objects were
// left out for want of room. While the loader says it is adding or removing objects, an image
// whose header can no longer be read is taken as unloaded. Meant for the crash path once the
// other threads are stopped, so that neither a dlclose nor a resync changes what it reads.
// Safe at crash time.
zvcrash_error_t zvcrash_async_image_feeder_catch_up(zvcrash_async_image_feeder* feeder);
