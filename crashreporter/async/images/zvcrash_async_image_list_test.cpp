/*
 * Tests of the list body under the image list, of the image list over a simulated task, and of
 * this process's own images read through a feeder. The async_list tests check head, tail and back
 * links through appends and removals, and check that a node removed while a reader is counted is
 * parked on the free list and reused only once no reader is counted. The ZVCrashImageList fixture
 * maps one Mach-O fixture at three addresses and checks walk order, lookups by text extent, the
 * Mach-O count and what a reader already on a removed image still sees. The ZVCrashLiveImages
 * tests check the executable's symbols, build ID and unwind sections, libc, the vDSO, and a test
 * library opened and closed around resyncs and crash-time catch-ups. Every walk and lookup in the
 * tests is bracketed by set_reading(true) and set_reading(false), as the list requires of its
 * readers.
 */
#include "crashreporter/async/images/zvcrash_async_image_list.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "crashreporter/async/testing/MachOFixtureBuilderTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"

// Kept out of line with default visibility so it has its own code in the executable and a dynamic
// symbol; the tests look it up by its address, expect its name back, and use it in reach() to show
// the executable stays findable.
extern "C" __attribute__((noinline, visibility("default"))) int a_test_function(int value) { return value + 41; }
// Internal linkage: only the file's .symtab names it.
static __attribute__((noinline)) int an_internal_function(int value) { return value * 5 - 1; }

namespace {

using zvcrash::async::async_list;
using zvcrash::testing::MachOFixtureBuilder;
using zvcrash::testing::SimulatedTask;

// Collects the values from head to tail. The walk counts itself as a reader, so a node removed
// meanwhile would be parked rather than released.
std::vector<int> contents(async_list<int>& list) {
    std::vector<int> values;
    list.set_reading(true);
    for (auto* n = list.first(); n != nullptr; n = list.after(n)) values.push_back(n->value);
    list.set_reading(false);
    return values;
}

// Every prev link matches the forward order.
bool backLinksAgree(async_list<int>& list) {
    // Compares each node's prev with the node visited just before it; in a sound list the last
    // node visited is the tail, so an empty list passes only when tail is null too.
    const async_list<int>::node* previous = nullptr;
    for (auto* n = list.first(); n != nullptr; n = list.after(n)) {
        if (n->prev != previous) return false;
        previous = n;
    }
    return list.tail == previous;
}

// In each case a removed value of 0 means no removal, since no case appends 0; 9 is never
// appended, so that case checks a removal that matches nothing.
TEST(ZVCrashAsyncList, HeadAndTailFollowAppendsAndRemovals) {
    struct Case {
        const char* what;
        std::vector<int> appended;
        int removed;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"one node is head and tail", {1}, 0, {1}},
        {"removing the only node empties the list", {1}, 1, {}},
        {"removing the head makes its next the head", {1, 2, 3}, 1, {2, 3}},
        {"removing the tail makes its previous the tail", {1, 2, 3}, 3, {1, 2}},
        {"removing a middle node joins its neighbours", {1, 2, 3}, 2, {1, 3}},
        {"removing a value not listed changes nothing", {1, 2}, 9, {1, 2}},
    };
    for (const Case& c : cases) {
        async_list<int> list;
        for (int v : c.appended) list.append_node(v);
        // Only a single node that stays listed is checked to be both head and tail.
        if (c.appended.size() == 1 && c.removed == 0) {
            EXPECT_EQ(list.first(), list.tail) << c.what;
        }
        if (c.removed != 0) list.remove_first([&](int v) { return v == c.removed; });
        EXPECT_EQ(c.expected, contents(list)) << c.what;
        EXPECT_TRUE(backLinksAgree(list)) << c.what;
        if (c.expected.empty()) {
            EXPECT_EQ(nullptr, list.first()) << c.what;
            EXPECT_EQ(nullptr, list.tail) << c.what;
        } else {
            EXPECT_EQ(c.expected.front(), list.first()->value) << c.what;
            EXPECT_EQ(c.expected.back(), list.tail->value) << c.what;
        }
        // Frees the nodes that remain before the next case builds its own list.
        list.free_all();
    }
}

// Counts the calls of the list's release hook. It is global so that the plain function
// countRelease can reach it, and it is zeroed in the test before any node is made.
int released = 0;
void countRelease(int) { ++released; }

TEST(ZVCrashAsyncList, ANodeRemovedUnderAReaderIsParkedThenReused) {
    async_list<int> list;
    list.release_value = &countRelease;
    released = 0;
    list.append_node(1);
    list.append_node(2);
    auto* second = list.after(list.first());

    // A reader stands on the node while it is removed: it stays, with its next intact.
    list.set_reading(true);
    // The reader is counted, so the removed node goes to the free list with its value still in
    // place, and nothing is released yet.
    list.remove_node(second);
    EXPECT_EQ(second, list.free_list);
    EXPECT_EQ(0, released);
    EXPECT_EQ(2, second->value);
    // While the reader is counted, an append takes fresh memory.
    list.append_node(3);
    // A parked node is not reused while a reader is counted, so the new tail lies in fresh memory.
    EXPECT_NE(second, list.tail);
    list.set_reading(false);

    // Once nobody reads, the parked node is reused and its old value released.
    list.append_node(4);
    // With no reader counted, the append takes the parked node as its tail. It empties the free
    // list and releases the node's old value 2, so released becomes 1.
    EXPECT_EQ(second, list.tail);
    EXPECT_EQ(nullptr, list.free_list);
    EXPECT_EQ(1, released);
    EXPECT_EQ((std::vector<int>{1, 3, 4}), contents(list));

    // Removed with no reader counted: released at once.
    list.remove_first([](int v) { return v == 3; });
    // The list is now 1, 4. Counting releases: 2 when its node was reused, then 3, then 1 on this
    // removal, then 4 from free_all, which makes 4 in all.
    list.remove_node(list.first());
    EXPECT_EQ(nullptr, list.free_list);
    list.free_all();
    EXPECT_EQ(4, released);
}

// Each base gets the same fixture mapped. kImageC is mapped but not appended at first, so removing
// it then exercises the case where no image has that address.
constexpr uint64_t kImageA = 0x10000000;
constexpr uint64_t kImageB = 0x20000000;
constexpr uint64_t kImageC = 0x30000000;

class ZVCrashImageList : public ::testing::Test {
protected:
    void SetUp() override {
        // A 64-bit Mach-O image in host byte order, with 0x200 bytes of __text.
        fixture_ = MachOFixtureBuilder(MachOFixtureBuilder::Width::Bits64, MachOFixtureBuilder::Order::Host)
                       .section("__TEXT", "__text", std::vector<uint8_t>(0x200, 0x90))
                       .build();
        for (uint64_t at : {kImageA, kImageB, kImageC}) task_.map(at, fixture_.bytes);
        zvcrash_async_image_list_init(&list_, task_.task());
    }
    void TearDown() override { zvcrash_async_image_list_free(&list_); }

    // Walks with next from null, so the result is in append order, oldest first.
    std::vector<uint64_t> bases() {
        std::vector<uint64_t> result;
        zvcrash_async_image_list_set_reading(&list_, true);
        for (auto* image = zvcrash_async_image_list_next(&list_, nullptr); image != nullptr;
             image = zvcrash_async_image_list_next(&list_, image)) {
            result.push_back(zvcrash_async_image_base(image));
        }
        zvcrash_async_image_list_set_reading(&list_, false);
        return result;
    }

    SimulatedTask task_;
    MachOFixtureBuilder::Image fixture_;
    zvcrash_async_image_list list_{};
};

TEST_F(ZVCrashImageList, NextWalksOldestFirstAndLookupsUseTheTextExtent) {
    // B is appended before A, so the walk must follow append order, not address order.
    EXPECT_TRUE(zvcrash_async_image_list_append(&list_, kImageB, "/b"));
    EXPECT_TRUE(zvcrash_async_image_list_append(&list_, kImageA, "/a"));
    // Nothing readable there: left out.
    EXPECT_FALSE(zvcrash_async_image_list_append(&list_, 0x40000000, "/missing"));
    EXPECT_EQ((std::vector<uint64_t>{kImageB, kImageA}), bases());
    // Only the two appends that succeeded count as Mach-O images; the unreadable one adds nothing.
    EXPECT_EQ(2u, list_.macho_images);

    zvcrash_async_image_list_set_reading(&list_, true);
    zvcrash_async_image* a = zvcrash_async_image_containing_address(&list_, kImageA);
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("/a", zvcrash_async_image_path(a));
    // The found image covers [base, base + size): the last byte inside matches, while base + size
    // and base - 1 match nothing.
    const uint64_t size = zvcrash_async_image_size(a);
    EXPECT_EQ(a, zvcrash_async_image_containing_address(&list_, kImageA + size - 1));
    EXPECT_EQ(nullptr, zvcrash_async_image_containing_address(&list_, kImageA + size));
    EXPECT_EQ(nullptr, zvcrash_async_image_containing_address(&list_, kImageA - 1));
    // A was appended last, so next returns null after it.
    EXPECT_EQ(nullptr, zvcrash_async_image_list_next(&list_, a));
    zvcrash_async_image_list_set_reading(&list_, false);

    zvcrash_async_image_list_remove(&list_, kImageB);
    // kImageC was never listed, so this removal leaves the list as it is.
    zvcrash_async_image_list_remove(&list_, kImageC);
    EXPECT_EQ((std::vector<uint64_t>{kImageA}), bases());
    EXPECT_TRUE(zvcrash_async_image_list_holds_macho(&list_));
    // Removing the last Mach-O image brings the count to zero.
    zvcrash_async_image_list_remove(&list_, kImageA);
    // No Mach-O image left: the compact unwind look-up is not made.
    EXPECT_FALSE(zvcrash_async_image_list_holds_macho(&list_));
    // Images appended after the list emptied come in their new append order, C then A.
    EXPECT_TRUE(zvcrash_async_image_list_append(&list_, kImageC, "/c"));
    EXPECT_TRUE(zvcrash_async_image_list_append(&list_, kImageA, "/a"));
    EXPECT_EQ((std::vector<uint64_t>{kImageC, kImageA}), bases());
    EXPECT_EQ(2u, list_.macho_images);
}

TEST_F(ZVCrashImageList, ARemovedImageStaysReadableForAReaderAlreadyOnIt) {
    zvcrash_async_image_list_append(&list_, kImageA, "/a");
    zvcrash_async_image_list_append(&list_, kImageB, "/b");
    zvcrash_async_image_list_set_reading(&list_, true);
    zvcrash_async_image* a = zvcrash_async_image_list_next(&list_, nullptr);
    // The reader is still counted, so the image it holds must not be released yet.
    zvcrash_async_image_list_remove(&list_, kImageA);
    // Still intact, and it still leads on to the rest of the list.
    EXPECT_STREQ("/a", zvcrash_async_image_path(a));
    zvcrash_async_image* b = zvcrash_async_image_list_next(&list_, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(kImageB, zvcrash_async_image_base(b));
    zvcrash_async_image_list_set_reading(&list_, false);
    // After the reader leaves, only B is reached.
    EXPECT_EQ((std::vector<uint64_t>{kImageB}), bases());
}

// The live images of this process.

std::string selfPath() {
    // readlink does not end the buffer with a NUL, so the string is built from the returned
    // length. The result is empty when the link cannot be read.
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// Two lowercase digits per byte, high nibble first, so byte 0xab gives "ab", the form in which
// readelf prints a build ID.
std::string hex(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Returns the text after "Build ID: " up to the line's end, or empty when readelf cannot run or
// prints no build-ID note.
std::string readelfBuildId(const std::string& path) {
    const std::string command = "readelf -n '" + path + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string output;
    char chunk[512];
    while (fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
    pclose(pipe);
    const auto at = output.find("Build ID: ");
    if (at == std::string::npos) return {};
    // 10 is the length of "Build ID: ".
    const auto start = at + 10;
    return output.substr(start, output.find_first_of("\r\n", start) - start);
}

class ZVCrashLiveImages : public ::testing::Test {
protected:
    // The tests expect the process's loaded images to be listed after these two calls, before any
    // resync.
    void SetUp() override {
        zvcrash_async_image_list_init(&list_, zvcrash_async_task_self());
        zvcrash_async_image_feeder_init(&feeder_, &list_);
    }
    void TearDown() override { zvcrash_async_image_list_free(&list_); }

    zvcrash_async_image* find(uint64_t address) {
        zvcrash_async_image_list_set_reading(&list_, true);
        zvcrash_async_image* image = zvcrash_async_image_containing_address(&list_, address);
        zvcrash_async_image_list_set_reading(&list_, false);
        return image;
    }
    // Returns the first image, in walk order, whose path contains part; the loop stops at the
    // first match.
    zvcrash_async_image* findPath(const std::string& part) {
        zvcrash_async_image* found = nullptr;
        zvcrash_async_image_list_set_reading(&list_, true);
        for (auto* image = zvcrash_async_image_list_next(&list_, nullptr); image != nullptr && found == nullptr;
             image = zvcrash_async_image_list_next(&list_, image)) {
            if (std::string(zvcrash_async_image_path(image)).find(part) != std::string::npos) found = image;
        }
        zvcrash_async_image_list_set_reading(&list_, false);
        return found;
    }

    zvcrash_async_image_list list_{};
    zvcrash_async_image_feeder feeder_{};
};

TEST_F(ZVCrashLiveImages, TheTestFunctionIsInTheExecutableWithItsBuildId) {
    EXPECT_EQ(42, a_test_function(1));
    zvcrash_async_image* image = find(reinterpret_cast<uint64_t>(&a_test_function));
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(ZVCRASH_ASYNC_IMAGE_FORMAT_ELF, image->format);
    EXPECT_EQ(selfPath(), zvcrash_async_image_path(image));
    EXPECT_EQ(0x01000007u, zvcrash_async_image_cpu_type(image));
    EXPECT_EQ(3u, zvcrash_async_image_cpu_subtype(image));
    std::string name;
    auto keepName = [](uint64_t, const char* found, void* context) { *static_cast<std::string*>(context) = found; };
    // The address is one byte into the function, so the name must come from a lookup of the
    // containing symbol, not an exact start.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_image_find_symbol_by_pc(image, reinterpret_cast<uint64_t>(&a_test_function) + 1, keepName, &name));
    EXPECT_EQ("a_test_function", name);
    EXPECT_EQ(14, an_internal_function(3));
    // an_internal_function has internal linkage, so only the file's .symtab can name it; the
    // mangled name shows that table was read.
    ASSERT_NE(nullptr, image->elf.file_symbols.mapping) << "the executable's .symtab was not mapped";
    ASSERT_EQ(ZVCRASH_OK,
              zvcrash_async_image_find_symbol_by_pc(image, reinterpret_cast<uint64_t>(&an_internal_function) + 1, keepName, &name));
    EXPECT_EQ("_ZL20an_internal_functioni", name);

    // The UUID is taken from the build ID: its 16 bytes must equal the first 32 hex digits readelf
    // prints.
    const std::string expected = readelfBuildId(selfPath());
    ASSERT_FALSE(expected.empty()) << "readelf shows no build-id";
    ASSERT_NE(0u, image->elf.build_id_size);
    EXPECT_EQ(expected, hex(image->elf.build_id, image->elf.build_id_size));
    uint8_t uuid[16];
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_image_uuid(image, uuid));
    EXPECT_EQ(expected.substr(0, 32), hex(uuid, 16));

    // The executable's unwind tables.
    zvcrash_async_mobject frames;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_image_map_section(image, ZVCRASH_ASYNC_IMAGE_SECTION_EH_FRAME_HDR, &frames));
    // The first byte of .eh_frame_hdr is its version, which is 1.
    EXPECT_EQ(1, *reinterpret_cast<const uint8_t*>(frames.address));
    zvcrash_async_mobject_free(&frames);
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_image_map_section(image, ZVCRASH_ASYNC_IMAGE_SECTION_EH_FRAME, &frames));
    ASSERT_GE(zvcrash_async_mobject_length(&frames), 8u);
    // Starts at 1 so that a read that writes nothing fails the check. The word at offset 4 of the
    // first .eh_frame record follows its 4-byte length and is 0 for a CIE.
    uint32_t cieId = 1;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_mobject_read_uint32(&frames, zvcrash_async_byteorder_direct(), frames.task_address, 4, &cieId));
    EXPECT_EQ(0u, cieId) << "the first record of .eh_frame is a CIE";
    zvcrash_async_mobject_free(&frames);
    // An ELF image has no compact unwind section, so mapping it is NOTFOUND rather than an empty
    // map.
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, zvcrash_async_image_map_section(image, ZVCRASH_ASYNC_IMAGE_SECTION_UNWIND_INFO, &frames));
}

TEST_F(ZVCrashLiveImages, LibcAndTheVdsoAreListed) {
    zvcrash_async_image* libc = findPath("libc.so");
    ASSERT_NE(nullptr, libc);
    EXPECT_NE(0u, libc->elf.dynsym_count);
    EXPECT_NE(0u, libc->elf.build_id_size);

    // The vDSO has no path to search by, so its base is taken from the auxiliary vector.
    const uint64_t vdsoBase = getauxval(AT_SYSINFO_EHDR);
    ASSERT_NE(0u, vdsoBase);
    zvcrash_async_image* vdso = find(vdsoBase);
    ASSERT_NE(nullptr, vdso);
    EXPECT_EQ(vdsoBase, zvcrash_async_image_base(vdso));
    // Its dynamic section is never relocated by the loader; its symbols are still found.
    uint64_t gettime = 0;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_find_symbol_by_name(&vdso->elf, "__vdso_clock_gettime", &gettime));
    // The symbol's address must fall inside the vDSO image, which shows its symbols were read
    // against the right base.
    EXPECT_TRUE(zvcrash_async_image_contains_address(vdso, gettime));
}

TEST_F(ZVCrashLiveImages, AnOpenedLibraryJoinsOnResyncAndLeavesAfterClose) {
    const std::string library = ZVCRASH_IMAGE_TEST_LIBRARY;
    ASSERT_EQ(nullptr, findPath("libzvcrash_image_test"));
    // Holds the list's head before any change, so the tests below can check that a resync leaves
    // the listed images in place.
    zvcrash_async_image* first = zvcrash_async_image_list_next(&list_, nullptr);

    // Nothing moved: the list is left exactly as it is.
    zvcrash_async_image_feeder_resync(&feeder_);
    EXPECT_EQ(first, zvcrash_async_image_list_next(&list_, nullptr));

    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto* function = reinterpret_cast<int (*)(int)>(dlsym(handle, "zvcrash_image_test_function"));
    ASSERT_NE(nullptr, function);
    EXPECT_EQ(7, function(2));
    const auto address = reinterpret_cast<uint64_t>(function);
    // The library opened after the last resync is not found until the next resync.
    EXPECT_EQ(nullptr, find(address)) << "not listed before a resync";

    zvcrash_async_image_feeder_resync(&feeder_);
    zvcrash_async_image* image = find(address);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(library, zvcrash_async_image_path(image));
    // The new library is appended, so the head is still the same image.
    EXPECT_EQ(first, zvcrash_async_image_list_next(&list_, nullptr)) << "the images already listed stay";

    struct Found {
        uint64_t address = 0;
        std::string name;
    } found;
    // A lookup two bytes into the function reports the symbol's start, which must be the address
    // dlsym gave.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_image_find_symbol_by_pc(
                              image, address + 2,
                              [](uint64_t at, const char* name, void* context) {
                                  static_cast<Found*>(context)->address = at;
                                  static_cast<Found*>(context)->name = name;
                              },
                              &found));
    EXPECT_EQ("zvcrash_image_test_function", found.name);
    EXPECT_EQ(address, found.address);
    uint64_t other = 0;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_find_symbol_by_name(&image->elf, "zvcrash_image_test_other", &other));
    EXPECT_EQ(reinterpret_cast<uint64_t>(dlsym(handle, "zvcrash_image_test_other")), other);
    EXPECT_EQ(readelfBuildId(library), hex(image->elf.build_id, image->elf.build_id_size));

    ASSERT_EQ(0, dlclose(handle));
    zvcrash_async_image_feeder_resync(&feeder_);
    EXPECT_EQ(nullptr, findPath("libzvcrash_image_test"));
    EXPECT_EQ(nullptr, find(address));
}

TEST_F(ZVCrashLiveImages, AnImageIsNamedFromItsFileSymbolTableOnlyWhenTheFileIsThatImage) {
    void* handle = dlopen(ZVCRASH_IMAGE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto* internalAddress = reinterpret_cast<void* (*)()>(dlsym(handle, "zvcrash_image_test_internal_address"));
    ASSERT_NE(nullptr, internalAddress);
    const auto internal = reinterpret_cast<uint64_t>(internalAddress());
    zvcrash_async_image_feeder_resync(&feeder_);
    zvcrash_async_image* image = find(internal);
    ASSERT_NE(nullptr, image);
    std::string name;
    auto keepName = [](uint64_t, const char* found, void* context) { *static_cast<std::string*>(context) = found; };
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_image_find_symbol_by_pc(image, internal + 1, keepName, &name));
    EXPECT_EQ("_ZL27zvcrash_image_test_internali", name);

    // The same image given another file: its headers differ, so only .dynsym names, which has no
    // symbol for this code.
    zvcrash_async_elf other;
    // An ELF read with the executable's path at the library's base: the file's headers do not
    // match the image, so no file symbols are mapped and the internal function goes unnamed. The
    // name is printed on failure to show what was found.
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_elf_init(&other, zvcrash_async_task_self(), selfPath().c_str(), zvcrash_async_image_base(image)));
    EXPECT_EQ(nullptr, other.file_symbols.mapping);
    name.clear();
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, zvcrash_async_elf_find_symbol_by_pc(&other, internal + 1, keepName, &name)) << name;
    zvcrash_async_elf_free(&other);
    ASSERT_EQ(0, dlclose(handle));
}

// What the crash path reaches of the list: every image it walks, and whether lookups find the
// library, the executable, libc and the vDSO.
struct Reach {
    // images counts every image the walk yields. libraries counts those whose path is the test
    // library, so a library listed twice would show 2.
    size_t images = 0;
    size_t libraries = 0;
    bool library = false;
    bool executable = false;
    bool libc = false;
    bool vdso = false;
};

TEST_F(ZVCrashLiveImages, ACatchUpAddsALibraryOpenedSinceTheResyncAndHidesItOnceClosed) {
    const std::string library = ZVCRASH_IMAGE_TEST_LIBRARY;
    // With address 0 the library lookup is skipped and reported as false.
    auto reach = [&](uint64_t address) {
        Reach r;
        zvcrash_async_image_list_set_reading(&list_, true);
        for (auto* image = zvcrash_async_image_list_next(&list_, nullptr); image != nullptr;
             image = zvcrash_async_image_list_next(&list_, image)) {
            ++r.images;
            if (library == zvcrash_async_image_path(image)) ++r.libraries;
        }
        r.library = address != 0 && zvcrash_async_image_containing_address(&list_, address) != nullptr;
        r.executable = zvcrash_async_image_containing_address(&list_, reinterpret_cast<uint64_t>(&a_test_function)) != nullptr;
        r.libc = zvcrash_async_image_containing_address(&list_, reinterpret_cast<uint64_t>(&getpid)) != nullptr;
        r.vdso = zvcrash_async_image_containing_address(&list_, getauxval(AT_SYSINFO_EHDR)) != nullptr;
        zvcrash_async_image_list_set_reading(&list_, false);
        return r;
    };
    const Reach before = reach(0);
    ASSERT_TRUE(before.executable && before.libc && before.vdso);
    // With nothing loaded since the resync, a catch-up must leave the walk with the same number of
    // images.
    EXPECT_EQ(ZVCRASH_OK, zvcrash_async_image_feeder_catch_up(&feeder_));
    EXPECT_EQ(before.images, reach(0).images) << "nothing loaded since the resync: the list stays as it is";

    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto* function = reinterpret_cast<int (*)(int)>(dlsym(handle, "zvcrash_image_test_function"));
    ASSERT_NE(nullptr, function);
    const auto address = reinterpret_cast<uint64_t>(function);
    ASSERT_FALSE(reach(address).library);

    // Found twice over, listed once, beside everything listed before.
    EXPECT_EQ(ZVCRASH_OK, zvcrash_async_image_feeder_catch_up(&feeder_));
    EXPECT_EQ(ZVCRASH_OK, zvcrash_async_image_feeder_catch_up(&feeder_));
    Reach opened = reach(address);
    EXPECT_TRUE(opened.library && opened.executable && opened.libc && opened.vdso);
    EXPECT_EQ(1u, opened.libraries);
    EXPECT_EQ(before.images + 1, opened.images);
    zvcrash_async_image* image = findPath("libzvcrash_image_test");
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(readelfBuildId(library), hex(image->elf.build_id, image->elf.build_id_size));
    std::string name;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_image_find_symbol_by_pc(
                              image, address + 2,
                              [](uint64_t, const char* found, void* context) { *static_cast<std::string*>(context) = found; }, &name));
    EXPECT_EQ("zvcrash_image_test_function", name);

    ASSERT_EQ(0, dlclose(handle));
    // The catch-up marks the closed library as unloaded; walks and lookups pass it by, so the
    // count returns to what it was before the library was opened.
    EXPECT_EQ(ZVCRASH_OK, zvcrash_async_image_feeder_catch_up(&feeder_));
    const Reach closed = reach(address);
    EXPECT_FALSE(closed.library);
    EXPECT_EQ(0u, closed.libraries);
    EXPECT_TRUE(closed.executable && closed.libc && closed.vdso);
    EXPECT_EQ(before.images, closed.images);
}

TEST_F(ZVCrashLiveImages, ACatchUpHidesALibraryClosedSinceTheResyncUntilTheNextResync) {
    const std::string library = ZVCRASH_IMAGE_TEST_LIBRARY;
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    const auto address = reinterpret_cast<uint64_t>(dlsym(handle, "zvcrash_image_test_function"));
    zvcrash_async_image_feeder_resync(&feeder_);
    ASSERT_NE(nullptr, find(address));
    ASSERT_EQ(0, dlclose(handle));
    ASSERT_NE(nullptr, findPath("libzvcrash_image_test")) << "still listed before a catch-up";

    // The library was listed by the resync and then closed; the catch-up hides it, while the
    // executable stays found.
    EXPECT_EQ(ZVCRASH_OK, zvcrash_async_image_feeder_catch_up(&feeder_));
    EXPECT_EQ(nullptr, find(address));
    EXPECT_EQ(nullptr, findPath("libzvcrash_image_test"));
    EXPECT_NE(nullptr, find(reinterpret_cast<uint64_t>(&a_test_function)));

    // A resync removes it for good and forgets the marks.
    zvcrash_async_image_feeder_resync(&feeder_);
    EXPECT_EQ(nullptr, findPath("libzvcrash_image_test"));
    // libc is still found, so the resync dropped only the closed library.
    EXPECT_NE(nullptr, findPath("libc.so"));
}

}  // namespace
