/*
 * Tests the ELF record against real images: the vDSO copied byte for byte into a simulated task at
 * another base, the test executable itself, and a fixture library loaded from a temporary copy.
 * The vDSO copy checks that every address the record derives moves with the base. It also checks
 * that the table copies taken by init still answer once the task's memory is gone, and that
 * damaged headers are refused with the documented errors. The executable's extent and code range
 * are compared with what dl_iterate_phdr reports, and data addresses must get no function name.
 * The fixture library is cut short or rewritten under a live record: its .symtab names then fail
 * without faulting, while .dynsym still names its exported function.
 */
#include "crashreporter/async/images/zvcrash_async_elf.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/testing/ElfFileTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"

// In the executable's .data and .bss, and a function of it.
int zvcrash_elf_test_data = 3;
// Zero-initialised, so it lands in .bss, memory the file does not hold: the extent test checks
// that the image's size reaches the end of p_memsz, not just the file-backed bytes.
int zvcrash_elf_test_bss;
// Exported and not inlined, so it has an address of its own in the executable's code that dladdr
// can resolve; with the .data variable at 3, a call with 1 returns 4.
extern "C" __attribute__((noinline, visibility("default"))) int zvcrash_elf_test_function(int value) {
    return value + zvcrash_elf_test_data;
}

// Ten digits. Ten of them make the hundred below, and three hundreds after the 13-byte prefix give
// the 313-byte assembler name.
#define ZVCRASH_TEN "0123456789"
#define ZVCRASH_HUNDRED \
    ZVCRASH_TEN ZVCRASH_TEN ZVCRASH_TEN ZVCRASH_TEN ZVCRASH_TEN ZVCRASH_TEN ZVCRASH_TEN ZVCRASH_TEN ZVCRASH_TEN ZVCRASH_TEN
// A name of 313 bytes, longer than any symbol buffer of the crash path.
static __attribute__((noinline)) int zvcrash_elf_test_long_name(int value) asm(
    "zvcrash_long_" ZVCRASH_HUNDRED ZVCRASH_HUNDRED ZVCRASH_HUNDRED);
// Static, so it is a local .symtab entry that .dynsym does not hold and only the file's table can
// name. While the .bss variable is zero, a call with 2 gives 2 * 5 + 0 = 10.
static int zvcrash_elf_test_long_name(int value) { return value * 5 + zvcrash_elf_test_bss; }

namespace {

using zvcrash::testing::ElfFileLayout;
using zvcrash::testing::elfFileLayout;
using zvcrash::testing::rewriteFileFrom;
using zvcrash::testing::SimulatedTask;

// Base of the simulated task's copies, unrelated to where the vDSO really lies, so the tests
// compare addresses relative to each base.
constexpr uint64_t kCopy = 0x50000000;

// The vDSO as it lies in memory: a real loaded ELF image small enough to copy into a simulated task.
std::vector<uint8_t> vdsoBytes(uint64_t* size) {
    // The vDSO's ELF header in this process, or 0 when there is none; the empty vector then fails
    // the callers' ASSERT.
    const uint64_t base = getauxval(AT_SYSINFO_EHDR);
    zvcrash_async_elf live;
    if (base == 0 || zvcrash_async_elf_init(&live, zvcrash_async_task_self(), "[vdso]", base) != ZVCRASH_OK) return {};
    *size = live.mapped_end - live.mapped_start;
    // Only the extent is needed from the live record, so it is freed at once and the bytes are
    // read straight from base.
    zvcrash_async_elf_free(&live);
    // The copy starts at the header and takes mapped_end - mapped_start bytes, the span the
    // PT_LOADs cover.
    const auto* start = reinterpret_cast<const uint8_t*>(base);
    return std::vector<uint8_t>(start, start + *size);
}

// Both records read the same bytes: counts, sizes and the build-id must be equal, and every task
// address differs only by the base.
TEST(ZVCrashElf, AMovedCopyOfAnImageReadsTheSameRelativeToItsBase) {
    uint64_t size = 0;
    const std::vector<uint8_t> bytes = vdsoBytes(&size);
    ASSERT_FALSE(bytes.empty());
    const uint64_t base = getauxval(AT_SYSINFO_EHDR);
    zvcrash_async_elf live;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_init(&live, zvcrash_async_task_self(), "[vdso]", base));

    SimulatedTask task;
    task.map(kCopy, bytes);
    zvcrash_async_elf copy;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_init(&copy, task.task(), "copy", kCopy));
    // The record keeps the path it was given, whatever the image holds.
    EXPECT_STREQ("copy", copy.path);
    EXPECT_EQ(live.size, copy.size);
    EXPECT_EQ(live.dynsym_count, copy.dynsym_count);
    EXPECT_NE(0u, copy.dynsym_count);
    EXPECT_EQ(live.dynsym - base, copy.dynsym - kCopy);
    EXPECT_EQ(live.eh_frame - base, copy.eh_frame - kCopy);
    ASSERT_EQ(live.build_id_size, copy.build_id_size);
    EXPECT_EQ(0, std::memcmp(live.build_id, copy.build_id, live.build_id_size));

    uint64_t liveAddress = 0, copyAddress = 0;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_find_symbol_by_name(&live, "__vdso_clock_gettime", &liveAddress));
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_find_symbol_by_name(&copy, "__vdso_clock_gettime", &copyAddress));
    EXPECT_EQ(liveAddress - base, copyAddress - kCopy);
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, zvcrash_async_elf_find_symbol_by_name(&copy, "__vdso_nothing", &copyAddress));

    std::string name;
    auto keep = [](uint64_t, const char* found, void* context) { *static_cast<std::string*>(context) = found; };
    // One byte into the function, so the look-up must take the nearest symbol at or below pc
    // rather than an exact match.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_find_symbol_by_pc(&copy, kCopy + (liveAddress - base) + 1, keep, &name));
    EXPECT_NE(std::string::npos, name.find("clock_gettime"));
    // Below the first function there is nothing to name.
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, zvcrash_async_elf_find_symbol_by_pc(&copy, kCopy, keep, &name));

    zvcrash_async_mobject frames;
    // Only when the vDSO has a frame table; the mapping then reports the task address of .eh_frame
    // inside the moved copy.
    if (copy.eh_frame != 0) {
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_map_eh_frame(&copy, &frames));
        EXPECT_EQ(copy.eh_frame, zvcrash_async_mobject_base_address(&frames));
        zvcrash_async_mobject_free(&frames);
    }
    zvcrash_async_elf_free(&copy);
    zvcrash_async_elf_free(&live);
}

// What the crash path reads of an image: a symbol by pc and the first bytes of each frame table.
struct CrashReads {
    // Holds ZVCRASH_ERR_UNKNOWN until the look-up answers, so a record whose look-up never ran
    // differs from any real result.
    zvcrash_error_t symbol = ZVCRASH_ERR_UNKNOWN;
    std::string name;
    uint64_t address = 0;
    std::vector<uint8_t> frames, index;
};

// Makes the three reads of the crash path and keeps at most 64 bytes of each table, so records
// built in different ways can be compared by value after their mappings are freed.
CrashReads crashReads(const zvcrash_async_elf* elf, uint64_t pc) {
    CrashReads reads;
    auto keep = [](uint64_t address, const char* found, void* context) {
        static_cast<CrashReads*>(context)->name = found;
        static_cast<CrashReads*>(context)->address = address;
    };
    reads.symbol = zvcrash_async_elf_find_symbol_by_pc(elf, pc, keep, &reads);
    auto firstBytes = [](const zvcrash_async_mobject& mobj) {
        const auto* start = reinterpret_cast<const uint8_t*>(mobj.address);
        // A table shorter than 64 bytes is taken whole.
        return std::vector<uint8_t>(start, start + (mobj.length < 64 ? mobj.length : 64));
    };
    zvcrash_async_mobject mobj;
    if (zvcrash_async_elf_map_eh_frame(elf, &mobj) == ZVCRASH_OK) {
        reads.frames = firstBytes(mobj);
        zvcrash_async_mobject_free(&mobj);
    }
    if (zvcrash_async_elf_map_eh_frame_hdr(elf, &mobj) == ZVCRASH_OK) {
        reads.index = firstBytes(mobj);
        zvcrash_async_mobject_free(&mobj);
    }
    return reads;
}

TEST(ZVCrashElf, TablesAreCopiedWhenTheImageIsReadAndLookupsGiveWhatTheTaskGives) {
    uint64_t size = 0;
    const std::vector<uint8_t> bytes = vdsoBytes(&size);
    ASSERT_FALSE(bytes.empty());
    SimulatedTask task;
    task.map(kCopy, bytes);
    zvcrash_async_elf elf;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_init(&elf, task.task(), "copy", kCopy));
    // Init must have copied all four tables from the vDSO's read-only segments; the comparisons
    // below rest on that.
    ASSERT_NE(0u, elf.dynsym_copy.length);
    ASSERT_NE(0u, elf.dynstr_copy.length);
    ASSERT_NE(0u, elf.eh_frame_copy.length);
    ASSERT_NE(0u, elf.eh_frame_hdr_copy.length);
    uint64_t function = 0;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_find_symbol_by_name(&elf, "__vdso_clock_gettime", &function));

    const CrashReads copied = crashReads(&elf, function + 1);
    ASSERT_EQ(ZVCRASH_OK, copied.symbol);
    EXPECT_NE(std::string::npos, copied.name.find("clock_gettime"));
    EXPECT_EQ(function, copied.address);
    // The frame bytes come from the copy, yet they equal the task's bytes at the same offset from
    // the base.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + (elf.eh_frame - kCopy), bytes.begin() + (elf.eh_frame - kCopy) + 64), copied.frames);
    // Views of the copies own nothing: reading them twice gives the same bytes.
    EXPECT_EQ(copied.index, crashReads(&elf, function + 1).index);

    // Without the task's memory the copies still answer, the same way.
    task.unmap(kCopy);
    // With the task's pages gone, any read of the task would fail, so every answer here comes from
    // the copies.
    const CrashReads unmapped = crashReads(&elf, function + 1);
    EXPECT_EQ(copied.symbol, unmapped.symbol);
    EXPECT_EQ(copied.name, unmapped.name);
    EXPECT_EQ(copied.frames, unmapped.frames);
    EXPECT_EQ(copied.index, unmapped.index);

    // A record without copies reads the task and gives the same answers.
    task.map(kCopy, bytes);
    // A shallow copy of the record whose copy objects are emptied, so each read falls back to the
    // task. Only the original is freed, because the copy shares its path, heap arrays and mapping.
    zvcrash_async_elf uncopied = elf;
    uncopied.dynsym_copy = {};
    uncopied.dynstr_copy = {};
    uncopied.eh_frame_copy = {};
    uncopied.eh_frame_hdr_copy = {};
    const CrashReads read = crashReads(&uncopied, function + 1);
    EXPECT_EQ(copied.symbol, read.symbol);
    EXPECT_EQ(copied.name, read.name);
    EXPECT_EQ(copied.address, read.address);
    EXPECT_EQ(copied.frames, read.frames);
    EXPECT_EQ(copied.index, read.index);
    zvcrash_async_elf_free(&elf);
}

TEST(ZVCrashElf, DamagedHeadersAreRefused) {
    uint64_t size = 0;
    const std::vector<uint8_t> bytes = vdsoBytes(&size);
    ASSERT_FALSE(bytes.empty());
    ElfW(Ehdr) header;
    // The unpatched header tells the patches where the program headers lie.
    std::memcpy(&header, bytes.data(), sizeof(header));

    struct Case {
        const char* what;
        void (*patch)(std::vector<uint8_t>&, const ElfW(Ehdr) &);
        zvcrash_error_t expected;
    };
    const Case cases[] = {
        {"another class", [](std::vector<uint8_t>& b, const ElfW(Ehdr)&) { b[EI_CLASS] = ELFCLASS32; }, ZVCRASH_ERR_INVAL},
        {"another byte order", [](std::vector<uint8_t>& b, const ElfW(Ehdr)&) { b[EI_DATA] = ELFDATA2MSB; }, ZVCRASH_ERR_INVAL},
        {"no program headers", [](std::vector<uint8_t>& b, const ElfW(Ehdr)&) { std::memset(&b[offsetof(ElfW(Ehdr), e_phnum)], 0, 2); },
         ZVCRASH_ERR_INVAL},
        {"program headers outside the image",
         [](std::vector<uint8_t>& b, const ElfW(Ehdr)&) {
             // Far past the copied bytes, so the program headers cannot be read from the task.
             const uint64_t far = 0x7fff0000;
             std::memcpy(&b[offsetof(ElfW(Ehdr), e_phoff)], &far, sizeof(far));
         },
         ZVCRASH_ERR_INVAL},
        {"no executable load",
         [](std::vector<uint8_t>& b, const ElfW(Ehdr) & h) {
             for (unsigned i = 0; i < h.e_phnum; ++i) {
                 // Clearing PF_X on every program header leaves the loads in place but none of
                 // them executable, which init refuses.
                 auto* phdr = reinterpret_cast<ElfW(Phdr)*>(&b[h.e_phoff + i * sizeof(ElfW(Phdr))]);
                 phdr->p_flags &= ~PF_X;
             }
         },
         ZVCRASH_ERR_INVAL},
        {"truncated to the header", [](std::vector<uint8_t>& b, const ElfW(Ehdr)&) { b.resize(sizeof(ElfW(Ehdr))); }, ZVCRASH_ERR_INVAL},
        {"truncated inside the header", [](std::vector<uint8_t>& b, const ElfW(Ehdr)&) { b.resize(20); }, ZVCRASH_ERR_INTERNAL},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> patched = bytes;
        c.patch(patched, header);
        SimulatedTask task;
        task.map(kCopy, patched);
        zvcrash_async_elf elf;
        // Bytes cut at 20 cannot hold the whole header, which gives ZVCRASH_ERR_INTERNAL. Bytes
        // that end right after the header are readable, but their program headers are not, which
        // gives ZVCRASH_ERR_INVAL. A failed init holds nothing, so no free follows.
        EXPECT_EQ(c.expected, zvcrash_async_elf_init(&elf, task.task(), "x", kCopy)) << c.what;
    }
}

TEST(ZVCrashElf, AnImageWithoutTablesHasNoSymbolsFramesOrUuid) {
    uint64_t size = 0;
    std::vector<uint8_t> bytes = vdsoBytes(&size);
    ASSERT_FALSE(bytes.empty());
    ElfW(Ehdr) header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    // Keep the loads only.
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        auto* phdr = reinterpret_cast<ElfW(Phdr)*>(&bytes[header.e_phoff + i * sizeof(ElfW(Phdr))]);
        // PT_NULL entries are skipped, so the unwind, dynamic and note headers vanish while the
        // loads still give the extent and code. The path names no file, so there is no .symtab
        // either.
        if (phdr->p_type != PT_LOAD) phdr->p_type = PT_NULL;
    }
    SimulatedTask task;
    task.map(kCopy, bytes);
    zvcrash_async_elf elf;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_init(&elf, task.task(), "bare", kCopy));
    uint8_t uuid[16];
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, zvcrash_async_elf_uuid(&elf, uuid));
    zvcrash_async_mobject mobj;
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, zvcrash_async_elf_map_eh_frame(&elf, &mobj));
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, zvcrash_async_elf_map_eh_frame_hdr(&elf, &mobj));
    uint64_t address;
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, zvcrash_async_elf_find_symbol_by_name(&elf, "__vdso_clock_gettime", &address));
    zvcrash_async_elf_free(&elf);
}

// The header and path of the image holding address.
struct Loaded {
    uint64_t base = 0;
    std::string path;
};

// The loader's answer for the image holding the address; dli_fbase is the address of its ELF
// header, the base the record is built from.
Loaded loadedAt(const void* address) {
    Dl_info info = {};
    if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return {};
    std::string path = info.dli_fname != nullptr ? info.dli_fname : "";
    // The executable's own name as the loader has it may be relative or empty.
    if (path.empty() || path.find('/') == std::string::npos) path = std::filesystem::read_symlink("/proc/self/exe").string();
    return {reinterpret_cast<uint64_t>(info.dli_fbase), path};
}

// The end of every PT_LOAD of the object at base, and the range its executable ones cover.
struct Loads {
    uint64_t end = 0;
    // Starts at UINT64_MAX so that std::min takes the first executable load's start; without an
    // executable load it stays there and no longer matches the record.
    uint64_t codeStart = UINT64_MAX;
    uint64_t codeEnd = 0;
};

// Walks the loader's objects and picks the one whose PT_LOAD at file offset 0 is mapped at base,
// the segment holding the ELF header; returning 1 stops the walk there. The end uses p_memsz, so
// .bss counts, and the code range is the union of the executable loads.
Loads loadsOf(uint64_t base) {
    struct Search {
        uint64_t base;
        Loads loads;
    } search{base, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* context) {
            auto* search = static_cast<Search*>(context);
            bool isIt = false;
            for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
                if (phdr.p_type == PT_LOAD && phdr.p_offset == 0 && info->dlpi_addr + phdr.p_vaddr == search->base) isIt = true;
            }
            if (!isIt) return 0;
            for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
                if (phdr.p_type != PT_LOAD) continue;
                const uint64_t start = info->dlpi_addr + phdr.p_vaddr, end = start + phdr.p_memsz;
                search->loads.end = std::max(search->loads.end, end);
                if ((phdr.p_flags & PF_X) != 0) {
                    search->loads.codeStart = std::min(search->loads.codeStart, start);
                    search->loads.codeEnd = std::max(search->loads.codeEnd, end);
                }
            }
            return 1;
        },
        &search);
    return search.loads;
}

TEST(ZVCrashElf, TheExtentHoldsEveryLoadedSegmentAndTheCodeOnlyTheExecutableOnes) {
    EXPECT_EQ(4, zvcrash_elf_test_function(1));
    const Loaded executable = loadedAt(reinterpret_cast<void*>(&zvcrash_elf_test_function));
    ASSERT_NE(0u, executable.base);
    const Loads loads = loadsOf(executable.base);
    ASSERT_NE(0u, loads.end);
    zvcrash_async_elf elf;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_init(&elf, zvcrash_async_task_self(), executable.path.c_str(), executable.base));
    // The record's size is measured from the header, so the absolute end is taken relative to
    // base.
    EXPECT_EQ(loads.end - executable.base, elf.size);
    EXPECT_EQ(loads.codeStart, elf.code_start);
    EXPECT_EQ(loads.codeEnd, elf.code_end);

    const auto function = reinterpret_cast<uint64_t>(&zvcrash_elf_test_function);
    const auto data = reinterpret_cast<uint64_t>(&zvcrash_elf_test_data);
    const auto bss = reinterpret_cast<uint64_t>(&zvcrash_elf_test_bss);
    EXPECT_TRUE(zvcrash_async_elf_contains_address(&elf, function));
    EXPECT_TRUE(zvcrash_async_elf_contains_code(&elf, function));
    for (const uint64_t address : {data, bss}) {
        EXPECT_TRUE(zvcrash_async_elf_contains_address(&elf, address)) << std::hex << address;
        EXPECT_FALSE(zvcrash_async_elf_contains_code(&elf, address)) << std::hex << address;
        // No function names data, whatever lies below it.
        std::string name;
        EXPECT_EQ(
            ZVCRASH_ERR_NOTFOUND,
            zvcrash_async_elf_find_symbol_by_pc(
                &elf, address, [](uint64_t, const char* found, void* context) { *static_cast<std::string*>(context) = found; }, &name))
            << name;
    }
    // One past the extent is outside, since the range is half-open.
    EXPECT_FALSE(zvcrash_async_elf_contains_address(&elf, executable.base + elf.size));
    zvcrash_async_elf_free(&elf);

    // The list places data of the executable and of the C library in their images. (The
    // executable may hold its own copy of stdout: the C library's is asked of the C library.)
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, libc);
    // Asked of the C library's handle, so the address is its own stdout object. RTLD_NOLOAD only
    // returns a library that is already loaded, so the dlclose that follows leaves it mapped.
    const auto libcData = reinterpret_cast<uint64_t>(dlsym(libc, "stdout"));
    dlclose(libc);
    ASSERT_NE(0u, libcData);
    zvcrash_async_image_list list;
    zvcrash_async_image_list_init(&list, zvcrash_async_task_self());
    zvcrash_async_image_feeder feeder;
    zvcrash_async_image_feeder_init(&feeder, &list);
    // Whole extents still never overlap: the index answers every look-up.
    EXPECT_NE(nullptr, list.index->published.load());
    // The image look-ups are made between set_reading(true) and set_reading(false).
    zvcrash_async_image_list_set_reading(&list, true);
    const zvcrash_async_image* inExecutable = zvcrash_async_image_containing_address(&list, bss);
    const zvcrash_async_image* inLibc = zvcrash_async_image_containing_address(&list, libcData);
    ASSERT_NE(nullptr, inExecutable);
    EXPECT_EQ(executable.base, zvcrash_async_image_base(inExecutable));
    EXPECT_EQ(elf.size, zvcrash_async_image_size(inExecutable)) << "the report lists the whole extent";
    EXPECT_FALSE(zvcrash_async_image_contains_code(inExecutable, bss));
    EXPECT_TRUE(zvcrash_async_image_contains_code(inExecutable, function));
    ASSERT_NE(nullptr, inLibc);
    EXPECT_FALSE(zvcrash_async_image_contains_code(inLibc, libcData));
    EXPECT_NE(std::string::npos, std::string(zvcrash_async_image_path(inLibc)).find("libc.so"));
    // The walk that bypasses the index must find the same image the index gave.
    EXPECT_EQ(inLibc, zvcrash_async_image_containing_address_by_walk(&list, libcData));
    zvcrash_async_image_list_set_reading(&list, false);
    zvcrash_async_image_list_free(&list);
}

TEST(ZVCrashElf, ANameLongerThanTheCrashPathKeepsIsCut) {
    EXPECT_EQ(10, zvcrash_elf_test_long_name(2));
    const auto function = reinterpret_cast<uint64_t>(&zvcrash_elf_test_long_name);
    const Loaded executable = loadedAt(reinterpret_cast<void*>(function));
    zvcrash_async_elf elf;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_init(&elf, zvcrash_async_task_self(), executable.path.c_str(), executable.base));
    // The executable's file must have given its .symtab; otherwise the static function would have
    // no name at all.
    ASSERT_NE(nullptr, elf.file_symbols.mapping);
    std::string name;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_find_symbol_by_pc(
                              &elf, function + 1,
                              [](uint64_t, const char* found, void* context) { *static_cast<std::string*>(context) = found; }, &name));
    const std::string full = "zvcrash_long_" ZVCRASH_HUNDRED ZVCRASH_HUNDRED ZVCRASH_HUNDRED;
    // The callback receives the first 255 bytes of the 313-byte name.
    EXPECT_EQ(full.substr(0, 255), name);
    zvcrash_async_elf_free(&elf);
}

TEST(ZVCrashElf, AFileChangedUnderTheImageIsAnErrorAndDynsymNamesWhatItCan) {
    struct Case {
        const char* what;
        bool (*change)(const std::string& path, uint64_t loadedEnd);
    };
    const Case cases[] = {
        {"cut short",
         [](const std::string& path, uint64_t loadedEnd) { return truncate(path.c_str(), static_cast<off_t>(loadedEnd)) == 0; }},
        {"rewritten in place", [](const std::string& path, uint64_t loadedEnd) { return rewriteFileFrom(path, loadedEnd); }},
    };
    char folder[] = "/tmp/zvcrash-elf-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of its own each time: the loader would hand out the same library again.
        const std::string library = std::string(folder) + "/libzvcrash_image_" + (c.what[0] == 'c' ? "cut" : "rewritten") + ".so";
        std::filesystem::copy_file(ZVCRASH_IMAGE_TEST_LIBRARY, library);
        const ElfFileLayout layout = elfFileLayout(library);
        ASSERT_NE(0u, layout.loadedEnd);
        // The .strtab lies at or past the end of what the loader mapped, so cutting or rewriting
        // the file from loadedEnd changes the names without touching the code and data in memory.
        ASSERT_GE(layout.strtab, layout.loadedEnd) << "the fixture's names lie among its loaded pages";

        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        auto* internalAddress = reinterpret_cast<void* (*)()>(dlsym(handle, "zvcrash_image_test_internal_address"));
        auto* function = reinterpret_cast<int (*)(int)>(dlsym(handle, "zvcrash_image_test_function"));
        ASSERT_NE(nullptr, internalAddress);
        ASSERT_NE(nullptr, function);
        // An address the fixture hands out for a function of its own that is not exported; the
        // mangled name checked below is that of a static function, which only .symtab names.
        const auto internal = reinterpret_cast<uint64_t>(internalAddress());
        const Loaded loaded = loadedAt(reinterpret_cast<void*>(function));
        zvcrash_async_elf elf;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_init(&elf, zvcrash_async_task_self(), library.c_str(), loaded.base));
        ASSERT_NE(nullptr, elf.file_symbols.mapping);

        struct Found {
            zvcrash_error_t error;
            std::string name;
        };
        // Found starts at ZVCRASH_ERR_UNKNOWN with an empty name, so a callback that is never
        // called leaves nothing for the failure messages to show.
        auto lookUp = [&elf](uint64_t pc) {
            Found found{ZVCRASH_ERR_UNKNOWN, ""};
            found.error = zvcrash_async_elf_find_symbol_by_pc(
                &elf, pc, [](uint64_t, const char* name, void* context) { static_cast<Found*>(context)->name = name; }, &found);
            return found;
        };
        // Before the change, the .symtab name is read from the mapping and matches its
        // fingerprint.
        const Found before = lookUp(internal + 1);
        EXPECT_EQ(ZVCRASH_OK, before.error);
        EXPECT_EQ("_ZL27zvcrash_image_test_internali", before.name);

        // An upgrade in place, under the mapping of the names.
        ASSERT_TRUE(c.change(library, layout.loadedEnd));
        // The name's bytes now lie past the file's end or differ from their fingerprint, and the
        // function is absent from .dynsym, so the look-up finds nothing instead of faulting.
        const Found internalAfter = lookUp(internal + 1);
        EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, internalAfter.error) << internalAfter.name;
        // The exported function is still named through .dynsym, whose names lie in the loaded
        // pages.
        const Found exportedAfter = lookUp(reinterpret_cast<uint64_t>(function) + 1);
        EXPECT_EQ(ZVCRASH_OK, exportedAfter.error);
        EXPECT_EQ("zvcrash_image_test_function", exportedAfter.name);
        // The code the loader mapped is untouched.
        EXPECT_EQ(7, function(2));

        // The record is freed before the library is unloaded, while the addresses it holds still
        // name mapped pages.
        zvcrash_async_elf_free(&elf);
        dlclose(handle);
    }
    // Removes both copies of the library and the folder that held them.
    std::filesystem::remove_all(folder);
}

}  // namespace
