/*
 * Tests the page arena and the crash-path page routines by checking where blocks land, how far the
 * top falls as blocks go back, and what bytes they read as. The first three tests use private
 * arenas, so they need no crash state. The last test reserves the process-wide crash arena, begins
 * a crash on the test thread, and ends it again. Because that reservation happens only once per
 * process, a second reserve keeps the first size.
 */
#include "crashreporter/async/memory/zvcrash_async_arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crashreporter/async/memory/zvcrash_async_mobject.h"

namespace {

// The arena rounds with the same sysconf page size, so every block offset and top checked below is
// a whole number of kPage.
const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// Owns one arena for the length of a test, so that the reserved address space is unmapped on every
// exit path. Copying is deleted because two copies would munmap the same base.
class Arena {
public:
    explicit Arena(uint64_t pages) { EXPECT_EQ(ZVCRASH_OK, zvcrash_async_arena_init(&arena, pages * kPage)); }
    ~Arena() { zvcrash_async_arena_free(&arena); }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // Returns nullptr on failure, since arena_take stores nothing then. The EXPECT names the
    // length so that a failed take inside a loop can still be told apart.
    void* take(uint64_t bytes) {
        void* block = nullptr;
        EXPECT_EQ(ZVCRASH_OK, zvcrash_async_arena_take(&arena, bytes, &block)) << bytes << " bytes";
        return block;
    }
    uint64_t topPages() const { return arena.top / kPage; }

    zvcrash_async_arena arena{};
};

bool allBytesAre(const void* block, uint64_t length, uint8_t value) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (uint64_t i = 0; i < length; ++i)
        if (bytes[i] != value) return false;
    return true;
}

TEST(ZVCrashArena, TheRoomOfBlocksGivenBackIsReusedOnceNoNewerOneIsHeld) {
    // Blocks of 1, 3 and 2 pages at pages 0, 1 and 4, given back in every kind of order.
    struct Case {
        const char* name;
        int order[3];
        uint64_t topsAfter[3];
    };
    // Giving a block back lowers the top only when no newer block is still held. For example,
    // "middle, newest, oldest" first marks block 1 released with the top still at 6. Giving back
    // block 2 then pops both, leaving the top at block 1's offset, page 1.
    const Case cases[] = {
        {"newest first", {2, 1, 0}, {4, 1, 0}},
        {"oldest first", {0, 1, 2}, {6, 6, 0}},
        {"middle, newest, oldest", {1, 2, 0}, {6, 1, 0}},
        {"middle, oldest, newest", {1, 0, 2}, {6, 6, 0}},
    };
    for (const Case& c : cases) {
        Arena arena(16);
        // 3 * kPage - 100 rounds up to three pages, so the blocks sit at pages 0, 1 and 4 and the
        // top is at 6.
        void* blocks[3] = {arena.take(kPage), arena.take(3 * kPage - 100), arena.take(2 * kPage)};
        ASSERT_EQ(6u, arena.topPages()) << c.name;
        EXPECT_EQ(arena.arena.base, blocks[0]) << c.name;
        EXPECT_EQ(arena.arena.base + 4 * kPage, blocks[2]) << c.name;
        for (int i = 0; i < 3; ++i) {
            zvcrash_async_arena_give(&arena.arena, blocks[c.order[i]]);
            EXPECT_EQ(c.topsAfter[i], arena.topPages()) << c.name << ", after giving back block " << c.order[i];
        }
        EXPECT_EQ(0u, arena.arena.block_count) << c.name;
        // A block given back twice, or a pointer that starts none, changes nothing.
        zvcrash_async_arena_give(&arena.arena, blocks[0]);
        // With no block held, this lands at the base, which puts the top at one page. The pointer
        // 8 bytes inside it starts no block, so giving it back is ignored.
        void* again = arena.take(kPage);
        zvcrash_async_arena_give(&arena.arena, static_cast<uint8_t*>(again) + 8);
        EXPECT_EQ(1u, arena.topPages()) << c.name;
    }
}

TEST(ZVCrashArena, BlocksReadAsZeroesWhenTakenAgainAndATrimGivesTheTailBack) {
    Arena arena(8);
    void* first = arena.take(2 * kPage);
    std::memset(first, 0xab, 2 * kPage);
    zvcrash_async_arena_give(&arena.arena, first);
    void* second = arena.take(2 * kPage);
    // The given-back room is taken again at the same address. madvise has emptied it, so the 0xab
    // bytes are gone.
    EXPECT_EQ(first, second);
    EXPECT_TRUE(allBytesAre(second, 2 * kPage, 0));

    // The newest block trimmed to a page and a byte keeps two pages; the third goes back.
    void* third = arena.take(3 * kPage);
    std::memset(third, 0xcd, 3 * kPage);
    // kPage + 1 rounds up to two pages. Because third is the newest block, its length drops to two
    // pages and the top falls from 5 to 4.
    zvcrash_async_arena_trim(&arena.arena, third, kPage + 1);
    EXPECT_EQ(4u, arena.topPages());
    EXPECT_TRUE(allBytesAre(third, 2 * kPage, 0xcd));
    void* after = arena.take(kPage);
    EXPECT_EQ(static_cast<uint8_t*>(third) + 2 * kPage, after);
    EXPECT_TRUE(allBytesAre(after, kPage, 0));

    // An older block trimmed keeps its room until it goes, but its tail is emptied at once.
    std::memset(second, 0xef, 2 * kPage);
    // second is block 0 and is not the newest, so only its second page is emptied and the top
    // stays at 5.
    zvcrash_async_arena_trim(&arena.arena, second, kPage);
    EXPECT_EQ(5u, arena.topPages());
    EXPECT_TRUE(allBytesAre(static_cast<uint8_t*>(second) + kPage, kPage, 0));
}

TEST(ZVCrashArena, AnArenaWithoutRoomAnswersNoMemory) {
    Arena arena(8);
    void* block = nullptr;
    struct Case {
        const char* name;
        uint64_t bytes;
    };
    // Taken from an arena that already holds 5 of its 8 pages.
    ASSERT_NE(nullptr, arena.take(5 * kPage));
    // With 3 pages free, 3 * kPage + 1 rounds to 4 pages and is refused. UINT64_MAX fails inside
    // roundToPages, and 0 is refused before any rounding. The top stays at 5 throughout.
    const Case refused[] = {
        {"more than is left", 3 * kPage + 1},
        {"more than the arena", 9 * kPage},
        {"a length that overflows when rounded", UINT64_MAX},
        {"nothing", 0},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(ZVCRASH_ERR_NOMEM, zvcrash_async_arena_take(&arena.arena, c.bytes, &block)) << c.name;
        EXPECT_EQ(5u, arena.topPages()) << c.name;
    }
    EXPECT_EQ(ZVCRASH_OK, zvcrash_async_arena_take(&arena.arena, 3 * kPage, &block));

    // Room enough, but every block record held.
    Arena many(ZVCRASH_ARENA_MAX_BLOCKS + 1);
    for (uint32_t i = 0; i < ZVCRASH_ARENA_MAX_BLOCKS; ++i) ASSERT_NE(nullptr, many.take(1));
    EXPECT_EQ(ZVCRASH_ERR_NOMEM, zvcrash_async_arena_take(&many.arena, 1, &block));

    // An arena never reserved has no room at all.
    zvcrash_async_arena none{};
    EXPECT_EQ(ZVCRASH_ERR_NOMEM, zvcrash_async_arena_take(&none, kPage, &block));
    EXPECT_FALSE(zvcrash_async_arena_holds(&none, &none));
}

// Whether pages taken now, on this thread, come from the crash arena; given back at once.
bool takenFromTheCrashArena() {
    void* pages = nullptr;
    if (zvcrash_async_pages_take(kPage, &pages) != ZVCRASH_OK) return false;
    const bool inArena = zvcrash_async_arena_holds(zvcrash_async_crash_arena(), pages);
    zvcrash_async_pages_give(pages, kPage);
    return inArena;
}

TEST(ZVCrashArena, OnlyTheThreadTheCrashBeganOnTakesPagesFromTheCrashArena) {
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_crash_arena_reserve(ZVCRASH_CRASH_ARENA_BYTES));
    zvcrash_async_arena* arena = zvcrash_async_crash_arena();
    ASSERT_NE(nullptr, arena);
    // Reserved once: a second enable keeps the arena it has.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_crash_arena_reserve(kPage));
    EXPECT_EQ(arena, zvcrash_async_crash_arena());
    EXPECT_EQ(ZVCRASH_CRASH_ARENA_BYTES, arena->size);

    EXPECT_FALSE(zvcrash_async_crash_arena_in_use());
    EXPECT_FALSE(takenFromTheCrashArena());
    zvcrash_async_crash_arena_begin();
    EXPECT_TRUE(zvcrash_async_crash_arena_in_use());
    EXPECT_TRUE(takenFromTheCrashArena());
    // The other thread's id differs from the one begin stored, so that thread still gets a private
    // mapping.
    bool otherThread = true;
    std::thread([&otherThread] { otherThread = takenFromTheCrashArena(); }).join();
    EXPECT_FALSE(otherThread) << "a thread that is not writing the report took pages from the arena";

    // A copy cut short by an unreadable page keeps only the pages it filled.
    auto* area = static_cast<uint8_t*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, area);
    std::memset(area, 0x5a, kPage);
    ASSERT_EQ(0, munmap(area + kPage, kPage));
    zvcrash_async_mobject mobj;
    // The second page is unmapped, so only the kPage - 16 bytes before it are readable. arena->top
    // equal to one page shows that the copy keeps just one arena page.
    ASSERT_EQ(ZVCRASH_OK,
              zvcrash_async_mobject_init(&mobj, zvcrash_async_task_self(), reinterpret_cast<uint64_t>(area) + 16, 2 * kPage, false));
    EXPECT_TRUE(zvcrash_async_arena_holds(arena, reinterpret_cast<void*>(mobj.vm_address)));
    EXPECT_EQ(kPage - 16, mobj.length);
    EXPECT_EQ(kPage, mobj.vm_length);
    EXPECT_EQ(kPage, arena->top);
    uint8_t byte = 0;
    EXPECT_EQ(ZVCRASH_OK, zvcrash_async_mobject_read_uint8(&mobj, reinterpret_cast<uint64_t>(area) + kPage - 1, 0, &byte));
    EXPECT_EQ(0x5a, byte);
    zvcrash_async_mobject_free(&mobj);
    // Freeing the memory object gives its block back, and as the only block its room returns at
    // once.
    EXPECT_EQ(0u, arena->top);
    munmap(area, kPage);

    // end resets the stored thread id only when this same thread calls it, after which takes are
    // mappings again.
    zvcrash_async_crash_arena_end();
    EXPECT_FALSE(zvcrash_async_crash_arena_in_use());
    EXPECT_FALSE(takenFromTheCrashArena());
}

}  // namespace
