/*
 * Keeps call-frame rows already evaluated, and parsed CIEs, in one anonymous mapping made at init:
 * the slot array first, then a fixed table of CIE entries right after it. A row sits in one of two
 * partner slots (an index and that index with bit 0 flipped), chosen by hashing the PC together
 * with exact_pc. A CIE sits in a single entry hashed from its address. An entry counts only while
 * its generation equals the cache's, so forget can empty everything by bumping one counter, and
 * find only uses a slot whose key fields all match. Init must come first; after free, or after a
 * failed or zero-count init, every look-up misses and every store is dropped.
 */
#include "crashreporter/async/unwind/zvcrash_async_dwarf_rule_cache.h"

#include <sys/mman.h>

#include <initializer_list>

namespace {

using Slot = zvcrash_async_dwarf_rule_cache_slot;

// Picks the union member that matches the pointer width, so one find/store body reads row32 or
// row64; only these two widths are defined.
template <typename machine_ptr, typename machine_ptr_s>
struct RowOf;
template <>
struct RowOf<unsigned int, int> {
    static zvcrash::async::dwarf_cfa_row<unsigned int, int>* in(Slot* slot) { return &slot->row32; }
    static const zvcrash::async::dwarf_cfa_row<unsigned int, int>* in(const Slot* slot) { return &slot->row32; }
};
template <>
struct RowOf<unsigned long long, long long> {
    static zvcrash::async::dwarf_cfa_row<unsigned long long, long long>* in(Slot* slot) { return &slot->row64; }
    static const zvcrash::async::dwarf_cfa_row<unsigned long long, long long>* in(const Slot* slot) { return &slot->row64; }
};

using Cie = zvcrash_async_dwarf_rule_cache_cie;

// The overload is chosen by the type of a null pointer argument, which carries only the width, and
// returns cie32 or cie64 to match.
zvcrash::async::zvcrash_async_dwarf_cie_info<unsigned int>* cieIn(Cie* slot, unsigned int*) { return &slot->cie32; }
zvcrash::async::zvcrash_async_dwarf_cie_info<unsigned long long>* cieIn(Cie* slot, unsigned long long*) { return &slot->cie64; }

// Code addresses of neighbouring functions differ in their low bits; a multiplicative hash
// spreads them over the pairs of slots.
uint32_t slotIndex(const zvcrash_async_dwarf_rule_cache* cache, uint64_t pc, bool exact_pc) {
    // Doubling the PC and adding exact_pc gives the exact and the one-byte-back look-ups of one
    // address different keys. The product wraps modulo 2^64, and the high 32 bits are used.
    const uint64_t mixed = (pc * 2 + (exact_pc ? 1 : 0)) * 0x9e3779b97f4a7c15ull;
    // slot_count is a power of two, so the mask acts as a modulo. With 64 slots the mask is 63,
    // and the partner pairs are (0,1), (2,3) and so on. Callers must check for slot_count 0 first,
    // since the mask would then keep every bit.
    return static_cast<uint32_t>(mixed >> 32) & (cache->slot_count - 1);
}

}  // namespace

// Slots and CIE table share one mapping. free recomputes this size from slot_count, so slot_count
// must not change between init and free.
static size_t areaSize(uint32_t count) { return size_t{count} * sizeof(Slot) + ZVCRASH_DWARF_RULE_CACHE_CIES * sizeof(Cie); }

zvcrash_error_t zvcrash_async_dwarf_rule_cache_init(zvcrash_async_dwarf_rule_cache* cache, uint32_t slot_count) {
    cache->slots = nullptr;
    cache->slot_count = 0;
    // Starts at 1 because 0 marks a slot as empty.
    cache->generation = 1;
    cache->cies = nullptr;
    // No mapping is made, and cies stays null, so both tables miss.
    if (slot_count == 0) return ZVCRASH_OK;
    // At least one pair of slots.
    uint32_t count = 2;
    // Rounds up to a power of two of at least 2: 1 gives 2, and 5 gives 8. Doubling stops once
    // count passes 2^20, so 2^21 is the largest size, and a larger request fails without
    // overflowing count.
    while (count < slot_count) {
        if (count > (1u << 20)) return ZVCRASH_ERR_NOMEM;
        count *= 2;
    }
    // Zero-filled: generation 0 is never current, so every slot starts empty.
    void* area = mmap(nullptr, areaSize(count), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The fields cleared above leave a failed cache behaving like a zero-count one.
    if (area == MAP_FAILED) return ZVCRASH_ERR_NOMEM;
    cache->slots = static_cast<Slot*>(area);
    cache->slot_count = count;
    // The CIE table begins right after the last slot.
    cache->cies = reinterpret_cast<Cie*>(static_cast<uint8_t*>(area) + size_t{count} * sizeof(Slot));
    return ZVCRASH_OK;
}

// Also fine on a cache that has no storage. generation is left as it is.
void zvcrash_async_dwarf_rule_cache_free(zvcrash_async_dwarf_rule_cache* cache) {
    if (cache->slots != nullptr) munmap(cache->slots, areaSize(cache->slot_count));
    cache->slots = nullptr;
    cache->slot_count = 0;
    cache->cies = nullptr;
}

// An O(1) invalidation: no slot equals the new generation.
void zvcrash_async_dwarf_rule_cache_forget(zvcrash_async_dwarf_rule_cache* cache) {
    ++cache->generation;
    // Only a wrap to 0 needs real work, since 0 is the value that zero-filled slots hold.
    if (cache->generation != 0) return;
    // After four billion reports the counter comes round: empty the slots for real.
    for (uint32_t i = 0; i < cache->slot_count; ++i) cache->slots[i].generation = 0;
    if (cache->cies != nullptr)
        for (uint32_t i = 0; i < ZVCRASH_DWARF_RULE_CACHE_CIES; ++i) cache->cies[i].generation = 0;
    // Restarts at 1, because 0 must stay the empty value.
    cache->generation = 1;
}

// Checks the first slot, then its partner, because store may have put the entry in either. Every
// key field must match. The width check keeps a row stored at one width from being read at the
// other. A cached failure returns true with *row null. *row points into the slot itself, so a
// later store that reuses that slot changes what it points at.
template <typename machine_ptr, typename machine_ptr_s>
bool zvcrash_async_dwarf_rule_cache_find(const zvcrash_async_dwarf_rule_cache* cache, const void* image, uint64_t image_base,
                                         uint64_t image_size, uint64_t pc, bool exact_pc,
                                         const zvcrash::async::dwarf_cfa_row<machine_ptr, machine_ptr_s>** row, int32_t* failure) {
    // No storage, so nothing can be cached.
    if (cache->slot_count == 0) return false;
    const uint32_t first = slotIndex(cache, pc, exact_pc);
    for (uint32_t index : {first, first ^ 1u}) {
        const Slot* slot = &cache->slots[index];
        if (slot->generation != cache->generation || slot->pc != pc || slot->exact_pc != exact_pc || slot->image != image ||
            slot->image_base != image_base || slot->image_size != image_size || slot->width != sizeof(machine_ptr))
            continue;
        *failure = slot->failure;
        *row = slot->failure == 0 ? RowOf<machine_ptr, machine_ptr_s>::in(slot) : nullptr;
        return true;
    }
    return false;
}

// A row takes precedence over failure. The slot stores failure 0 whenever a row is given, whatever
// failure was passed.
template <typename machine_ptr, typename machine_ptr_s>
void zvcrash_async_dwarf_rule_cache_store(zvcrash_async_dwarf_rule_cache* cache, const void* image, uint64_t image_base,
                                          uint64_t image_size, uint64_t pc, bool exact_pc,
                                          const zvcrash::async::dwarf_cfa_row<machine_ptr, machine_ptr_s>* row, int32_t failure) {
    // A null row with failure 0 has nothing to keep, so it is dropped.
    if (cache->slot_count == 0 || (row == nullptr && failure == 0)) return;
    // Two slots a code address may use, so that two addresses of one walk that hash alike do not
    // push each other out on every frame: a free one, else the first.
    const uint32_t first = slotIndex(cache, pc, exact_pc);
    Slot* slot = &cache->slots[first];
    // The partner is used only when the first slot is current and the partner is not. Both stale
    // or first stale: the first slot is used. Both current: the first slot is overwritten.
    if (slot->generation == cache->generation && cache->slots[first ^ 1u].generation != cache->generation) slot = &cache->slots[first ^ 1u];
    slot->image = image;
    slot->image_base = image_base;
    slot->image_size = image_size;
    slot->pc = pc;
    slot->exact_pc = exact_pc;
    slot->width = sizeof(machine_ptr);
    slot->failure = row != nullptr ? 0 : failure;
    if (row != nullptr) *RowOf<machine_ptr, machine_ptr_s>::in(slot) = *row;
    // Written last, so the slot only becomes current once all its fields are set.
    slot->generation = cache->generation;
}

namespace {
// The CIE table is direct-mapped with a power-of-two size, so this mask works. A store replaces
// whatever that index held.
uint32_t cieIndex(uint64_t address) {
    return static_cast<uint32_t>((address * 0x9e3779b97f4a7c15ull) >> 32) & (ZVCRASH_DWARF_RULE_CACHE_CIES - 1);
}
}  // namespace

// The key is image, section copy, CIE address and width. A hit copies the parsed CIE out by
// assignment.
template <typename machine_ptr>
bool zvcrash_async_dwarf_rule_cache_find_cie(const zvcrash_async_dwarf_rule_cache* cache, const void* image, uint64_t section,
                                             uint64_t address, zvcrash::async::zvcrash_async_dwarf_cie_info<machine_ptr>* cie) {
    // A null cies means the cache has no storage.
    if (cache->cies == nullptr) return false;
    Cie* slot = &cache->cies[cieIndex(address)];
    if (slot->generation != cache->generation || slot->address != address || slot->image != image || slot->section != section ||
        slot->width != sizeof(machine_ptr))
        return false;
    *cie = *cieIn(slot, static_cast<machine_ptr*>(nullptr));
    return true;
}

// Overwrites its entry unconditionally; there is no pair to choose from.
template <typename machine_ptr>
void zvcrash_async_dwarf_rule_cache_store_cie(zvcrash_async_dwarf_rule_cache* cache, const void* image, uint64_t section, uint64_t address,
                                              const zvcrash::async::zvcrash_async_dwarf_cie_info<machine_ptr>* cie) {
    if (cache->cies == nullptr) return;
    Cie* slot = &cache->cies[cieIndex(address)];
    slot->image = image;
    slot->section = section;
    slot->address = address;
    slot->width = sizeof(machine_ptr);
    *cieIn(slot, static_cast<machine_ptr*>(nullptr)) = *cie;
    // Set last, so a partly written entry never matches.
    slot->generation = cache->generation;
}

// Only the 32- and 64-bit widths are compiled, matching RowOf and cieIn.
template bool zvcrash_async_dwarf_rule_cache_find_cie<unsigned int>(const zvcrash_async_dwarf_rule_cache*, const void*, uint64_t, uint64_t,
                                                                    zvcrash::async::zvcrash_async_dwarf_cie_info<unsigned int>*);
template bool zvcrash_async_dwarf_rule_cache_find_cie<unsigned long long>(
    const zvcrash_async_dwarf_rule_cache*, const void*, uint64_t, uint64_t,
    zvcrash::async::zvcrash_async_dwarf_cie_info<unsigned long long>*);
template void zvcrash_async_dwarf_rule_cache_store_cie<unsigned int>(zvcrash_async_dwarf_rule_cache*, const void*, uint64_t, uint64_t,
                                                                     const zvcrash::async::zvcrash_async_dwarf_cie_info<unsigned int>*);
template void zvcrash_async_dwarf_rule_cache_store_cie<unsigned long long>(
    zvcrash_async_dwarf_rule_cache*, const void*, uint64_t, uint64_t,
    const zvcrash::async::zvcrash_async_dwarf_cie_info<unsigned long long>*);

template bool zvcrash_async_dwarf_rule_cache_find<unsigned int, int>(const zvcrash_async_dwarf_rule_cache*, const void*, uint64_t, uint64_t,
                                                                     uint64_t, bool,
                                                                     const zvcrash::async::dwarf_cfa_row<unsigned int, int>**, int32_t*);
template bool zvcrash_async_dwarf_rule_cache_find<unsigned long long, long long>(
    const zvcrash_async_dwarf_rule_cache*, const void*, uint64_t, uint64_t, uint64_t, bool,
    const zvcrash::async::dwarf_cfa_row<unsigned long long, long long>**, int32_t*);
template void zvcrash_async_dwarf_rule_cache_store<unsigned int, int>(zvcrash_async_dwarf_rule_cache*, const void*, uint64_t, uint64_t,
                                                                      uint64_t, bool,
                                                                      const zvcrash::async::dwarf_cfa_row<unsigned int, int>*, int32_t);
template void zvcrash_async_dwarf_rule_cache_store<unsigned long long, long long>(
    zvcrash_async_dwarf_rule_cache*, const void*, uint64_t, uint64_t, uint64_t, bool,
    const zvcrash::async::dwarf_cfa_row<unsigned long long, long long>*, int32_t);
