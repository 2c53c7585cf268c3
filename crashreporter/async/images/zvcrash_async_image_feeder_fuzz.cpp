// Bytes as the dynamic linker's record of its list and the entries it leads to, in a simulated
// task beside a copy of the vDSO and a listed image: the crash-time catch-up must end, whatever
// the entries, names, namespaces and cycles claim, and leave a list every walk of which ends. The
// same bytes are also a GNU hash table, whose count must stay within the bounds it is given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crashreporter/async/images/zvcrash_async_gnu_hash.h"
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/images/zvcrash_async_image_list.h"
#include "crashreporter/async/testing/LoaderListTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Where the seeds' pointers lead: the record and entries, and the two images.
    constexpr uint64_t kLoader = 0x70000000;
    constexpr uint64_t kListed = 0x10000000;
    constexpr uint64_t kImage = 0x20000000;
    static const std::vector<uint8_t> vdso = zvcrash::testing::vdsoImageBytes();
    zvcrash::testing::SimulatedTask task;
    task.map(kLoader, std::vector<uint8_t>(data, data + size));
    task.map(kListed, vdso);
    task.map(kImage, vdso);

    uint32_t count = 0;
    if (zvcrash_async_gnu_hash_symbol_count(task.task(), kLoader, kLoader + size, size / 24, &count) && count > size / 24) __builtin_trap();

    zvcrash_async_image_list list;
    zvcrash_async_image_list_init(&list, task.task());
    zvcrash_async_image_list_append(&list, kListed, "/usr/lib/listed.so");
    zvcrash_async_image_list_reserve_late(&list, 8, 4096, 64);
    zvcrash_async_image_feeder feeder{&list, 0, 0, false, kLoader};
    zvcrash_async_image_feeder_catch_up(&feeder);
    size_t images = 0;
    zvcrash_async_image_list_set_reading(&list, true);
    for (auto* image = zvcrash_async_image_list_next(&list, nullptr); image != nullptr;
         image = zvcrash_async_image_list_next(&list, image)) {
        // One listed image and at most eight found late.
        if (++images > 9) __builtin_trap();
    }
    zvcrash_async_image_list_set_reading(&list, false);
    zvcrash_async_image_list_free(&list);
    return 0;
}
