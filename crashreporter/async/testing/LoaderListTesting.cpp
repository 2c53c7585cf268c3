/*
 * Supports tests of the loader-list reader. It extracts this process's vDSO image with the offsets
 * of its dynamic section and hash tables. It builds a simulated r_debug_extended record, followed
 * by a doubly linked array of link_map entries and their names, mapped in a SimulatedTask, with
 * setters that damage the list in place. It also wraps a task so that reads starting inside a
 * range are counted. The structures use this host's layouts and pointer width.
 */
#include "crashreporter/async/testing/LoaderListTesting.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace zvcrash::testing {

namespace {

// The lowest link-time address and the extent of an image's loads.
bool loadExtent(const uint8_t* image, size_t available, uint64_t* first, uint64_t* size) {
    // Rejects a bad magic, a foreign program-header size or headers past available. The extent
    // runs from the lowest PT_LOAD p_vaddr to the highest p_vaddr + p_memsz: loads at 0 (0x800
    // bytes) and 0x1000 (0x200) give first 0 and size 0x1200. No PT_LOAD gives false.
    ElfW(Ehdr) header;
    if (available < sizeof(header)) return false;
    std::memcpy(&header, image, sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr))) return false;
    uint64_t low = UINT64_MAX, high = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) phdr;
        if (header.e_phoff + (i + 1) * sizeof(phdr) > available) return false;
        std::memcpy(&phdr, image + header.e_phoff + i * sizeof(phdr), sizeof(phdr));
        if (phdr.p_type != PT_LOAD) continue;
        if (phdr.p_vaddr < low) low = phdr.p_vaddr;
        if (phdr.p_vaddr + phdr.p_memsz > high) high = phdr.p_vaddr + phdr.p_memsz;
    }
    if (high <= low) return false;
    *first = low;
    *size = high - low;
    return true;
}

template <typename T>
T at(const std::vector<uint8_t>& bytes, uint64_t offset) {
    T value;
    // Throws rather than read past the vector, so a truncated image makes elfImageLayout throw
    // out_of_range.
    if (offset + sizeof(T) > bytes.size()) throw std::out_of_range("outside the image");
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The task pointer is the wrapper's first member, so it is cast back to the wrapper. Only the
// start address is tested: a read that begins below low and runs into the range is not counted.
zvcrash_error_t regionCountedRead(const zvcrash_async_task* task, uint64_t address, void* dest, size_t length) {
    auto* self = reinterpret_cast<RegionCountingTask*>(const_cast<zvcrash_async_task*>(task));
    if (address >= self->low && address < self->high) ++self->reads;
    return self->inner->read(self->inner, address, dest, length);
}

size_t regionCountedReadPrefix(const zvcrash_async_task* task, uint64_t address, void* dest, size_t length) {
    auto* self = reinterpret_cast<RegionCountingTask*>(const_cast<zvcrash_async_task*>(task));
    if (address >= self->low && address < self->high) ++self->reads;
    return self->inner->read_prefix(self->inner, address, dest, length);
}

}  // namespace

// The casts in both read callbacks depend on base being at offset 0.
static_assert(offsetof(RegionCountingTask, base) == 0);

std::vector<uint8_t> vdsoImageBytes() {
    // The vDSO's mapped header, or 0 when the process has none.
    const uint64_t base = getauxval(AT_SYSINFO_EHDR);
    if (base == 0) return {};
    const auto* start = reinterpret_cast<const uint8_t*>(base);
    uint64_t first = 0, size = 0;
    // The header and program headers lie in the first page.
    if (!loadExtent(start, 4096, &first, &size)) return {};
    // Copies the load extent, starting at the mapped header.
    return std::vector<uint8_t>(start, start + size);
}

ElfImageLayout elfImageLayout(const std::vector<uint8_t>& image) {
    ElfImageLayout layout;
    uint64_t first = 0, size = 0;
    if (!loadExtent(image.data(), image.size(), &first, &size)) return layout;
    const auto header = at<ElfW(Ehdr)>(image, 0);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const auto phdr = at<ElfW(Phdr)>(image, header.e_phoff + i * sizeof(ElfW(Phdr)));
        // Offsets are from the first load's address, where the copy starts; 0 also means no
        // PT_DYNAMIC, and with several, the last wins.
        if (phdr.p_type == PT_DYNAMIC) layout.dynamic = phdr.p_vaddr - first;
    }
    if (layout.dynamic == 0) return layout;
    // The pointers as the vDSO has them: link-time addresses, not moved by the loader.
    for (uint64_t offset = layout.dynamic;; offset += sizeof(ElfW(Dyn))) {
        // Walks entries until DT_NULL; a table without one runs until at() throws at the image's
        // end.
        const auto dyn = at<ElfW(Dyn)>(image, offset);
        if (dyn.d_tag == DT_NULL) break;
        if (dyn.d_tag == DT_GNU_HASH) layout.gnuHash = dyn.d_un.d_ptr - first;
        if (dyn.d_tag == DT_HASH) layout.hash = dyn.d_un.d_ptr - first;
    }
    return layout;
}

SimulatedLoaderList::SimulatedLoaderList(SimulatedTask& task, uint64_t address, std::vector<Object> objects)
    : task_(task),
      address_(address),
      count_(objects.size()) {
    // The record sits at address, the entries follow it, and then the names are packed with NULs.
    // For two objects named "a" and "bc", "bc" starts 2 bytes after the first name.
    const uint64_t entries = address + sizeof(r_debug_extended);
    uint64_t names = entries + objects.size() * sizeof(link_map);
    std::vector<uint8_t> bytes(names - address);
    r_debug_extended record{};
    record.base.r_version = 2;
    // Version 2 marks the record as r_debug_extended, whose r_next setNextNamespace writes. An
    // empty object list leaves r_map null.
    record.base.r_map = objects.empty() ? nullptr : reinterpret_cast<link_map*>(entries);
    record.base.r_state = r_debug::RT_CONSISTENT;
    std::memcpy(bytes.data(), &record, sizeof(record));
    for (size_t i = 0; i < objects.size(); ++i) {
        link_map entry{};
        entry.l_addr = static_cast<ElfW(Addr)>(objects[i].bias);
        entry.l_name = reinterpret_cast<char*>(names);
        entry.l_ld = reinterpret_cast<ElfW(Dyn)*>(objects[i].dynamic);
        // Entries chain both ways; the first l_prev and the last l_next are null.
        entry.l_next = i + 1 < objects.size() ? reinterpret_cast<link_map*>(entries + (i + 1) * sizeof(link_map)) : nullptr;
        entry.l_prev = i > 0 ? reinterpret_cast<link_map*>(entries + (i - 1) * sizeof(link_map)) : nullptr;
        std::memcpy(bytes.data() + (entries - address) + i * sizeof(link_map), &entry, sizeof(entry));
        bytes.insert(bytes.end(), objects[i].name.begin(), objects[i].name.end());
        bytes.push_back(0);
        names += objects[i].name.size() + 1;
    }
    // Whole pages, as memory is mapped: reads of names in aligned pieces may run past their end.
    bytes.resize((bytes.size() + 4095) & ~size_t{4095});
    // Reports the padded size: a 100-byte list occupies 4096.
    size_ = bytes.size();
    task_.map(address, std::move(bytes));
}

uint64_t SimulatedLoaderList::entryAddress(size_t index) const {
    // Out-of-range indexes throw, so setNext cannot write outside the entries.
    if (index >= count_) throw std::out_of_range("no such entry");
    return address_ + sizeof(r_debug_extended) + index * sizeof(link_map);
}

uint64_t SimulatedLoaderList::size() const { return size_; }

void SimulatedLoaderList::setNext(size_t index, uint64_t next) {
    // Writes through the reference bytesAt returns, so later reads through the task see the
    // change.
    std::vector<uint8_t>& bytes = task_.bytesAt(address_);
    std::memcpy(bytes.data() + (entryAddress(index) - address_) + offsetof(link_map, l_next), &next, sizeof(next));
}

void SimulatedLoaderList::setState(int state) {
    // As the int it is stored as: a damaged list may hold a value the enumeration lacks.
    std::vector<uint8_t>& bytes = task_.bytesAt(address_);
    // r_state has the same offset in r_debug and in r_debug_extended, whose first member is the
    // r_debug base.
    std::memcpy(bytes.data() + offsetof(r_debug, r_state), &state, sizeof(state));
}

void SimulatedLoaderList::setNextNamespace(uint64_t debug) {
    std::vector<uint8_t>& bytes = task_.bytesAt(address_);
    std::memcpy(bytes.data() + offsetof(r_debug_extended, r_next), &debug, sizeof(debug));
}

// Keeps the inner task's page size and offers read_prefix only when the inner task has one, so the
// reader sees the same capabilities.
RegionCountingTask::RegionCountingTask(zvcrash_async_task_t task, uint64_t low, uint64_t high)
    : base{&regionCountedRead, task->page_size, task->read_prefix != nullptr ? &regionCountedReadPrefix : nullptr},
      inner(task),
      low(low),
      high(high) {}

}  // namespace zvcrash::testing
