#include <benchmark/benchmark.h>

#include <vector>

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

}  // namespace
