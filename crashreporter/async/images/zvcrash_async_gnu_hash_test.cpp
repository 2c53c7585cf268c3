#include "crashreporter/async/images/zvcrash_async_gnu_hash.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <vector>

#include "crashreporter/async/images/zvcrash_async_elf.h"
#include "crashreporter/async/testing/LoaderListTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"

namespace {

using zvcrash::testing::CountingTask;
using zvcrash::testing::SimulatedTask;

constexpr uint64_t kTable = 0x40000010;

// A table as laid out in an image: the four header words, the bloom filter (zeroes), the buckets
// and the chain words, whatever the header says of their number.
std::vector<uint8_t> table(uint32_t nbuckets, uint32_t symoffset, uint32_t bloomWords, const std::vector<uint32_t>& buckets,
                           const std::vector<uint32_t>& chains) {
    std::vector<uint32_t> words = {nbuckets, symoffset, bloomWords, 6};
    words.resize(words.size() + bloomWords * sizeof(uintptr_t) / sizeof(uint32_t));
    words.insert(words.end(), buckets.begin(), buckets.end());
    words.insert(words.end(), chains.begin(), chains.end());
    std::vector<uint8_t> bytes(words.size() * sizeof(uint32_t));
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// The table with one of its header words replaced.
std::vector<uint8_t> withHeader(std::vector<uint8_t> bytes, size_t word, uint32_t value) {
    std::memcpy(bytes.data() + word * sizeof(uint32_t), &value, sizeof(value));
    return bytes;
}

// n chain words of which only the last (when ends) marks the end of its chain.
std::vector<uint32_t> chain(size_t n, bool ends) {
    std::vector<uint32_t> words(n, 0x1234);
    if (ends && n > 0) words.back() |= 1;
    return words;
}

TEST(ZVCrashGnuHash, AnIntactTableGivesOnePastTheLastSymbolItsChainsReach) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t expected;
    };
    std::vector<uint32_t> threeBuckets = {0x10, 0x11, 0x20, 0x21, 0x30, 0x30, 0x31};
    const Case cases[] = {
        {"three chains, the last of three symbols", table(4, 1, 1, {1, 0, 3, 5}, threeBuckets), 8},
        {"the highest chain in an earlier bucket", table(2, 1, 1, {3, 1}, {0x10, 0x11, 0x20, 0x21}), 5},
        {"every bucket empty: the symbols the table leaves out", table(2, 4, 1, {0, 0}, {}), 4},
        {"a chain read in several pieces", table(1, 2, 1, {2}, chain(300, true)), 302},
    };
    for (const Case& c : cases) {
        SimulatedTask task;
        task.map(kTable, c.bytes);
        uint32_t count = 0;
        ASSERT_TRUE(zvcrash_async_gnu_hash_symbol_count(task.task(), kTable, kTable + c.bytes.size(), 100000, &count)) << c.what;
        EXPECT_EQ(c.expected, count) << c.what;
    }
}

TEST(ZVCrashGnuHash, ADamagedTableFailsAfterABoundedNumberOfReadsWithinTheImage) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // The image's end past the table's bytes, and the symbols that fit.
        uint64_t endPast;
        uint64_t maxCount;
        int maxReads;
    };
    const Case cases[] = {
        {"a bucket count that runs past the image", withHeader(table(1, 1, 1, {1}, chain(4, true)), 0, 0x000fffff), 0, 1000, 1},
        {"more buckets than any table has", withHeader(table(1, 1, 1, {1}, chain(4, true)), 0, 0xffffffff), 1u << 30, 1000, 1},
        {"a bloom filter that runs past the image", withHeader(table(1, 1, 1, {1}, chain(4, true)), 2, 0xffffffff), 0, 1000, 1},
        {"no bucket at all", table(0, 1, 1, {}, {}), 0, 1000, 1},
        {"a bucket past the symbols that fit", table(2, 1, 1, {1, 0xfffffff0}, chain(4, true)), 0, 1000, 2},
        {"a chain without its end marker, to the image's end", table(1, 1, 1, {1}, chain(5000, false)), 0, 100000, 60},
        {"a chain longer than the symbols that fit", table(1, 1, 1, {1}, chain(5000, false)), 0, 1000, 12},
        {"a table the image claims but memory does not hold", table(4, 1, 1, {1, 2}, {}), 1u << 20, 1000, 2},
        {"a chain into memory that cannot be read", table(1, 1, 1, {1}, chain(100, false)), 1u << 20, 100000, 3},
    };
    for (const Case& c : cases) {
        SimulatedTask memory;
        memory.map(kTable, c.bytes);
        CountingTask counted(memory.task());
        uint32_t count = 0;
        EXPECT_FALSE(zvcrash_async_gnu_hash_symbol_count(counted.task(), kTable, kTable + c.bytes.size() + c.endPast, c.maxCount, &count))
            << c.what << ": " << count;
        EXPECT_LE(counted.reads, c.maxReads) << c.what;
        // At most one piece asked for past what memory holds.
        EXPECT_LE(counted.bytes, c.bytes.size() + 512) << c.what;
    }
}

TEST(ZVCrashGnuHash, AChainThatNeverEndsIsReadNoFurtherThanTheReadBudget) {
    // Four million chain words and more, none marking an end, in an image that claims more still.
    const std::vector<uint8_t> bytes = table(1, 1, 1, {1}, chain(ZVCRASH_GNU_HASH_MAX_WORDS + 4096, false));
    SimulatedTask memory;
    memory.map(kTable, bytes);
    CountingTask counted(memory.task());
    uint32_t count = 0;
    EXPECT_FALSE(zvcrash_async_gnu_hash_symbol_count(counted.task(), kTable, kTable + (uint64_t{1} << 32), UINT32_MAX, &count));
    EXPECT_LE(counted.bytes, ZVCRASH_GNU_HASH_MAX_WORDS * sizeof(uint32_t) + 64);
    // Pieces of at most 128 words, one more where a piece meets a page's end.
    EXPECT_LE(counted.reads, static_cast<int>(ZVCRASH_GNU_HASH_MAX_WORDS / 128 + ZVCRASH_GNU_HASH_MAX_WORDS * 4 / 4096 + 4));
}

TEST(ZVCrashGnuHash, AnUnreadablePageAfterTheTableFailsNoReadOfTheWordsBeforeIt) {
    // The chain's end marker is the last word of a page; nothing is mapped after it, though the
    // image claims more.
    const uint64_t pageEnd = 0x40003000;
    std::vector<uint8_t> bytes = table(1, 1, 1, {1}, {});
    const uint64_t start = pageEnd - bytes.size() - 50 * sizeof(uint32_t);
    bytes = table(1, 1, 1, {1}, chain(50, true));
    ASSERT_EQ(pageEnd, start + bytes.size());
    SimulatedTask task;
    task.map(start, bytes);
    uint32_t count = 0;
    ASSERT_TRUE(zvcrash_async_gnu_hash_symbol_count(task.task(), start, pageEnd + 0x10000, 100000, &count));
    EXPECT_EQ(51u, count);
}

TEST(ZVCrashGnuHash, AnImageWithADamagedTableIsReadWithinItsExtentAndGetsNoSymbols) {
    std::vector<uint8_t> image = zvcrash::testing::vdsoImageBytes();
    ASSERT_FALSE(image.empty());
    const zvcrash::testing::ElfImageLayout layout = zvcrash::testing::elfImageLayout(image);
    ASSERT_NE(0u, layout.dynamic);
    ASSERT_NE(0u, layout.gnuHash) << "the vDSO has no GNU hash table";
    // Without its SysV table the GNU one alone gives the count.
    for (uint64_t offset = layout.dynamic;; offset += sizeof(ElfW(Dyn))) {
        ElfW(Dyn) dyn;
        std::memcpy(&dyn, &image[offset], sizeof(dyn));
        if (dyn.d_tag == DT_NULL) break;
        if (dyn.d_tag == DT_HASH) {
            dyn.d_tag = DT_DEBUG;
            std::memcpy(&image[offset], &dyn, sizeof(dyn));
        }
    }
    constexpr uint64_t kImage = 0x50000000;
    uint32_t intactCount = 0;
    {
        SimulatedTask task;
        task.map(kImage, image);
        zvcrash_async_elf elf;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_init_in_place(&elf, task.task(), "intact", kImage));
        intactCount = elf.dynsym_count;
        ASSERT_NE(0u, intactCount);
    }

    uint32_t header[4];
    std::memcpy(header, &image[layout.gnuHash], sizeof(header));
    const uint64_t chains = layout.gnuHash + 16 + uint64_t{header[2]} * sizeof(uintptr_t) + uint64_t{header[0]} * 4;
    const uint64_t chainWords = intactCount - header[1];
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>& image, uint64_t table, uint64_t chains, uint64_t chainWords);
        // Whether the table then gives no count at all.
        bool uncounted;
    };
    const Case cases[] = {
        {"a bucket count of 2^24 - 1",
         [](std::vector<uint8_t>& b, uint64_t t, uint64_t, uint64_t) {
             const uint32_t huge = 0x00ffffff;
             std::memcpy(&b[t], &huge, 4);
         },
         true},
        {"a bloom filter of 2^32 - 1 words",
         [](std::vector<uint8_t>& b, uint64_t t, uint64_t, uint64_t) {
             const uint32_t huge = 0xffffffff;
             std::memcpy(&b[t + 8], &huge, 4);
         },
         true},
        {"a bucket past every symbol",
         [](std::vector<uint8_t>& b, uint64_t t, uint64_t, uint64_t) {
             uint32_t bloomWords;
             std::memcpy(&bloomWords, &b[t + 8], 4);
             const uint32_t huge = 0xfffffff0;
             std::memcpy(&b[t + 16 + bloomWords * sizeof(uintptr_t)], &huge, 4);
         },
         true},
        {"chains whose end markers are gone",
         [](std::vector<uint8_t>& b, uint64_t, uint64_t c, uint64_t n) {
             for (uint64_t i = 0; i < n; ++i) b[c + i * 4] &= 0xfe;
         },
         false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged = image;
        c.damage(damaged, layout.gnuHash, chains, chainWords);
        SimulatedTask memory;
        memory.map(kImage, damaged);
        CountingTask counted(memory.task());
        zvcrash_async_elf elf;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_init_in_place(&elf, counted.task(), "damaged", kImage)) << c.what;
        if (c.uncounted) {
            EXPECT_EQ(0u, elf.dynsym_count) << c.what;
            EXPECT_EQ(0u, elf.dynsym) << c.what;
        } else if (elf.dynsym != 0) {
            // Whatever the walk went on to read as chains, no more symbols than fit in the image.
            EXPECT_LE(elf.dynsym + uint64_t{elf.dynsym_count} * sizeof(ElfW(Sym)), kImage + damaged.size()) << c.what;
        }
        // The headers, the dynamic section and the table, each read about once.
        EXPECT_LE(counted.bytes, 2 * damaged.size()) << c.what;
        EXPECT_LE(counted.reads, 400) << c.what;
    }
}

}  // namespace
