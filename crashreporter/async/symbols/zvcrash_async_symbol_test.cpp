/*
 * Tests the crash-time symbol look-up against two kinds of image: a fixture Mach-O image built in
 * a simulated task, and live images of the test process found through dladdr. The fixture cases
 * cover how candidates from the two sources are ranked, how long names are cut, and the fallback
 * when the class list is absent. The live cases check mangled names of exported and static
 * functions, and abort's name. Every callback records into a Named, so a test can check how many
 * calls were made as well as what they reported.
 */
#include "crashreporter/async/symbols/zvcrash_async_symbol.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "crashreporter/async/testing/ClassMetadataTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"

// Exported through -rdynamic; the name stays mangled at crash time.
__attribute__((noinline)) int zvcrashSymbolTestFrame(int value) { return value * 3 + 1; }

namespace {

using zvcrash::testing::ClassMetadataBuilder;
using zvcrash::testing::MachOFixtureBuilder;
using zvcrash::testing::SimulatedTask;

// Address at which the fixture's Mach-O header is mapped. Symbols are given here as absolute
// addresses and stored as offsets from it.
constexpr uint64_t kHeader = 0x10000000;
// Base of the block that lies outside the image and holds the run-time data of realized classes.
constexpr uint64_t kHeap = 0x30000000;

// Collects what the look-up callback reports. calls stays 0 when the callback never runs.
struct Named {
    int calls = 0;
    uint64_t address = 0;
    std::string name;
};

// Copies the name into a std::string at once, because the look-up builds it in a buffer on its own
// stack.
void keep(uint64_t address, const char* name, void* context) {
    auto* named = static_cast<Named*>(context);
    ++named->calls;
    named->address = address;
    named->name = name;
}

// A fixture image with class metadata and a symbol table, in a simulated task.
class SymbolImage {
public:
    // Symbols are (name, address) pairs.
    SymbolImage(ClassMetadataBuilder& builder, const std::vector<std::pair<std::string, uint64_t>>& symbols) {
        MachOFixtureBuilder machO(MachOFixtureBuilder::Width::Bits64, MachOFixtureBuilder::Order::Host);
        // Symbol values are written as offsets from kHeader.
        for (const auto& [name, address] : symbols) machO.symbol(name, address - kHeader);
        // Lays the class metadata into sections of the image at kHeader, with realized run-time
        // data at kHeap, and maps every block into the simulated task.
        zvcrash::testing::placeBlocks(task, zvcrash::testing::imageWithClassMetadata(machO, kHeader, builder, kHeap));
        // The error is kept rather than asserted because a constructor cannot use ASSERT, so each
        // test checks it first.
        initError = zvcrash_async_image_init(&image, task.task(), "fixture", kHeader);
        zvcrash_async_symbol_cache_init(&cache);
    }
    ~SymbolImage() {
        zvcrash_async_symbol_cache_free(&cache);
        // The image is freed only when its init succeeded, while the cache is always both
        // initialized and freed.
        if (initError == ZVCRASH_OK) zvcrash_async_image_free(&image);
    }

    zvcrash_error_t find(uint32_t strategy, uint64_t pc, Named* named) {
        return zvcrash_async_find_symbol(&image, strategy, &cache, pc, keep, named);
    }

    SimulatedTask task;
    zvcrash_async_image image{};
    zvcrash_error_t initError;
    zvcrash_async_symbol_cache cache;
};

TEST(ZVCrashFindSymbol, StrategyZeroConsultsNothing) {
    zvcrash_async_symbol_cache cache;
    zvcrash_async_symbol_cache_init(&cache);
    Named named;
    // No image at all: nothing may be read.
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, zvcrash_async_find_symbol(nullptr, 0, &cache, 0x1234, keep, &named));
    EXPECT_EQ(0, named.calls);
    zvcrash_async_symbol_cache_free(&cache);
}

TEST(ZVCrashFindSymbol, CandidatesOfBothSources) {
    ClassMetadataBuilder builder(true);
    builder.addClass({"Engine", {{"start", 0x10002000}}, {{"shared", 0x10002100}}});
    // One symbol sits at the instance method's address, one lies between the two methods, and one
    // lies below both.
    SymbolImage fixture(builder, {{"_engine_start", 0x10002000}, {"_helper", 0x10002080}, {"_early", 0x10001800}});
    ASSERT_EQ(ZVCRASH_OK, fixture.initError);
    struct Case {
        uint32_t strategy;
        uint64_t pc;
        uint64_t address;
        const char* name;
    };
    // Strategy 3 sets both bits, so the symbol table is consulted first and the metadata second.
    for (const Case& c : {
             // A method and a symbol at one address: the metadata's name.
             Case{3, 0x10002010, 0x10002000, "-[Engine start]"},
             Case{1, 0x10002010, 0x10002000, "_engine_start"},
             Case{2, 0x10002010, 0x10002000, "-[Engine start]"},
             // The nearer candidate wins whichever source gave it.
             Case{3, 0x10002090, 0x10002080, "_helper"},
             Case{3, 0x10002104, 0x10002100, "+[Engine shared]"},
             // Below every method, only the symbol table answers.
             Case{3, 0x10001900, 0x10001800, "_early"},
         }) {
        SCOPED_TRACE(c.name);
        Named named;
        EXPECT_EQ(ZVCRASH_OK, fixture.find(c.strategy, c.pc, &named));
        EXPECT_EQ(1, named.calls);
        EXPECT_EQ(c.address, named.address);
        EXPECT_EQ(c.name, named.name);
    }
    Named none;
    // With the metadata alone, 0x10001900 lies below every method, so the only source consulted
    // fails.
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, fixture.find(2, 0x10001900, &none));
    EXPECT_EQ(0, none.calls);
}

TEST(ZVCrashFindSymbol, LongClassNameIsCutWithoutItsBracket) {
    ClassMetadataBuilder builder(true);
    const std::string longName(300, 'C');
    builder.addClass({longName, {{"run", 0x10002000}}, {}});
    SymbolImage fixture(builder, {});
    ASSERT_EQ(ZVCRASH_OK, fixture.initError);
    Named named;
    ASSERT_EQ(ZVCRASH_OK, fixture.find(2, 0x10002000, &named));
    // The name has 255 bytes: "-[" takes 2, which leaves room for 253 of the 300 C's, so the
    // space, selector and bracket never fit.
    EXPECT_EQ(255u, named.name.size());
    // The expected name is the 253-byte prefix of the class name.
    EXPECT_EQ("-[" + longName.substr(0, 253), named.name);
}

TEST(ZVCrashFindSymbol, LongSymbolNameIsCut) {
    ClassMetadataBuilder builder(true);
    // A single 400-byte symbol name with no class metadata.
    SymbolImage fixture(builder, {{std::string(400, 's'), 0x10002000}});
    ASSERT_EQ(ZVCRASH_OK, fixture.initError);
    Named named;
    ASSERT_EQ(ZVCRASH_OK, fixture.find(1, 0x10002004, &named));
    // Only 255 bytes are copied, because the last byte of the buffer is kept for the NUL.
    EXPECT_EQ(std::string(255, 's'), named.name);
}

TEST(ZVCrashFindSymbol, MissingClassListFallsBackToTheSymbolTable) {
    ClassMetadataBuilder builder(true);
    builder.addClass({"Engine", {{"start", 0x10002000}}, {}});
    // Without the class list the metadata source fails, so strategy 3 answers from the symbol
    // table alone.
    builder.withClassList = false;
    SymbolImage fixture(builder, {{"_engine_start", 0x10002000}});
    ASSERT_EQ(ZVCRASH_OK, fixture.initError);
    Named named;
    EXPECT_EQ(ZVCRASH_OK, fixture.find(3, 0x10002010, &named));
    EXPECT_EQ("_engine_start", named.name);
    // The metadata alone: every source failed.
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND, fixture.find(2, 0x10002010, &named));
}

// A live image of this process, found through the loader.
class LiveImage {
public:
    explicit LiveImage(const void* address) {
        Dl_info info{};
        // found needs dladdr to succeed and to report a base; when it is false, initError keeps
        // its default and no image is initialized.
        found = dladdr(address, &info) != 0 && info.dli_fbase != nullptr;
        if (found) {
            initError =
                zvcrash_async_image_init(&image, zvcrash_async_task_self(), info.dli_fname, reinterpret_cast<uint64_t>(info.dli_fbase));
        }
        zvcrash_async_symbol_cache_init(&cache);
    }
    ~LiveImage() {
        zvcrash_async_symbol_cache_free(&cache);
        // The image is freed only when it was both found and initialized.
        if (found && initError == ZVCRASH_OK) zvcrash_async_image_free(&image);
    }

    bool found = false;
    zvcrash_error_t initError = ZVCRASH_ERR_UNKNOWN;
    zvcrash_async_image image{};
    zvcrash_async_symbol_cache cache;
};

uint64_t addressOf(const void* function) { return reinterpret_cast<uint64_t>(function); }

TEST(ZVCrashFindSymbolLive, FrameInsideAnExportedTestFunction) {
    const void* function = reinterpret_cast<const void*>(&zvcrashSymbolTestFrame);
    LiveImage live(function);
    ASSERT_TRUE(live.found);
    ASSERT_EQ(ZVCRASH_OK, live.initError);
    // The live image is ELF, so the OBJC bit in the mask below is skipped and only the symbol
    // table answers.
    ASSERT_EQ(ZVCRASH_ASYNC_IMAGE_FORMAT_ELF, live.image.format);
    Named named;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_find_symbol(&live.image, ZVCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE | ZVCRASH_SYMBOL_STRATEGY_OBJC,
                                                    &live.cache, addressOf(function) + 2, keep, &named));
    // The mangled name is reported exactly as it is stored.
    EXPECT_EQ("_Z22zvcrashSymbolTestFramei", named.name);
    EXPECT_EQ(addressOf(function), named.address);
}

TEST(ZVCrashFindSymbolLive, FrameInsideAbort) {
    const void* function = reinterpret_cast<const void*>(&abort);
    LiveImage live(function);
    ASSERT_TRUE(live.found);
    ASSERT_EQ(ZVCRASH_OK, live.initError);
    Named named;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_find_symbol(&live.image, ZVCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, &live.cache, addressOf(function) + 4,
                                                    keep, &named));
    EXPECT_EQ("abort", named.name);
    EXPECT_EQ(addressOf(function), named.address);
}

}  // namespace

// Not exported: only the file's .symtab names it.
static __attribute__((noinline)) int zvcrashUnexportedFrame(int value) { return value * 7 + 2; }

TEST(ZVCrashFindSymbolLive, StaticFunctionIsNamedFromTheFileSymbolTable) {
    const void* function = reinterpret_cast<const void*>(&zvcrashUnexportedFrame);
    LiveImage live(function);
    ASSERT_TRUE(live.found);
    ASSERT_EQ(ZVCRASH_OK, live.initError);
    Named named;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_find_symbol(&live.image, ZVCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, &live.cache, addressOf(function) + 2,
                                                    keep, &named));
    EXPECT_EQ(1, named.calls);
    // This name is found even though the function is not exported.
    EXPECT_EQ("_ZL22zvcrashUnexportedFramei", named.name);
    EXPECT_EQ(addressOf(function), named.address);
    // The metadata strategy alone still consults no symbol table.
    EXPECT_EQ(ZVCRASH_ERR_NOTFOUND,
              zvcrash_async_find_symbol(&live.image, ZVCRASH_SYMBOL_STRATEGY_OBJC, &live.cache, addressOf(function) + 2, keep, &named));
    // The failed look-up did not call back, so calls is still 1.
    EXPECT_EQ(1, named.calls);
}
