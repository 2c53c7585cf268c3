/*
 * Builds the bytes of an "__unwind_info" section. Pages are encoded as they are added (regular or
 * compressed second-level pages, or raw bytes) and kept in insertion order with their function
 * offsets. build() lays out the 28-byte header, the common encodings, one first-level index entry
 * per page plus a closing one, and then the pages, each padded to 4 bytes. Setters return the
 * builder so calls chain, and build() leaves it unchanged, so it can be called again. Every value
 * is written in host byte order.
 */
#include "crashreporter/async/testing/CompactUnwindTesting.h"

#include <cstring>

namespace zvcrash::testing {

namespace {
// Appends value's bytes as they lie in memory, so the template argument sets the width:
// put<uint16_t>(out, 8) adds 2 bytes.
template <typename T>
void put(std::vector<uint8_t>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}
}  // namespace

CompactUnwindSectionBuilder& CompactUnwindSectionBuilder::commonEncodings(std::vector<uint32_t> encodings) {
    common_ = std::move(encodings);
    return *this;
}

CompactUnwindSectionBuilder& CompactUnwindSectionBuilder::regularPage(uint32_t functionOffset,
                                                                      std::vector<std::pair<uint32_t, uint32_t>> entries) {
    std::vector<uint8_t> page;
    // Regular page header: kind 2, entries starting at byte 8 right after this 8-byte header, then
    // the entry count truncated to 16 bits; each entry takes 8 bytes.
    put<uint32_t>(page, 2);
    put<uint16_t>(page, 8);
    put<uint16_t>(page, static_cast<uint16_t>(entries.size()));
    for (auto [offset, encoding] : entries) {
        put(page, offset);
        put(page, encoding);
    }
    return rawPage(functionOffset, std::move(page));
}

CompactUnwindSectionBuilder& CompactUnwindSectionBuilder::compressedPage(uint32_t functionOffset,
                                                                         std::vector<std::pair<uint32_t, uint8_t>> entries,
                                                                         std::vector<uint32_t> localEncodings) {
    std::vector<uint8_t> page;
    // The header is 12 bytes, so entries start at 12 and the local encodings follow the 4-byte
    // entries: with 3 entries they start at 12 + 12 = 24.
    const auto entriesOffset = static_cast<uint16_t>(12);
    const auto encodingsOffset = static_cast<uint16_t>(12 + 4 * entries.size());
    put<uint32_t>(page, 3);
    put(page, entriesOffset);
    put<uint16_t>(page, static_cast<uint16_t>(entries.size()));
    put(page, encodingsOffset);
    put<uint16_t>(page, static_cast<uint16_t>(localEncodings.size()));
    // The index goes in the top 8 bits and the offset in the low 24, so offsets above 0xffffff
    // lose their high bits; offset 0x40 with index 2 gives 0x02000040.
    for (auto [offset, index] : entries) put<uint32_t>(page, (uint32_t{index} << 24) | (offset & 0xffffff));
    for (uint32_t encoding : localEncodings) put(page, encoding);
    return rawPage(functionOffset, std::move(page));
}

CompactUnwindSectionBuilder& CompactUnwindSectionBuilder::rawPage(uint32_t functionOffset, std::vector<uint8_t> bytes) {
    pages_.push_back(Page{functionOffset, std::move(bytes)});
    return *this;
}

CompactUnwindSectionBuilder& CompactUnwindSectionBuilder::sentinel(uint32_t functionOffset) {
    hasSentinel_ = true;
    sentinel_ = functionOffset;
    return *this;
}

CompactUnwindSectionBuilder& CompactUnwindSectionBuilder::version(uint32_t version) {
    version_ = version;
    return *this;
}

std::vector<uint8_t> CompactUnwindSectionBuilder::build() const {
    // Seven 32-bit header words make 28 bytes. The personality count is written as 0, so the index
    // starts where the personalities would.
    const uint32_t commonOffset = 28;
    const uint32_t personalitiesOffset = commonOffset + 4 * static_cast<uint32_t>(common_.size());
    const uint32_t indexOffset = personalitiesOffset;
    // The extra entry closes the index, so a builder with no pages still writes one entry.
    const uint32_t indexCount = static_cast<uint32_t>(pages_.size()) + 1;
    // Index entries are 12 bytes each (function offset, page offset, a zero word). With 2 common
    // encodings and 1 page, the index is at 36 and the page at 36 + 24 = 60.
    uint32_t pageOffset = indexOffset + 12 * indexCount;

    std::vector<uint8_t> out;
    put(out, version_);
    put(out, commonOffset);
    put<uint32_t>(out, static_cast<uint32_t>(common_.size()));
    put(out, personalitiesOffset);
    put<uint32_t>(out, 0);
    put(out, indexOffset);
    put(out, indexCount);
    for (uint32_t encoding : common_) put(out, encoding);
    for (const Page& page : pages_) {
        put(out, page.functionOffset);
        put(out, pageOffset);
        put<uint32_t>(out, 0);
        // Advances by the padded size, matching the padding in the second loop; a 10-byte raw page
        // moves the next offset by 12.
        pageOffset += static_cast<uint32_t>((page.bytes.size() + 3) & ~size_t{3});
    }
    // Without a sentinel, the closing entry lies 0x1000 past the last-added page's function
    // offset, or is 0 when there are no pages.
    const uint32_t last = pages_.empty() ? 0 : pages_.back().functionOffset + 0x1000;
    put(out, hasSentinel_ ? sentinel_ : last);
    put<uint32_t>(out, 0);
    put<uint32_t>(out, 0);
    for (const Page& page : pages_) {
        out.insert(out.end(), page.bytes.begin(), page.bytes.end());
        out.resize((out.size() + 3) & ~size_t{3});
    }
    return out;
}

}  // namespace zvcrash::testing
