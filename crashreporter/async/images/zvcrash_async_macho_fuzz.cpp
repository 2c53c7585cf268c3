// Bytes as a Mach-O image in a simulated task: every reader must stay inside what the task holds
// and inside its own mappings, whatever the load commands and tables claim, and a symbol found
// for a pc never starts above it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crashreporter/async/testing/SimulatedTask.h"
#include "crashreporter/async/images/zvcrash_async_image.h"
#include "crashreporter/async/images/zvcrash_async_macho.h"

namespace {

// Holds the pc being looked up and a running sum of name bytes, so the callback can check its
// result against the pc and touch the name it was given.
struct Lookup {
    uint64_t pc;
    size_t sink;
};
// A symbol found for a pc starts at or below it (a Thumb bit aside).
void atOrBelow(uint64_t address, const char* name, void* context) {
    auto* lookup = static_cast<Lookup*>(context);
    // Bit 0 is masked off because a Thumb symbol's address has it set; without the mask a Thumb
    // symbol at pc itself would look one byte above pc.
    if ((address & ~uint64_t{1}) > lookup->pc) std::abort();
    // Reading the first byte of the name makes every reported name pointer get dereferenced while
    // the table is still mapped.
    lookup->sink += name[0];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr uint64_t kHeader = 0x10000000;
    zvcrash::testing::SimulatedTask task;
    // The input bytes are the only memory the task has, placed at kHeader, so any read past them
    // finds unmapped memory.
    task.map(kHeader, std::vector<uint8_t>(data, data + size));

    zvcrash_async_image image;
    if (zvcrash_async_image_init(&image, task.task(), "/fuzz", kHeader) != ZVCRASH_OK) return 0;
    // Inputs recognised as some other image format are freed and skipped, since only the Mach-O
    // readers are exercised below.
    if (image.format != ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO) {
        zvcrash_async_image_free(&image);
        return 0;
    }
    const zvcrash_async_macho* macho = &image.macho;
    size_t sink = 0;
    // Counts every command the walk yields; each step must stop at a short or overlong command
    // size rather than run past the mapped commands.
    for (const void* cmd = zvcrash_async_macho_next_command(macho, nullptr); cmd != nullptr;
         cmd = zvcrash_async_macho_next_command(macho, cmd))
        ++sink;

    for (const char* segname : {"__TEXT", "__DATA", "__LINKEDIT"}) {
        zvcrash_async_macho_segment segment;
        if (zvcrash_async_macho_map_segment(macho, segname, &segment) == ZVCRASH_OK) zvcrash_async_macho_mapped_segment_free(&segment);
    }
    for (auto role :
         {ZVCRASH_ASYNC_IMAGE_SECTION_UNWIND_INFO, ZVCRASH_ASYNC_IMAGE_SECTION_EH_FRAME, ZVCRASH_ASYNC_IMAGE_SECTION_DEBUG_FRAME}) {
        zvcrash_async_mobject mobj;
        if (zvcrash_async_image_map_section(&image, role, &mobj) == ZVCRASH_OK) zvcrash_async_mobject_free(&mobj);
    }
    uint8_t uuid[16];
    zvcrash_async_image_uuid(&image, uuid);
    // The pcs are the header, a small offset, the middle of the input and one byte past its end,
    // so lookups land both inside and outside the text.
    for (uint64_t pc : {kHeader, kHeader + 0x40, kHeader + size / 2, kHeader + size}) {
        Lookup lookup{pc, 0};
        zvcrash_async_image_find_symbol_by_pc(&image, pc, &atOrBelow, &lookup);
        sink += lookup.sink;
    }
    uint64_t address;
    zvcrash_async_macho_find_symbol_by_name(macho, "_main", &address);

    zvcrash_async_macho_symtab_reader reader;
    if (zvcrash_async_macho_symtab_reader_init(&reader, macho) == ZVCRASH_OK) {
        // At most 64 entries are read, which bounds the time spent on a table that claims a huge
        // count.
        for (uint32_t i = 0; i < reader.nsyms && i < 64; ++i) {
            const auto entry = zvcrash_async_macho_symtab_reader_read(&reader, reader.symtab, i);
            if (const char* name = zvcrash_async_macho_symtab_reader_symbol_name(&reader, entry.n_strx)) sink += name[0];
        }
        zvcrash_async_macho_symtab_reader_free(&reader);
    }

    zvcrash_async_macho_string string;
    // The string starts 8 bytes before the end of the input (or at the header for tiny inputs), so
    // without a NUL the length scan must stop at the end of the mapping.
    zvcrash_async_macho_string_init(&string, macho, kHeader + (size > 8 ? size - 8 : 0));
    size_t length;
    zvcrash_async_macho_string_get_length(&string, &length);
    zvcrash_async_macho_string_free(&string);

    zvcrash_async_image_free(&image);
    // Always returns 0, while the result still depends on every name byte that was read.
    return static_cast<int>(sink & 0);
}
