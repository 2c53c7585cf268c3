// The crash-time catch-up against loader lists laid out in a simulated task: intact, damaged and
// caught changing.
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"

#include <gtest/gtest.h>
#include <link.h>

#include <functional>
#include <string>
#include <vector>

#include "crashreporter/async/images/zvcrash_async_image_list.h"
#include "crashreporter/async/testing/LoaderListTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"

namespace {

using zvcrash::testing::RegionCountingTask;
using zvcrash::testing::SimulatedLoaderList;
using zvcrash::testing::SimulatedTask;
using Object = SimulatedLoaderList::Object;

constexpr uint64_t kImages = 0x10000000;
constexpr uint64_t kImageStride = 0x100000;
constexpr uint64_t kLoader = 0x70000000;
constexpr uint64_t kLoaderSpan = 0x1000000;
constexpr uint64_t kUnmapped = 0x7e000000;
constexpr uint32_t kLateImages = 4;
constexpr uint32_t kObjects = 64;

class ZVCrashCatchUp : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = zvcrash::testing::vdsoImageBytes();
        ASSERT_FALSE(image_.empty());
        dynamic_ = zvcrash::testing::elfImageLayout(image_).dynamic;
        ASSERT_NE(0u, dynamic_);
        for (size_t i = 0; i < 16; ++i) memory_.map(base(i), image_);
        zvcrash_async_image_list_init(&list_, counting_.task());
        ASSERT_TRUE(zvcrash_async_image_list_reserve_late(&list_, kLateImages, 4096, kObjects));
        feeder_.list = &list_;
    }
    void TearDown() override { zvcrash_async_image_list_free(&list_); }

    static uint64_t base(size_t image) { return kImages + image * kImageStride; }
    static std::string path(size_t image) { return "/usr/lib/velmo/lib" + std::to_string(image) + ".so"; }
    Object object(size_t image) const { return Object{base(image), base(image) + dynamic_, path(image)}; }
    void list(std::initializer_list<size_t> images) {
        for (size_t image : images) ASSERT_TRUE(zvcrash_async_image_list_append(&list_, base(image), path(image).c_str()));
    }

    zvcrash_error_t catchUp(const SimulatedLoaderList& loader) {
        feeder_.loader_debug = loader.debugAddress();
        return zvcrash_async_image_feeder_catch_up(&feeder_);
    }

    // The paths of the images a report would list, in its order.
    std::vector<std::string> listed() {
        std::vector<std::string> paths;
        zvcrash_async_image_list_set_reading(&list_, true);
        for (auto* image = zvcrash_async_image_list_next(&list_, nullptr); image != nullptr && paths.size() < 1000;
             image = zvcrash_async_image_list_next(&list_, image)) {
            paths.push_back(zvcrash_async_image_path(image));
        }
        zvcrash_async_image_list_set_reading(&list_, false);
        return paths;
    }
    std::vector<std::string> paths(std::initializer_list<size_t> images) {
        std::vector<std::string> result;
        for (size_t image : images) result.push_back(path(image));
        return result;
    }
    // The image a lookup finds for an address inside image's code, or null.
    const zvcrash_async_image* found(size_t image) {
        zvcrash_async_image_list_set_reading(&list_, true);
        const zvcrash_async_image* at = zvcrash_async_image_containing_address(&list_, base(image) + 0x10);
        zvcrash_async_image_list_set_reading(&list_, false);
        return at;
    }

    std::vector<uint8_t> image_;
    uint64_t dynamic_ = 0;
    SimulatedTask memory_;
    RegionCountingTask counting_{memory_.task(), kLoader, kLoader + kLoaderSpan};
    zvcrash_async_image_list list_{};
    zvcrash_async_image_feeder feeder_{};
};

TEST_F(ZVCrashCatchUp, ObjectsTheListLacksJoinAndImagesTheLoaderNoLongerHasAreHidden) {
    list({0, 1});
    SimulatedLoaderList loader(memory_, kLoader, {object(0), object(2), object(3)});
    EXPECT_EQ(ZVCRASH_OK, catchUp(loader));
    EXPECT_EQ(paths({0, 2, 3}), listed());
    const zvcrash_async_image* late = found(2);
    ASSERT_NE(nullptr, late);
    EXPECT_EQ(base(2), zvcrash_async_image_base(late));
    EXPECT_EQ(nullptr, found(1));

    // Found again, listed once.
    EXPECT_EQ(ZVCRASH_OK, catchUp(loader));
    EXPECT_EQ(paths({0, 2, 3}), listed());

    // The loader's list as it is later: what was hidden comes back, what left is hidden.
    SimulatedLoaderList later(memory_, kLoader + 0x100000, {object(1), object(0)});
    EXPECT_EQ(ZVCRASH_OK, catchUp(later));
    EXPECT_EQ(paths({0, 1}), listed());
    EXPECT_NE(nullptr, found(1));
    EXPECT_EQ(nullptr, found(2));
}

TEST_F(ZVCrashCatchUp, ManyImagesAndObjectsAreMatchedOneToOneWhateverTheirOrder) {
    // Three hundred listed images, named by the loader in the opposite order, among them two it
    // no longer has, and three new objects.
    constexpr size_t kListed = 300;
    zvcrash_async_image_list_free(&list_);
    zvcrash_async_image_list_init(&list_, counting_.task());
    ASSERT_TRUE(zvcrash_async_image_list_reserve_late(&list_, kLateImages, 4096, 512));
    for (size_t i = 16; i < kListed + 3; ++i) memory_.map(base(i), image_);
    for (size_t i = 0; i < kListed; ++i) ASSERT_TRUE(zvcrash_async_image_list_append(&list_, base(i), path(i).c_str()));
    std::vector<Object> objects;
    for (size_t i = kListed + 3; i-- > 0;) {
        if (i != 7 && i != 200) objects.push_back(object(i));
    }
    SimulatedLoaderList loader(memory_, kLoader, objects);
    EXPECT_EQ(ZVCRASH_OK, catchUp(loader));

    std::vector<std::string> expected;
    for (size_t i = 0; i < kListed; ++i) {
        if (i != 7 && i != 200) expected.push_back(path(i));
    }
    // The new ones in the loader's order.
    for (size_t i : {kListed + 2, kListed + 1, kListed}) expected.push_back(path(i));
    EXPECT_EQ(expected, listed());
    EXPECT_EQ(nullptr, found(7));
    EXPECT_EQ(nullptr, found(200));
    EXPECT_NE(nullptr, found(kListed + 1));
}

TEST_F(ZVCrashCatchUp, ADamagedLoaderListEndsTheWalkWithinItsBoundAndLeavesTheListedImagesShown) {
    list({0, 1});
    struct Case {
        const char* what;
        size_t objects;
        std::function<void(SimulatedLoaderList&)> damage;
        // The images the walk reaches before the damage, beside those listed, and the reads of
        // the loader's list it may take at most.
        std::vector<size_t> reached;
        int maxReads;
    };
    const Case cases[] = {
        {"the first entry leads to itself", 3, [](SimulatedLoaderList& l) { l.setNext(0, l.entryAddress(0)); }, {}, 4},
        {"the last entry leads back to the second", 10, [](SimulatedLoaderList& l) { l.setNext(9, l.entryAddress(1)); }, {2, 3, 4, 5}, 60},
        {"an entry leads into unreadable memory", 3, [](SimulatedLoaderList& l) { l.setNext(1, kUnmapped); }, {2}, 10},
        {"the namespace record leads to itself", 3, [&](SimulatedLoaderList& l) { l.setNextNamespace(l.debugAddress()); }, {2, 3}, 16},
        {"the second namespace leads back to the first",
         3,
         [&](SimulatedLoaderList& l) {
             SimulatedLoaderList second(memory_, l.debugAddress() + 0x80000, {object(4)});
             second.setNextNamespace(l.debugAddress());
             l.setNextNamespace(second.debugAddress());
         },
         {2, 3, 4},
         24},
        {"more entries than there is room for", kObjects + 20, [](SimulatedLoaderList&) {}, {2, 3, 4, 5}, kObjects + 20},
    };
    uint64_t where = kLoader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Image 0, then images 2, 3, ... (more than there is room for at the end of the list).
        std::vector<Object> objects = {object(0)};
        for (size_t i = 0; objects.size() < c.objects; ++i) objects.push_back(object(2 + i % 14));
        SimulatedLoaderList loader(memory_, where, objects);
        where += 0x100000;
        c.damage(loader);
        zvcrash_async_image_list_reset_late(&list_);
        counting_.reads = 0;
        EXPECT_EQ(ZVCRASH_ERR_INTERNAL, catchUp(loader));
        EXPECT_LE(counting_.reads, c.maxReads);
        // Nothing is hidden on a list not read to its end; what was read joins.
        std::vector<std::string> expected = paths({0, 1});
        for (size_t image : c.reached) expected.push_back(path(image));
        EXPECT_EQ(expected, listed());
    }
}

TEST_F(ZVCrashCatchUp, WhileTheLoaderRemovesAnObjectAnImageWhoseMemoryIsGoneIsHidden) {
    list({0, 1});
    // The loader unmaps an object before it unlinks it: the list still names image 1.
    memory_.unmap(base(1));
    SimulatedLoaderList loader(memory_, kLoader, {object(0), object(1), object(2)});
    EXPECT_EQ(ZVCRASH_OK, catchUp(loader));
    EXPECT_EQ(paths({0, 1, 2}), listed()) << "a consistent list is taken as it stands";

    loader.setState(r_debug::RT_DELETE);
    EXPECT_EQ(ZVCRASH_OK, catchUp(loader));
    EXPECT_EQ(paths({0, 2}), listed());

    // A state the loader never writes is no more trusted.
    loader.setState(0x2f75);
    EXPECT_EQ(ZVCRASH_OK, catchUp(loader));
    EXPECT_EQ(paths({0, 2}), listed());
}

TEST_F(ZVCrashCatchUp, ObjectsBeyondTheRoomForLateImagesAreLeftOutInTheLoadersOrder) {
    list({0});
    std::vector<Object> objects;
    for (size_t i = 0; i < 2 + kLateImages + 2; ++i) objects.push_back(object(i));
    SimulatedLoaderList loader(memory_, kLoader, objects);
    EXPECT_EQ(ZVCRASH_ERR_NOMEM, catchUp(loader));
    EXPECT_EQ(paths({0, 1, 2, 3, 4}), listed());
}

TEST_F(ZVCrashCatchUp, ACyclicListOfImagesEndsEveryWalkOfIt) {
    list({0, 1, 2});
    SimulatedLoaderList loader(memory_, kLoader, {object(0), object(3)});
    // The last node leads back to the first, as a damaged heap could make it.
    auto* last = list_.list->tail;
    last->next.store(list_.list->first());
    EXPECT_EQ(ZVCRASH_OK, catchUp(loader));
    zvcrash_async_image_list_set_reading(&list_, true);
    EXPECT_EQ(nullptr, zvcrash_async_image_containing_address_by_walk(&list_, 0x10));
    // Every listed image hidden: the step past them ends at the images found at crash time.
    for (auto* node = list_.list->first(); node != last; node = node->next.load()) node->value->unloaded = true;
    last->value->unloaded = true;
    const zvcrash_async_image* next = zvcrash_async_image_list_next(&list_, nullptr);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(path(3), zvcrash_async_image_path(next));
    zvcrash_async_image_list_set_reading(&list_, false);
    last->next.store(nullptr);
}

TEST_F(ZVCrashCatchUp, WithoutRoomReservedNothingIsRead) {
    zvcrash_async_image_list bare;
    zvcrash_async_image_list_init(&bare, counting_.task());
    zvcrash_async_image_feeder feeder{&bare, 0, 0, false, 0};
    SimulatedLoaderList loader(memory_, kLoader, {object(0)});
    counting_.reads = 0;
    feeder.loader_debug = loader.debugAddress();
    EXPECT_EQ(ZVCRASH_ERR_NOMEM, zvcrash_async_image_feeder_catch_up(&feeder));
    EXPECT_EQ(0, counting_.reads);
    zvcrash_async_image_list_free(&bare);
}

}  // namespace
