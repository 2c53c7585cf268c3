#include "crashreporter/async/images/zvcrash_async_image_list.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace {
using List = zvcrash::async::async_list<zvcrash_async_image*>;

void releaseImage(zvcrash_async_image* image) {
    zvcrash_async_image_free(image);
    std::free(image);
}

void publishImage(List::node* node) { node->value->list_node = node; }

// An image the loader's list names: one with a dynamic section. Safe at crash time.
bool namedByLoader(const zvcrash_async_image* image) { return image->format == ZVCRASH_ASYNC_IMAGE_FORMAT_ELF && image->elf.dynamic != 0; }

// A loaded image that holds address. Safe at crash time.
bool holds(const zvcrash_async_image* image, uint64_t address) {
    return address >= image->base && address - image->base < image->size && !image->unloaded;
}

// How many images were found at crash time; never more than there is room for, whatever the
// count says. Safe at crash time.
uint32_t lateCount(const zvcrash_async_image_list_late* late) {
    if (late == nullptr) return 0;
    const uint32_t count = late->count.load(std::memory_order_acquire);
    return count < late->capacity ? count : late->capacity;
}

// The first loaded image found at crash time from index on, or null. Safe at crash time.
zvcrash_async_image* lateFrom(zvcrash_async_image_list_late* late, uint32_t index) {
    const uint32_t count = lateCount(late);
    for (; index < count; ++index) {
        if (!late->images[index].unloaded) return &late->images[index];
    }
    return nullptr;
}

// The first loaded image found at crash time that holds address, or null. Safe at crash time.
zvcrash_async_image* lateContaining(zvcrash_async_image_list_late* late, uint64_t address) {
    const uint32_t count = lateCount(late);
    for (uint32_t i = 0; i < count; ++i) {
        if (holds(&late->images[i], address)) return &late->images[i];
    }
    return nullptr;
}

// Sorts objects by less with a heap sort: no allocation, no recursion, O(m log m) whatever their
// order. Safe at crash time.
template <typename Less>
void heapSort(zvcrash_async_loaded_object* objects, uint32_t count, Less less) {
    auto siftDown = [&](uint64_t root, uint64_t end) {
        for (;;) {
            uint64_t child = 2 * root + 1;
            if (child >= end) return;
            if (child + 1 < end && less(objects[child], objects[child + 1])) ++child;
            if (!less(objects[root], objects[child])) return;
            const zvcrash_async_loaded_object held = objects[root];
            objects[root] = objects[child];
            objects[child] = held;
            root = child;
        }
    };
    for (uint64_t start = count / 2; start-- > 0;) siftDown(start, count);
    for (uint64_t end = count; end-- > 1;) {
        const zvcrash_async_loaded_object held = objects[0];
        objects[0] = objects[end];
        objects[end] = held;
        siftDown(0, end);
    }
}

// The first of the objects sorted by dynamic section that has this one, or null. Safe at crash
// time.
zvcrash_async_loaded_object* objectWith(zvcrash_async_loaded_object* objects, uint32_t count, uint64_t dynamic) {
    uint32_t low = 0;
    uint32_t high = count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (objects[middle].dynamic < dynamic) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < count && objects[low].dynamic == dynamic ? &objects[low] : nullptr;
}

// Whether an ELF header can still be read at address. Safe at crash time.
bool headerReadable(zvcrash_async_task_t task, uint64_t address) {
    uint8_t magic[4];
    return zvcrash_async_task_memcpy(task, address, 0, magic, sizeof(magic)) == ZVCRASH_OK && magic[0] == 0x7f && magic[1] == 'E' &&
           magic[2] == 'L' && magic[3] == 'F';
}

// Clears every unloaded mark. Safe at crash time.
void clearMarks(zvcrash_async_image_list* list) {
    uint32_t walked = 0;
    for (List::node* node = list->list->first(); node != nullptr && walked < ZVCRASH_IMAGE_LIST_MAX_WALK;
         node = List::after(node), ++walked) {
        node->value->unloaded = false;
    }
    zvcrash_async_image_list_late* late = list->late;
    const uint32_t count = lateCount(late);
    for (uint32_t i = 0; i < count; ++i) late->images[i].unloaded = false;
}

// Whether the image is one found at crash time. Safe at crash time.
bool isLate(const zvcrash_async_image_list_late* late, const zvcrash_async_image* image) {
    return late != nullptr && image >= late->images && image < late->images + late->capacity;
}

// Longer than any path the loader is given; a bound for a damaged name.
constexpr size_t kMaxPath = 4096;

// Copies the NUL-terminated text at address of the task into the pool; "" when it cannot be read
// whole, is longer than kMaxPath or the pool is full. Safe at crash time.
const char* copyPath(zvcrash_async_task_t task, zvcrash_async_image_list_late* late, uint64_t address) {
    char* start = late->paths + late->paths_used;
    size_t room = late->paths_size - late->paths_used;
    if (room > kMaxPath) room = kMaxPath;
    size_t used = 0;
    // Read in aligned 64-byte pieces, which never cross a page, so that an unmapped page after a
    // short path does not fail the read.
    while (address != 0 && used < room) {
        size_t piece = 64 - (address + used) % 64;
        if (piece > room - used) piece = room - used;
        if (zvcrash_async_task_memcpy(task, address, static_cast<int64_t>(used), start + used, piece) != ZVCRASH_OK) break;
        for (size_t i = used; i < used + piece; ++i) {
            if (start[i] == '\0') {
                late->paths_used += i + 1;
                return start;
            }
        }
        used += piece;
    }
    return "";
}
}  // namespace

void zvcrash_async_image_list_init(zvcrash_async_image_list* list, zvcrash_async_task_t task) {
    list->task = task;
    list->late = nullptr;
    list->list = new List();
    list->list->release_value = &releaseImage;
    list->list->on_publish = &publishImage;
    list->index = new zvcrash_async_image_index();
    __atomic_store_n(&list->macho_images, 0u, __ATOMIC_RELEASE);
}

bool zvcrash_async_image_list_holds_macho(const zvcrash_async_image_list* list) {
    return __atomic_load_n(&list->macho_images, __ATOMIC_ACQUIRE) != 0;
}

void zvcrash_async_image_list_free(zvcrash_async_image_list* list) {
    if (list->list == nullptr) return;
    list->list->free_all();
    delete list->list;
    list->list = nullptr;
    zvcrash_async_image_index_free(list->index);
    delete list->index;
    list->index = nullptr;
    if (list->late != nullptr) {
        std::free(list->late->images);
        std::free(list->late->paths);
        std::free(list->late->objects);
        delete list->late;
        list->late = nullptr;
    }
}

bool zvcrash_async_image_list_reserve_late(zvcrash_async_image_list* list, uint32_t capacity, size_t path_bytes, uint32_t object_capacity) {
    if (list->late != nullptr) return true;
    auto* late = new (std::nothrow) zvcrash_async_image_list_late();
    if (late == nullptr) return false;
    late->images = static_cast<zvcrash_async_image*>(std::calloc(capacity, sizeof(zvcrash_async_image)));
    late->paths = static_cast<char*>(std::calloc(path_bytes, 1));
    late->objects = static_cast<zvcrash_async_loaded_object*>(std::calloc(object_capacity, sizeof(zvcrash_async_loaded_object)));
    if (late->images == nullptr || late->paths == nullptr || late->objects == nullptr) {
        std::free(late->images);
        std::free(late->paths);
        std::free(late->objects);
        delete late;
        return false;
    }
    late->capacity = capacity;
    late->paths_size = path_bytes;
    late->objects_capacity = object_capacity;
    list->late = late;
    return true;
}

void zvcrash_async_image_list_reset_late(zvcrash_async_image_list* list) {
    list->list->set_reading(true);
    clearMarks(list);
    list->list->set_reading(false);
    if (list->late == nullptr) return;
    list->late->count.store(0, std::memory_order_release);
    list->late->paths_used = 0;
}

void zvcrash_async_image_list_match_loaded(zvcrash_async_image_list* list, zvcrash_async_loaded_object* objects, uint32_t count,
                                           bool every_object, bool check_headers) {
    // Of objects with the same dynamic section (a damaged list names one twice), the first the
    // walk met comes first, and only it may join.
    heapSort(objects, count, [](const zvcrash_async_loaded_object& a, const zvcrash_async_loaded_object& b) {
        return a.dynamic < b.dynamic || (a.dynamic == b.dynamic && a.position < b.position);
    });
    for (uint32_t i = 0; i < count; ++i) objects[i].listed = i > 0 && objects[i].dynamic == objects[i - 1].dynamic;
    // One binary search and at most one read. Safe at crash time.
    auto match = [&](zvcrash_async_image* image) {
        zvcrash_async_loaded_object* object = objectWith(objects, count, image->elf.dynamic);
        if (object != nullptr) object->listed = true;
        if (object != nullptr && (!check_headers || headerReadable(list->task, image->base))) {
            image->unloaded = false;
        } else {
            image->unloaded = every_object || object != nullptr;
        }
    };
    uint32_t walked = 0;
    for (List::node* node = list->list->first(); node != nullptr && walked < ZVCRASH_IMAGE_LIST_MAX_WALK;
         node = List::after(node), ++walked) {
        if (namedByLoader(node->value)) match(node->value);
    }
    zvcrash_async_image_list_late* late = list->late;
    const uint32_t lateImages = lateCount(late);
    for (uint32_t i = 0; i < lateImages; ++i) match(&late->images[i]);
    heapSort(objects, count,
             [](const zvcrash_async_loaded_object& a, const zvcrash_async_loaded_object& b) { return a.position < b.position; });
}

// Safe at crash time: reads the task into the reserved room.
zvcrash_async_image* zvcrash_async_image_list_add_late(zvcrash_async_image_list* list, uint64_t header_address, uint64_t path_address,
                                                       uint64_t dynamic) {
    zvcrash_async_image_list_late* late = list->late;
    if (late == nullptr) return nullptr;
    const uint32_t index = late->count.load(std::memory_order_relaxed);
    if (index >= late->capacity) return nullptr;
    zvcrash_async_image* image = &late->images[index];
    const size_t pathsUsed = late->paths_used;
    const char* path = copyPath(list->task, late, path_address);
    if (zvcrash_async_image_init_in_place(image, list->task, path, header_address) != ZVCRASH_OK || image->elf.dynamic != dynamic) {
        late->paths_used = pathsUsed;
        return nullptr;
    }
    late->count.store(index + 1, std::memory_order_release);
    return image;
}

bool zvcrash_async_image_list_append(zvcrash_async_image_list* list, uint64_t header_address, const char* path) {
    auto* image = static_cast<zvcrash_async_image*>(std::calloc(1, sizeof(zvcrash_async_image)));
    if (image == nullptr) return false;
    if (zvcrash_async_image_init(image, list->task, path, header_address) != ZVCRASH_OK) {
        std::free(image);
        return false;
    }
    std::lock_guard<std::mutex> guard(list->index->write_lock);
    zvcrash_async_image_index_withdraw(list->index);
    // Counted before it is listed, so that a reader that finds it also looks it up.
    if (image->format == ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO) __atomic_add_fetch(&list->macho_images, 1u, __ATOMIC_ACQ_REL);
    list->list->append_node(image);
    zvcrash_async_image_index_rebuild(list->index, list->list);
    return true;
}

void zvcrash_async_image_list_remove(zvcrash_async_image_list* list, uint64_t header_address) {
    std::lock_guard<std::mutex> guard(list->index->write_lock);
    zvcrash_async_image_index_withdraw(list->index);
    bool macho = false;
    list->list->remove_first([header_address, &macho](zvcrash_async_image* image) {
        if (zvcrash_async_image_base(image) != header_address) return false;
        macho = image->format == ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO;
        return true;
    });
    if (macho) __atomic_sub_fetch(&list->macho_images, 1u, __ATOMIC_ACQ_REL);
    zvcrash_async_image_index_rebuild(list->index, list->list);
}

void zvcrash_async_image_list_set_reading(zvcrash_async_image_list* list, bool reading) { list->list->set_reading(reading); }

zvcrash_async_image* zvcrash_async_image_containing_address(zvcrash_async_image_list* list, uint64_t address) {
    // This is the lookup of every frame of every thread in a report. Most frames are in the
    // first image (the executable, which the feeder lists first), answered as the walk would
    // without the index's two atomic adds.
    List::node* first = list->list->first();
    if (first != nullptr && holds(first->value, address)) return first->value;
    zvcrash_async_image* image = nullptr;
    switch (zvcrash_async_image_index_find(list->index, address, &image)) {
        case ZVCRASH_ASYNC_IMAGE_INDEX_FOUND:
            // No other listed image holds the address, so an unloaded one leaves the late images.
            if (!image->unloaded) return image;
            return lateContaining(list->late, address);
        case ZVCRASH_ASYNC_IMAGE_INDEX_ABSENT:
            return lateContaining(list->late, address);
        case ZVCRASH_ASYNC_IMAGE_INDEX_UNKNOWN:
            break;
    }
    return zvcrash_async_image_containing_address_by_walk(list, address);
}

zvcrash_async_image* zvcrash_async_image_containing_address_by_walk(zvcrash_async_image_list* list, uint64_t address) {
    uint32_t walked = 0;
    for (List::node* node = list->list->first(); node != nullptr && walked < ZVCRASH_IMAGE_LIST_MAX_WALK;
         node = List::after(node), ++walked) {
        if (holds(node->value, address)) return node->value;
    }
    return lateContaining(list->late, address);
}

zvcrash_async_image* zvcrash_async_image_list_next(zvcrash_async_image_list* list, const zvcrash_async_image* current) {
    zvcrash_async_image_list_late* late = list->late;
    if (isLate(late, current)) return lateFrom(late, static_cast<uint32_t>(current - late->images) + 1);
    // Unloaded images are passed by, a bounded number of them.
    uint32_t walked = 0;
    for (List::node* node = current == nullptr ? list->list->first() : List::after(current->list_node);
         node != nullptr && walked < ZVCRASH_IMAGE_LIST_MAX_WALK; node = List::after(node), ++walked) {
        if (!node->value->unloaded) return node->value;
    }
    return lateFrom(late, 0);
}
