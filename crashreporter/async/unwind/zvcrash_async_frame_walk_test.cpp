// Walks of real stacks of this process: the image list fed from the loader, every default
// reader, code with and without frame pointers and a C library frame in between.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crashreporter/async/testing/ParkedThreadsTesting.h"
#include "crashreporter/async/unwind/zvcrash_async_frame_cursor.h"
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/threads/zvcrash_async_thread_rendezvous.h"
#include "crashreporter/async/testing/SimulatedTask.h"

extern "C" {
zvcrash_error_t zvcrash_walk_chain_1(zvcrash_async_thread_state_current_callback callback, void* context);
zvcrash_error_t zvcrash_walk_chain_2(zvcrash_async_thread_state_current_callback callback, void* context);
zvcrash_error_t zvcrash_walk_chain_3(zvcrash_async_thread_state_current_callback callback, void* context);
zvcrash_error_t zvcrash_walk_chain_4(zvcrash_async_thread_state_current_callback callback, void* context);
zvcrash_error_t zvcrash_walk_chain_5(zvcrash_async_thread_state_current_callback callback, void* context);
void zvcrash_testing_parked_thread(int, void*, void*);
}

namespace {

struct Walk {
    zvcrash_async_image_list* images;
    std::vector<uint64_t> ips;
    zvcrash_async_frame_error end = ZVCRASH_FRAME_OK;
    // The task to read, this process unless set, and the storage to read it through, if any.
    zvcrash_async_task_t task = nullptr;
    zvcrash_async_walk_storage* storage = nullptr;
    // Every frame's mask of known registers, then their values by number (0 where unknown), then
    // whether its pc is a return address.
    std::vector<std::vector<uint64_t>> registers = {};
};

// Steps the cursor up to maxFrames times and hands each frame to record.
template <typename Record>
zvcrash_async_frame_error stepFrames(zvcrash_async_frame_cursor* cursor, size_t maxFrames, Record record) {
    zvcrash_async_frame_error result = ZVCRASH_FRAME_OK;
    for (size_t frames = 0; frames < maxFrames && (result = zvcrash_async_frame_cursor_next(cursor)) == ZVCRASH_FRAME_OK; ++frames)
        record(cursor);
    return result;
}

void walkFrom(zvcrash_async_frame_cursor* cursor, Walk* walk) {
    walk->end = stepFrames(cursor, 256 - walk->ips.size(), [walk](zvcrash_async_frame_cursor* frame) {
        uint64_t ip = 0;
        zvcrash_async_frame_cursor_get_reg(frame, ZVCRASH_REG_IP, &ip);
        walk->ips.push_back(ip);
        std::vector<uint64_t> known{frame->frame.valid_regs};
        for (zvcrash_async_regnum regnum = 0; regnum < zvcrash_async_frame_cursor_get_regcount(frame); ++regnum) {
            uint64_t value = 0;
            zvcrash_async_frame_cursor_get_reg(frame, regnum, &value);
            known.push_back(value);
        }
        known.push_back(frame->frame.ip_is_return_address ? 1 : 0);
        walk->registers.push_back(known);
    });
}

zvcrash_error_t walkHere(zvcrash_async_thread_state* state, void* context) {
    auto* walk = static_cast<Walk*>(context);
    zvcrash_async_frame_cursor cursor;
    zvcrash_async_frame_cursor_init(&cursor, walk->task != nullptr ? walk->task : zvcrash_async_task_self(), state, walk->images);
    if (walk->storage != nullptr) zvcrash_async_frame_cursor_use_storage(&cursor, walk->storage);
    walkFrom(&cursor, walk);
    zvcrash_async_frame_cursor_free(&cursor);
    return ZVCRASH_OK;
}

// The extent of an exported function of this executable.
struct Extent {
    uint64_t start = 0;
    uint64_t end = 0;
    bool contains(uint64_t address) const { return address >= start && address < end; }
};

Extent extentOf(const void* function) {
    Dl_info info;
    ElfW(Sym)* symbol = nullptr;
    if (dladdr1(function, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 || symbol == nullptr) return {};
    const auto start = reinterpret_cast<uint64_t>(info.dli_saddr);
    return {start, start + symbol->st_size};
}

std::string objectOf(uint64_t address) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

// Index of the first frame at or after from that falls in extent, or -1.
int findFrame(const std::vector<uint64_t>& ips, const Extent& extent, size_t from = 0) {
    for (size_t i = from; i < ips.size(); ++i)
        if (extent.contains(ips[i])) return static_cast<int>(i);
    return -1;
}

class ZVCrashFrameWalk : public ::testing::Test {
protected:
    void SetUp() override {
        zvcrash_async_image_list_init(&images_, zvcrash_async_task_self());
        zvcrash_async_image_feeder_init(&feeder_, &images_);
        walk_.images = &images_;
    }
    void TearDown() override { zvcrash_async_image_list_free(&images_); }

    zvcrash_async_image_list images_{};
    zvcrash_async_image_feeder feeder_{};
    Walk walk_;
};

TEST_F(ZVCrashFrameWalk, FramesWithoutFramePointersInOrderUpToMain) {
    ASSERT_EQ(ZVCRASH_OK, zvcrash_walk_chain_1(walkHere, &walk_));
    const Extent chain[] = {
        extentOf(reinterpret_cast<void*>(zvcrash_walk_chain_5)), extentOf(reinterpret_cast<void*>(zvcrash_walk_chain_4)),
        extentOf(reinterpret_cast<void*>(zvcrash_walk_chain_3)), extentOf(reinterpret_cast<void*>(zvcrash_walk_chain_2)),
        extentOf(reinterpret_cast<void*>(zvcrash_walk_chain_1))};
    ASSERT_GE(walk_.ips.size(), 6u);
    // The first frame is the caller of the capture, the chain's innermost function.
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_NE(0u, chain[i].end) << i;
        EXPECT_TRUE(chain[i].contains(walk_.ips[i])) << "frame " << i << " at " << std::hex << walk_.ips[i];
    }
    const Extent mainExtent = extentOf(dlsym(RTLD_DEFAULT, "main"));
    ASSERT_NE(0u, mainExtent.end);
    EXPECT_GT(findFrame(walk_.ips, mainExtent, 5), 5);
}

Walk* g_sortWalk = nullptr;

extern "C" __attribute__((noinline, visibility("default"))) int zvcrash_walk_compare(const void* a, const void* b) {
    if (g_sortWalk != nullptr && g_sortWalk->ips.empty()) zvcrash_async_thread_state_current(walkHere, g_sortWalk);
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    return (x > y) - (x < y);
}

extern "C" __attribute__((noinline, visibility("default"))) void zvcrash_walk_sort(int* values, size_t count) {
    qsort(values, count, sizeof(int), zvcrash_walk_compare);
    asm volatile("" ::: "memory");
}

TEST_F(ZVCrashFrameWalk, AWalkCrossesQsortAndComesBack) {
    int values[32];
    for (int i = 0; i < 32; ++i) values[i] = (i * 7919) % 101;
    g_sortWalk = &walk_;
    zvcrash_walk_sort(values, 32);
    g_sortWalk = nullptr;

    ASSERT_FALSE(walk_.ips.empty());
    EXPECT_TRUE(extentOf(reinterpret_cast<void*>(zvcrash_walk_compare)).contains(walk_.ips[0]));
    // Between the comparator and the caller of qsort, only frames of the library that sorts:
    // the C library, or a sanitizer's runtime, which brings its own qsort.
    const int caller = findFrame(walk_.ips, extentOf(reinterpret_cast<void*>(zvcrash_walk_sort)));
    ASSERT_GT(caller, 1) << "the walk did not come back to the caller of qsort";
    const std::string executable = objectOf(walk_.ips[0]);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const char* sorter = "san.so";
#else
    const char* sorter = "libc.so";
#endif
    for (int i = 1; i < caller; ++i) {
        const std::string object = objectOf(walk_.ips[i]);
        EXPECT_NE(executable, object) << i;
        EXPECT_NE(std::string::npos, object.find(sorter)) << i << " " << object;
    }
}

// Drops every ELF image's copies of its tables, so that the readers go to the task as they do
// when a copy could not be made.
void dropTableCopies(zvcrash_async_image_list* list) {
    for (zvcrash_async_image* image = zvcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = zvcrash_async_image_list_next(list, image)) {
        if (image->format != ZVCRASH_ASYNC_IMAGE_FORMAT_ELF) continue;
        for (zvcrash_async_mobject* copy :
             {&image->elf.eh_frame_hdr_copy, &image->elf.eh_frame_copy, &image->elf.dynsym_copy, &image->elf.dynstr_copy}) {
            zvcrash_async_mobject_free(copy);
            *copy = {};
        }
    }
}

TEST_F(ZVCrashFrameWalk, AWalkWithoutCopiedTablesFindsTheSameFrames) {
    std::vector<uint64_t> ips[2];
    zvcrash_async_frame_error ends[2] = {};
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) dropTableCopies(&images_);
        Walk walk{&images_, {}, ZVCRASH_FRAME_OK};
        int values[8] = {5, 3, 8, 1, 9, 2, 7, 4};
        g_sortWalk = &walk;
        zvcrash_walk_sort(values, 8);
        g_sortWalk = nullptr;
        ips[pass] = walk.ips;
        ends[pass] = walk.end;
    }
    ASSERT_GT(ips[0].size(), 3u);
    EXPECT_EQ(ips[0], ips[1]);
    EXPECT_EQ(ends[0], ends[1]);
}

// A walk that may be recorded in a signal handler, where nothing may be allocated: into arrays,
// each frame's row as walkFrom makes it (mask, registers, whether the pc is a return address).
struct FixedWalk {
    static constexpr size_t maxFrames = 128;
    static constexpr size_t maxColumns = 64;
    uint64_t ips[maxFrames];
    uint64_t rows[maxFrames][maxColumns];
    size_t columns[maxFrames];
    size_t frames = 0;
    zvcrash_async_frame_error end = ZVCRASH_FRAME_OK;
    int reads = 0;

    Walk toWalk() const {
        Walk walk{nullptr, {}};
        walk.end = end;
        for (size_t i = 0; i < frames; ++i) {
            walk.registers.emplace_back(rows[i], rows[i] + columns[i]);
            walk.ips.push_back(ips[i]);
        }
        return walk;
    }
};

// Three walks of one captured stack: without storage, through new storage, and through it again
// with the rules the second walk kept.
struct ThreeWalks {
    explicit ThreeWalks(zvcrash_async_image_list* imageList)
        : images(imageList),
          ready(zvcrash_async_walk_storage_init(&storage, ZVCRASH_WALK_STACK_BYTES, ZVCRASH_WALK_RULE_SLOTS) == ZVCRASH_OK) {}
    ~ThreeWalks() {
        if (ready) zvcrash_async_walk_storage_free(&storage);
    }
    ThreeWalks(const ThreeWalks&) = delete;
    ThreeWalks& operator=(const ThreeWalks&) = delete;

    zvcrash_async_image_list* images;
    zvcrash_async_walk_storage storage;
    bool ready;
    FixedWalk walks[3];
};
ThreeWalks* g_threeWalks = nullptr;

zvcrash_error_t walkThreeTimes(zvcrash_async_thread_state* state, void* context) {
    auto* three = static_cast<ThreeWalks*>(context);
    for (int pass = 0; pass < 3; ++pass) {
        zvcrash::testing::CountingTask counting(zvcrash_async_task_self());
        FixedWalk& walk = three->walks[pass];
        zvcrash_async_frame_cursor cursor;
        zvcrash_async_frame_cursor_init(&cursor, counting.task(), state, three->images);
        if (pass > 0) zvcrash_async_frame_cursor_use_storage(&cursor, &three->storage);
        walk.end = stepFrames(&cursor, FixedWalk::maxFrames, [&walk](zvcrash_async_frame_cursor* frame) {
            walk.ips[walk.frames] = 0;
            zvcrash_async_frame_cursor_get_reg(frame, ZVCRASH_REG_IP, &walk.ips[walk.frames]);
            uint64_t* row = walk.rows[walk.frames];
            size_t column = 0;
            row[column++] = frame->frame.valid_regs;
            for (zvcrash_async_regnum regnum = 0;
                 regnum < zvcrash_async_frame_cursor_get_regcount(frame) && column < FixedWalk::maxColumns - 1; ++regnum) {
                row[column] = 0;
                zvcrash_async_frame_cursor_get_reg(frame, regnum, &row[column++]);
            }
            row[column++] = frame->frame.ip_is_return_address ? 1 : 0;
            walk.columns[walk.frames++] = column;
        });
        zvcrash_async_frame_cursor_free(&cursor);
        walk.reads = counting.reads;
    }
    return ZVCRASH_OK;
}

void walkThreeTimesOnce() {
    if (g_threeWalks != nullptr && g_threeWalks->walks[0].frames == 0) zvcrash_async_thread_state_current(walkThreeTimes, g_threeWalks);
}

extern "C" __attribute__((noinline, visibility("default"))) int zvcrash_walk_compare_three_times(const void* a, const void* b) {
    walkThreeTimesOnce();
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// As a report walks: through storage that copies the stack once and keeps the rules it found.
// The frames and every register of them are those of a walk without it, also when the rules
// come from an earlier walk; and the task is read a few times, not for every frame.
TEST_F(ZVCrashFrameWalk, AWalkThroughStorageFindsTheSameFramesWithAFewReads) {
    auto three = std::make_unique<ThreeWalks>(&images_);
    ASSERT_TRUE(three->ready);
    int values[8] = {5, 3, 8, 1, 9, 2, 7, 4};
    g_threeWalks = three.get();
    qsort(values, 8, sizeof(int), zvcrash_walk_compare_three_times);
    g_threeWalks = nullptr;

    const Walk walks[3] = {three->walks[0].toWalk(), three->walks[1].toWalk(), three->walks[2].toWalk()};
    ASSERT_GT(walks[0].ips.size(), 5u);
    ASSERT_LT(walks[0].ips.size(), FixedWalk::maxFrames) << "the walk did not reach the stack's end";
    for (int pass = 1; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(walks[0].ips, walks[pass].ips);
        EXPECT_EQ(walks[0].registers, walks[pass].registers);
        EXPECT_EQ(walks[0].end, walks[pass].end);
    }
    EXPECT_GE(three->walks[0].reads, static_cast<int>(walks[0].ips.size()) - 1);
    EXPECT_LE(three->walks[1].reads, 8) << "of " << walks[0].ips.size() << " frames";
    EXPECT_LE(three->walks[2].reads, three->walks[1].reads);
}

void walkThreeTimesInTheHandler(int) { walkThreeTimesOnce(); }

// Out of a signal frame the caller is at the instruction the signal interrupted, not at a return
// address; rules kept from an earlier walk of the trampoline must say so as a fresh look-up does.
TEST_F(ZVCrashFrameWalk, RulesKeptForASignalFrameLeaveTheInterruptedFrameAtItsOwnInstruction) {
    auto three = std::make_unique<ThreeWalks>(&images_);
    ASSERT_TRUE(three->ready);
    struct sigaction action = {}, previous = {};
    action.sa_handler = walkThreeTimesInTheHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR2, &action, &previous));
    g_threeWalks = three.get();
    raise(SIGUSR2);
    g_threeWalks = nullptr;
    sigaction(SIGUSR2, &previous, nullptr);

    const Walk walks[3] = {three->walks[0].toWalk(), three->walks[1].toWalk(), three->walks[2].toWalk()};
    ASSERT_GT(walks[0].ips.size(), 3u);
    size_t interrupted = 0;
    for (size_t i = 1; i < walks[0].registers.size() && interrupted == 0; ++i)
        if (walks[0].registers[i].back() == 0) interrupted = i;
    ASSERT_NE(0u, interrupted) << "the walk found no frame a signal interrupted";
    for (int pass = 1; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(walks[0].ips, walks[pass].ips);
        EXPECT_EQ(walks[0].registers, walks[pass].registers);
    }
}

TEST_F(ZVCrashFrameWalk, AStoppedThreadsWalkPassesThroughWhereItIsParked) {
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_prepare(0));
    zvcrash::testing::ParkedThreads threads(1);
    ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_rendezvous_suspend());
    zvcrash_async_frame_cursor cursor;
    const zvcrash_error_t error = zvcrash_async_frame_cursor_thread_init(&cursor, zvcrash_async_task_self(), threads.id(0), &images_);
    if (error == ZVCRASH_OK) walkFrom(&cursor, &walk_);
    zvcrash_async_thread_rendezvous_resume();
    ASSERT_EQ(ZVCRASH_OK, error);

    const uint64_t parked = threads.parkedReturnAddress(0);
    bool found = false;
    for (uint64_t ip : walk_.ips) found = found || ip == parked;
    EXPECT_TRUE(found) << "no frame at " << std::hex << parked;
    EXPECT_TRUE(threads.releaseAndJoin());
    // A thread the rendezvous never stopped has nothing to walk.
    EXPECT_EQ(ZVCRASH_ERR_INTERNAL, zvcrash_async_frame_cursor_thread_init(&cursor, zvcrash_async_task_self(), threads.id(0), &images_));
}

}  // namespace
