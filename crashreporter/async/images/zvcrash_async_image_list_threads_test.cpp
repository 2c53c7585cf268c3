/*
 * Stress-tests the image list while it changes: writer threads keep appending and removing images
 * mapped into a SimulatedTask, and reader threads walk the list and look up addresses between
 * zvcrash_async_image_list_set_reading(true) and (false). Failed checks inside threads are counted
 * in atomics instead of asserted there. The counts are checked only after the writers are joined,
 * done is set and the readers are joined. Each test maps every address a writer can use before any
 * thread starts, so only list membership changes. Each keeps one resident image listed throughout
 * and ends by confirming it is the only one left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "crashreporter/async/testing/MachOFixtureBuilderTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"
#include "crashreporter/async/images/zvcrash_async_image_list.h"

namespace {

using zvcrash::testing::MachOFixtureBuilder;
using zvcrash::testing::SimulatedTask;

// Four writers with four slots each give sixteen distinct image addresses; kCycles is how many
// append/remove pairs each writer does in the first test.
constexpr int kWriters = 4;
constexpr int kReaders = 4;
constexpr int kCycles = 10000;
constexpr int kImagesPerWriter = 4;

// Each writer owns kImagesPerWriter slots spaced 0x100000 apart from 0x10000000, so no two writers
// share an address; e.g. writer 1, slot 2 gives 0x10000000 + (1*4+2)*0x100000 = 0x10600000. The
// resident image at 0x0f000000 lies below every slot.
uint64_t imageAddress(int writer, int slot) { return 0x10000000ull + (static_cast<uint64_t>(writer) * kImagesPerWriter + slot) * 0x100000; }

TEST(ZVCrashImageListThreads, WritersAppendAndRemoveWhileReadersWalkWithoutLocks) {
    // One 64-bit host-order Mach-O with a 0x100-byte __text section is mapped at every address, so
    // each appended image parses the same way.
    const auto fixture = MachOFixtureBuilder(MachOFixtureBuilder::Width::Bits64, MachOFixtureBuilder::Order::Host)
                             .section("__TEXT", "__text", std::vector<uint8_t>(0x100, 0xcc))
                             .build();
    SimulatedTask task;
    std::set<uint64_t> known;
    // known holds every base a writer could add, so readers can tell a real entry from a torn or
    // stale one without locking.
    for (int w = 0; w < kWriters; ++w) {
        for (int s = 0; s < kImagesPerWriter; ++s) {
            task.map(imageAddress(w, s), fixture.bytes);
            known.insert(imageAddress(w, s));
        }
    }
    zvcrash_async_image_list list;
    zvcrash_async_image_list_init(&list, task.task());
    // One image that never leaves, so readers always have something to find.
    const uint64_t resident = 0x0f000000;
    task.map(resident, fixture.bytes);
    ASSERT_TRUE(zvcrash_async_image_list_append(&list, resident, "/resident"));

    std::atomic<bool> done{false};
    std::atomic<int> badImages{0};
    std::atomic<long> walks{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            // Readers loop until done, which is set only after the writers finish, so walks
            // overlap the whole writing phase.
            while (!done.load()) {
                zvcrash_async_image_list_set_reading(&list, true);
                int seen = 0;
                // seen caps a walk at 1000 steps so a link that loops ends the walk instead of
                // hanging the test; here at most five images are listed at once, one per writer
                // plus the resident.
                for (auto* image = zvcrash_async_image_list_next(&list, nullptr); image != nullptr && seen < 1000;
                     image = zvcrash_async_image_list_next(&list, image), ++seen) {
                    const uint64_t base = zvcrash_async_image_base(image);
                    // A base that is neither the resident nor one of the sixteen writer slots, or
                    // a path not starting with '/', is counted as a bad image.
                    if (base != resident && known.count(base) == 0) badImages.fetch_add(1);
                    if (zvcrash_async_image_path(image)[0] != '/') badImages.fetch_add(1);
                }
                // The resident image must be found by address on every pass, even while writers
                // change the list around it.
                if (zvcrash_async_image_containing_address(&list, resident + 0x40) == nullptr) badImages.fetch_add(1);
                zvcrash_async_image_list_set_reading(&list, false);
                walks.fetch_add(1);
                std::this_thread::yield();
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kCycles; ++i) {
                const uint64_t address = imageAddress(w, i % kImagesPerWriter);
                // Each writer removes an address before appending its next slot, so a writer never
                // has two images listed in this test; a failed append is counted as bad too.
                if (!zvcrash_async_image_list_append(&list, address, "/writer")) badImages.fetch_add(1);
                zvcrash_async_image_list_remove(&list, address);
            }
        });
    }
    for (auto& t : writers) t.join();
    done.store(true);
    for (auto& t : threads) t.join();

    EXPECT_EQ(0, badImages.load());
    // Without at least one finished walk, badImages == 0 would prove nothing.
    EXPECT_GT(walks.load(), 0);
    // Every writer removed what it added: only the resident image is left.
    zvcrash_async_image_list_set_reading(&list, true);
    auto* first = zvcrash_async_image_list_next(&list, nullptr);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(resident, zvcrash_async_image_base(first));
    // The resident must also be the last entry: next after it gives null.
    EXPECT_EQ(nullptr, zvcrash_async_image_list_next(&list, first));
    zvcrash_async_image_list_set_reading(&list, false);
    zvcrash_async_image_list_free(&list);
}

TEST(ZVCrashImageListThreads, LookupsFindOnlyTheImageAtAnAddressWhileWritersChangeTheIndex) {
    const auto fixture = MachOFixtureBuilder(MachOFixtureBuilder::Width::Bits64, MachOFixtureBuilder::Order::Host)
                             .section("__TEXT", "__text", std::vector<uint8_t>(0x100, 0xcc))
                             .build();
    SimulatedTask task;
    for (int w = 0; w < kWriters; ++w) {
        for (int s = 0; s < kImagesPerWriter; ++s) task.map(imageAddress(w, s), fixture.bytes);
    }
    zvcrash_async_image_list list;
    zvcrash_async_image_list_init(&list, task.task());
    const uint64_t resident = 0x0f000000;
    task.map(resident, fixture.bytes);
    ASSERT_TRUE(zvcrash_async_image_list_append(&list, resident, "/resident"));

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<long> found{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        // Each reader starts at its own i = r and cycles through all sixteen slots: w = i % 4, s =
        // (i / 4) % 4, so i = 6 probes writer 2, slot 1.
        readers.emplace_back([&, r] {
            for (unsigned i = static_cast<unsigned>(r); !done.load(); ++i) {
                const int w = static_cast<int>(i % kWriters);
                const int s = static_cast<int>((i / kWriters) % kImagesPerWriter);
                const uint64_t base = imageAddress(w, s);
                zvcrash_async_image_list_set_reading(&list, true);
                // Inside an image that comes and goes: that image or none.
                zvcrash_async_image* image = zvcrash_async_image_containing_address(&list, base + 0x10);
                if (image != nullptr) {
                    if (zvcrash_async_image_base(image) != base || zvcrash_async_image_path(image)[0] != '/') wrong.fetch_add(1);
                    found.fetch_add(1);
                }
                // Between images: never anything.
                if (zvcrash_async_image_containing_address(&list, base + 0x80000) != nullptr) wrong.fetch_add(1);
                zvcrash_async_image* kept = zvcrash_async_image_containing_address(&list, resident + 0x40);
                if (kept == nullptr || zvcrash_async_image_base(kept) != resident) wrong.fetch_add(1);
                zvcrash_async_image_list_set_reading(&list, false);
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Each cycle rebuilds the index up to four times; a quarter of the cycles is plenty.
            for (int i = 0; i < kCycles / 4; ++i) {
                // Two images of this writer listed at once half of the time.
                const uint64_t address = imageAddress(w, i % kImagesPerWriter);
                const uint64_t other = imageAddress(w, (i + 1) % kImagesPerWriter);
                if (!zvcrash_async_image_list_append(&list, address, "/writer")) wrong.fetch_add(1);
                if (i % 2 == 0) {
                    if (!zvcrash_async_image_list_append(&list, other, "/writer")) wrong.fetch_add(1);
                    zvcrash_async_image_list_remove(&list, other);
                }
                zvcrash_async_image_list_remove(&list, address);
            }
        });
    }
    for (auto& t : writers) t.join();
    done.store(true);
    for (auto& t : readers) t.join();

    EXPECT_EQ(0, wrong.load());
    // found > 0 shows some lookups hit a writer image while it was listed, so the base checks were
    // exercised.
    EXPECT_GT(found.load(), 0);
    // Quiet again: the index answers, and as the walk does.
    zvcrash_async_image_list_set_reading(&list, true);
    zvcrash_async_image* image = nullptr;
    // Queries list.index directly: after every removal the resident must be FOUND and each
    // writer's slot 0 ABSENT, and the plain walk must agree with the index.
    EXPECT_EQ(ZVCRASH_ASYNC_IMAGE_INDEX_FOUND, zvcrash_async_image_index_find(list.index, resident, &image));
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(ZVCRASH_ASYNC_IMAGE_INDEX_ABSENT, zvcrash_async_image_index_find(list.index, imageAddress(w, 0), &image));
        EXPECT_EQ(nullptr, zvcrash_async_image_containing_address_by_walk(&list, imageAddress(w, 0)));
    }
    zvcrash_async_image_list_set_reading(&list, false);
    zvcrash_async_image_list_free(&list);
}

}  // namespace
