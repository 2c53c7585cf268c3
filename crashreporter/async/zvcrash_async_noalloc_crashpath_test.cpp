// The crash path above the foundation with the allocator shut: images, unwind tables, the walk,
// the thread rendezvous, symbols, the signal layer and the whole report write. Whatever a
// routine needs is prepared before the allocator is shut, as the reporter does when enabled.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crashreporter/async/testing/ClassMetadataTesting.h"
#include "crashreporter/async/testing/CompactUnwindTesting.h"
#include "crashreporter/async/testing/LoaderListTesting.h"
#include "crashreporter/async/testing/MachOFixtureBuilderTesting.h"
#include "crashreporter/async/testing/NoAllocationTesting.h"
#include "crashreporter/async/testing/ParkedThreadsTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"
#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/memory/zvcrash_async_arena.h"
#include "crashreporter/async/unwind/zvcrash_async_cfe_entry.h"
#include "crashreporter/async/unwind/zvcrash_async_cfe_reader.h"
#include "crashreporter/async/unwind/zvcrash_async_dwarf_cfa_state.h"
#include "crashreporter/async/unwind/zvcrash_async_dwarf_expression.h"
#include "crashreporter/async/unwind/zvcrash_async_dwarf_frame_reader.h"
#include "crashreporter/async/unwind/zvcrash_async_dwarf_unwind.h"
#include "crashreporter/async/images/zvcrash_async_elf.h"
#include "crashreporter/async/memory/zvcrash_async_file.h"
#include "crashreporter/async/unwind/zvcrash_async_frame_cursor.h"
#include "crashreporter/async/images/zvcrash_async_image.h"
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/images/zvcrash_async_image_list.h"
#include "crashreporter/async/signals/zvcrash_async_mach_exception.h"
#include "crashreporter/async/images/zvcrash_async_macho.h"
#include "crashreporter/async/symbols/zvcrash_async_objc.h"
#include "crashreporter/async/signals/zvcrash_async_signal_handler.h"
#include "crashreporter/async/signals/zvcrash_async_signal_info.h"
#include "crashreporter/async/symbols/zvcrash_async_symbol.h"
#include "crashreporter/async/threads/zvcrash_async_thread_rendezvous.h"
#include "crashreporter/async/threads/zvcrash_async_thread_state.h"
#include "crashreporter/async/writer/zvcrash_log_writer.h"

namespace {

using zvcrash::testing::ClassMetadataBuilder;
using zvcrash::testing::CompactUnwindSectionBuilder;
using zvcrash::testing::MachOFixtureBuilder;
using zvcrash::testing::NoAllocation;
using zvcrash::testing::ParkedThreads;
using zvcrash::testing::SimulatedTask;
using P = unsigned long long;
using S = long long;

// Passed as the CPU type to thread states, to the compact unwind reader and entry, to the
// exception mapper and to the Mach-O fixture, so the fixture image and the code that reads it
// agree on one architecture.
constexpr uint32_t kX86_64 = 0x1000007;

// The images of this process, listed before the allocator is shut.
class LiveImages {
public:
    // Does everything that needs the allocator before any test shuts it: builds the image list
    // from this task, attaches a feeder so that libraries opened later can be caught up with,
    // finds libc and looks up getpid's address. Tests then use these under NoAllocation.
    LiveImages() {
        // The list is filled at init from the current task, so images present now are listed
        // without any catch-up.
        zvcrash_async_image_list_init(&list, zvcrash_async_task_self());
        // The feeder keeps a pointer to list, which is one reason copies of LiveImages are deleted
        // below.
        zvcrash_async_image_feeder_init(&feeder, &list);
        // Reading is switched on only around the walk and off right after. The tests below bracket
        // their own list reads the same way.
        zvcrash_async_image_list_set_reading(&list, true);
        for (auto* image = zvcrash_async_image_list_next(&list, nullptr); image != nullptr;
             image = zvcrash_async_image_list_next(&list, image)) {
            const char* path = zvcrash_async_image_path(image);
            // Only ELF images whose path contains "/libc.so" match. If several match, the last one
            // wins. If none matches, libc stays null and tests that need it assert on that first.
            if (image->format == ZVCRASH_ASYNC_IMAGE_FORMAT_ELF && path != nullptr && std::strstr(path, "/libc.so") != nullptr)
                libc = image;
        }
        zvcrash_async_image_list_set_reading(&list, false);
        // getpidAddress starts at zero and is left so when libc was not found. Tests assert it is
        // nonzero before relying on it.
        if (libc != nullptr) zvcrash_async_elf_find_symbol_by_name(&libc->elf, "getpid", &getpidAddress);
    }
    // The list is freed here, so every image pointer taken from it, including libc, dies with this
    // object.
    ~LiveImages() { zvcrash_async_image_list_free(&list); }
    // A copy would free the same list twice, and its feeder would still point at the first
    // object's list.
    LiveImages(const LiveImages&) = delete;
    LiveImages& operator=(const LiveImages&) = delete;

    zvcrash_async_image_list list{};
    // Holds a pointer to list, so the object must stay where it was constructed.
    zvcrash_async_image_feeder feeder{};
    // Borrowed from list and not owned. It is null when no libc image was found.
    zvcrash_async_image* libc = nullptr;
    uint64_t getpidAddress = 0;
};

// Folds the symbol's address and the first byte of its name into a running sum, so a test can see
// that the callback ran and can bound the address. For example, a name starting with 'g' at
// address A adds A + 103. The name must be non-empty-readable, since name[0] is read unchecked.
void countSymbol(uint64_t address, const char* name, void* context) {
    auto* sum = static_cast<uint64_t*>(context);
    *sum += address + static_cast<unsigned char>(name[0]);
}

// The mapping is released at once: only that it could be made matters here.
zvcrash_error_t mapAndRelease(const zvcrash_async_image* image, zvcrash_async_image_section section) {
    zvcrash_async_mobject mobj;
    // mobj is only valid when the call returns ZVCRASH_OK.
    const zvcrash_error_t error = zvcrash_async_image_map_section(image, section, &mobj);
    // Freed only on success. On failure there is nothing to release, and the error code is all the
    // caller compares.
    if (error == ZVCRASH_OK) zvcrash_async_mobject_free(&mobj);
    return error;
}

// Every image and ELF accessor on libc runs inside the NoAllocation scope, together with a map of
// each section kind. Their results are stored in locals and checked after the scope, so gtest's
// allocating assertions stay outside it.
TEST(ZVCrashNoAllocationCrashPath, ImageListImagesAndElfReads) {
    LiveImages images;
    ASSERT_NE(nullptr, images.libc);
    ASSERT_NE(0u, images.getpidAddress);
    zvcrash_async_image* found = nullptr;
    size_t count = 0;
    uint64_t sum = 0;
    // Twelve slots, one per call: slots 0 to 3 hold section maps, 4 and 8 by-pc lookups, 5 and 10
    // UUIDs, 6 and 7 ELF maps, 9 the by-name lookup, and 11 the comparison of its address.
    zvcrash_error_t results[12] = {};
    bool contains[2] = {};
    {
        NoAllocation shut;
        zvcrash_async_image_list_set_reading(&images.list, true);
        // getpid's address lies inside libc, so the list must return the very image LiveImages
        // kept.
        found = zvcrash_async_image_containing_address(&images.list, images.getpidAddress);
        for (auto* image = zvcrash_async_image_list_next(&images.list, nullptr); image != nullptr;
             image = zvcrash_async_image_list_next(&images.list, image))
            ++count;
        const zvcrash_async_image* libc = images.libc;
        contains[0] = zvcrash_async_image_contains_address(libc, images.getpidAddress);
        // The expectations below require .eh_frame and .eh_frame_hdr to map for libc. The
        // __unwind_info and .debug_frame kinds must report ZVCRASH_ERR_NOTFOUND instead.
        results[0] = mapAndRelease(libc, ZVCRASH_ASYNC_IMAGE_SECTION_EH_FRAME);
        results[1] = mapAndRelease(libc, ZVCRASH_ASYNC_IMAGE_SECTION_EH_FRAME_HDR);
        results[2] = mapAndRelease(libc, ZVCRASH_ASYNC_IMAGE_SECTION_UNWIND_INFO);
        results[3] = mapAndRelease(libc, ZVCRASH_ASYNC_IMAGE_SECTION_DEBUG_FRAME);
        // getpid + 1 lies inside getpid, so the by-pc lookup has a symbol to report, and
        // countSymbol adds its address and first letter.
        results[4] = zvcrash_async_image_find_symbol_by_pc(libc, images.getpidAddress + 1, countSymbol, &sum);
        uint8_t uuid[16];
        results[5] = zvcrash_async_image_uuid(libc, uuid);
        // These accessors are summed rather than checked one by one; only that each runs without
        // allocating, and that the sum ends nonzero, is checked. path()[0] is read directly
        // because the path was non-null when LiveImages matched it.
        sum += zvcrash_async_image_cpu_type(libc) + zvcrash_async_image_cpu_subtype(libc) + zvcrash_async_image_path(libc)[0] +
               zvcrash_async_image_base(libc) + zvcrash_async_image_size(libc) + (zvcrash_async_image_task(libc) != nullptr) +
               zvcrash_async_image_is_64bit(libc) + (zvcrash_async_image_byteorder(libc) != nullptr);

        const zvcrash_async_elf* elf = &libc->elf;
        contains[1] = zvcrash_async_elf_contains_address(elf, images.getpidAddress);
        zvcrash_async_mobject mobj;
        // The same mobj is reused for the second map. That works because the first mapping is
        // freed before the second call writes into it.
        results[6] = zvcrash_async_elf_map_eh_frame(elf, &mobj);
        if (results[6] == ZVCRASH_OK) zvcrash_async_mobject_free(&mobj);
        results[7] = zvcrash_async_elf_map_eh_frame_hdr(elf, &mobj);
        if (results[7] == ZVCRASH_OK) zvcrash_async_mobject_free(&mobj);
        results[8] = zvcrash_async_elf_find_symbol_by_pc(elf, images.getpidAddress + 1, countSymbol, &sum);
        uint64_t address = 0;
        // The lookup by name repeats, under NoAllocation, the one LiveImages did with the
        // allocator open.
        results[9] = zvcrash_async_elf_find_symbol_by_name(elf, "getpid", &address);
        results[10] = zvcrash_async_elf_uuid(elf, uuid);
        sum += zvcrash_async_elf_cpu_type(elf) + zvcrash_async_elf_cpu_subtype(elf);
        // A mismatch between the two by-name results is folded into the results array as
        // ZVCRASH_ERR_NOTFOUND, so it shows up as a failed "call 11".
        results[11] = address == images.getpidAddress ? ZVCRASH_OK : ZVCRASH_ERR_NOTFOUND;
        zvcrash_async_image_list_set_reading(&images.list, false);
    }
    EXPECT_EQ(images.libc, found);
    // libc plus the executable and at least one other image.
    EXPECT_GT(count, 2u);
    EXPECT_TRUE(contains[0]);
    EXPECT_TRUE(contains[1]);
    const zvcrash_error_t expected[12] = {ZVCRASH_OK, ZVCRASH_OK, ZVCRASH_ERR_NOTFOUND, ZVCRASH_ERR_NOTFOUND, ZVCRASH_OK, ZVCRASH_OK,
                                          ZVCRASH_OK, ZVCRASH_OK, ZVCRASH_OK,           ZVCRASH_OK,           ZVCRASH_OK, ZVCRASH_OK};
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(expected[i], results[i]) << "call " << i;
    EXPECT_NE(0u, sum);
}

// Named only by the test executable's own .symtab.
__attribute__((noinline)) int noAllocationNamedFunction(int value) { return value * 7; }

// Copies at most 63 bytes and a terminator into the 64-byte buffer the context points to, so long
// names are cut short, not overrun. Each call starts again at index 0, so the buffer holds the
// last name passed in.
void keepFirstName(uint64_t, const char* name, void* context) {
    auto* kept = static_cast<char*>(context);
    size_t i = 0;
    for (; name[i] != '\0' && i < 63; ++i) kept[i] = name[i];
    kept[i] = '\0';
}

// Naming relies on the executable's file symbol table being mapped before the scope, which the
// ASSERT checks. The step then models a call into data: the IP points at a data word. The
// call-landing reader must take the caller's IP from the word at the stack pointer.
TEST(ZVCrashNoAllocationCrashPath, FileSymbolTableNamesAndACallsLanding) {
    LiveImages images;
    // 2 * 7 gives 14.
    EXPECT_EQ(14, noAllocationNamedFunction(2));
    const auto function = reinterpret_cast<uint64_t>(&noAllocationNamedFunction);
    // The image holding the function is found while allocation is still allowed. Only the lookup
    // and the step run under NoAllocation.
    zvcrash_async_image_list_set_reading(&images.list, true);
    const zvcrash_async_image* executable = zvcrash_async_image_containing_address(&images.list, function);
    zvcrash_async_image_list_set_reading(&images.list, false);
    ASSERT_NE(nullptr, executable);
    ASSERT_NE(nullptr, executable->elf.file_symbols.mapping);
    // A call into data: the return address at the stack pointer.
    static uint64_t stack[2] = {function + 4, 0};
    // Static, so its address is a data address in the executable, not code.
    static int data = 5;
    zvcrash_async_thread_state state, caller;
    zvcrash_async_thread_state_init(&state, kX86_64);
    // The IP and the recorded fault address are both the data word's address, the shape of a fault
    // taken on fetching at the IP.
    zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_IP, reinterpret_cast<uint64_t>(&data));
    zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_SP, reinterpret_cast<uint64_t>(stack));
    state.x86_state.exception.x86_64.trapno = 14;
    state.x86_state.exception.x86_64.faultvaddr = reinterpret_cast<uint64_t>(&data);
    char name[64] = {};
    zvcrash_error_t found = ZVCRASH_ERR_UNKNOWN;
    zvcrash_async_frame_error stepped = ZVCRASH_FRAME_ERR_UNKNOWN;
    {
        NoAllocation shut;
        zvcrash_async_image_list_set_reading(&images.list, true);
        // function + 1 lies inside the function, so the lookup must find its .symtab entry.
        found = zvcrash_async_image_find_symbol_by_pc(executable, function + 1, keepFirstName, name);
        zvcrash_async_image_list_set_reading(&images.list, false);
        // The step reads the word at SP through the task. Here that word is stack[0].
        stepped = zvcrash_async_frame_read_call_landing(zvcrash_async_task_self(), &images.list, &state, nullptr, &caller);
    }
    EXPECT_EQ(ZVCRASH_OK, found);
    EXPECT_NE(nullptr, std::strstr(name, "noAllocationNamedFunction")) << name;
    ASSERT_EQ(ZVCRASH_FRAME_OK, stepped);
    // The caller's IP comes from stack[0], which is function + 4.
    EXPECT_EQ(function + 4, zvcrash_async_thread_state_get_reg(&caller, ZVCRASH_REG_IP));
}

// The library is opened after LiveImages listed the images, so only the feeder's catch-up can add
// it. The mapping counter read before the scope must not move, so the catch-up must list and count
// the library without mapping anything.
TEST(ZVCrashNoAllocationCrashPath, TheCatchUpAddsALibraryOpenedLaterWithoutAllocatingOrMapping) {
    LiveImages images;
    void* handle = dlopen(ZVCRASH_IMAGE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    const auto function = reinterpret_cast<uint64_t>(dlsym(handle, "zvcrash_image_test_function"));
    ASSERT_NE(0u, function);
    zvcrash_error_t result = ZVCRASH_ERR_UNKNOWN;
    const zvcrash_async_image* found = nullptr;
    // Counts the mappings this process has made so far. The difference after the scope is what the
    // test checks.
    const size_t before = zvcrash::testing::mappingsMade();
    {
        NoAllocation shut;
        result = zvcrash_async_image_feeder_catch_up(&images.feeder);
        zvcrash_async_image_list_set_reading(&images.list, true);
        found = zvcrash_async_image_containing_address(&images.list, function);
        zvcrash_async_image_list_set_reading(&images.list, false);
    }
    EXPECT_EQ(0u, zvcrash::testing::mappingsMade() - before);
    EXPECT_EQ(ZVCRASH_OK, result);
    ASSERT_NE(nullptr, found);
    EXPECT_STREQ(ZVCRASH_IMAGE_TEST_LIBRARY, zvcrash_async_image_path(found));
    // A nonzero count shows the dynamic symbols were counted from what the catch-up read, still
    // without a mapping.
    EXPECT_NE(0u, found->elf.dynsym_count) << "the library's dynamic symbols were not counted";
    dlclose(handle);
}

// A simulated task holds two copies of the vDSO, and a simulated loader list names both. The
// catch-up must list both, and must map nothing even for the copy whose header claims more than it
// holds.
TEST(ZVCrashNoAllocationCrashPath, TheCatchUpOfDamagedImagesMapsNothing) {
    // Two copies of the vDSO named by a simulated loader: one intact, one whose hash table claims
    // a bucket count that runs far past its image.
    const std::vector<uint8_t> image = zvcrash::testing::vdsoImageBytes();
    ASSERT_FALSE(image.empty());
    // The layout gives the offsets of the image's GNU hash table and dynamic section. Both copies
    // share these offsets.
    const zvcrash::testing::ElfImageLayout layout = zvcrash::testing::elfImageLayout(image);
    ASSERT_NE(0u, layout.gnuHash);
    std::vector<uint8_t> damaged = image;
    const uint32_t buckets = 0x000fffff;
    // The first word of a GNU hash table is its bucket count. At 0x000fffff buckets of four bytes
    // each, the bucket array alone runs far past the image.
    std::memcpy(&damaged[layout.gnuHash], &buckets, sizeof(buckets));
    // The intact image, the damaged image and the loader list sit far apart, so no simulated
    // region overlaps another.
    constexpr uint64_t kIntact = 0x10000000, kDamaged = 0x20000000, kLoader = 0x70000000;
    SimulatedTask task;
    task.map(kIntact, image);
    task.map(kDamaged, damaged);
    // Each entry gives an image's base, the address of its dynamic section (base plus the layout
    // offset) and its path.
    zvcrash::testing::SimulatedLoaderList loader(
        task, kLoader,
        {{kIntact, kIntact + layout.dynamic, "/usr/lib/libintact.so"}, {kDamaged, kDamaged + layout.dynamic, "/usr/lib/libdamaged.so"}});
    zvcrash_async_image_list list;
    zvcrash_async_image_list_init(&list, task.task());
    // Room for images found late is reserved while allocation is still allowed. Inside the scope,
    // the catch-up can only fill that room.
    ASSERT_TRUE(zvcrash_async_image_list_reserve_late(&list, 4, 4096, 16));
    // The feeder is built by hand, pointed at the simulated loader's debug address rather than at
    // this process's loader.
    zvcrash_async_image_feeder feeder{&list, 0, 0, false, loader.debugAddress()};
    zvcrash_error_t result = ZVCRASH_ERR_UNKNOWN;
    size_t listed = 0;
    const size_t before = zvcrash::testing::mappingsMade();
    {
        NoAllocation shut;
        result = zvcrash_async_image_feeder_catch_up(&feeder);
        zvcrash_async_image_list_set_reading(&list, true);
        for (auto* at = zvcrash_async_image_list_next(&list, nullptr); at != nullptr; at = zvcrash_async_image_list_next(&list, at))
            ++listed;
        zvcrash_async_image_list_set_reading(&list, false);
    }
    EXPECT_EQ(0u, zvcrash::testing::mappingsMade() - before);
    EXPECT_EQ(ZVCRASH_OK, result);
    // The damaged image is still listed: its bad hash table does not drop it.
    EXPECT_EQ(2u, listed);
    zvcrash_async_image_list_free(&list);
}

// A library opened after the image list was made, as the crash-time catch-up finds it: with no
// copies of its tables, so that naming and unwinding its code copy them at crash time. The state
// stands at the library function's first instruction, where the return address is the word at
// the stack pointer; a frame pointer leads elsewhere, to tell the two ways of stepping apart.
constexpr uint64_t kLateReturnAddress = 0x5a5a4321;
// Reached only through the frame pointer: frame[1] holds it. A step that ends here shows the
// frame-pointer reader was used, not the tables.
constexpr uint64_t kFramePointerReturnAddress = 0x5a5a8765;

// Opens the test library after any LiveImages has already listed images, and sets a thread state
// standing at the library function's first instruction. SP points at stack and FP at frame, so a
// table-driven step and a frame-pointer step give different callers.
class LateLibrary {
public:
    // When dlopen or dlsym fails, function stays 0 and so does the state's IP. Tests assert on
    // function before going on.
    LateLibrary()
        : handle_(dlopen(ZVCRASH_IMAGE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ != nullptr) function = reinterpret_cast<uint64_t>(dlsym(handle_, "zvcrash_image_test_function"));
        zvcrash_async_thread_state_init(&state, kX86_64);
        zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_IP, function);
        // SP points at stack[0], which holds kLateReturnAddress.
        zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_SP, reinterpret_cast<uint64_t>(&stack[0]));
        // FP points at frame[0]. frame[1], the word after it, holds kFramePointerReturnAddress.
        zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_FP, reinterpret_cast<uint64_t>(&frame[0]));
    }
    ~LateLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // The state holds addresses inside this object's own arrays, so a copy would still point into
    // the first object.
    LateLibrary(const LateLibrary&) = delete;
    LateLibrary& operator=(const LateLibrary&) = delete;

    uint64_t function = 0;
    uint64_t stack[2] = {kLateReturnAddress, 0};
    // frame[0], the saved frame pointer, is 0, so a frame-pointer walk has nowhere to go after
    // this step.
    uint64_t frame[2] = {0, kFramePointerReturnAddress};
    zvcrash_async_thread_state state{};

private:
    // Null when dlopen failed. The destructor closes it only when it was opened.
    void* handle_;
};

// What crash-time work on the late library gave, and what it cost.
struct LateWork {
    zvcrash_error_t caughtUp = ZVCRASH_ERR_UNKNOWN;
    const zvcrash_async_image* image = nullptr;
    // Sum of the byte lengths of the copies of eh_frame_hdr, eh_frame, dynsym and dynstr held by
    // the image, plus one if a file symbol table is mapped. Zero means nothing was copied or
    // mapped.
    uint64_t copiedTables = 0;
    zvcrash_error_t named = ZVCRASH_ERR_UNKNOWN;
    char name[64] = {};
    zvcrash_async_frame_error stepped = ZVCRASH_FRAME_ERR_UNKNOWN;
    uint64_t callerIp = 0;
    uint64_t callerSp = 0;
    // Mappings made during the work, from the difference of the process-wide counter.
    size_t mappings = 0;
    // The same difference for mapping changes.
    size_t mappingChanges = 0;
    // Bytes of the crash arena still held when the work was done.
    uint64_t arenaHeld = UINT64_MAX;
};

// Catches the list up, names the library's function and steps out of it with the DWARF reader
// then frame pointers, as a crash-time write does, with the allocator shut and the crash arena
// in use. leaveRoom: how much of the arena the work may use (all of it when UINT64_MAX).
LateWork workOnALateLibrary(LiveImages* images, LateLibrary* library, uint64_t leaveRoom) {
    // Every field keeps its default when there is no crash arena. Callers reserve the arena first.
    LateWork work;
    zvcrash_async_arena* arena = zvcrash_async_crash_arena();
    if (arena == nullptr) return work;
    const size_t mappingsBefore = zvcrash::testing::mappingsMade();
    const size_t changesBefore = zvcrash::testing::mappingChangesMade();
    {
        NoAllocation shut;
        zvcrash_async_crash_arena_begin();
        // The arena top at the start, so the arena still held at the end can be measured against
        // it.
        const uint64_t heldBefore = arena->top;
        // The catch-up runs first, because the library is unknown to the list until then.
        work.caughtUp = zvcrash_async_image_feeder_catch_up(&images->feeder);
        void* filler = nullptr;
        // Takes all of the arena's free space except leaveRoom. For example, with size 1000, top
        // 200 and leaveRoom 0 it takes 800, leaving no room for any table copy.
        if (leaveRoom != UINT64_MAX) zvcrash_async_arena_take(arena, arena->size - arena->top - leaveRoom, &filler);
        zvcrash_async_image_list_set_reading(&images->list, true);
        work.image = zvcrash_async_image_containing_address(&images->list, library->function);
        if (work.image != nullptr) {
            const zvcrash_async_elf& elf = work.image->elf;
            // Read right after the catch-up and before naming, so a nonzero value would mean the
            // catch-up itself copied or mapped tables.
            work.copiedTables = elf.eh_frame_hdr_copy.vm_length + elf.eh_frame_copy.vm_length + elf.dynsym_copy.vm_length +
                                elf.dynstr_copy.vm_length + (elf.file_symbols.mapping != nullptr);
            // Naming at the function's first byte is what has to copy the library's symbol tables
            // into the arena.
            work.named = zvcrash_async_image_find_symbol_by_pc(work.image, library->function, keepFirstName, work.name);
        }
        zvcrash_async_image_list_set_reading(&images->list, false);
        zvcrash_async_frame_cursor cursor;
        if (zvcrash_async_frame_cursor_init(&cursor, zvcrash_async_task_self(), &library->state, &images->list) == ZVCRASH_OK) {
            // The DWARF reader is tried first, and the frame-pointer reader only when it fails.
            // The caller then shows which of the two stepped.
            const zvcrash_async_frame_reader readers[] = {zvcrash_async_frame_read_dwarf_unwind, zvcrash_async_frame_read_frame_pointer};
            // The first step gives the starting frame. The second step, kept as stepped, is the
            // one that leaves the library function.
            zvcrash_async_frame_cursor_next_with_readers(&cursor, readers, 2);
            work.stepped = zvcrash_async_frame_cursor_next_with_readers(&cursor, readers, 2);
            zvcrash_async_frame_cursor_get_reg(&cursor, ZVCRASH_REG_IP, &work.callerIp);
            zvcrash_async_frame_cursor_get_reg(&cursor, ZVCRASH_REG_SP, &work.callerSp);
            zvcrash_async_frame_cursor_free(&cursor);
        }
        // The filler is given back before measuring, so arenaHeld counts only what naming and
        // unwinding left behind.
        if (filler != nullptr) zvcrash_async_arena_give(arena, filler);
        // Zero when every copy made during the work went back into the arena.
        work.arenaHeld = arena->top - heldBefore;
        zvcrash_async_crash_arena_end();
    }
    work.mappings = zvcrash::testing::mappingsMade() - mappingsBefore;
    work.mappingChanges = zvcrash::testing::mappingChangesMade() - changesBefore;
    return work;
}

// With the whole arena free, the late library's tables are copied at crash time, so its function
// is named and the DWARF tables give the caller. This happens without a single mapping, and with
// the arena fully returned.
TEST(ZVCrashNoAllocationCrashPath, AnImageFoundAtCrashTimeIsNamedAndUnwoundWithoutMapping) {
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_crash_arena_reserve(ZVCRASH_CRASH_ARENA_BYTES));
    LiveImages images;
    LateLibrary library;
    ASSERT_NE(0u, library.function) << dlerror();
    const LateWork work = workOnALateLibrary(&images, &library, UINT64_MAX);
    EXPECT_EQ(0u, work.mappings);
    EXPECT_EQ(0u, work.mappingChanges);
    EXPECT_EQ(ZVCRASH_OK, work.caughtUp);
    ASSERT_NE(nullptr, work.image);
    EXPECT_EQ(0u, work.copiedTables) << "the catch-up copied tables of the library";
    EXPECT_EQ(ZVCRASH_OK, work.named);
    EXPECT_STREQ("zvcrash_image_test_function", work.name);
    // Its unwind tables, not the frame pointer, give the caller.
    EXPECT_EQ(ZVCRASH_FRAME_OK, work.stepped);
    EXPECT_EQ(kLateReturnAddress, work.callerIp);
    // At the first instruction the return address is popped: SP moves from &stack[0] by eight
    // bytes to &stack[1].
    EXPECT_EQ(reinterpret_cast<uint64_t>(&library.stack[1]), work.callerSp);
    // Every copy went back into the arena.
    EXPECT_EQ(0u, work.arenaHeld);
}

// With no arena room, copying the tables fails. Naming reports ZVCRASH_ERR_NOMEM and leaves the
// name empty, and the DWARF step fails, so the frame-pointer reader reads frame[1] instead.
TEST(ZVCrashNoAllocationCrashPath, ACrashArenaWithoutRoomLeavesTheLateImageUnnamedAndWalkedByFramePointers) {
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_crash_arena_reserve(ZVCRASH_CRASH_ARENA_BYTES));
    LiveImages images;
    LateLibrary library;
    ASSERT_NE(0u, library.function) << dlerror();
    const LateWork work = workOnALateLibrary(&images, &library, 0);
    EXPECT_EQ(0u, work.mappings);
    EXPECT_EQ(0u, work.mappingChanges);
    EXPECT_EQ(ZVCRASH_OK, work.caughtUp);
    ASSERT_NE(nullptr, work.image);
    EXPECT_EQ(ZVCRASH_ERR_NOMEM, work.named);
    EXPECT_STREQ("", work.name);
    EXPECT_EQ(ZVCRASH_FRAME_OK, work.stepped);
    EXPECT_EQ(kFramePointerReturnAddress, work.callerIp);
    EXPECT_EQ(0u, work.arenaHeld);
}

// A 64-bit host-order Mach-O fixture is mapped at kHeader in a simulated task and initialised as
// an image before the scope. It has a 0x100-byte __text, a 40-byte __unwind_info, symbols at 0x0
// and 0x80, and a UUID. Inside the scope every Mach-O reader runs, and all nine results must be
// ZVCRASH_OK.
TEST(ZVCrashNoAllocationCrashPath, MachOReads) {
    constexpr uint64_t kHeader = 0x100000;
    MachOFixtureBuilder builder(MachOFixtureBuilder::Width::Bits64, MachOFixtureBuilder::Order::Host);
    builder.cpu(kX86_64, 3)
        .section("__TEXT", "__text", std::vector<uint8_t>(0x100, 0x90))
        .section("__TEXT", "__unwind_info", std::vector<uint8_t>(40, 7))
        .symbol("_start", 0x0)
        .symbol("_helper", 0x80, false)
        .uuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const auto fixture = builder.build();
    SimulatedTask task;
    task.map(kHeader, fixture.bytes);
    zvcrash_async_image image;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_image_init(&image, task.task(), "/fixture/image", kHeader));
    const zvcrash_async_macho* macho = &image.macho;
    // The start of __text, whose bytes are all 0x90, so a string read from here finds no NUL
    // inside the section.
    const uint64_t stringAddress = kHeader + fixture.sectionOffset("__TEXT", "__text");
    uint64_t sum = 0;
    zvcrash_error_t results[9] = {};
    {
        NoAllocation shut;
        sum += zvcrash_async_macho_byteorder(macho) != nullptr;
        sum += zvcrash_async_macho_header(macho)->ncmds + zvcrash_async_macho_header_size(macho);
        sum += zvcrash_async_macho_swap32_field_a(macho) + zvcrash_async_macho_swap32_field_b(macho);
        sum += zvcrash_async_macho_contains_address(macho, kHeader + 0x10);
        // One is added per load command, so the walk must end on its own with a null.
        for (const void* cmd = zvcrash_async_macho_next_command(macho, nullptr); cmd != nullptr;
             cmd = zvcrash_async_macho_next_command(macho, cmd))
            ++sum;
        sum += zvcrash_async_macho_next_command_type(macho, nullptr, ZVCRASH_MACHO_LC_SEGMENT_64) != nullptr;
        sum += zvcrash_async_macho_find_command(macho, ZVCRASH_MACHO_LC_UUID) != nullptr;
        sum += zvcrash_async_macho_find_segment_cmd(macho, "__TEXT") != nullptr;
        zvcrash_async_macho_segment segment;
        results[0] = zvcrash_async_macho_map_segment(macho, "__TEXT", &segment);
        if (results[0] == ZVCRASH_OK) zvcrash_async_macho_mapped_segment_free(&segment);
        zvcrash_async_mobject mobj;
        results[1] = zvcrash_async_macho_map_section(macho, "__TEXT", "__text", &mobj);
        if (results[1] == ZVCRASH_OK) zvcrash_async_mobject_free(&mobj);
        zvcrash_async_macho_symtab_reader reader;
        results[2] = zvcrash_async_macho_symtab_reader_init(&reader, macho);
        if (results[2] == ZVCRASH_OK) {
            // Entry 0 of the symbol table is read directly, and its name is fetched from the
            // string table through n_strx.
            const auto entry = zvcrash_async_macho_symtab_reader_read(&reader, reader.symtab, 0);
            const char* name = zvcrash_async_macho_symtab_reader_symbol_name(&reader, entry.n_strx);
            sum += entry.n_value + (name != nullptr ? name[0] : 0);
            zvcrash_async_macho_symtab_reader_free(&reader);
        }
        // 0x90 lies past both symbol addresses, 0x0 and 0x80.
        results[3] = zvcrash_async_macho_find_symbol_by_pc(macho, kHeader + 0x90, countSymbol, &sum);
        uint64_t address = 0;
        results[4] = zvcrash_async_macho_find_symbol_by_name(macho, "_start", &address);
        zvcrash_async_macho_string string;
        results[5] = zvcrash_async_macho_string_init(&string, macho, stringAddress);
        if (results[5] == ZVCRASH_OK) {
            size_t length = 0;
            const char* pointer = nullptr;
            // The section holds no NUL: the search ends at the readable pages' end.
            sum += zvcrash_async_macho_string_get_length(&string, &length);
            sum += zvcrash_async_macho_string_get_pointer(&string, &pointer);
            zvcrash_async_macho_string_free(&string);
        }
        results[6] = mapAndRelease(&image, ZVCRASH_ASYNC_IMAGE_SECTION_UNWIND_INFO);
        uint8_t uuid[16];
        results[7] = zvcrash_async_image_uuid(&image, uuid);
        // 0x10 lies past _start at offset 0x0.
        results[8] = zvcrash_async_image_find_symbol_by_pc(&image, kHeader + 0x10, countSymbol, &sum);
        sum += zvcrash_async_image_cpu_type(&image) + zvcrash_async_image_contains_address(&image, kHeader);
    }
    zvcrash_async_image_free(&image);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(ZVCRASH_OK, results[i]) << "call " << i;
    EXPECT_NE(0u, sum);
}

// DWARF on this process's C library: its getpid entry found both ways, parsed, run and applied
// to a state standing at that function's first instruction.
constexpr uint64_t kReturnAddress = 0x5a5a1234;

// Carries the images in and, out, the nine step results and the caller's IP from the one-call
// unwind.
struct DwarfRun {
    const LiveImages* images;
    zvcrash_error_t results[9];
    uint64_t callerIp;
};

// Receives the thread's live state and copies it, then moves the IP to getpid's entry and SP to a
// local return slot. Under NoAllocation it finds getpid's FDE by a linear scan and through
// eh_frame_hdr, parses the FDE and CIE again, runs the CIE program then the FDE program, and
// applies the row. It then repeats the whole step with one call.
zvcrash_error_t runDwarf(zvcrash_async_thread_state* current, void* context) {
    using namespace zvcrash::async;
    auto* run = static_cast<DwarfRun*>(context);
    const zvcrash_async_elf* elf = &run->images->libc->elf;
    const P pc = run->images->getpidAddress;
    zvcrash_async_thread_state state;
    zvcrash_async_thread_state_copy(&state, current);
    zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_IP, pc);
    // At a function's first instruction the return address is the word at the stack pointer.
    volatile uint64_t returnSlot[2] = {kReturnAddress, 0};
    zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_SP, reinterpret_cast<uint64_t>(&returnSlot[0]));

    NoAllocation shut;
    zvcrash_async_mobject frames, hdr;
    run->results[0] = zvcrash_async_elf_map_eh_frame(elf, &frames);
    run->results[1] = zvcrash_async_elf_map_eh_frame_hdr(elf, &hdr);
    // Nothing further can run without both mappings. The caller then sees ZVCRASH_ERR_INTERNAL.
    if (run->results[0] != ZVCRASH_OK || run->results[1] != ZVCRASH_OK) return ZVCRASH_ERR_INTERNAL;
    const zvcrash_async_byteorder* order = zvcrash_async_byteorder_direct();
    zvcrash_async_dwarf_frame_reader reader;
    run->results[2] = zvcrash_async_dwarf_frame_reader_init(&reader, &frames, order, true, false);
    zvcrash_async_dwarf_fde_info<P> linear, indexed;
    // The FDE for pc is found by scanning eh_frame from the start. The next call finds it through
    // the header's sorted table. The test expects both to succeed.
    run->results[3] = zvcrash_async_dwarf_frame_reader_find_fde<P>(&reader, 0, pc, &linear);
    run->results[4] = zvcrash_async_dwarf_frame_reader_find_fde_indexed<P>(&reader, &hdr, pc, &indexed);
    const uint64_t section = zvcrash_async_mobject_base_address(&frames);
    zvcrash_async_dwarf_fde_info<P> fde;
    // The FDE found through the header is parsed again from the section base plus its offset minus
    // four. Its result is checked on its own, as step 5.
    run->results[5] = zvcrash_async_dwarf_fde_info_init<P>(&fde, &frames, order, section + indexed.fde_offset - 4, false);
    gnu_ehptr_reader<P> pointers(order);
    zvcrash_async_dwarf_cie_info<P> cie;
    run->results[6] = zvcrash_async_dwarf_cie_info_init<P>(&cie, &frames, order, &pointers, section + indexed.cie_offset);
    dwarf_cfa_state<P, S> rows;
    zvcrash_error_t error =
        rows.eval_program(&frames, 0, indexed.pc_start, &cie, &pointers, order, section,
                          zvcrash_async_dwarf_cie_info_instructions_offset(&cie), zvcrash_async_dwarf_cie_info_instructions_length(&cie));
    if (error == ZVCRASH_OK)
        error = rows.eval_program(&frames, pc, indexed.pc_start, &cie, &pointers, order, section,
                                  zvcrash_async_dwarf_fde_info_instructions_offset(&indexed),
                                  zvcrash_async_dwarf_fde_info_instructions_length(&indexed));
    zvcrash_async_thread_state caller;
    // Applying the row reads the return address from the slot through the task, giving
    // kReturnAddress as the caller's IP.
    if (error == ZVCRASH_OK) error = rows.apply_state(zvcrash_async_task_self(), &cie, &state, order, &caller);
    run->results[7] = error;
    bool signalFrame = true;
    // The one-call unwind overwrites caller, so callerIp reports this path's result. signalFrame
    // is an output and starts at true.
    run->results[8] = zvcrash_async_dwarf_unwind_frame<P, S>(zvcrash_async_task_self(), &reader, &hdr, &state, true, &caller, &signalFrame);
    run->callerIp = zvcrash_async_thread_state_get_reg(&caller, ZVCRASH_REG_IP);
    // fde is freed along with the others, even though only its init result was used.
    zvcrash_async_dwarf_fde_info_free<P>(&fde);
    zvcrash_async_dwarf_fde_info_free<P>(&linear);
    zvcrash_async_dwarf_cie_info_free<P>(&cie);
    zvcrash_async_mobject_free(&hdr);
    zvcrash_async_mobject_free(&frames);
    return ZVCRASH_OK;
}

TEST(ZVCrashNoAllocationCrashPath, DwarfFindParseRunAndApply) {
    LiveImages images;
    ASSERT_NE(nullptr, images.libc);
    DwarfRun run{&images, {}, 0};
    // Runs runDwarf with the registers of this very thread, captured at the call.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_state_current(runDwarf, &run));
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(ZVCRASH_OK, run.results[i]) << "step " << i;
    EXPECT_EQ(kReturnAddress, run.callerIp);

    // An expression over simulated memory: 7 pushed, 5 added by its code.
    SimulatedTask task;
    constexpr uint64_t kCode = 0x4000;
    const std::vector<uint8_t> code = {0x35 /* lit5 */, 0x22 /* plus */};
    task.map(kCode, code);
    zvcrash_async_mobject mobj;
    // The expression bytes are read through a memory object over the simulated task.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_mobject_init(&mobj, task.task(), kCode, code.size(), true));
    zvcrash_async_thread_state state;
    zvcrash_async_thread_state_init(&state, ZVCRASH_THREAD_STATE_CPU_X86_64);
    const P initial[] = {7};
    P result = 0;
    zvcrash_error_t evaluated;
    {
        NoAllocation shut;
        // The initial stack holds 7. lit5 pushes 5 and plus adds the top two, leaving 12 as the
        // result.
        evaluated = zvcrash::async::zvcrash_async_dwarf_expression_eval<P, S>(
            &mobj, task.task(), &state, zvcrash_async_byteorder_direct(), kCode, 0, static_cast<int64_t>(code.size()), initial, 1, &result);
    }
    zvcrash_async_mobject_free(&mobj);
    EXPECT_EQ(ZVCRASH_OK, evaluated);
    EXPECT_EQ(12u, result);
}

// A compact unwind section with one regular page is mapped in a simulated task. The page has a
// single frame-based entry at 0x100 and a sentinel at 0x200. A stack is mapped where FP points,
// holding the saved rbp and then the return address.
TEST(ZVCrashNoAllocationCrashPath, CompactUnwind) {
    // A frame-based function at 0x100 that saves nothing but the frame pointer.
    constexpr uint32_t kFrameBased = 0x01000000;
    // The sentinel at 0x200 ends the function's range, so offsets 0x100 to 0x1ff map to this
    // entry.
    const auto bytes = CompactUnwindSectionBuilder().regularPage(0x100, {{0x100, kFrameBased}}).sentinel(0x200).build();
    SimulatedTask task;
    constexpr uint64_t kSection = 0x8000, kStack = 0x20000;
    task.map(kSection, bytes);
    // The frame: saved rbp, then the return address.
    std::vector<uint8_t> stack(16);
    // Both values are written little-endian, at FP and at FP + 8, the layout a frame-based entry
    // reads.
    const uint64_t savedRbp = kStack + 0x100, returnAddress = 0x7777;
    std::memcpy(stack.data(), &savedRbp, 8);
    std::memcpy(stack.data() + 8, &returnAddress, 8);
    task.map(kStack, stack);
    zvcrash_async_mobject section;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_mobject_init(&section, task.task(), kSection, bytes.size(), true));
    zvcrash_async_thread_state current, caller;
    zvcrash_async_thread_state_init(&current, ZVCRASH_THREAD_STATE_CPU_X86_64);
    // 0x1120 is the image base 0x1000 plus 0x120, inside the function at 0x100.
    zvcrash_async_thread_state_set_reg(&current, ZVCRASH_REG_IP, 0x1120);
    // SP lies 0x40 below FP. A frame-based step takes the caller's values from FP, not from SP.
    zvcrash_async_thread_state_set_reg(&current, ZVCRASH_REG_SP, kStack - 0x40);
    zvcrash_async_thread_state_set_reg(&current, ZVCRASH_REG_FP, kStack);
    zvcrash_error_t results[4] = {};
    uint32_t functionOffset = 0, encoding = 0, sum = 0;
    {
        NoAllocation shut;
        zvcrash_async_cfe_reader reader;
        results[0] = zvcrash_async_cfe_reader_init(&reader, &section, kX86_64);
        // The section lookup takes an offset, not an address: 0x120 falls in the entry at 0x100,
        // so functionOffset becomes 0x100.
        results[1] = zvcrash_async_cfe_reader_find_pc(&reader, 0x120, &functionOffset, &encoding);
        zvcrash_async_cfe_entry entry;
        results[2] = zvcrash_async_cfe_entry_init(&entry, kX86_64, encoding);
        uint32_t registers[ZVCRASH_CFE_SAVED_REGISTER_MAX];
        sum += zvcrash_async_cfe_entry_type(&entry) + static_cast<uint32_t>(zvcrash_async_cfe_entry_stack_offset(&entry)) +
               zvcrash_async_cfe_entry_stack_adjust(&entry) + zvcrash_async_cfe_entry_return_address_register(&entry) +
               zvcrash_async_cfe_entry_register_count(&entry);
        zvcrash_async_cfe_entry_register_list(&entry, registers);
        const uint32_t order[3] = {1, 3, 5};
        uint32_t decoded[6];
        // The registers {1, 3, 5} are encoded and then decoded. decoded[1] is added only when
        // decoding succeeds, and a round trip gives 3.
        sum += zvcrash_async_cfe_register_decode(zvcrash_async_cfe_register_encode(order, 3), 3, decoded) == ZVCRASH_OK ? decoded[1] : 0;
        // 0x1000 + 0x100 is the function's start address. The caller's IP comes from FP + 8
        // (0x7777) and its FP from FP (kStack + 0x100).
        results[3] = zvcrash_async_cfe_entry_apply(task.task(), 0x1000 + functionOffset, &current, &entry, &caller);
        zvcrash_async_cfe_entry_free(&entry);
        zvcrash_async_cfe_reader_free(&reader);
    }
    zvcrash_async_mobject_free(&section);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ZVCRASH_OK, results[i]) << "call " << i;
    EXPECT_EQ(0x100u, functionOffset);
    EXPECT_EQ(kFrameBased, encoding);
    EXPECT_NE(0u, sum);
    EXPECT_EQ(returnAddress, zvcrash_async_thread_state_get_reg(&caller, ZVCRASH_REG_IP));
    EXPECT_EQ(savedRbp, zvcrash_async_thread_state_get_reg(&caller, ZVCRASH_REG_FP));
}

// A live walk of the calling thread, with the default readers and with each reader alone.
struct Walk {
    // The list of this process's images, which the cursor uses to find unwind tables.
    zvcrash_async_image_list* list;
    uint32_t frames;
    // Counts steps summed over the three single-reader walks, at most four each.
    uint32_t singleReaderSteps;
};

// Under NoAllocation, walks the captured live state with the default readers, capped at 256
// frames. It then restarts with each of the three readers alone, for at most four steps each. The
// sum of IPs, register names and counts only has to end nonzero.
zvcrash_error_t walkLive(zvcrash_async_thread_state* state, void* context) {
    auto* walk = static_cast<Walk*>(context);
    NoAllocation shut;
    zvcrash_async_frame_cursor cursor;
    // Its result is not checked. A failed init shows up as no frames.
    zvcrash_async_frame_cursor_init(&cursor, zvcrash_async_task_self(), state, walk->list);
    uint64_t sum = 0;
    // The cap bounds the walk even if the stack loops.
    while (walk->frames < 256 && zvcrash_async_frame_cursor_next(&cursor) == ZVCRASH_FRAME_OK) {
        ++walk->frames;
        uint64_t ip = 0;
        if (zvcrash_async_frame_cursor_get_reg(&cursor, ZVCRASH_REG_IP, &ip) == ZVCRASH_FRAME_OK) sum += ip;
        sum += zvcrash_async_frame_cursor_get_regname(&cursor, ZVCRASH_REG_IP)[0] + zvcrash_async_frame_cursor_get_regcount(&cursor);
    }
    zvcrash_async_frame_cursor_free(&cursor);
    const zvcrash_async_frame_reader readers[] = {zvcrash_async_frame_read_compact_unwind, zvcrash_async_frame_read_dwarf_unwind,
                                                  zvcrash_async_frame_read_frame_pointer};
    // reader is passed by address as a one-element array, so each walk uses only that reader.
    for (const auto reader : readers) {
        zvcrash_async_frame_cursor_init(&cursor, zvcrash_async_task_self(), state, walk->list);
        for (int i = 0; i < 4 && zvcrash_async_frame_cursor_next_with_readers(&cursor, &reader, 1) == ZVCRASH_FRAME_OK; ++i)
            ++walk->singleReaderSteps;
        zvcrash_async_frame_cursor_free(&cursor);
    }
    sum += zvcrash_async_frame_strerror(ZVCRASH_FRAME_ERR_NO_FRAME)[0];
    return sum != 0 ? ZVCRASH_OK : ZVCRASH_ERR_INTERNAL;
}

TEST(ZVCrashNoAllocationCrashPath, FrameCursorWalksTheLiveStack) {
    LiveImages images;
    Walk walk{&images.list, 0, 0};
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_state_current(walkLive, &walk));
    // This test's frame, gtest's frames and main at least.
    EXPECT_GT(walk.frames, 4u);
    // Each reader's first step gives the initial state; DWARF and frame pointers go on.
    EXPECT_GT(walk.singleReaderSteps, 3u);
}

TEST(ZVCrashNoAllocationCrashPath, ThreadRendezvousStopsReadsAndWalksAParkedThread) {
    // Set up before the allocator is shut, as the rendezvous' own state must exist before any
    // crash-time signal.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_prepare(0));
    LiveImages images;
    // One thread is parked and kept alive, to be suspended and walked.
    ParkedThreads parked(1);
    const pid_t target = parked.id(0);
    zvcrash_error_t suspended = ZVCRASH_ERR_UNKNOWN, cursorInit = ZVCRASH_ERR_UNKNOWN;
    bool answered = false;
    uint32_t frames = 0;
    uint64_t sum = 0;
    {
        NoAllocation shut;
        // Only that both calls run under NoAllocation counts here. Their values go into the sum.
        sum += zvcrash_async_thread_rendezvous_signal() + zvcrash_async_thread_slot_answered_word(target);
        suspended = zvcrash_async_thread_rendezvous_suspend();
        // Walks the threads the rendezvous collected and acts only on the parked one.
        for (uint32_t i = 0; i < zvcrash_async_thread_rendezvous_count(); ++i) {
            if (zvcrash_async_thread_rendezvous_thread(i) != target) continue;
            answered = zvcrash_async_thread_rendezvous_answered(i);
            zvcrash_async_frame_cursor cursor;
            // The cursor is built from the thread's id, reading its registers while it is
            // suspended.
            cursorInit = zvcrash_async_frame_cursor_thread_init(&cursor, zvcrash_async_task_self(), target, &images.list);
            if (cursorInit == ZVCRASH_OK) {
                while (frames < 64 && zvcrash_async_frame_cursor_next(&cursor) == ZVCRASH_FRAME_OK) ++frames;
                zvcrash_async_frame_cursor_free(&cursor);
            }
        }
        // Resumed before the scope ends, so the parked thread can be released and joined
        // afterwards.
        zvcrash_async_thread_rendezvous_resume();
    }
    EXPECT_TRUE(parked.releaseAndJoin());
    EXPECT_EQ(ZVCRASH_OK, suspended);
    EXPECT_TRUE(answered);
    EXPECT_EQ(ZVCRASH_OK, cursorInit);
    EXPECT_GT(frames, 1u);
    EXPECT_NE(0u, sum);
}

TEST(ZVCrashNoAllocationCrashPath, SymbolLookUpAndSignalTables) {
    LiveImages images;
    ASSERT_NE(nullptr, images.libc);
    uint64_t sums[2] = {};
    zvcrash_error_t results[2] = {};
    const char* names[2] = {};
    char number[ZVCRASH_ASYNC_SIGNAL_NUMBER_TEXT_SIZE];
    const char* text = nullptr;
    {
        NoAllocation shut;
        zvcrash_async_symbol_cache cache;
        zvcrash_async_symbol_cache_init(&cache);
        results[0] = zvcrash_async_find_symbol(images.libc, ZVCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, &cache, images.getpidAddress + 1,
                                               countSymbol, &sums[0]);
        // Adding the objc strategy to an ELF image must give the same symbol, so the two sums are
        // compared equal below.
        results[1] = zvcrash_async_find_symbol(images.libc, ZVCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE | ZVCRASH_SYMBOL_STRATEGY_OBJC, &cache,
                                               images.getpidAddress + 1, countSymbol, &sums[1]);
        zvcrash_async_symbol_cache_free(&cache);
        names[0] = zvcrash_async_signal_signame(SIGSEGV);
        names[1] = zvcrash_async_signal_sigcode(SIGSEGV, SEGV_MAPERR);
        // INT32_MIN cannot be negated within int32. The expected text keeps its full value after
        // the '#'.
        text = zvcrash_async_signal_number_text(INT32_MIN, number);
    }
    EXPECT_EQ(ZVCRASH_OK, results[0]);
    EXPECT_EQ(ZVCRASH_OK, results[1]);
    // getpid's address, and a name's first letter.
    EXPECT_GT(sums[0], images.getpidAddress);
    EXPECT_LT(sums[0], images.getpidAddress + 128);
    EXPECT_EQ(sums[0], sums[1]);
    EXPECT_STREQ("SIGSEGV", names[0]);
    EXPECT_STREQ("SEGV_MAPERR", names[1]);
    EXPECT_STREQ("#-2147483648", text);
}

// Folds the class name's first byte, the method name's length, the implementation address and the
// class-method flag into a sum. A failed string read only leaves that part out.
void countMethod(bool isClassMethod, zvcrash_async_macho_string* className, zvcrash_async_macho_string* methodName, uint64_t imp,
                 void* context) {
    auto* sum = static_cast<uint64_t*>(context);
    const char* name = nullptr;
    size_t length = 0;
    if (zvcrash_async_macho_string_get_pointer(className, &name) == ZVCRASH_OK) *sum += static_cast<unsigned char>(name[0]);
    if (zvcrash_async_macho_string_get_length(methodName, &length) == ZVCRASH_OK) *sum += length;
    *sum += imp + isClassMethod;
}

// A Mach-O fixture at kHeader carries class data for Engine, whose instance method start sits at
// 0x10002000 and class method shared at 0x10002100. Its symbol table names _engine_start at the
// same address as start. Under NoAllocation the class data is parsed, one method is found by
// address, and the combined symbol lookup is run.
TEST(ZVCrashNoAllocationCrashPath, ClassMetadataAndItsSymbolLookUp) {
    constexpr uint64_t kHeader = 0x10000000, kHeap = 0x30000000;
    ClassMetadataBuilder builder(true);
    builder.addClass({"Engine", {{"start", 0x10002000}}, {{"shared", 0x10002100}}});
    MachOFixtureBuilder machO(MachOFixtureBuilder::Width::Bits64, MachOFixtureBuilder::Order::Host);
    // Offset 0x2000 from kHeader is 0x10002000, start's implementation.
    machO.symbol("_engine_start", 0x2000);
    SimulatedTask task;
    zvcrash::testing::placeBlocks(task, zvcrash::testing::imageWithClassMetadata(machO, kHeader, builder, kHeap));
    zvcrash_async_image image;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_image_init(&image, task.task(), "fixture", kHeader));
    uint64_t sums[3] = {};
    zvcrash_error_t results[3] = {};
    {
        NoAllocation shut;
        zvcrash_async_objc_cache objc;
        zvcrash_async_objc_cache_init(&objc);
        results[0] = zvcrash_async_objc_parse(&image.macho, &objc, countMethod, &sums[0]);
        // 0x10002110 lies inside shared, which begins at 0x10002100.
        results[1] = zvcrash_async_objc_find_method(&image.macho, &objc, 0x10002110, countMethod, &sums[1]);
        zvcrash_async_objc_cache_release_mapping(&objc);
        zvcrash_async_objc_cache_free(&objc);
        zvcrash_async_symbol_cache cache;
        zvcrash_async_symbol_cache_init(&cache);
        // 0x10002010 lies inside start. Both the symbol table and the class data cover it.
        results[2] = zvcrash_async_find_symbol(&image, ZVCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE | ZVCRASH_SYMBOL_STRATEGY_OBJC, &cache,
                                               0x10002010, countSymbol, &sums[2]);
        zvcrash_async_symbol_cache_free(&cache);
    }
    zvcrash_async_image_free(&image);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ZVCRASH_OK, results[i]) << "call " << i;
    // The parse reports both methods, so the sum exceeds their two addresses.
    EXPECT_GT(sums[0], 0x10002000u + 0x10002100u);
    EXPECT_GT(sums[1], 0x10002100u);
    // "-[Engine start]" at the method's address.
    EXPECT_EQ(0x10002000u + '-', sums[2]);
}

// Counts each raise in the int that the context points to and reports success.
int32_t takeRaise(void* context, uint32_t, uint32_t, uint32_t, int32_t, const int32_t*, uint32_t) {
    ++*static_cast<int*>(context);
    return ZVCRASH_KERN_SUCCESS;
}

TEST(ZVCrashNoAllocationCrashPath, ExceptionMappingForwardingAndRequests) {
    // Two 64-bit codes. The second, kept as the fault address, must come back from the decoded
    // request.
    const int64_t codes[] = {1, 0x7ffdeadbeef0};
    zvcrash_mach_exception_port_set set{};
    // One port entry whose mask includes bad-access exceptions, so forwarding one must reach
    // raisers.raise once.
    set.count = 1;
    set.masks[0] = 1u << ZVCRASH_EXC_BAD_ACCESS;
    set.ports[0] = 0x200;
    set.behaviors[0] = ZVCRASH_EXCEPTION_DEFAULT;
    set.flavors[0] = 7;
    int raised = 0;
    zvcrash_mach_exception_raisers raisers{};
    raisers.context = &raised;
    raisers.raise = takeRaise;
    // A request with two codes, as the server port receives it.
    uint8_t message[84] = {};
    // The three header words are taken as given; the second is the message size, 84.
    const uint32_t header[] = {0x80001112, sizeof message, 0x777};
    std::memcpy(message, header, sizeof header);
    const uint32_t id = 2405, type = ZVCRASH_EXC_BAD_ACCESS, count = 2;
    // The message id goes at offset 20. The exception type, the code count and the codes sit at
    // offsets 60, 64 and 68.
    std::memcpy(message + 20, &id, 4);
    std::memcpy(message + 60, &type, 4);
    std::memcpy(message + 64, &count, 4);
    std::memcpy(message + 68, codes, sizeof codes);
    bool mapped = false;
    int32_t forwarded = -1;
    zvcrash_mach_request_result decoded = ZVCRASH_MACH_REQUEST_DROP;
    int64_t address = 0;
    uint8_t reply[ZVCRASH_MACH_EXCEPTION_REPLY_SIZE] = {};
    {
        NoAllocation shut;
        zvcrash_async_siginfo info;
        mapped = zvcrash_async_mach_exception_get_siginfo(ZVCRASH_EXC_BAD_ACCESS, codes, 2, kX86_64, &info);
        // Goes through the raisers table, so takeRaise runs instead of any kernel call.
        forwarded = zvcrash_mach_exception_forward(1, 2, ZVCRASH_EXC_BAD_ACCESS, codes, 2, &set, &raisers);
        zvcrash_mach_exception_request request;
        decoded = zvcrash_mach_exception_request_decode(message, sizeof message, &request);
        if (decoded == ZVCRASH_MACH_REQUEST_OK) {
            address = zvcrash_mach_exception_request_code(&request, 1);
            // The reply is written only when decoding succeeded. Its first byte being nonzero
            // shows it was filled.
            zvcrash_exception_server_reply(&request, ZVCRASH_KERN_SUCCESS, reply);
        }
    }
    EXPECT_TRUE(mapped);
    EXPECT_EQ(ZVCRASH_KERN_SUCCESS, forwarded);
    EXPECT_EQ(1, raised);
    EXPECT_EQ(ZVCRASH_MACH_REQUEST_OK, decoded);
    EXPECT_EQ(codes[1], address);
    EXPECT_NE(0, reply[0]);
}

// The chain head passes the signal on, the second callback too, and the forwarder hands it to
// the action installed before ours.
char chainSteps[8];
// Reset to zero before each dispatch. Three steps fit well within chainSteps.
size_t chainCount = 0;

// Records 'h' and passes the signal to the next callback, returning whatever that callback
// returns.
bool headCallback(int signo, siginfo_t* info, void* uap, void*, zvcrash_signal_handler_callback* next) {
    chainSteps[chainCount++] = 'h';
    return zvcrash_signal_callback_invoke(next, signo, info, uap);
}
bool secondCallback(int signo, siginfo_t* info, void* uap, void*, zvcrash_signal_handler_callback* next) {
    chainSteps[chainCount++] = 's';
    return zvcrash_signal_callback_invoke(next, signo, info, uap);
}
// Records 'e'. It runs only if the forwarder hands the signal to the action installed before the
// reporter.
void earlierAction(int, siginfo_t*, void*) { chainSteps[chainCount++] = 'e'; }

// The earlier action is installed first, so the reporter's install sees it as the previous
// handler. The forwarder is appended and the two callbacks are prepended in reverse, giving the
// order head, second, forwarder. A direct entry call must therefore record "hse".
TEST(ZVCrashNoAllocationCrashPath, SignalHandlerDispatchesTheChain) {
    struct sigaction earlier {};
    earlier.sa_sigaction = earlierAction;
    earlier.sa_flags = SA_SIGINFO;
    sigemptyset(&earlier.sa_mask);
    struct sigaction original {};
    // The previous SIGUSR2 action is saved so that it can be put back after the dispatch.
    ASSERT_EQ(0, sigaction(SIGUSR2, &earlier, &original));
    zvcrash_async_signal_handler_append_forwarder();
    zvcrash_async_signal_handler_prepend_callback(secondCallback, nullptr);
    zvcrash_async_signal_handler_prepend_callback(headCallback, nullptr);
    ASSERT_TRUE(zvcrash_async_signal_handler_install(SIGUSR2));
    siginfo_t info{};
    info.si_signo = SIGUSR2;
    ucontext_t context{};
    getcontext(&context);
    bool installed = false;
    chainCount = 0;
    {
        NoAllocation shut;
        installed = zvcrash_async_signal_handler_is_installed(SIGUSR2);
        // The entry is called directly instead of raising the signal, so the whole chain runs on
        // this thread inside the NoAllocation scope.
        zvcrash_async_signal_handler_entry(SIGUSR2, &info, &context);
    }
    // The reporter's lists are reset and the previous action is restored, so later tests start
    // from nothing.
    zvcrash_async_signal_handler_reset();
    sigaction(SIGUSR2, &original, nullptr);
    EXPECT_TRUE(installed);
    EXPECT_EQ("hse", std::string(chainSteps, chainCount));
}

// Nothing registered a callback yet: the entry finds the chain empty and lets the default action
// end the process. Run in a fresh copy of the program so that no other test made the lists.
TEST(ZVCrashNoAllocationCrashPathDeathTest, SignalBeforeAnyCallbackIsRegistered) {
    // The threadsafe style runs the statement in a fresh run of the program, where no callback has
    // been registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement must end the child by SIGUSR1 itself, which shows the empty chain fell through
    // to the default action.
    EXPECT_EXIT(
        {
            siginfo_t info{};
            info.si_signo = SIGUSR1;
            NoAllocation shut;
            zvcrash_async_signal_handler_entry(SIGUSR1, &info, nullptr);
        },
        ::testing::KilledBySignal(SIGUSR1), "");
}

// The report of this live process (two parked threads beside the writer, an exception and custom
// data recorded) written into a file.
struct LiveWrite {
    // Filled by the test with the exception and custom data before the write.
    zvcrash_log_writer_t* writer;
    zvcrash_async_image_list* list;
    zvcrash_async_file* file;
    zvcrash_error_t written;
    zvcrash_error_t closed;
    // True when the writer's view of live threads exists during the write.
    bool liveThreads;
};

// Runs with the thread's captured state. Under NoAllocation it writes the whole report for a
// SIGSEGV and closes the writer, then closes the file. Results are stored for checks after the
// capture returns.
zvcrash_error_t writeLive(zvcrash_async_thread_state* state, void* context) {
    auto* live = static_cast<LiveWrite*>(context);
    NoAllocation shut;
    live->liveThreads = zvcrash_log_writer_live_threads() != nullptr;
    // SIGSEGV with SEGV_MAPERR and the value 0x10, with nothing in the second field.
    const zvcrash_log_crash_info crash = {{SIGSEGV, SEGV_MAPERR, 0x10}, nullptr};
    live->written = zvcrash_log_writer_write(live->writer, zvcrash_async_current_thread_port(), live->list, live->file, &crash, state);
    live->closed = zvcrash_log_writer_close(live->writer);
    // A failed file close is reported as ZVCRASH_ERR_OUTPUT, even when the writer closed cleanly.
    if (!zvcrash_async_file_close(live->file)) live->closed = ZVCRASH_ERR_OUTPUT;
    return ZVCRASH_OK;
}

TEST(ZVCrashNoAllocationCrashPath, ReportWriterWritesALiveReport) {
    LiveImages images;
    // Two threads are parked beside this one, so the report has other threads to suspend and walk.
    ParkedThreads parked(2);
    zvcrash_log_writer_t writer;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_log_writer_init(&writer, "app.velmo.noalloc", "1", "1.0",
                                                  ZVCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE | ZVCRASH_SYMBOL_STRATEGY_OBJC, false));
    // Both return addresses lie inside getpid, so the exception's backtrace can be symbolicated
    // from libc.
    const uint64_t returns[] = {images.getpidAddress + 1, images.getpidAddress + 2};
    zvcrash_log_writer_set_exception(&writer, "NoAllocationException", "a reason", returns, 2);
    const uint8_t custom[] = {1, 2, 3};
    zvcrash_log_writer_set_custom_data(&writer, custom, sizeof custom);
    // mkstemp replaces the six X characters in place, giving a new file that this test alone
    // opened.
    char path[] = "/tmp/velmo_noalloc_report.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    zvcrash_async_file file;
    zvcrash_async_file_init(&file, fd, 0);
    LiveWrite live{&writer, &images.list, &file, ZVCRASH_ERR_UNKNOWN, ZVCRASH_ERR_UNKNOWN, false};
    // writeLive runs with this thread's live registers.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_state_current(writeLive, &live));
    struct stat written {};
    // The size is read before the file is unlinked, and is checked below.
    EXPECT_EQ(0, stat(path, &written));
    unlink(path);
    zvcrash_log_writer_free(&writer);
    // The parked threads are released only after the write is over, so they stayed parked for the
    // whole report.
    EXPECT_TRUE(parked.releaseAndJoin());
    EXPECT_EQ(ZVCRASH_OK, live.written);
    EXPECT_EQ(ZVCRASH_OK, live.closed);
    EXPECT_TRUE(live.liveThreads);
    // Three threads' stacks, the registers and every image: far more than a header.
    EXPECT_GT(written.st_size, 1024);
}

}  // namespace
