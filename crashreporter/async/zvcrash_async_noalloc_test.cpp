// Runs every crash-time routine of the layer's foundation with the allocator shut: while the
// flag is set, any malloc, free or operator new of the process (the C library's own included)
// prints a line and aborts. The other sources of this program check the rest of the crash path
// the same way.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crashreporter/async/testing/NoAllocationTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"
#include "crashreporter/async/writer/ZVCrashProcessInfo.h"
#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/memory/zvcrash_async_file.h"
#include "crashreporter/async/memory/zvcrash_async_mobject.h"
#include "crashreporter/async/threads/zvcrash_async_thread_state.h"
#include "crashreporter/async/writer/zvcrash_sysctl.h"

namespace {

// The replacements below run before the sanitizers' runtime is set up (it allocates while it
// starts), so they are kept out of its instrumentation and touch only plain data.
#define ZV_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "thread")))

// The one switch every replacement below consults. It is a plain bool that is only ever read or
// written through atomic builtins, so threads that allocate while a test flips it see a whole
// value.
bool allocationForbidden = false;

// Reports with bare write calls on descriptor 2 and then aborts, so reporting does not itself
// allocate. The text written is what the death tests below match against. The "(void)!" form
// discards write's result.
[[noreturn]] void refuse(const char* what) {
    static const char prefix[] = "allocation while forbidden: ";
    (void)!::write(2, prefix, sizeof(prefix) - 1);
    (void)!::write(2, what, strlen(what));
    (void)!::write(2, "\n", 1);
    abort();
}

// Every replacement calls this before doing anything else, so a forbidden call dies before it
// reaches either the real allocator or the bootstrap area.
ZV_UNINSTRUMENTED void check(const char* what) {
    if (__atomic_load_n(&allocationForbidden, __ATOMIC_RELAXED)) refuse(what);
}

// The calloc to fail next, as count and size; count 0 when none.
size_t failingCount = 0;
// Set by failNextCalloc and cleared by failsNow once the matching calloc has been refused.
size_t failingSize = 0;

// One-shot match on both arguments. Example: after failNextCalloc(4, 32), the first calloc(4, 32)
// gets nullptr and the next one succeeds, while calloc(32, 4) never matches. The compare-exchange
// resets the count to 0, so of two racing matching calls only one fails.
ZV_UNINSTRUMENTED bool failsNow(size_t count, size_t size) {
    if (__atomic_load_n(&failingCount, __ATOMIC_SEQ_CST) != count || count == 0 || failingSize != size) return false;
    size_t expected = count;
    return __atomic_compare_exchange_n(&failingCount, &expected, size_t{0}, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// While dlsym looks the real allocator up it may allocate itself: serve that from here.
alignas(16) unsigned char bootstrap[4096];
// Bump offset into bootstrap; it is never reset, and blocks handed out here are never reclaimed.
size_t bootstrapUsed = 0;
// Lets free drop, and realloc copy out of, blocks that never came from the real allocator.
ZV_UNINSTRUMENTED bool isBootstrap(void* p) { return p >= bootstrap && p < bootstrap + sizeof(bootstrap); }
ZV_UNINSTRUMENTED void* fromBootstrap(size_t size) {
    // Rounds to 16 so every block keeps the array's 16-byte alignment: 5 becomes 16, 16 stays 16,
    // 17 becomes 32. Running past 4096 bytes aborts.
    const size_t rounded = (size + 15) & ~size_t{15};
    if (bootstrapUsed + rounded > sizeof(bootstrap)) abort();
    void* p = bootstrap + bootstrapUsed;
    bootstrapUsed += rounded;
    return p;
}

using MallocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using MemalignFn = int (*)(void**, size_t, size_t);
using AlignedAllocFn = void* (*)(size_t, size_t);
using VallocFn = void* (*)(size_t);

// One pointer for each allocation entry point replaced below, all filled by resolve in a single
// assignment.
struct RealAllocator {
    MallocFn malloc;
    FreeFn free;
    CallocFn calloc;
    ReallocFn realloc;
    MemalignFn posixMemalign;
    AlignedAllocFn alignedAlloc;
    AlignedAllocFn memalign;
    VallocFn valloc;
    VallocFn pvalloc;
};
// Valid only once resolved is true.
RealAllocator real;
bool resolved = false;
// Set only while resolve's dlsym calls run, so allocations they make re-enter and are told to use
// the bootstrap area.
bool resolving = false;

// The next definitions in the lookup order: the C library's, or the sanitizer's. Until they are
// known (dlsym allocates and frees while it looks), allocations come from the bootstrap area and
// frees are dropped.
ZV_UNINSTRUMENTED bool resolve() {
    // After the first full lookup, every later call returns here at once.
    if (resolved) return true;
    // A reentrant call from inside dlsym lands here: returning false sends malloc and calloc to
    // the bootstrap area and makes free drop the pointer.
    if (resolving) return false;
    resolving = true;
    RealAllocator found;
    found.malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    found.free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    found.calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    found.realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    found.posixMemalign = reinterpret_cast<MemalignFn>(dlsym(RTLD_NEXT, "posix_memalign"));
    found.alignedAlloc = reinterpret_cast<AlignedAllocFn>(dlsym(RTLD_NEXT, "aligned_alloc"));
    found.memalign = reinterpret_cast<AlignedAllocFn>(dlsym(RTLD_NEXT, "memalign"));
    found.valloc = reinterpret_cast<VallocFn>(dlsym(RTLD_NEXT, "valloc"));
    found.pvalloc = reinterpret_cast<VallocFn>(dlsym(RTLD_NEXT, "pvalloc"));
    // Any missing symbol aborts, because the replacements call through these pointers without
    // checking them for null.
    if (!found.malloc || !found.free || !found.calloc || !found.realloc || !found.posixMemalign || !found.alignedAlloc || !found.memalign ||
        !found.valloc || !found.pvalloc)
        abort();
    // The table is copied in only after all nine lookups succeed, and resolved is set after that
    // copy.
    real = found;
    resolved = true;
    resolving = false;
    return true;
}

}  // namespace

extern "C" {

// Before resolution this serves from the bootstrap area; afterwards it forwards to the next
// malloc.
ZV_UNINSTRUMENTED void* malloc(size_t size) {
    check("malloc");
    if (!resolve()) return fromBootstrap(size);
    return real.malloc(size);
}

// The check comes before the null test, so even free(nullptr) aborts while allocation is
// forbidden. Bootstrap pointers, and any pointer freed before resolution, are silently dropped.
ZV_UNINSTRUMENTED void free(void* p) {
    check("free");
    if (p == nullptr || isBootstrap(p) || !resolve()) return;
    real.free(p);
}

ZV_UNINSTRUMENTED void* calloc(size_t count, size_t size) {
    check("calloc");
    // The bootstrap area is still all zeroes: nothing there is ever handed out twice.
    if (!resolve()) return fromBootstrap(count * size);
    // Refusal is only possible once resolved, so bootstrap callocs never fail.
    if (failsNow(count, size)) return nullptr;
    return real.calloc(count, size);
}

// A bootstrap block cannot go to the real realloc, which did not hand it out. It is replaced by a
// fresh block from malloc, which is checked and may itself come from the bootstrap area. Up to
// size bytes are copied, stopping at the end of the bootstrap area.
ZV_UNINSTRUMENTED void* realloc(void* p, size_t size) {
    check("realloc");
    if (!resolve() || isBootstrap(p)) {
        auto* moved = static_cast<unsigned char*>(malloc(size));
        if (p != nullptr)
            for (size_t i = 0; i < size && static_cast<unsigned char*>(p) + i < bootstrap + sizeof(bootstrap); ++i)
                moved[i] = static_cast<unsigned char*>(p)[i];
        return moved;
    }
    return real.realloc(p, size);
}

// The aligned entry points have no bootstrap path, since that area only gives 16-byte alignment.
// Reaching any of them before resolution aborts.
ZV_UNINSTRUMENTED int posix_memalign(void** out, size_t alignment, size_t size) {
    check("posix_memalign");
    if (!resolve()) abort();
    return real.posixMemalign(out, alignment, size);
}

ZV_UNINSTRUMENTED void* aligned_alloc(size_t alignment, size_t size) {
    check("aligned_alloc");
    if (!resolve()) abort();
    return real.alignedAlloc(alignment, size);
}

ZV_UNINSTRUMENTED void* memalign(size_t alignment, size_t size) {
    check("memalign");
    if (!resolve()) abort();
    return real.memalign(alignment, size);
}

ZV_UNINSTRUMENTED void* valloc(size_t size) {
    check("valloc");
    if (!resolve()) abort();
    return real.valloc(size);
}

ZV_UNINSTRUMENTED void* pvalloc(size_t size) {
    check("pvalloc");
    if (!resolve()) abort();
    return real.pvalloc(size);
}

// Counted, then passed to the next definition (a sanitizer's, or the C library's).
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
// Normally filled by resolveMmap when the program loads.
static MmapFn realMmap = nullptr;
// Counts every mmap call, including failed ones and any made before the lookup.
static size_t mappings = 0;

// Runs as a constructor, so mmap calls after load forward without calling dlsym themselves.
__attribute__((constructor)) ZV_UNINSTRUMENTED static void resolveMmap() {
    if (realMmap == nullptr) realMmap = reinterpret_cast<MmapFn>(dlsym(RTLD_NEXT, "mmap"));
}

ZV_UNINSTRUMENTED void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    __atomic_add_fetch(&mappings, 1, __ATOMIC_SEQ_CST);
    if (realMmap == nullptr) resolveMmap();
    // When no next definition is known yet, the kernel call is made directly and its raw result is
    // returned.
    if (realMmap == nullptr) {
        const long result = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
        return reinterpret_cast<void*>(result);
    }
    return realMmap(address, length, protection, flags, fd, offset);
}

// Unmapping and changing protection counted the same way: changes to the process's mappings.
using MunmapFn = int (*)(void*, size_t);
using MprotectFn = int (*)(void*, size_t, int);
static MunmapFn realMunmap = nullptr;
static MprotectFn realMprotect = nullptr;
// Shared by munmap and mprotect: tests compare before and after values of this single total.
static size_t mappingChanges = 0;

// The next munmap is looked up lazily on the first call, and the raw system call is used if the
// lookup yields nothing.
ZV_UNINSTRUMENTED int munmap(void* address, size_t length) {
    __atomic_add_fetch(&mappingChanges, 1, __ATOMIC_SEQ_CST);
    if (realMunmap == nullptr) realMunmap = reinterpret_cast<MunmapFn>(dlsym(RTLD_NEXT, "munmap"));
    if (realMunmap == nullptr) return static_cast<int>(syscall(SYS_munmap, address, length));
    return realMunmap(address, length);
}

// Same lazy lookup and fallback as munmap.
ZV_UNINSTRUMENTED int mprotect(void* address, size_t length, int protection) {
    __atomic_add_fetch(&mappingChanges, 1, __ATOMIC_SEQ_CST);
    if (realMprotect == nullptr) realMprotect = reinterpret_cast<MprotectFn>(dlsym(RTLD_NEXT, "mprotect"));
    if (realMprotect == nullptr) return static_cast<int>(syscall(SYS_mprotect, address, length, protection));
    return realMprotect(address, length, protection);
}

}  // extern "C"

namespace {
// When set, every operator new form below yields nullptr or throws, without asking malloc.
bool operatorNewFailing = false;
bool newFails() { return __atomic_load_n(&operatorNewFailing, __ATOMIC_SEQ_CST); }
}  // namespace

// The sanitizers bring their own operator new that does not go through malloc: check it here.
void* operator new(size_t size) {
    // The check runs before the failure switch, so a forbidden allocation aborts even while
    // operator new is set to fail.
    check("operator new");
    // Size 0 is bumped to 1 so a real allocation is made. The replaced malloc runs its own check
    // again.
    if (void* p = newFails() ? nullptr : malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The array form forwards to the scalar one, so it reports under the same name.
void* operator new[](size_t size) { return operator new(size); }
// The unaligned nothrow forms make no check of their own. While forbidden they die in the replaced
// malloc and report "malloc"; while failing they return nullptr without any check at all.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return newFails() ? nullptr : malloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return newFails() ? nullptr : malloc(size == 0 ? 1 : size); }
// Every delete goes to the replaced free, which ignores null and bootstrap pointers.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

// The aligned forms take their memory from aligned_alloc, with the size rounded up to the
// alignment as it requires.
void* operator new(size_t size, std::align_val_t alignment) {
    // Checked here, as well as in the replaced aligned_alloc, so the message names the aligned
    // form.
    check("operator new (aligned)");
    const auto align = static_cast<size_t>(alignment);
    // Example with alignment 64: size 10 becomes 64, size 65 becomes 128, and size 0 is first
    // bumped to 1, then becomes 64. The mask trick relies on align_val_t values being powers of
    // two.
    const size_t rounded = ((size == 0 ? 1 : size) + align - 1) & ~(align - 1);
    if (void* p = newFails() ? nullptr : aligned_alloc(align, rounded)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
// Unlike the unaligned nothrow forms, this one checks for itself before the failure switch.
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    check("operator new (aligned)");
    const auto align = static_cast<size_t>(alignment);
    return newFails() ? nullptr : aligned_alloc(align, ((size == 0 ? 1 : size) + align - 1) & ~(align - 1));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}
// The aligned deletes also end in the replaced free, matching the aligned_alloc source of their
// blocks.
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }

// The only writer of the flag in this file.
void zvcrash::testing::setAllocationForbidden(bool forbidden) { __atomic_store_n(&allocationForbidden, forbidden, __ATOMIC_RELAXED); }

// Tests take differences of these counters across a call, because the totals include everything
// the process mapped before.
size_t zvcrash::testing::mappingsMade() { return __atomic_load_n(&mappings, __ATOMIC_SEQ_CST); }
size_t zvcrash::testing::mappingChangesMade() { return __atomic_load_n(&mappingChanges, __ATOMIC_SEQ_CST); }

void zvcrash::testing::setOperatorNewFailing(bool failing) { __atomic_store_n(&operatorNewFailing, failing, __ATOMIC_SEQ_CST); }

// The size is stored before the count, so a failsNow that sees the new count also reads the size
// that belongs to it.
void zvcrash::testing::failNextCalloc(size_t count, size_t size) {
    failingSize = size;
    __atomic_store_n(&failingCount, count, __ATOMIC_SEQ_CST);
}

namespace {

using zvcrash::testing::NoAllocation;
using zvcrash::testing::SimulatedTask;

// Each EXPECT_DEATH runs its block in a child process and matches the second argument as a regular
// expression against what the child writes to stderr. The volatile pointers keep the compiler from
// dropping the allocations.
TEST(ZVCrashNoAllocation, TheCheckCatchesAllocations) {
    EXPECT_DEATH(
        {
            NoAllocation shut;
            void* volatile p = malloc(16);
            (void)p;
        },
        "allocation while forbidden: malloc");
    EXPECT_DEATH(
        {
            NoAllocation shut;
            auto* volatile p = new int(3);
            (void)p;
        },
        "allocation while forbidden: operator new");
    // alignas(64) exceeds the default new alignment, so new Wide() picks the align_val_t form. Its
    // parentheses are escaped in the pattern.
    struct alignas(64) Wide {
        char bytes[64];
    };
    EXPECT_DEATH(
        {
            NoAllocation shut;
            auto* volatile p = new Wide();
            (void)p;
        },
        "allocation while forbidden: operator new \\(aligned\\)");
    EXPECT_DEATH(
        {
            NoAllocation shut;
            void* volatile p = memalign(64, 64);
            (void)p;
        },
        "allocation while forbidden: memalign");
    // The C library's own allocations count too. (AddressSanitizer's strdup takes memory from the
    // sanitizer directly, past any replacement.)
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(
        {
            NoAllocation shut;
            char* volatile copy = strdup("frame");
            (void)copy;
        },
        "allocation while forbidden");
#endif
}

// The counters are process-wide, so this expects exactly one mapping and two mapping changes from
// one memory-object init and free, with nothing else mapping at the same time.
TEST(ZVCrashNoAllocation, TheMappingCountSeesTheMappingsOfMemoryObjects) {
    const size_t before = zvcrash::testing::mappingsMade();
    const size_t changesBefore = zvcrash::testing::mappingChangesMade();
    // Static data, so the object maps memory that stays valid for the whole test.
    static const uint8_t bytes[64] = {1, 2, 3};
    zvcrash_async_mobject mobj;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_mobject_init(&mobj, zvcrash_async_task_self(), reinterpret_cast<uint64_t>(bytes), 64, true));
    zvcrash_async_mobject_free(&mobj);
    EXPECT_EQ(before + 1, zvcrash::testing::mappingsMade());
    // Made read-only, then unmapped.
    EXPECT_EQ(changesBefore + 2, zvcrash::testing::mappingChangesMade());
}

// Exercises the foundation routines entirely inside one forbidden scope, storing results outside
// it. The gtest assertions run only after allocation is allowed again.
TEST(ZVCrashNoAllocation, PrimitivesFileAndMemoryObjects) {
    const size_t page = 4096;
    // Three pages give three kinds of address: the first is readable and filled with 0x5a, the
    // second is made PROT_NONE, and the third is unmapped. Reads there are expected to give OK,
    // ERR_ACCESS and ERR_NOTFOUND respectively.
    auto* area = static_cast<uint8_t*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    std::memset(area, 0x5a, page);
    ASSERT_EQ(0, mprotect(area + page, page, PROT_NONE));
    ASSERT_EQ(0, munmap(area + 2 * page, page));
    const auto base = reinterpret_cast<uint64_t>(area);
    SimulatedTask simulated;
    // The simulated task holds eight bytes at 0x10000; reads[5] and reads[7] are expected to
    // succeed there.
    simulated.map(0x10000, {1, 2, 3, 4, 5, 6, 7, 8});
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const char* message = nullptr;
    zvcrash_error_t reads[8] = {};
    // Results are folded into sum only so that the calls have a use; the test requires no more
    // than a nonzero total.
    uint64_t sum = 0;
    bool fileOk = false;
    zvcrash_error_t mapped = ZVCRASH_ERR_UNKNOWN, refused = ZVCRASH_OK;
    int compared = -1;
    ssize_t written = -1;
    {
        NoAllocation shut;
        message = zvcrash_async_strerror(ZVCRASH_ERR_BADDATA);
        sum += zvcrash_async_strerror(99)[0];
        const zvcrash_async_byteorder* orders[] = {zvcrash_async_byteorder_direct(), zvcrash_async_byteorder_swapped()};
        for (const auto* order : orders) sum += order->swap16(1) + order->swap32(2) + order->swap64(3);
        sum += zvcrash_async_byteorder_direct16(1) + zvcrash_async_byteorder_direct32(1) + zvcrash_async_byteorder_direct64(1) +
               zvcrash_async_byteorder_swap16(1) + zvcrash_async_byteorder_swap32(1) + zvcrash_async_byteorder_swap64(1);
        uint64_t address = 0;
        sum += zvcrash_async_address_apply_offset(base, 8, &address) ? address : 0;
        sum += static_cast<uint64_t>(zvcrash_async_current_thread_port());

        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        char buffer[16];
        reads[0] = zvcrash_async_task_memcpy(zvcrash_async_task_self(), base, 0, buffer, sizeof(buffer));
        reads[1] = zvcrash_async_task_read_uint8(zvcrash_async_task_self(), base + page, 0, &u8);
        reads[2] = zvcrash_async_task_read_uint16(zvcrash_async_task_self(), zvcrash_async_byteorder_direct(), base + 2 * page, 0, &u16);
        // Every byte of the first page is 0x5a, so this read at offset 4 gives the same value in
        // either byte order.
        reads[3] = zvcrash_async_task_read_uint32(zvcrash_async_task_self(), zvcrash_async_byteorder_swapped(), base, 4, &u32);
        reads[4] = zvcrash_async_task_read_uint64(zvcrash_async_task_self(), zvcrash_async_byteorder_direct(), base, 8, &u64);
        reads[5] = zvcrash_async_task_read_uint64(simulated.task(), zvcrash_async_byteorder_direct(), 0x10000, 0, &u64);

        // Expected to be -1: strcmp on "abc" and "abd" must give exactly -1, and strncmp over the
        // first two characters must give 0.
        compared = zvcrash_async_strcmp("abc", "abd") + zvcrash_async_strncmp("abc", "abd", 2);
        zvcrash_async_memcpy(buffer, "crash", 6);
        zvcrash_async_memset(buffer, 'x', 2);

        // A zero-byte write is expected to return 0.
        written = zvcrash_async_writen(fds[1], buffer, 0);
        zvcrash_async_file file;
        zvcrash_async_file_init(&file, fds[1], 1000);
        char big[300] = {};
        // The header and the 300-byte block are written, then flushed, then the tail is written
        // and the file closed. Nothing reads fds[0], but 310 bytes stay far below a pipe's
        // capacity, so the writes do not block.
        fileOk = zvcrash_async_file_write(&file, "header", 6) && zvcrash_async_file_write(&file, big, sizeof(big)) &&
                 zvcrash_async_file_flush(&file) && zvcrash_async_file_write(&file, "tail", 4) && zvcrash_async_file_close(&file);

        zvcrash_async_mobject mobj;
        // Starts four bytes into the first page and runs two pages, so the range reaches into the
        // PROT_NONE page. With false as the last argument, this init is expected to succeed.
        mapped = zvcrash_async_mobject_init(&mobj, zvcrash_async_task_self(), base + 4, 2 * page, false);
        if (mapped == ZVCRASH_OK) {
            sum += zvcrash_async_mobject_base_address(&mobj) + zvcrash_async_mobject_length(&mobj);
            sum += zvcrash_async_mobject_task(&mobj) == zvcrash_async_task_self();
            sum += zvcrash_async_mobject_verify_local_pointer(&mobj, mobj.address, 0, 8);
            sum += zvcrash_async_mobject_remap_address(&mobj, base + 4, 0, 8) != nullptr;
            reads[6] = zvcrash_async_mobject_read_uint8(&mobj, base, 4, &u8);
            // The four results are combined with |, so reads[6] equals ZVCRASH_OK only if every
            // result's bits are those of ZVCRASH_OK.
            reads[6] = static_cast<zvcrash_error_t>(
                reads[6] | zvcrash_async_mobject_read_uint16(&mobj, zvcrash_async_byteorder_direct(), base, 4, &u16) |
                zvcrash_async_mobject_read_uint32(&mobj, zvcrash_async_byteorder_direct(), base, 4, &u32) |
                zvcrash_async_mobject_read_uint64(&mobj, zvcrash_async_byteorder_direct(), base, 4, &u64));
            zvcrash_async_mobject_free(&mobj);
        }
        // The same two-page range starting at base, with true as the last argument, is expected to
        // yield ZVCRASH_ERR_NOMEM.
        refused = zvcrash_async_mobject_init(&mobj, zvcrash_async_task_self(), base, 2 * page, true);
        zvcrash_async_mobject mobjSimulated;
        reads[7] = zvcrash_async_mobject_init(&mobjSimulated, simulated.task(), 0x10000, 8, true);
        if (reads[7] == ZVCRASH_OK) zvcrash_async_mobject_free(&mobjSimulated);
    }
    close(fds[0]);
    // Only the first two pages are unmapped here, since the third was already unmapped above.
    munmap(area, 2 * page);
    EXPECT_STREQ("The input data is in an unknown or invalid format.", message);
    EXPECT_EQ(ZVCRASH_OK, reads[0]);
    EXPECT_EQ(ZVCRASH_ERR_ACCESS, reads[1]);
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, reads[2]);
    EXPECT_EQ(ZVCRASH_OK, reads[3]);
    EXPECT_EQ(ZVCRASH_OK, reads[4]);
    EXPECT_EQ(ZVCRASH_OK, reads[5]);
    EXPECT_EQ(ZVCRASH_OK, reads[6]);
    EXPECT_EQ(ZVCRASH_OK, reads[7]);
    EXPECT_EQ(ZVCRASH_OK, mapped);
    EXPECT_EQ(ZVCRASH_ERR_NOMEM, refused);
    EXPECT_EQ(-1, compared);
    EXPECT_EQ(0, written);
    EXPECT_TRUE(fileOk);
    EXPECT_NE(0u, sum);
}

// Filled by the signal handler and walked afterwards, inside the forbidden scope.
zvcrash_async_thread_state fromSignal;
zvcrash_error_t signalResult = ZVCRASH_ERR_UNKNOWN;

// Runs inside the forbidden scope, because raise delivers the signal to the calling thread before
// it returns. The conversion from ucontext is thereby checked too.
void convertInHandler(int, siginfo_t*, void* context) {
    signalResult = zvcrash_async_thread_state_ucontext_init(&fromSignal, static_cast<const ucontext_t*>(context));
}

// Serves both as a direct call and as the callback of zvcrash_async_thread_state_current, with
// context carrying the running sum. Every read and mutation happens on a copy, so the caller's
// state is left as it was.
zvcrash_error_t walkState(zvcrash_async_thread_state* state, void* context) {
    auto* sum = static_cast<uint64_t*>(context);
    zvcrash_async_thread_state copy;
    zvcrash_async_thread_state_copy(&copy, state);
    for (zvcrash_async_regnum n = 0; n < zvcrash_async_thread_state_get_reg_count(&copy); ++n) {
        if (zvcrash_async_thread_state_has_reg(&copy, n)) *sum += zvcrash_async_thread_state_get_reg(&copy, n);
        *sum += zvcrash_async_thread_state_get_reg_name(&copy, n)[0];
        uint64_t dwarf;
        zvcrash_async_regnum back;
        // Register numbers are added only when the round trip to DWARF numbering and back succeeds
        // in both directions.
        if (zvcrash_async_thread_state_map_reg_to_dwarf(&copy, n, &dwarf) &&
            zvcrash_async_thread_state_map_dwarf_to_reg(&copy, dwarf, &back))
            *sum += back;
    }
    zvcrash_async_thread_state_set_reg(&copy, ZVCRASH_REG_IP, 1);
    zvcrash_async_thread_state_clear_reg(&copy, ZVCRASH_REG_SP);
    zvcrash_async_thread_state_clear_volatile_regs(&copy);
    zvcrash_async_thread_state_clear_all_regs(&copy);
    *sum += zvcrash_async_thread_state_get_stack_direction(&copy) + zvcrash_async_thread_state_get_greg_size(&copy);
    return ZVCRASH_OK;
}

TEST(ZVCrashNoAllocation, ThreadStates) {
    struct sigaction action {};
    action.sa_sigaction = convertInHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // The previous disposition is saved so it can be restored after the scope.
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
    uint64_t sum = 0;
    zvcrash_error_t results[4] = {};
    {
        NoAllocation shut;
        raise(SIGUSR1);
        zvcrash_async_thread_state state;
        results[0] = zvcrash_async_thread_state_init(&state, ZVCRASH_THREAD_STATE_CPU_X86);
        results[1] = walkState(&state, &sum);
        results[2] = zvcrash_async_thread_state_current(walkState, &sum);
        results[3] = walkState(&fromSignal, &sum);
    }
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(ZVCRASH_OK, signalResult);
    EXPECT_EQ(ZVCRASH_OK, results[0]);
    EXPECT_EQ(ZVCRASH_OK, results[1]);
    EXPECT_EQ(ZVCRASH_OK, results[2]);
    EXPECT_EQ(ZVCRASH_OK, results[3]);
    EXPECT_NE(0u, sum);
}

TEST(ZVCrashNoAllocation, TextChecksAndGatheredFacts) {
    // Gathered before the forbidden scope; inside it, only the accessors are checked.
    const auto process = ZVCrashProcessInfo::currentProcessInfo();
    ASSERT_NE(nullptr, process);
    size_t lengths = 0;
    pid_t ids = 0;
    bool traced = true;
    {
        NoAllocation shut;
        // The text holds "caf", then the two-byte encoding of é, then a lone \xE2 that starts a
        // three-byte sequence cut off by the end of the buffer.
        lengths = zvcrash_sysctl_valid_utf8_length("caf\xC3\xA9\xE2", 6) + zvcrash_sysctl_valid_utf8_strlen("abc");
        ids = process->processID() + process->parentProcessID() + static_cast<pid_t>(process->startTime().tv_sec != 0);
        lengths += process->processName() ? process->processName()->size() : 0;
        traced = process->isTraced();
    }
    EXPECT_GT(lengths, 8u);
    EXPECT_NE(0, ids);
    // Expected false: the test is not expected to run under a tracer.
    EXPECT_FALSE(traced);
}

}  // namespace
