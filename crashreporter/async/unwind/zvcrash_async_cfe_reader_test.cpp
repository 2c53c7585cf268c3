/*
 * Tests the compact unwind reader against sections produced by the testing builder and mapped into
 * a simulated task at a fixed address. MappedSection owns the task and the memory object, and
 * opens a new x86-64 reader for each lookup, so every case goes through init and find_pc together.
 * The cases cover which CPU types and versions are accepted, lookups across regular and compressed
 * pages, and damaged sections that must give INVAL or NOTFOUND.
 */
#include "crashreporter/async/unwind/zvcrash_async_cfe_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "crashreporter/async/testing/CompactUnwindTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"

namespace {

using zvcrash::testing::CompactUnwindSectionBuilder;
using zvcrash::testing::SimulatedTask;

constexpr uint32_t kCpuX86_64 = 0x1000007;
constexpr uint64_t kSectionAddress = 0x200000;

// A section mapped from a simulated task, with a reader over it.
class MappedSection {
public:
    explicit MappedSection(std::vector<uint8_t> bytes) {
        // The length is taken before the vector is moved into the task.
        const uint64_t length = bytes.size();
        task_.map(kSectionAddress, std::move(bytes));
        EXPECT_EQ(ZVCRASH_OK, zvcrash_async_mobject_init(&mobj_, task_.task(), kSectionAddress, length, true));
    }
    // The memory object is freed in the destructor body, which runs before the members are
    // destroyed, so task_ is still alive when the mapping is released.
    ~MappedSection() { zvcrash_async_mobject_free(&mobj_); }
    const zvcrash_async_mobject* mobject() const { return &mobj_; }

    // Each call opens and frees its own reader, so a lookup never depends on an earlier one.
    zvcrash_error_t find(uint64_t pc, uint32_t* function, uint32_t* encoding) {
        zvcrash_async_cfe_reader reader;
        zvcrash_error_t error = zvcrash_async_cfe_reader_init(&reader, &mobj_, kCpuX86_64);
        if (error != ZVCRASH_OK) return error;
        error = zvcrash_async_cfe_reader_find_pc(&reader, pc, function, encoding);
        zvcrash_async_cfe_reader_free(&reader);
        return error;
    }

private:
    // task_ is declared before mobj_, so it is built first and destroyed last.
    SimulatedTask task_;
    zvcrash_async_mobject mobj_{};
};

TEST(ZVCrashCfeReader, AcceptsKnownCpuTypesAndVersionOne) {
    MappedSection section(CompactUnwindSectionBuilder().regularPage(0x1000, {{0x1000, 0x01000000}}).build());
    zvcrash_async_cfe_reader reader;
    // One reader is reused here. Each init call sets its fields again before checking anything
    // that depends on them.
    for (uint32_t cpu : {7u, 0x1000007u, 0x100000cu}) EXPECT_EQ(ZVCRASH_OK, zvcrash_async_cfe_reader_init(&reader, section.mobject(), cpu));
    // Any CPU type other than the three accepted ones must be refused.
    for (uint32_t cpu : {0u, 12u, 18u, 0x1000012u})
        EXPECT_EQ(ZVCRASH_ERR_NOTSUP, zvcrash_async_cfe_reader_init(&reader, section.mobject(), cpu));

    MappedSection version2(CompactUnwindSectionBuilder().version(2).build());
    EXPECT_EQ(ZVCRASH_ERR_NOTSUP, zvcrash_async_cfe_reader_init(&reader, version2.mobject(), kCpuX86_64));

    // A section too short for its header.
    MappedSection truncated(std::vector<uint8_t>(20, 0));
    // 20 bytes is less than the 28-byte header of seven 32-bit fields, so sectionBytes returns
    // null during init.
    EXPECT_EQ(ZVCRASH_ERR_INVAL, zvcrash_async_cfe_reader_init(&reader, truncated.mobject(), kCpuX86_64));
}

TEST(ZVCrashCfeReader, RegularPagesAcrossTheFirstLevelIndex) {
    MappedSection section(CompactUnwindSectionBuilder()
                              .regularPage(0x1000, {{0x1000, 0xa1}, {0x1040, 0xa2}, {0x1100, 0xa3}})
                              .regularPage(0x2000, {{0x2000, 0xb1}, {0x2800, 0xb2}})
                              .sentinel(0x3000)
                              .build());
    struct Case {
        uint64_t pc;
        zvcrash_error_t error;
        uint32_t function;
        uint32_t encoding;
    };
    // Worked case: for pc 0x1fff the first level searches only 0x1000 and 0x2000, because the
    // sentinel at 0x3000 is left out, and picks the page at 0x1000. Within that page the last
    // entry at or below the pc is 0x1100, whose encoding is 0xa3.
    const Case cases[] = {
        {0x0fff, ZVCRASH_ERR_NOTFOUND, 0, 0},  // below the first entry
        {0x1000, ZVCRASH_OK, 0x1000, 0xa1},
        {0x103f, ZVCRASH_OK, 0x1000, 0xa1},
        {0x1040, ZVCRASH_OK, 0x1040, 0xa2},
        {0x1fff, ZVCRASH_OK, 0x1100, 0xa3},
        {0x2000, ZVCRASH_OK, 0x2000, 0xb1},
        {0x2900, ZVCRASH_OK, 0x2800, 0xb2},
        // The last searchable first-level entry covers what lies past it.
        {0x5000, ZVCRASH_OK, 0x2800, 0xb2},
    };
    for (const Case& c : cases) {
        uint32_t function = 0, encoding = 0;
        EXPECT_EQ(c.error, section.find(c.pc, &function, &encoding)) << std::hex << c.pc;
        // A failed lookup leaves no defined outputs, so only the error code is compared.
        if (c.error != ZVCRASH_OK) continue;
        EXPECT_EQ(c.function, function) << std::hex << c.pc;
        EXPECT_EQ(c.encoding, encoding) << std::hex << c.pc;
    }
}

TEST(ZVCrashCfeReader, CompressedPagesSelectCommonThenLocalEncodings) {
    // Two common encodings: index 2, the common count, is the page's first own encoding.
    MappedSection section(CompactUnwindSectionBuilder()
                              .commonEncodings({0xc0, 0xc1})
                              .compressedPage(0x4000, {{0x0, 1}, {0x20, 2}, {0x60, 3}, {0x80, 0}}, {0x10, 0x11})
                              .build());
    struct Case {
        uint64_t pc;
        uint32_t function;
        uint32_t encoding;
    };
    // Keys are 0x4000 plus each entry's offset. pc 0x4030 lands on the entry at 0x4020, whose
    // index 2 equals the common count, so it selects local[0], 0x10. Index 0 at 0x4080 selects
    // common[0], 0xc0.
    const Case cases[] = {{0x4000, 0x4000, 0xc1}, {0x4030, 0x4020, 0x10}, {0x4060, 0x4060, 0x11}, {0x4fff, 0x4080, 0xc0}};
    for (const Case& c : cases) {
        uint32_t function = 0, encoding = 0;
        ASSERT_EQ(ZVCRASH_OK, section.find(c.pc, &function, &encoding)) << std::hex << c.pc;
        EXPECT_EQ(c.function, function) << std::hex << c.pc;
        EXPECT_EQ(c.encoding, encoding) << std::hex << c.pc;
    }
    uint32_t function, encoding;
    // 0x3fff lies below the page's first function, so the first-level search itself fails.
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, section.find(0x3fff, &function, &encoding));
}

TEST(ZVCrashCfeReader, CompressedIndexPastThePageEncodingsIsRefused) {
    // With one common encoding, index 3 becomes local index 2, but the page holds only two
    // encodings, so the lookup is refused.
    MappedSection section(CompactUnwindSectionBuilder().commonEncodings({0xc0}).compressedPage(0x1000, {{0, 3}}, {0x10, 0x11}).build());
    uint32_t function, encoding;
    EXPECT_EQ(ZVCRASH_ERR_INVAL, section.find(0x1000, &function, &encoding));
}

TEST(ZVCrashCfeReader, MalformedSectionsGiveInvalidArgument) {
    uint32_t function, encoding;
    // A page of unknown kind.
    MappedSection badKind(CompactUnwindSectionBuilder().rawPage(0x1000, {4, 0, 0, 0, 8, 0, 0, 0}).build());
    // The page's first word, its kind, is neither 2 nor 3, so the lookup falls through to the
    // final INVAL.
    EXPECT_EQ(ZVCRASH_ERR_INVAL, badKind.find(0x1000, &function, &encoding));

    // A regular page that claims more entries than the section holds.
    MappedSection longPage(CompactUnwindSectionBuilder().rawPage(0x1000, {2, 0, 0, 0, 8, 0, 200, 0}).build());
    // 200 entries of 8 bytes each run far past the end of the section, so mapping the entry array
    // fails.
    EXPECT_EQ(ZVCRASH_ERR_INVAL, longPage.find(0x1000, &function, &encoding));

    // A page offset past the section's end.
    std::vector<uint8_t> bytes = CompactUnwindSectionBuilder().regularPage(0x1000, {{0x1000, 1}}).build();
    // These offsets take the first index entry to start right after the 28-byte header. Its page
    // offset is the second word, 4 bytes in, and setting two of its bytes to 0xff moves that
    // offset beyond the mapping.
    bytes[28 + 4] = 0xff;
    bytes[28 + 5] = 0xff;
    MappedSection farPage(bytes);
    EXPECT_EQ(ZVCRASH_ERR_INVAL, farPage.find(0x1000, &function, &encoding));

    // A common-encodings array and a first-level index larger than the section.
    bytes = CompactUnwindSectionBuilder().regularPage(0x1000, {{0x1000, 1}}).build();
    std::vector<uint8_t> bigCommon = bytes;
    // Byte 8 lies in common_encodings_count, the third header field. Raising it makes the common
    // array run past the section, and that check comes before the index is read.
    bigCommon[8] = 0xff;
    MappedSection commonTooLong(bigCommon);
    EXPECT_EQ(ZVCRASH_ERR_INVAL, commonTooLong.find(0x1000, &function, &encoding));
    std::vector<uint8_t> bigIndex = bytes;
    // Byte 24 lies in index_count, the seventh header field, so the index claims more entries than
    // the section holds.
    bigIndex[24] = 0xff;
    MappedSection indexTooLong(bigIndex);
    EXPECT_EQ(ZVCRASH_ERR_INVAL, indexTooLong.find(0x1000, &function, &encoding));

    // No first-level entries at all, and only the sentinel.
    std::vector<uint8_t> empty = bytes;
    empty[24] = 0;
    MappedSection noIndex(empty);
    // The index count check happens after the common array is mapped, so this gives NOTFOUND, not
    // INVAL.
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, noIndex.find(0x1000, &function, &encoding));
    MappedSection sentinelOnly(CompactUnwindSectionBuilder().build());
    // With only the sentinel, the first-level search covers zero entries and returns false.
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, sentinelOnly.find(0x1000, &function, &encoding));
}

}  // namespace
