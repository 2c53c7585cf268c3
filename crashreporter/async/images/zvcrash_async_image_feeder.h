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
};

// Images that a crash-time catch-up can add, and the bytes of their paths.
constexpr uint32_t ZVCRASH_IMAGE_FEEDER_LATE_IMAGES = 256;
constexpr size_t ZVCRASH_IMAGE_FEEDER_LATE_PATH_BYTES = 64 * 1024;

// Lists every image loaded now: the main executable (path from /proc/self/exe), the vDSO and
// every shared object; reserves the list's room for images found at crash time.
// Not safe at crash time: calls the dynamic loader and allocates.
void zvcrash_async_image_feeder_init(zvcrash_async_image_feeder* feeder, zvcrash_async_image_list* list);

// Appends images loaded and removes images unloaded since the last sync; returns at once when
// the loader's counts have not moved. Resyncs from several threads take turns.
// Not safe at crash time: calls the dynamic loader and takes a lock.
void zvcrash_async_image_feeder_resync(zvcrash_async_image_feeder* feeder);

// Brings the list to the loader's list of loaded objects as it is now, read through the task's
// reads without the loader's lock: objects the list lacks are added from the reserved room (with
// their dynamic symbols only), listed images the loader no longer has are marked unloaded. A list
// the walk cannot read to its end is left unmarked (ZVCRASH_ERR_INTERNAL); ZVCRASH_ERR_NOMEM when objects were left
// out for want of room. Meant for the crash path, while nothing else changes the list.
// Safe at crash time.
zvcrash_error_t zvcrash_async_image_feeder_catch_up(zvcrash_async_image_feeder* feeder);
