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

// The first loaded image found at crash time from index on, or null. Safe at crash time.
zvcrash_async_image* lateFrom(zvcrash_async_image_list_late* late, uint32_t index) {
    if (late == nullptr) return nullptr;
    const uint32_t count = late->count.load(std::memory_order_acquire);
    for (; index < count; ++index) {
        if (!late->images[index].unloaded) return &late->images[index];
    }
    return nullptr;
}

// The first loaded image found at crash time that holds address, or null. Safe at crash time.
zvcrash_async_image* lateContaining(zvcrash_async_image_list_late* late, uint64_t address) {
    const uint32_t count = late != nullptr ? late->count.load(std::memory_order_acquire) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (holds(&late->images[i], address)) return &late->images[i];
    }
    return nullptr;
}

// Whether the image is one found at crash time. Safe at crash time.
bool isLate(const zvcrash_async_image_list_late* late, const zvcrash_async_image* image) {
    return late != nullptr && image >= late->images && image < late->images + late->capacity;
}

// Copies the NUL-terminated text at address of the task into the pool; "" when it cannot be read
// whole or the pool is full. Safe at crash time.
const char* copyPath(zvcrash_async_task_t task, zvcrash_async_image_list_late* late, uint64_t address) {
    char* start = late->paths + late->paths_used;
    const size_t room = late->paths_size - late->paths_used;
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
        delete list->late;
        list->late = nullptr;
    }
}

bool zvcrash_async_image_list_reserve_late(zvcrash_async_image_list* list, uint32_t capacity, size_t path_bytes) {
    if (list->late != nullptr) return true;
    auto* late = new (std::nothrow) zvcrash_async_image_list_late();
    if (late == nullptr) return false;
    late->images = static_cast<zvcrash_async_image*>(std::calloc(capacity, sizeof(zvcrash_async_image)));
    late->paths = static_cast<char*>(std::calloc(path_bytes, 1));
    if (late->images == nullptr || late->paths == nullptr) {
        std::free(late->images);
        std::free(late->paths);
        delete late;
        return false;
    }
    late->capacity = capacity;
    late->paths_size = path_bytes;
    list->late = late;
    return true;
}

void zvcrash_async_image_list_reset_late(zvcrash_async_image_list* list) {
    list->list->set_reading(true);
    zvcrash_async_image_list_mark_named_images(list, false);
    list->list->set_reading(false);
    if (list->late == nullptr) return;
    list->late->count.store(0, std::memory_order_release);
    list->late->paths_used = 0;
}

void zvcrash_async_image_list_mark_named_images(zvcrash_async_image_list* list, bool unloaded) {
    for (List::node* node = list->list->first(); node != nullptr; node = List::after(node)) {
        if (namedByLoader(node->value)) node->value->unloaded = unloaded;
    }
    zvcrash_async_image_list_late* late = list->late;
    const uint32_t count = late != nullptr ? late->count.load(std::memory_order_acquire) : 0;
    for (uint32_t i = 0; i < count; ++i) late->images[i].unloaded = unloaded;
}

bool zvcrash_async_image_list_found_loaded(zvcrash_async_image_list* list, uint64_t dynamic) {
    bool found = false;
    for (List::node* node = list->list->first(); node != nullptr; node = List::after(node)) {
        zvcrash_async_image* image = node->value;
        if (namedByLoader(image) && image->elf.dynamic == dynamic) {
            image->unloaded = false;
            found = true;
        }
    }
    zvcrash_async_image_list_late* late = list->late;
    const uint32_t count = late != nullptr ? late->count.load(std::memory_order_acquire) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (late->images[i].elf.dynamic == dynamic) {
            late->images[i].unloaded = false;
            found = true;
        }
    }
    return found;
}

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
    list->list->append_node(image);
    zvcrash_async_image_index_rebuild(list->index, list->list);
    return true;
}

void zvcrash_async_image_list_remove(zvcrash_async_image_list* list, uint64_t header_address) {
    std::lock_guard<std::mutex> guard(list->index->write_lock);
    zvcrash_async_image_index_withdraw(list->index);
    list->list->remove_first([header_address](zvcrash_async_image* image) { return zvcrash_async_image_base(image) == header_address; });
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
    for (List::node* node = list->list->first(); node != nullptr; node = List::after(node)) {
        if (holds(node->value, address)) return node->value;
    }
    return lateContaining(list->late, address);
}

zvcrash_async_image* zvcrash_async_image_list_next(zvcrash_async_image_list* list, const zvcrash_async_image* current) {
    zvcrash_async_image_list_late* late = list->late;
    if (isLate(late, current)) return lateFrom(late, static_cast<uint32_t>(current - late->images) + 1);
    for (List::node* node = current == nullptr ? list->list->first() : List::after(current->list_node); node != nullptr;
         node = List::after(node)) {
        if (!node->value->unloaded) return node->value;
    }
    return lateFrom(late, 0);
}
