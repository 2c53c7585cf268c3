/*
 * Tests a walk storage against a simulated task and against this process, with a CountingTask
 * wrapped around the source so each test can count the reads and bytes that get past the copy.
 * Each test reserves a storage, begins a walk at a chosen stack pointer and reads through the
 * returned view. Stack contents are words derived from their own addresses, so a read from the
 * wrong place shows as a wrong word. The fixture frees the storage after every test.
 */
#include "crashreporter/async/unwind/zvcrash_async_walk_storage.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "crashreporter/async/testing/SimulatedTask.h"
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"

namespace {

using zvcrash::testing::CountingTask;
using zvcrash::testing::SimulatedTask;

constexpr uint64_t kPage = 4096;

// Each word depends only on its own address, so a byte taken from the wrong offset of the copy
// compares unequal.
uint64_t wordAt(uint64_t address) { return address * 0x9e3779b97f4a7c15ull; }

// Lays out length bytes as they would lie at start; a tail shorter than a word would stay zero,
// though every length used here is whole pages.
std::vector<uint8_t> stackBytes(uint64_t start, uint64_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint64_t at = 0; at + 8 <= length; at += 8) {
        const uint64_t word = wordAt(start + at);
        std::memcpy(bytes.data() + at, &word, 8);
    }
    return bytes;
}

class ZVCrashWalkStorage : public ::testing::Test {
protected:
    // Runs after every test, including one that stopped at a failed assertion, so the mapped stack
    // copy is always released.
    void TearDown() override { zvcrash_async_walk_storage_free(&storage_); }
    void reserve(size_t stackBytes) { ASSERT_EQ(ZVCRASH_OK, zvcrash_async_walk_storage_init(&storage_, stackBytes, 16)); }

    zvcrash_async_walk_storage storage_{};
};

TEST_F(ZVCrashWalkStorage, ReadsOfTheStackComeFromOneCopy) {
    reserve(ZVCRASH_WALK_STACK_BYTES);
    constexpr uint64_t kBase = 0x70000000, kLength = 16 * kPage;
    SimulatedTask simulated;
    simulated.map(kBase, stackBytes(kBase, kLength));
    CountingTask counting(simulated.task());
    const zvcrash_async_task_t view = zvcrash_async_walk_storage_begin(&storage_, counting.task(), nullptr, kBase + 0x128);
    // The storage is found from the view by its read function, so the source task itself gives
    // null.
    EXPECT_EQ(&storage_, zvcrash_async_walk_storage_of(view));
    EXPECT_EQ(nullptr, zvcrash_async_walk_storage_of(simulated.task()));

    // A walk's reads: saved words climbing the stack, some twice.
    for (uint64_t at = kBase + 0x128; at + 8 <= kBase + 3 * kPage; at += 40) {
        uint64_t word = 0;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_task_read_uint64(view, zvcrash_async_byteorder_direct(), at, 0, &word)) << at;
        EXPECT_EQ(wordAt(at), word);
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_task_read_uint64(view, zvcrash_async_byteorder_direct(), at, 0, &word)) << at;
    }
    // The first read wants 8 bytes at kBase+0x128 and reads a 32 KiB chunk ahead:
    // roundDown(kBase+0x130+0x8000) is kBase+8 pages, so one read covers every word up to kBase+3
    // pages, repeats included.
    EXPECT_EQ(1, counting.reads);
    // Below the stack pointer nothing is copied: the task answers.
    uint64_t word = 0;
    // kBase+0x100 lies below stack_start, outside the storage, so it goes straight to the task.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_task_read_uint64(view, zvcrash_async_byteorder_direct(), kBase + 0x100, 0, &word));
    EXPECT_EQ(wordAt(kBase + 0x100), word);
    EXPECT_EQ(2, counting.reads);
}

TEST_F(ZVCrashWalkStorage, TheCopyStopsAtTheStorageSize) {
    reserve(2 * kPage);
    constexpr uint64_t kBase = 0x70000000, kLength = 8 * kPage;
    SimulatedTask simulated;
    simulated.map(kBase, stackBytes(kBase, kLength));
    CountingTask counting(simulated.task());
    const zvcrash_async_task_t view = zvcrash_async_walk_storage_begin(&storage_, counting.task(), nullptr, kBase);

    // Words at the end of the storage, across it and past it are all the task's.
    for (uint64_t at : {kBase + 2 * kPage - 8, kBase + 2 * kPage - 4, kBase + 2 * kPage, kBase + 7 * kPage}) {
        uint8_t bytes[8];
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_task_memcpy(view, at, 0, bytes, sizeof bytes)) << at;
        EXPECT_EQ(0, std::memcmp(bytes, simulated.bytesAt(kBase).data() + (at - kBase), sizeof bytes)) << at;
    }
    // The first read ends at the storage's end; its read-ahead would reach kBase+10 pages but is
    // cut to the 2-page limit.
    EXPECT_EQ(2 * kPage, storage_.stack_copied);
    // After the 2-page copy, kBase+2p-4 takes 4 bytes from the copy and asks the task for the
    // other 4, and the last two reads lie past the capacity: 4+8+8 = 20 bytes beyond the copy.
    EXPECT_LE(counting.bytes, 2 * kPage + 32);
}

// A stack ends at a page that is not mapped, or at one that cannot be read (a guard page). The
// copy stops there, and reads at or across it get the task's own codes.
TEST_F(ZVCrashWalkStorage, ReadsAtAndAcrossTheEndOfTheStackGetTheTasksCodes) {
    struct Case {
        const char* name;
        bool simulated;
        bool guarded;
    };
    const Case cases[] = {
        {"simulated, unmapped after", true, false},
        {"simulated, guard page after", true, true},
        {"this process, unmapped after", false, false},
        {"this process, guard page after", false, true},
    };
    // The cases in this process protect and unmap whole kPage pages, while the storage halves
    // failing reads by the task's page size, so the two must match.
    ASSERT_EQ(static_cast<long>(kPage), sysconf(_SC_PAGESIZE));
    reserve(ZVCRASH_WALK_STACK_BYTES);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedTask simulated;
        uint8_t* area = nullptr;
        uint64_t base = 0x70000000;
        if (c.simulated) {
            simulated.map(base, stackBytes(base, 2 * kPage));
            if (c.guarded) simulated.mapZeroes(base + 2 * kPage, kPage, false);
        } else {
            area = static_cast<uint8_t*>(mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            ASSERT_NE(MAP_FAILED, static_cast<void*>(area));
            base = reinterpret_cast<uint64_t>(area);
            const std::vector<uint8_t> bytes = stackBytes(base, 2 * kPage);
            std::memcpy(area, bytes.data(), bytes.size());
            if (c.guarded) {
                ASSERT_EQ(0, mprotect(area + 2 * kPage, kPage, PROT_NONE));
            } else {
                ASSERT_EQ(0, munmap(area + 2 * kPage, kPage));
            }
        }
        const zvcrash_async_task_t source = c.simulated ? simulated.task() : zvcrash_async_task_self();
        const zvcrash_error_t past = c.guarded ? ZVCRASH_ERR_ACCESS : ZVCRASH_ERR_NOTFOUND;
        const uint64_t end = base + 2 * kPage;
        const zvcrash_async_task_t view = zvcrash_async_walk_storage_begin(&storage_, source, nullptr, base + 0x40);

        uint64_t word = 0;
        EXPECT_EQ(ZVCRASH_OK, zvcrash_async_task_read_uint64(view, zvcrash_async_byteorder_direct(), end - 8, 0, &word));
        EXPECT_EQ(wordAt(end - 8), word);
        // Whether the task copies a readable prefix or the storage halves a failing read (ends at
        // base+10, 5, 2, then 3 pages), the copy ends at the first unreadable page: 2 pages less
        // the 0x40 below the stack pointer.
        EXPECT_EQ(2 * kPage - 0x40, storage_.stack_copied);
        EXPECT_TRUE(storage_.stack_ended);
        // end-4 takes 4 bytes from the copy and asks the task for the 4 at end, so the task's own
        // code comes back unchanged.
        EXPECT_EQ(past, zvcrash_async_task_read_uint64(view, zvcrash_async_byteorder_direct(), end - 4, 0, &word));
        EXPECT_EQ(past, zvcrash_async_task_read_uint64(view, zvcrash_async_byteorder_direct(), end, 0, &word));
        EXPECT_EQ(past, zvcrash_async_task_read_uint64(view, zvcrash_async_byteorder_direct(), end + 64, 0, &word));
        // What lies before the end is still read from the copy.
        EXPECT_EQ(ZVCRASH_OK, zvcrash_async_task_read_uint64(view, zvcrash_async_byteorder_direct(), base + 0x48, 0, &word));
        EXPECT_EQ(wordAt(base + 0x48), word);
        // In the guarded case all three pages are still mapped; otherwise the third was unmapped
        // already.
        if (area != nullptr) munmap(area, c.guarded ? 3 * kPage : 2 * kPage);
    }
}

TEST_F(ZVCrashWalkStorage, AStackPointerOnAGuardPageCopiesFromThePageAbove) {
    reserve(ZVCRASH_WALK_STACK_BYTES);
    constexpr uint64_t kGuard = 0x70000000, kBase = kGuard + kPage;
    SimulatedTask simulated;
    simulated.mapZeroes(kGuard, kPage, false);
    simulated.map(kBase, stackBytes(kBase, 12 * kPage));
    CountingTask counting(simulated.task());
    // The stack pointer sits 24 bytes below the top of the unreadable guard page.
    const zvcrash_async_task_t view = zvcrash_async_walk_storage_begin(&storage_, counting.task(), nullptr, kGuard + kPage - 24);

    uint64_t word = 0;
    // Nothing from the stack pointer on can be read, so the storage moves its start up to kBase
    // and gives up 24 bytes of capacity; the stack pointer now lies below the storage, and the
    // task answers with its own error.
    EXPECT_EQ(ZVCRASH_ERR_ACCESS, zvcrash_async_task_read_uint64(view, zvcrash_async_byteorder_direct(), kGuard + kPage - 24, 0, &word));
    const int readsBefore = counting.reads;
    for (uint64_t at = kBase; at < kBase + 4 * kPage; at += 256) {
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_task_read_uint64(view, zvcrash_async_byteorder_direct(), at, 0, &word)) << at;
        EXPECT_EQ(wordAt(at), word);
    }
    EXPECT_EQ(kBase, storage_.stack_start);
    // The read at kBase reads ahead to kBase+8 pages, which covers all four pages of the loop.
    EXPECT_LE(counting.reads - readsBefore, 2);
}

// Image memory: what an image of the list holds a copy of is read from it without asking the
// task; memory outside every copy is the task's, codes and all.
TEST_F(ZVCrashWalkStorage, ImageTablesComeFromTheImagesCopiesAndOtherMemoryFromTheTask) {
    reserve(ZVCRASH_WALK_STACK_BYTES);
    zvcrash_async_image_list images;
    zvcrash_async_image_list_init(&images, zvcrash_async_task_self());
    zvcrash_async_image_feeder feeder;
    zvcrash_async_image_feeder_init(&feeder, &images);
    // Reading the list is bracketed by set_reading in the same way viewRead brackets it.
    zvcrash_async_image_list_set_reading(&images, true);
    const zvcrash_async_image* image = zvcrash_async_image_list_next(&images, nullptr);
    zvcrash_async_image_list_set_reading(&images, false);
    ASSERT_NE(nullptr, image);
    ASSERT_EQ(ZVCRASH_ASYNC_IMAGE_FORMAT_ELF, image->format);
    const zvcrash_async_mobject& frames = image->elf.eh_frame_copy;
    ASSERT_GT(frames.length, 64u);

    auto* area = static_cast<uint8_t*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(area));
    ASSERT_EQ(0, mprotect(area + kPage, kPage, PROT_NONE));
    area[8] = 0x77;
    CountingTask counting(zvcrash_async_task_self());
    // No stack: only image memory is read below.
    const zvcrash_async_task_t view = zvcrash_async_walk_storage_begin(&storage_, counting.task(), &images, UINT64_MAX);
    const int readsBefore = counting.reads;

    uint8_t bytes[32];
    const uint64_t inTable = frames.task_address + frames.length / 2;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_task_memcpy(view, inTable, 0, bytes, sizeof bytes));
    EXPECT_EQ(0, std::memcmp(bytes, reinterpret_cast<const void*>(inTable), sizeof bytes));
    // The middle of the frame table copy is answered from the image's copy, without any read of
    // the task.
    EXPECT_EQ(readsBefore, counting.reads);

    // Mapped but in no table copy; unreadable; not mapped at all.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_task_memcpy(view, reinterpret_cast<uint64_t>(area), 8, bytes, 1));
    EXPECT_EQ(0x77, bytes[0]);
    EXPECT_EQ(ZVCRASH_ERR_ACCESS, zvcrash_async_task_memcpy(view, reinterpret_cast<uint64_t>(area) + kPage, 0, bytes, 8));
    ASSERT_EQ(0, munmap(area, 2 * kPage));
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, zvcrash_async_task_memcpy(view, reinterpret_cast<uint64_t>(area), 0, bytes, 8));
    // The three reads outside every copy each reached the task exactly once.
    EXPECT_EQ(readsBefore + 3, counting.reads);
    zvcrash_async_image_list_free(&images);
}

}  // namespace
