#include "crashreporter/async/images/zvcrash_async_image_feeder.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Everything up to the bounds below serves resync, outside the crash path: not safe at crash time
// (the loader's iteration, the heap, a lock).

// Two resyncs at once would both see a new library missing and list it twice. Taken by resync
// only, never on the crash path (the catch-up runs once the other threads are stopped).
std::mutex resyncLock;

struct Loaded {
    uint64_t header;
    char* path;
};

struct Scan {
    Loaded* entries = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    unsigned long long adds = 0;
    unsigned long long subs = 0;
    bool countsKnown = false;
    bool stopAfterCounts = false;
    bool failed = false;
};

// Where the ELF header of an object is: the start of the load that maps file offset 0. Used by
// resync only (not safe at crash time: it reads what the loader's iteration hands over).
bool headerAddress(const dl_phdr_info* info, uint64_t* out) {
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
        if (phdr.p_type == PT_LOAD && phdr.p_offset == 0) {
            *out = info->dlpi_addr + phdr.p_vaddr;
            return true;
        }
    }
    return false;
}

// The object's path, on the heap. Not safe at crash time: allocates.
char* pathOf(const dl_phdr_info* info, bool first, uint64_t header) {
    if (header == getauxval(AT_SYSINFO_EHDR))
        return strdup(info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "[vdso]");
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return strdup(info->dlpi_name);
    if (first) {
        char buffer[PATH_MAX];
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        if (length > 0) {
            buffer[length] = '\0';
            return strdup(buffer);
        }
    }
    return strdup("");
}

// One object of the loader's iteration into the scan. Not safe at crash time: allocates.
int collect(dl_phdr_info* info, size_t size, void* data) {
    auto* scan = static_cast<Scan*>(data);
    const bool first = !scan->countsKnown;
    if (first && size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
        scan->adds = info->dlpi_adds;
        scan->subs = info->dlpi_subs;
        scan->countsKnown = true;
        if (scan->stopAfterCounts) return 1;
    }
    scan->countsKnown = true;
    uint64_t header;
    if (!headerAddress(info, &header)) return 0;
    if (scan->count == scan->capacity) {
        const size_t capacity = scan->capacity == 0 ? 64 : scan->capacity * 2;
        auto* grown = static_cast<Loaded*>(std::realloc(scan->entries, capacity * sizeof(Loaded)));
        if (grown == nullptr) {
            scan->failed = true;
            return 1;
        }
        scan->entries = grown;
        scan->capacity = capacity;
    }
    char* path = pathOf(info, first, header);
    if (path == nullptr) {
        scan->failed = true;
        return 1;
    }
    scan->entries[scan->count++] = Loaded{header, path};
    return 0;
}

// Not safe at crash time: frees.
void release(Scan* scan) {
    for (size_t i = 0; i < scan->count; ++i) std::free(scan->entries[i].path);
    std::free(scan->entries);
}

// More namespaces than the loader has room for; a bound for a damaged chain of them.
constexpr uint32_t kMaxNamespaces = 64;

// Tells a walk that has come back to a place it passed (Brent's method): one comparison a step,
// and a cycle is seen within twice its length past where it starts. Safe at crash time.
class CycleCheck {
public:
    explicit CycleCheck(uint64_t start)
        : saved_(start) {}
    // Whether next, the place after the last, was passed before.
    bool revisits(uint64_t next) {
        if (next == saved_) return true;
        if (++steps_ == power_) {
            saved_ = next;
            power_ *= 2;
            steps_ = 0;
        }
        return false;
    }

private:
    uint64_t saved_;
    uint64_t power_ = 1;
    uint64_t steps_ = 0;
};

// Not safe at crash time: reads a scan resync made.
bool listed(const Scan& scan, uint64_t header, const char* path) {
    for (size_t i = 0; i < scan.count; ++i) {
        if (scan.entries[i].header == header && std::strcmp(scan.entries[i].path, path) == 0) return true;
    }
    return false;
}

}  // namespace

void zvcrash_async_image_feeder_init(zvcrash_async_image_feeder* feeder, zvcrash_async_image_list* list) {
    feeder->list = list;
    feeder->adds = 0;
    feeder->subs = 0;
    feeder->synced = false;
    feeder->loader_debug = reinterpret_cast<uint64_t>(&_r_debug);
    zvcrash_async_image_list_reserve_late(list, ZVCRASH_IMAGE_FEEDER_LATE_IMAGES, ZVCRASH_IMAGE_FEEDER_LATE_PATH_BYTES,
                                          ZVCRASH_IMAGE_FEEDER_LOADED_OBJECTS);
    zvcrash_async_image_feeder_resync(feeder);
}

void zvcrash_async_image_feeder_resync(zvcrash_async_image_feeder* feeder) {
    std::lock_guard<std::mutex> guard(resyncLock);
    if (feeder->synced) {
        Scan counts;
        counts.stopAfterCounts = true;
        dl_iterate_phdr(&collect, &counts);
        if (counts.countsKnown && counts.adds == feeder->adds && counts.subs == feeder->subs) return;
        release(&counts);
    }

    Scan scan;
    dl_iterate_phdr(&collect, &scan);
    if (scan.failed) {
        release(&scan);
        return;
    }

    // Images gone (or replaced by another at the same address) leave; new ones join at the end,
    // those a crash-time catch-up found among them.
    zvcrash_async_image_list* list = feeder->list;
    zvcrash_async_image_list_reset_late(list);
    uint64_t* gone = nullptr;
    size_t goneCount = 0;
    size_t goneCapacity = 0;
    zvcrash_async_image_list_set_reading(list, true);
    for (zvcrash_async_image* image = zvcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = zvcrash_async_image_list_next(list, image)) {
        if (listed(scan, zvcrash_async_image_base(image), zvcrash_async_image_path(image))) continue;
        if (goneCount == goneCapacity) {
            goneCapacity = goneCapacity == 0 ? 16 : goneCapacity * 2;
            auto* grown = static_cast<uint64_t*>(std::realloc(gone, goneCapacity * sizeof(uint64_t)));
            if (grown == nullptr) break;
            gone = grown;
        }
        gone[goneCount++] = zvcrash_async_image_base(image);
    }
    zvcrash_async_image_list_set_reading(list, false);
    for (size_t i = 0; i < goneCount; ++i) zvcrash_async_image_list_remove(list, gone[i]);
    std::free(gone);

    for (size_t i = 0; i < scan.count; ++i) {
        bool present = false;
        zvcrash_async_image_list_set_reading(list, true);
        for (zvcrash_async_image* image = zvcrash_async_image_list_next(list, nullptr); image != nullptr && !present;
             image = zvcrash_async_image_list_next(list, image)) {
            present = zvcrash_async_image_base(image) == scan.entries[i].header &&
                      std::strcmp(zvcrash_async_image_path(image), scan.entries[i].path) == 0;
        }
        zvcrash_async_image_list_set_reading(list, false);
        if (!present) zvcrash_async_image_list_append(list, scan.entries[i].header, scan.entries[i].path);
    }

    feeder->adds = scan.adds;
    feeder->subs = scan.subs;
    feeder->synced = true;
    release(&scan);
}

zvcrash_error_t zvcrash_async_image_feeder_catch_up(zvcrash_async_image_feeder* feeder) {
    zvcrash_async_image_list* list = feeder->list;
    zvcrash_async_image_list_late* late = list->late;
    if (late == nullptr || late->objects == nullptr) return ZVCRASH_ERR_NOMEM;
    const zvcrash_async_task_t task = list->task;
    zvcrash_async_loaded_object* objects = late->objects;
    // Counted as a reader: a resync elsewhere must not free what the walks below stand on.
    zvcrash_async_image_list_set_reading(list, true);

    bool complete = true;
    // The loader was adding or removing objects when it stopped.
    bool changing = false;
    uint32_t walked = 0;
    uint32_t count = 0;
    // The first namespace's record; with version 2 each record leads to the next namespace's.
    uint64_t debug = feeder->loader_debug;
    CycleCheck namespaces(debug);
    for (uint32_t space = 0; complete && debug != 0; ++space) {
        r_debug_extended record = {};
        if (space == kMaxNamespaces || zvcrash_async_task_memcpy(task, debug, 0, &record.base, sizeof(record.base)) != ZVCRASH_OK ||
            (record.base.r_version >= 2 && zvcrash_async_task_memcpy(task, debug, offsetof(r_debug_extended, r_next), &record.r_next,
                                                                     sizeof(record.r_next)) != ZVCRASH_OK)) {
            complete = false;
            break;
        }
        // Read as the int it is stored as: damaged memory may hold a value the enumeration lacks.
        int state;
        static_assert(sizeof(record.base.r_state) == sizeof(state));
        zvcrash_async_memcpy(&state, reinterpret_cast<const uint8_t*>(&record.base) + offsetof(r_debug, r_state), sizeof(state));
        if (state != r_debug::RT_CONSISTENT) changing = true;
        uint64_t entry = reinterpret_cast<uint64_t>(record.base.r_map);
        CycleCheck entries(entry);
        while (entry != 0) {
            link_map object;
            if (walked == late->objects_capacity || zvcrash_async_task_memcpy(task, entry, 0, &object, sizeof(object)) != ZVCRASH_OK) {
                complete = false;
                break;
            }
            ++walked;
            if (object.l_ld != nullptr) {
                objects[count] = zvcrash_async_loaded_object{reinterpret_cast<uint64_t>(object.l_ld), static_cast<uint64_t>(object.l_addr),
                                                             reinterpret_cast<uint64_t>(object.l_name), count, false};
                ++count;
            }
            entry = reinterpret_cast<uint64_t>(object.l_next);
            if (entries.revisits(entry)) {
                complete = false;
                break;
            }
        }
        debug = record.base.r_version >= 2 ? reinterpret_cast<uint64_t>(record.r_next) : 0;
        if (debug != 0 && namespaces.revisits(debug)) complete = false;
    }
    if (walked == 0) complete = false;

    zvcrash_async_image_list_match_loaded(list, objects, count, complete, changing);
    // The objects no image has join in the loader's order, each read once at most.
    bool roomy = true;
    uint32_t tries = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (objects[i].listed) continue;
        if (tries == late->capacity || late->count.load(std::memory_order_relaxed) >= late->capacity) {
            roomy = false;
            break;
        }
        ++tries;
        // An object linked at address 0, as shared objects are, has its header at its load bias;
        // for any other the dynamic section will not match.
        zvcrash_async_image_list_add_late(list, objects[i].bias, objects[i].name, objects[i].dynamic);
    }
    zvcrash_async_image_list_set_reading(list, false);
    if (!complete) return ZVCRASH_ERR_INTERNAL;
    return roomy ? ZVCRASH_OK : ZVCRASH_ERR_NOMEM;
}
