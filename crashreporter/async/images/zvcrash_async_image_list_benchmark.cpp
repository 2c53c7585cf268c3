#include <benchmark/benchmark.h>

#include <vector>

#include "crashreporter/async/testing/LoaderListTesting.h"
#include "crashreporter/async/testing/MachOFixtureBuilderTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/images/zvcrash_async_image_list.h"

namespace {

using zvcrash::testing::MachOFixtureBuilder;
using zvcrash::testing::SimulatedTask;

// A resync when nothing was loaded or unloaded since the last one.
void BM_ImageListResync(benchmark::State& state) {
    zvcrash_async_image_list list;
    zvcrash_async_image_list_init(&list, zvcrash_async_task_self());
    zvcrash_async_image_feeder feeder;
    zvcrash_async_image_feeder_init(&feeder, &list);
    for (auto _ : state) zvcrash_async_image_feeder_resync(&feeder);
    zvcrash_async_image_list_free(&list);
}
BENCHMARK(BM_ImageListResync);

// 300 images, as many as a large process loads, and an address in the last of them.
class ThreeHundredImages {
public:
    ThreeHundredImages() {
        const auto fixture = MachOFixtureBuilder(MachOFixtureBuilder::Width::Bits64, MachOFixtureBuilder::Order::Host)
                                 .section("__TEXT", "__text", std::vector<uint8_t>(0x400, 0xcc))
                                 .build();
        zvcrash_async_image_list_init(&list, task_.task());
        for (int i = 0; i < kImages; ++i) {
            const uint64_t at = 0x10000000ull + static_cast<uint64_t>(i) * 0x10000;
            task_.map(at, fixture.bytes);
            zvcrash_async_image_list_append(&list, at, "/image");
        }
    }
    ~ThreeHundredImages() { zvcrash_async_image_list_free(&list); }

    static constexpr int kImages = 300;
    static constexpr uint64_t kLast = 0x10000000ull + static_cast<uint64_t>(kImages - 1) * 0x10000 + 0x100;
    zvcrash_async_image_list list;

private:
    SimulatedTask task_;
};

// The lookup of an address in the last of 300 images, as the crash path makes it.
void BM_ImageContainingAddress(benchmark::State& state) {
    ThreeHundredImages images;
    for (auto _ : state) {
        zvcrash_async_image_list_set_reading(&images.list, true);
        benchmark::DoNotOptimize(zvcrash_async_image_containing_address(&images.list, ThreeHundredImages::kLast));
        zvcrash_async_image_list_set_reading(&images.list, false);
    }
}
BENCHMARK(BM_ImageContainingAddress);

// The same lookup by the walk that answers while no index is published.
void BM_ImageContainingAddressByWalk(benchmark::State& state) {
    ThreeHundredImages images;
    for (auto _ : state) {
        zvcrash_async_image_list_set_reading(&images.list, true);
        benchmark::DoNotOptimize(zvcrash_async_image_containing_address_by_walk(&images.list, ThreeHundredImages::kLast));
        zvcrash_async_image_list_set_reading(&images.list, false);
    }
}
BENCHMARK(BM_ImageContainingAddressByWalk);

// The crash-time catch-up of n listed images against a loader's list naming all of them (in the
// opposite order) and one more: the matching is a sort, so the time grows as n log n, not n^2.
void BM_ImageCatchUp(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> image = zvcrash::testing::vdsoImageBytes();
    const uint64_t dynamic = zvcrash::testing::elfImageLayout(image).dynamic;
    SimulatedTask task;
    zvcrash_async_image_list list;
    zvcrash_async_image_list_init(&list, task.task());
    zvcrash_async_image_list_reserve_late(&list, 4, 4096, ZVCRASH_IMAGE_FEEDER_LOADED_OBJECTS);
    std::vector<zvcrash::testing::SimulatedLoaderList::Object> objects;
    for (size_t i = 0; i <= n; ++i) {
        const uint64_t at = 0x10000000ull + i * 0x100000;
        task.map(at, image);
        if (i < n) zvcrash_async_image_list_append(&list, at, "/image");
        objects.insert(objects.begin(), {at, at + dynamic, "/image"});
    }
    zvcrash::testing::SimulatedLoaderList loader(task, 0x7f000000, objects);
    zvcrash_async_image_feeder feeder{&list, 0, 0, false, loader.debugAddress()};
    for (auto _ : state) benchmark::DoNotOptimize(zvcrash_async_image_feeder_catch_up(&feeder));
    zvcrash_async_image_list_free(&list);
}
BENCHMARK(BM_ImageCatchUp)->Arg(100)->Arg(1000)->Arg(4000);

}  // namespace
