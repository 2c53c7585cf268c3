// Rows of call-frame rules already evaluated, kept per code address in storage reserved before a
// crash, so that a walk evaluates the CIE and FDE programs of a code address once however many
// frames stand there (recursion, and the same functions on every thread of a report). The rules
// are cached, never the registers they are applied to: a hit is applied to the frame at hand.
// What a look-up found nothing for (no FDE, a program that cannot be run) is cached as well.
// One walker at a time: the cache belongs to the walk storage of one writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/unwind/zvcrash_async_dwarf_cfa_state.h"

struct zvcrash_async_dwarf_rule_cache_slot {
    // The image record the rules come from and its extent, so that another image at the same
    // code address is never given them.
    const void* image;
    uint64_t image_base;
    uint64_t image_size;
    uint64_t pc;
    // Valid while equal to the cache's generation (never 0).
    uint32_t generation;
    // Whether the rules were looked up at the PC itself rather than one byte back.
    bool exact_pc;
    // 4 or 8: the width of the row below.
    uint8_t width;
    // 0 when the slot holds a row; else what the look-up gave instead.
    int32_t failure;
    union {
        zvcrash::async::dwarf_cfa_row<unsigned int, int> row32;
        zvcrash::async::dwarf_cfa_row<unsigned long long, long long> row64;
    };
};

// A parsed CIE: FDEs share a few of them, and parsing one can take a read of the task (an
// indirect personality pointer).
struct zvcrash_async_dwarf_rule_cache_cie {
    const void* image;
    // The section copy the CIE was parsed in (its offsets are relative to it) and its address.
    uint64_t section;
    uint64_t address;
    uint32_t generation;
    uint8_t width;
    union {
        zvcrash::async::zvcrash_async_dwarf_cie_info<unsigned int> cie32;
        zvcrash::async::zvcrash_async_dwarf_cie_info<unsigned long long> cie64;
    };
};

constexpr uint32_t ZVCRASH_DWARF_RULE_CACHE_CIES = 32;

struct zvcrash_async_dwarf_rule_cache {
    zvcrash_async_dwarf_rule_cache_slot* slots;
    // A power of two; 0 when the cache has no storage (every look-up misses).
    uint32_t slot_count;
    uint32_t generation;
    // ZVCRASH_DWARF_RULE_CACHE_CIES of them when slots are, else null.
    zvcrash_async_dwarf_rule_cache_cie* cies;
};

// Reserves slot_count slots (rounded up to a power of two; 0 gives a cache that keeps nothing).
// ZVCRASH_ERR_NOMEM when the storage cannot be had. Not safe at crash time: maps memory.
zvcrash_error_t zvcrash_async_dwarf_rule_cache_init(zvcrash_async_dwarf_rule_cache* cache, uint32_t slot_count);
// Not safe at crash time: unmaps memory.
void zvcrash_async_dwarf_rule_cache_free(zvcrash_async_dwarf_rule_cache* cache);
// Forgets every slot at once. Safe at crash time.
void zvcrash_async_dwarf_rule_cache_forget(zvcrash_async_dwarf_rule_cache* cache);

// What is cached for pc in image: true with *row set to the row, or with *row null and *failure
// set to what the look-up gave; false when nothing is. Safe at crash time.
template <typename machine_ptr, typename machine_ptr_s>
bool zvcrash_async_dwarf_rule_cache_find(const zvcrash_async_dwarf_rule_cache* cache, const void* image, uint64_t image_base,
                                         uint64_t image_size, uint64_t pc, bool exact_pc,
                                         const zvcrash::async::dwarf_cfa_row<machine_ptr, machine_ptr_s>** row, int32_t* failure);

// The CIE at address, parsed in the section copy at section of image, when kept. Safe at crash time.
template <typename machine_ptr>
bool zvcrash_async_dwarf_rule_cache_find_cie(const zvcrash_async_dwarf_rule_cache* cache, const void* image, uint64_t section,
                                             uint64_t address, zvcrash::async::zvcrash_async_dwarf_cie_info<machine_ptr>* cie);
// Keeps a CIE parsed without error. Safe at crash time.
template <typename machine_ptr>
void zvcrash_async_dwarf_rule_cache_store_cie(zvcrash_async_dwarf_rule_cache* cache, const void* image, uint64_t section, uint64_t address,
                                              const zvcrash::async::zvcrash_async_dwarf_cie_info<machine_ptr>* cie);

// Keeps the row (or, when row is null, the failure) for pc in image, replacing what its slot
// held. Safe at crash time.
template <typename machine_ptr, typename machine_ptr_s>
void zvcrash_async_dwarf_rule_cache_store(zvcrash_async_dwarf_rule_cache* cache, const void* image, uint64_t image_base,
                                          uint64_t image_size, uint64_t pc, bool exact_pc,
                                          const zvcrash::async::dwarf_cfa_row<machine_ptr, machine_ptr_s>* row, int32_t failure);
