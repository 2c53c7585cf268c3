/*
 * Checks that the sorted extent index answers address lookups the same way the plain walk of the
 * image list does. The fixture maps one Mach-O image at three addresses and reads its extent once.
 * Each test appends and removes images through the list, which rebuilds the index under its write
 * lock, and then compares the lookup, the walk and the raw index. Addresses are probed around
 * every base and at the ends of the address space. Covered cases are an emptied list, unload
 * marks, overlapping images and a list larger than the first buffer allocation.
 */
#include "crashreporter/async/images/zvcrash_async_image_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crashreporter/async/images/zvcrash_async_image_list.h"
#include "crashreporter/async/testing/MachOFixtureBuilderTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"

namespace {

using zvcrash::testing::MachOFixtureBuilder;
using zvcrash::testing::SimulatedTask;

// kMiddle sits 0x10000 above kLow, so the two extents stay apart only while the fixture's extent
// is smaller than that gap; kHigh probes bases far up the address space.
constexpr uint64_t kLow = 0x10000000;
constexpr uint64_t kMiddle = 0x10010000;
constexpr uint64_t kHigh = 0x7f0000000000;

class ZVCrashImageIndex : public ::testing::Test {
protected:
    void SetUp() override {
        // The 0x300-byte text section gives the image a nonzero extent, and only images with a
        // nonzero size are entered into the index.
        fixture_ = MachOFixtureBuilder(MachOFixtureBuilder::Width::Bits64, MachOFixtureBuilder::Order::Host)
                       .section("__TEXT", "__text", std::vector<uint8_t>(0x300, 0xcc))
                       .build();
        // The same bytes are mapped at all three bases, so every image the tests append has the
        // same extent_.
        for (uint64_t at : {kLow, kMiddle, kHigh}) task_.map(at, fixture_.bytes);
        zvcrash_async_image_list_init(&list_, task_.task());
        // The extent of the fixture, read once; the list is empty again afterwards.
        zvcrash_async_image_list_append(&list_, kLow, "/low");
        zvcrash_async_image_list_set_reading(&list_, true);
        extent_ = zvcrash_async_image_size(zvcrash_async_image_list_next(&list_, nullptr));
        zvcrash_async_image_list_set_reading(&list_, false);
        // Because of this removal, the index has been rebuilt once and publishes an empty buffer.
        // Without it, published would still be null and the first lookup would answer UNKNOWN
        // rather than ABSENT.
        zvcrash_async_image_list_remove(&list_, kLow);
    }
    void TearDown() override { zvcrash_async_image_list_free(&list_); }

    zvcrash_async_image_index_answer ask(uint64_t address) {
        zvcrash_async_image* image = nullptr;
        zvcrash_async_image_list_set_reading(&list_, true);
        // The find call requires that the caller holds the list's reader count, which is why it is
        // wrapped in set_reading.
        const auto answer = zvcrash_async_image_index_find(list_.index, address, &image);
        zvcrash_async_image_list_set_reading(&list_, false);
        return answer;
    }

    // Every address answered by the lookup as by the walk, and by the index itself when
    // indexed is set; the text of the first disagreement, else empty.
    std::string disagreement(const std::vector<uint64_t>& addresses, bool indexed) {
        zvcrash_async_image_list_set_reading(&list_, true);
        std::string problem;
        for (uint64_t address : addresses) {
            zvcrash_async_image* walked = zvcrash_async_image_containing_address_by_walk(&list_, address);
            zvcrash_async_image* looked = zvcrash_async_image_containing_address(&list_, address);
            zvcrash_async_image* found = nullptr;
            // Calling the index directly shows whether it answered at all, which the combined
            // lookup hides by falling back to the walk.
            const auto answer = zvcrash_async_image_index_find(list_.index, address, &found);
            if (looked != walked) problem = "lookup and walk differ at " + std::to_string(address);
            if (indexed && answer == ZVCRASH_ASYNC_IMAGE_INDEX_UNKNOWN) problem = "no index at " + std::to_string(address);
            // The index does not look at unloaded marks, so a FOUND naming an unloaded image is
            // allowed. The walk skips that image, and the lookup then asks the late images
            // instead.
            if (answer == ZVCRASH_ASYNC_IMAGE_INDEX_FOUND && found != walked && !found->unloaded)
                problem = "index names another image at " + std::to_string(address);
            if (!problem.empty()) break;
        }
        zvcrash_async_image_list_set_reading(&list_, false);
        return problem;
    }

    std::vector<uint64_t> around(const std::vector<uint64_t>& bases) {
        const uint64_t extent = extent_;
        // These probes are fixed edge addresses. UINT64_MAX checks the unsigned subtraction in the
        // search near the top of the address space.
        std::vector<uint64_t> addresses = {0, 1, kLow / 2, UINT64_MAX - 1, UINT64_MAX};
        for (uint64_t base : bases) {
            // Extents are half-open. With an extent of E, base + E - 1 is the last address inside
            // and base + E is the first address outside.
            for (uint64_t address :
                 {base - 1, base, base + 1, base + extent / 2, base + extent - 1, base + extent, base + extent + 1, base + 0x8000}) {
                addresses.push_back(address);
            }
        }
        return addresses;
    }

    SimulatedTask task_;
    MachOFixtureBuilder::Image fixture_;
    zvcrash_async_image_list list_{};
    uint64_t extent_ = 0;
};

TEST_F(ZVCrashImageIndex, AnEmptiedListIsIndexedAndHoldsNothing) {
    EXPECT_EQ(ZVCRASH_ASYNC_IMAGE_INDEX_ABSENT, ask(kLow));
    EXPECT_EQ("", disagreement(around({kLow}), true));
}

TEST_F(ZVCrashImageIndex, LookupsAnswerAsTheWalkInsideAtTheBoundsBetweenAndAfterUnload) {
    // Appended out of address order: the index sorts them.
    ASSERT_TRUE(zvcrash_async_image_list_append(&list_, kHigh, "/high"));
    ASSERT_TRUE(zvcrash_async_image_list_append(&list_, kLow, "/low"));
    ASSERT_TRUE(zvcrash_async_image_list_append(&list_, kMiddle, "/middle"));
    ASSERT_GT(extent_, 0u);
    // This keeps the extents disjoint; otherwise the rebuild would leave the index withdrawn.
    ASSERT_LT(extent_, kMiddle - kLow);
    const std::vector<uint64_t> addresses = around({kLow, kMiddle, kHigh});
    EXPECT_EQ(ZVCRASH_ASYNC_IMAGE_INDEX_FOUND, ask(kMiddle));
    // This is the first address past the middle image's half-open extent, and it falls before
    // kHigh.
    EXPECT_EQ(ZVCRASH_ASYNC_IMAGE_INDEX_ABSENT, ask(kMiddle + extent_));
    EXPECT_EQ("", disagreement(addresses, true));

    zvcrash_async_image_list_remove(&list_, kMiddle);
    EXPECT_EQ(ZVCRASH_ASYNC_IMAGE_INDEX_ABSENT, ask(kMiddle));
    EXPECT_EQ("", disagreement(addresses, true));

    // Back at the same address, now last in the list.
    ASSERT_TRUE(zvcrash_async_image_list_append(&list_, kMiddle, "/middle again"));
    EXPECT_EQ("", disagreement(addresses, true));
    zvcrash_async_image_list_set_reading(&list_, true);
    EXPECT_STREQ("/middle again", zvcrash_async_image_path(zvcrash_async_image_containing_address(&list_, kMiddle)));
    zvcrash_async_image_list_set_reading(&list_, false);

    zvcrash_async_image_list_remove(&list_, kLow);
    zvcrash_async_image_list_remove(&list_, kHigh);
    EXPECT_EQ("", disagreement(addresses, true));
}

TEST_F(ZVCrashImageIndex, AnImageMarkedUnloadedIsPassedByAsTheWalkPassesItBy) {
    ASSERT_TRUE(zvcrash_async_image_list_append(&list_, kLow, "/low"));
    ASSERT_TRUE(zvcrash_async_image_list_append(&list_, kMiddle, "/middle"));
    zvcrash_async_image_list_set_reading(&list_, true);
    zvcrash_async_image* low = zvcrash_async_image_list_next(&list_, nullptr);
    low->unloaded = true;
    EXPECT_EQ(nullptr, zvcrash_async_image_containing_address(&list_, kLow));
    zvcrash_async_image_list_set_reading(&list_, false);
    EXPECT_EQ("", disagreement(around({kLow, kMiddle}), true));
    low->unloaded = false;
}

TEST_F(ZVCrashImageIndex, OverlappingImagesAreLeftToTheWalkInListOrder) {
    ASSERT_TRUE(zvcrash_async_image_list_append(&list_, kLow, "/first"));
    ASSERT_TRUE(zvcrash_async_image_list_append(&list_, kLow, "/second"));
    // Both images start at kLow, so disjoint() fails and rebuild leaves published null. The lookup
    // then falls back to the walk, which returns the image listed first.
    EXPECT_EQ(ZVCRASH_ASYNC_IMAGE_INDEX_UNKNOWN, ask(kLow));
    zvcrash_async_image_list_set_reading(&list_, true);
    EXPECT_STREQ("/first", zvcrash_async_image_path(zvcrash_async_image_containing_address(&list_, kLow + 1)));
    zvcrash_async_image_list_set_reading(&list_, false);
    EXPECT_EQ("", disagreement(around({kLow}), false));

    // Apart again: indexed again.
    zvcrash_async_image_list_remove(&list_, kLow);
    // remove_first drops only the first image at kLow, which is /first. The remaining /second is
    // disjoint and indexed again.
    EXPECT_EQ(ZVCRASH_ASYNC_IMAGE_INDEX_FOUND, ask(kLow));
    zvcrash_async_image_list_set_reading(&list_, true);
    EXPECT_STREQ("/second", zvcrash_async_image_path(zvcrash_async_image_containing_address(&list_, kLow + 1)));
    zvcrash_async_image_list_set_reading(&list_, false);
}

TEST_F(ZVCrashImageIndex, ManyImagesOutgrowTheFirstBuffersAndStayIndexed) {
    std::vector<uint64_t> bases;
    // Since 37 and 300 share no factor, (i * 37) % 300 visits each of 0..299 once. The bases are
    // distinct and 0x10000 apart. Buffer capacity grows from 64 to twice the count as the list
    // grows.
    for (int i = 0; i < 300; ++i) {
        // Scattered, so that list order and address order differ.
        const uint64_t at = 0x20000000ull + static_cast<uint64_t>((i * 37) % 300) * 0x10000;
        task_.map(at, fixture_.bytes);
        ASSERT_TRUE(zvcrash_async_image_list_append(&list_, at, "/many"));
        bases.push_back(at);
    }
    EXPECT_EQ("", disagreement(around(bases), true));
    // Removing every third image rebuilds the index after each removal, and those rebuilds reuse
    // the capacity already grown.
    for (size_t i = 0; i < bases.size(); i += 3) zvcrash_async_image_list_remove(&list_, bases[i]);
    EXPECT_EQ("", disagreement(around(bases), true));
}

}  // namespace
