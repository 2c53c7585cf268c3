/*
 * Looks up compact unwind encodings in a section that the caller has mapped as a memory object.
 * Init copies the section's seven-word header through the reader's byte order and checks the CPU
 * type and version. find_pc then follows the header's offsets. A binary search over the
 * first-level index picks a page, and a second search inside that page finds the entry, for either
 * a regular or a compressed page. Every range taken from the section goes through sectionBytes,
 * and a null from it becomes ZVCRASH_ERR_INVAL. The reader keeps only a pointer to the caller's
 * section, so the section must outlive it.
 */
#include "crashreporter/async/unwind/zvcrash_async_cfe_reader.h"

namespace {

constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX86_64 = 0x1000007;
constexpr uint32_t kCpuArm64 = 0x100000c;

constexpr uint32_t kPageRegular = 2;
constexpr uint32_t kPageCompressed = 3;

constexpr size_t kIndexEntrySize = 12;
constexpr size_t kRegularEntrySize = 8;
constexpr size_t kCompressedEntrySize = 4;
constexpr size_t kRegularPageHeaderSize = 8;
constexpr size_t kCompressedPageHeaderSize = 12;

// A local pointer to [offset, + length) of the section, or null when that range is not mapped.
const uint8_t* sectionBytes(const zvcrash_async_cfe_reader* reader, uint64_t offset, uint64_t length) {
    // The remap call takes a signed 64-bit offset and a size_t length. A value that would not fit
    // either one is refused rather than truncated.
    if (offset > INT64_MAX || length > SIZE_MAX) return nullptr;
    const zvcrash_async_mobject* section = reader->section;
    // The offset is applied to the section's own task address, so every offset read from the
    // header or an index entry is relative to the start of the section.
    return static_cast<const uint8_t*>(
        zvcrash_async_mobject_remap_address(section, section->task_address, static_cast<int64_t>(offset), static_cast<size_t>(length)));
}

// Bytes inside the section have no alignment guarantee, so they are copied out with memcpy before
// the byte-order swap.
uint32_t load32(const zvcrash_async_cfe_reader* reader, const uint8_t* bytes) {
    uint32_t value;
    zvcrash_async_memcpy(&value, bytes, sizeof value);
    return reader->byteorder->swap32(value);
}

uint16_t load16(const zvcrash_async_cfe_reader* reader, const uint8_t* bytes) {
    uint16_t value;
    zvcrash_async_memcpy(&value, bytes, sizeof value);
    return reader->byteorder->swap16(value);
}

// The last of count sorted keys that is at or below target; false when the first is above it or
// there are none.
template <typename KeyAt>
bool searchSorted(uint32_t count, uint64_t target, KeyAt keyAt, uint32_t* found) {
    // Loop invariant: every key below lower is less than target, and every key at or after upper
    // is greater. For keys {0x1000, 0x2000} and target 0x1fff the loop ends with lower 1, so index
    // 0 is returned.
    uint32_t lower = 0;
    uint32_t upper = count;
    while (lower < upper) {
        const uint32_t middle = lower + (upper - lower) / 2;
        const uint64_t key = keyAt(middle);
        if (key == target) {
            *found = middle;
            return true;
        }
        if (key < target)
            lower = middle + 1;
        else
            upper = middle;
    }
    // lower is 0 only when count is 0 or the first key is above target. This is the NOTFOUND case
    // for a pc below the first function.
    if (lower == 0) return false;
    *found = lower - 1;
    return true;
}

}  // namespace

zvcrash_error_t zvcrash_async_cfe_reader_init(zvcrash_async_cfe_reader* reader, const zvcrash_async_mobject* section, uint32_t cpu_type) {
    // An unsupported CPU type is refused before anything is read from the section.
    if (cpu_type != kCpuX86 && cpu_type != kCpuX86_64 && cpu_type != kCpuArm64) return ZVCRASH_ERR_NOTSUP;
    reader->section = section;
    reader->cpu_type = cpu_type;
    // Direct byte order is used because the section is taken to be in host order.
    reader->byteorder = zvcrash_async_byteorder_direct();
    const uint8_t* header = sectionBytes(reader, 0, sizeof(zvcrash_async_cfe_header));
    if (header == nullptr) return ZVCRASH_ERR_INVAL;
    // The header struct is seven consecutive uint32_t fields starting at version, so they are
    // filled as an array in section order.
    uint32_t* fields = &reader->header.version;
    for (size_t i = 0; i < 7; ++i) fields[i] = load32(reader, header + 4 * i);
    // The version is checked only after the header was read, so a section too short for its header
    // gives INVAL, not NOTSUP.
    if (reader->header.version != 1) return ZVCRASH_ERR_NOTSUP;
    return ZVCRASH_OK;
}

zvcrash_error_t zvcrash_async_cfe_reader_find_pc(const zvcrash_async_cfe_reader* reader, uint64_t pc, uint32_t* function_offset,
                                                 uint32_t* encoding) {
    const zvcrash_async_cfe_header& header = reader->header;
    // The count is widened before it is multiplied, so a 32-bit count cannot overflow. A common
    // array that does not fit refuses every lookup, even one that lands on a regular page.
    const uint8_t* common = sectionBytes(reader, header.common_encodings_offset, uint64_t{header.common_encodings_count} * 4);
    if (common == nullptr) return ZVCRASH_ERR_INVAL;
    // An empty index returns before anything else is done, which also keeps index_count - 1 below
    // from wrapping to UINT32_MAX.
    if (header.index_count == 0) return ZVCRASH_ERR_NOTFOUND;
    const uint8_t* index = sectionBytes(reader, header.index_offset, uint64_t{header.index_count} * kIndexEntrySize);
    if (index == nullptr) return ZVCRASH_ERR_INVAL;

    // The last index entry is a sentinel that only closes the range of the one before it.
    uint32_t first;
    auto indexKey = [&](uint32_t i) -> uint64_t { return load32(reader, index + i * kIndexEntrySize); };
    // The sentinel's key is left out of the search, so a pc past it still maps to the last real
    // page. For index keys {0x1000, 0x2000, sentinel 0x3000}, pc 0x5000 selects the page at
    // 0x2000.
    if (!searchSorted(header.index_count - 1, pc, indexKey, &first)) return ZVCRASH_ERR_NOTFOUND;
    const uint8_t* indexEntry = index + first * kIndexEntrySize;
    // The first function offset of this index entry is the base for the 24-bit offsets on a
    // compressed page.
    const uint32_t firstFunction = load32(reader, indexEntry);
    const uint32_t pageOffset = load32(reader, indexEntry + 4);

    // Only the kind word is mapped first, because the size of the page header depends on the kind.
    const uint8_t* kindBytes = sectionBytes(reader, pageOffset, 4);
    if (kindBytes == nullptr) return ZVCRASH_ERR_INVAL;
    const uint32_t kind = load32(reader, kindBytes);

    if (kind == kPageRegular) {
        const uint8_t* page = sectionBytes(reader, pageOffset, kRegularPageHeaderSize);
        if (page == nullptr) return ZVCRASH_ERR_INVAL;
        const uint16_t entriesOffset = load16(reader, page + 4);
        const uint16_t entryCount = load16(reader, page + 6);
        // entriesOffset is relative to the page, and the sum is taken in 64 bits so it cannot
        // wrap.
        const uint8_t* entries = sectionBytes(reader, uint64_t{pageOffset} + entriesOffset, uint64_t{entryCount} * kRegularEntrySize);
        if (entries == nullptr) return ZVCRASH_ERR_INVAL;
        uint32_t found;
        auto key = [&](uint32_t i) -> uint64_t { return load32(reader, entries + i * kRegularEntrySize); };
        // Regular entries are pairs of words. The first is the function's own offset, used
        // directly as the key, and the second is its encoding.
        if (!searchSorted(entryCount, pc, key, &found)) return ZVCRASH_ERR_NOTFOUND;
        *function_offset = load32(reader, entries + found * kRegularEntrySize);
        *encoding = load32(reader, entries + found * kRegularEntrySize + 4);
        return ZVCRASH_OK;
    }

    if (kind == kPageCompressed) {
        const uint8_t* page = sectionBytes(reader, pageOffset, kCompressedPageHeaderSize);
        if (page == nullptr) return ZVCRASH_ERR_INVAL;
        const uint16_t entriesOffset = load16(reader, page + 4);
        const uint16_t entryCount = load16(reader, page + 6);
        const uint16_t encodingsOffset = load16(reader, page + 8);
        const uint16_t encodingsCount = load16(reader, page + 10);
        const uint8_t* entries = sectionBytes(reader, uint64_t{pageOffset} + entriesOffset, uint64_t{entryCount} * kCompressedEntrySize);
        if (entries == nullptr) return ZVCRASH_ERR_INVAL;
        uint32_t found;
        auto key = [&](uint32_t i) -> uint64_t {
            // The low 24 bits are an offset from the index entry's first function. The key is
            // built in 64 bits, so base plus offset never wraps during the search.
            return uint64_t{firstFunction} + (load32(reader, entries + i * kCompressedEntrySize) & 0xffffff);
        };
        if (!searchSorted(entryCount, pc, key, &found)) return ZVCRASH_ERR_NOTFOUND;
        const uint32_t entry = load32(reader, entries + found * kCompressedEntrySize);
        // The top 8 bits index the common encodings first and the page's own encodings after them.
        // With 2 common encodings, index 1 gives common[1] and index 3 gives local[1].
        const uint32_t encodingIndex = entry >> 24;
        if (encodingIndex < header.common_encodings_count) {
            *encoding = load32(reader, common + encodingIndex * 4);
        } else {
            // encodingIndex is at most 255 and at least the common count here, so the difference
            // fits in a uint8_t.
            const uint8_t local = static_cast<uint8_t>(encodingIndex - header.common_encodings_count);
            const uint8_t* encodings = sectionBytes(reader, uint64_t{pageOffset} + encodingsOffset, uint64_t{encodingsCount} * 4);
            if (encodings == nullptr || local >= encodingsCount) return ZVCRASH_ERR_INVAL;
            *encoding = load32(reader, encodings + local * 4);
        }
        const uint64_t start = uint64_t{firstFunction} + (entry & 0xffffff);
        // A base near UINT32_MAX plus a 24-bit offset can pass 32 bits, and such a result cannot
        // be returned as a function offset.
        if (start > UINT32_MAX) return ZVCRASH_ERR_INVAL;
        *function_offset = static_cast<uint32_t>(start);
        return ZVCRASH_OK;
    }

    // The page kind is neither regular (2) nor compressed (3).
    return ZVCRASH_ERR_INVAL;
}

void zvcrash_async_cfe_reader_free(zvcrash_async_cfe_reader* reader) {}
