// Bytes as a loaded ELF image in a simulated task and as its file: the record and its lookups must
// stay inside what the task and the file hold, whatever the program headers, dynamic section,
// notes and section headers claim.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crashreporter/async/testing/SimulatedTask.h"
#include "crashreporter/async/images/zvcrash_async_elf.h"
#include "crashreporter/async/images/zvcrash_async_image.h"

namespace {
void ignore(uint64_t, const char* name, void* context) { *static_cast<size_t*>(context) += name[0]; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr uint64_t kHeader = 0x10000000;
    zvcrash::testing::SimulatedTask task;
    task.map(kHeader, std::vector<uint8_t>(data, data + size));

    // The same bytes as the image's file, whose .symtab the record maps.
    static const int file = memfd_create("elf-fuzz", 0);
    if (file < 0 || ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    static const std::string path = "/proc/self/fd/" + std::to_string(file);

    zvcrash_async_elf elf;
    if (zvcrash_async_elf_init(&elf, task.task(), path.c_str(), kHeader) != ZVCRASH_OK) return 0;
    size_t sink = 0;
    zvcrash_async_mobject mobj;
    if (zvcrash_async_elf_map_eh_frame(&elf, &mobj) == ZVCRASH_OK) zvcrash_async_mobject_free(&mobj);
    if (zvcrash_async_elf_map_eh_frame_hdr(&elf, &mobj) == ZVCRASH_OK) zvcrash_async_mobject_free(&mobj);
    const uint64_t pcs[] = {kHeader,
                            kHeader + 0x400,
                            kHeader + size / 2,
                            kHeader + elf.size - 1,
                            elf.code_start,
                            elf.code_start + (elf.code_end - elf.code_start) / 2,
                            elf.code_end - 1};
    for (uint64_t pc : pcs) {
        sink += zvcrash_async_elf_contains_code(&elf, pc);
        zvcrash_async_elf_find_symbol_by_pc(&elf, pc, &ignore, &sink);
    }
    // The file cut short under the record, as an upgrade in place does: names past its new end
    // are errors now, never faults.
    if (ftruncate(file, static_cast<off_t>(size / 2)) != 0) return 0;
    for (uint64_t pc : pcs) zvcrash_async_elf_find_symbol_by_pc(&elf, pc, &ignore, &sink);
    uint64_t address;
    zvcrash_async_elf_find_symbol_by_name(&elf, "__vdso_clock_gettime", &address);
    uint8_t uuid[16];
    zvcrash_async_elf_uuid(&elf, uuid);
    zvcrash_async_elf_contains_address(&elf, kHeader + size);
    zvcrash_async_elf_free(&elf);
    return static_cast<int>(sink & 0);
}
