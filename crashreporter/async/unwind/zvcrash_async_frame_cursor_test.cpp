/*
 * Tests the frame cursor and its default readers against a simulated task whose memory each test
 * maps word by word. The fixture builds an x86-64 state with IP 0x400000, SP 0x6f00, FP 0x7000 and
 * RAX 42, and a cursor over it. Many tests step that cursor through three scripted readers, whose
 * results and next IP come from the Script that g_script points to during each fixture test. Other
 * tests call the frame-pointer, compact-unwind, DWARF and call-landing readers directly. The last
 * ones use the live process's image list and check the error messages.
 */
#include "crashreporter/async/unwind/zvcrash_async_frame_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/testing/SimulatedTask.h"

namespace {

using zvcrash::testing::SimulatedTask;

// Lays the values out as consecutive 8-byte words in host byte order. For example, words({0x7100,
// 0x401000}) mapped at 0x7000 puts a saved frame pointer at 0x7000 and a return address at 0x7008.
std::vector<uint8_t> words(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out(values.size() * 8);
    size_t at = 0;
    for (uint64_t value : values) {
        std::memcpy(out.data() + at, &value, 8);
        at += 8;
    }
    return out;
}

// Readers whose answers the test scripts, recording how they were called.
struct Script {
    // Each reader's call count, indexed like kScripted.
    int calls[3] = {};
    // A reader fails with NOTSUP unless the test sets its result to OK.
    zvcrash_async_frame_error results[3] = {ZVCRASH_FRAME_ERR_NOTSUP, ZVCRASH_FRAME_ERR_NOTSUP, ZVCRASH_FRAME_ERR_NOTSUP};
    // The IP that the next successful reader reports. It grows by 0x10 after each success, so
    // successive frames are 0x500000, 0x500010, 0x500020 and so on.
    uint64_t nextIp = 0x500000;
    bool nextIsReturnAddress = true;
    // sawPrevious and previousIps are filled only by reader 0: whether it was given a younger
    // frame, and that frame's IP (0 when it got none).
    std::vector<bool> sawPrevious;
    std::vector<uint64_t> previousIps;
};
Script* g_script = nullptr;

// Counts the call and returns the scripted failure without touching out. On success it copies
// current into out and then sets the IP and the return-address flag from the script.
template <int N>
zvcrash_async_frame_error scripted(zvcrash_async_task_t, zvcrash_async_image_list*, const zvcrash_async_thread_state* current,
                                   const zvcrash_async_thread_state* previous, zvcrash_async_thread_state* out) {
    ++g_script->calls[N];
    if (N == 0) {
        g_script->sawPrevious.push_back(previous != nullptr);
        g_script->previousIps.push_back(previous != nullptr ? zvcrash_async_thread_state_get_reg(previous, ZVCRASH_REG_IP) : 0);
    }
    if (g_script->results[N] != ZVCRASH_FRAME_OK) return g_script->results[N];
    zvcrash_async_thread_state_copy(out, current);
    zvcrash_async_thread_state_set_reg(out, ZVCRASH_REG_IP, g_script->nextIp);
    out->ip_is_return_address = g_script->nextIsReturnAddress;
    g_script->nextIp += 0x10;
    return ZVCRASH_FRAME_OK;
}
// The cursor tries the readers in this order.
constexpr zvcrash_async_frame_reader kScripted[] = {scripted<0>, scripted<1>, scripted<2>};

class ZVCrashFrameCursor : public ::testing::Test {
protected:
    // g_script must be set before any step, because the scripted readers dereference it. Registers
    // other than these four stay unknown, which is why RBX reads back as NOTSUP.
    void SetUp() override {
        g_script = &script_;
        zvcrash_async_image_list_init(&images_, task_.task());
        ASSERT_EQ(ZVCRASH_OK, zvcrash_async_thread_state_init(&initial_, ZVCRASH_THREAD_STATE_CPU_X86_64));
        zvcrash_async_thread_state_set_reg(&initial_, ZVCRASH_REG_IP, 0x400000);
        zvcrash_async_thread_state_set_reg(&initial_, ZVCRASH_REG_SP, 0x6f00);
        zvcrash_async_thread_state_set_reg(&initial_, ZVCRASH_REG_FP, 0x7000);
        zvcrash_async_thread_state_set_reg(&initial_, ZVCRASH_X86_64_RAX, 42);
        // Tests that change initial_ after this point call init again, because the cursor was
        // built from the state as it was here.
        zvcrash_async_frame_cursor_init(&cursor_, task_.task(), &initial_, &images_);
    }
    void TearDown() override {
        zvcrash_async_frame_cursor_free(&cursor_);
        zvcrash_async_image_list_free(&images_);
        g_script = nullptr;
    }
    // Also fails the test when the current frame has no known IP.
    uint64_t ip() const {
        uint64_t value = 0;
        EXPECT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_get_reg(&cursor_, ZVCRASH_REG_IP, &value));
        return value;
    }

    Script script_;
    SimulatedTask task_;
    zvcrash_async_image_list images_{};
    zvcrash_async_thread_state initial_;
    zvcrash_async_frame_cursor cursor_;
};

// Even though reader 0 would succeed, the first step returns the initial state unchanged at depth
// 1 without calling any reader.
TEST_F(ZVCrashFrameCursor, FirstStepIsTheInitialStateAndCallsNoReader) {
    script_.results[0] = ZVCRASH_FRAME_OK;
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 3));
    EXPECT_EQ(0, script_.calls[0] + script_.calls[1] + script_.calls[2]);
    EXPECT_EQ(0, std::memcmp(&initial_, &cursor_.frame, sizeof initial_));
    EXPECT_EQ(1u, cursor_.depth);
    uint64_t rax = 0;
    EXPECT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_get_reg(&cursor_, ZVCRASH_X86_64_RAX, &rax));
    EXPECT_EQ(42u, rax);
    EXPECT_EQ(ZVCRASH_FRAME_ERR_NOTSUP, zvcrash_async_frame_cursor_get_reg(&cursor_, ZVCRASH_X86_64_RBX, &rax));
    EXPECT_EQ(21u, zvcrash_async_frame_cursor_get_regcount(&cursor_));
    EXPECT_STREQ("rip", zvcrash_async_frame_cursor_get_regname(&cursor_, ZVCRASH_REG_IP));

    // Later steps: the first reader that succeeds wins, the younger frame goes along from the
    // second step on.
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 3));
    // Trace: step 2 gets 0x500000 from reader 0 with no younger frame. Step 3 gets 0x500010 and is
    // handed the 0x400000 frame as the younger one. Reader 1 never runs because reader 0 already
    // succeeded.
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 3));
    EXPECT_EQ(0x500010u, ip());
    EXPECT_EQ(3u, cursor_.depth);
    EXPECT_EQ(2, script_.calls[0]);
    EXPECT_EQ(0, script_.calls[1]);
    EXPECT_EQ((std::vector<bool>{false, true}), script_.sawPrevious);
    EXPECT_EQ(0x400000u, script_.previousIps[1]);
}

// The lookup address is ip - 1 for a caller's frame, but exact for the first frame and for the
// frame right after one that is not a return address. Trace: 0x500000 gives 0x4fffff. 0x500010,
// reported as not a return address, gives 0x500010 and follows a signal frame. 0x500020 gives
// 0x50001f.
TEST_F(ZVCrashFrameCursor, CallersAreLookedUpOneByteBackUnlessASignalInterruptedThem) {
    // Even a state that says otherwise: the first frame is where the thread stopped.
    initial_.ip_is_return_address = true;
    // Built again, because SetUp's cursor was made before the flag was set.
    zvcrash_async_frame_cursor_init(&cursor_, task_.task(), &initial_, &images_);
    script_.results[0] = ZVCRASH_FRAME_OK;
    struct Step {
        bool returnAddress;
        uint64_t ip;
        uint64_t lookup;
        bool followsSignalFrame;
    };
    const Step steps[] = {
        {true, 0x400000, 0x400000, false},
        {true, 0x500000, 0x4fffff, false},
        // Out of a signal frame: the interrupted frame's own instruction.
        {false, 0x500010, 0x500010, true},
        {true, 0x500020, 0x50001f, false},
    };
    for (const Step& step : steps) {
        // This sets the flag for the frame the reader returns. It has no effect on the first step,
        // which calls no reader.
        script_.nextIsReturnAddress = step.returnAddress;
        ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 3));
        uint64_t lookup = 0;
        ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_get_lookup_address(&cursor_, &lookup));
        EXPECT_EQ(step.ip, ip());
        EXPECT_EQ(step.lookup, lookup) << std::hex << step.ip;
        EXPECT_EQ(step.followsSignalFrame, zvcrash_async_frame_cursor_follows_signal_frame(&cursor_)) << std::hex << step.ip;
    }
}

// The first step needs no reader. The second tries all three in order and returns the last one's
// code, BAD_FRAME, not the first one's INVAL.
TEST_F(ZVCrashFrameCursor, AllReadersFailingGiveTheLastOnesCode) {
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 3));
    script_.results[0] = ZVCRASH_FRAME_ERR_INVAL;
    script_.results[1] = ZVCRASH_FRAME_ERR_NOTSUP;
    script_.results[2] = ZVCRASH_FRAME_ERR_BAD_FRAME;
    EXPECT_EQ(ZVCRASH_FRAME_ERR_BAD_FRAME, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 3));
    EXPECT_EQ(1, script_.calls[0]);
    EXPECT_EQ(1, script_.calls[1]);
    EXPECT_EQ(1, script_.calls[2]);
    // The failed step left the cursor where it was.
    EXPECT_EQ(0x400000u, ip());
    // With no readers at all, the step is rejected as an invalid argument.
    EXPECT_EQ(ZVCRASH_FRAME_ERR_INVAL, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 0));
    script_.results[1] = ZVCRASH_FRAME_OK;
    // Reader 0 still fails and reader 1 now succeeds, so reader 2 is not called and its count
    // stays at 1.
    EXPECT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 3));
    EXPECT_EQ(1, script_.calls[2]);
}

// A reader reporting IP 0, 0x10 or 0x1000 ends the walk with NO_FRAME, so the cutoff includes
// 0x1000. 0x1001 is the first IP accepted.
TEST_F(ZVCrashFrameCursor, AReturnAddressInTheFirstPageEndsTheWalk) {
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 3));
    script_.results[0] = ZVCRASH_FRAME_OK;
    for (uint64_t low : {uint64_t{0}, uint64_t{0x10}, uint64_t{0x1000}}) {
        script_.nextIp = low;
        EXPECT_EQ(ZVCRASH_FRAME_ERR_NO_FRAME, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 3)) << low;
    }
    script_.nextIp = 0x1001;
    EXPECT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next_with_readers(&cursor_, kScripted, 3));
    EXPECT_EQ(0x1001u, ip());
}

// Trace: 0x7000 holds saved FP 0x7100 and return 0x401000, then 0x7200 and 0x402000, then 0 and
// 0x403000. From that last frame the zero frame pointer gives NO_FRAME.
TEST_F(ZVCrashFrameCursor, APcInNoImageFallsBackToFramePointersUntilAZeroOne) {
    // Three saved frames; the outermost saved frame pointer is 0.
    task_.map(0x7000, words({0x7100, 0x401000}));
    task_.map(0x7100, words({0x7200, 0x402000}));
    task_.map(0x7200, words({0, 0x403000}));
    zvcrash_async_thread_state state;
    // With no image listed, both table readers decline with NOTSUP, leaving the step to the
    // frame-pointer reader.
    EXPECT_EQ(ZVCRASH_FRAME_ERR_NOTSUP, zvcrash_async_frame_read_compact_unwind(task_.task(), &images_, &initial_, nullptr, &state));
    EXPECT_EQ(ZVCRASH_FRAME_ERR_NOTSUP, zvcrash_async_frame_read_dwarf_unwind(task_.task(), &images_, &initial_, nullptr, &state));

    std::vector<uint64_t> ips;
    zvcrash_async_frame_error result;
    while ((result = zvcrash_async_frame_cursor_next(&cursor_)) == ZVCRASH_FRAME_OK) ips.push_back(ip());
    EXPECT_EQ((std::vector<uint64_t>{0x400000, 0x401000, 0x402000, 0x403000}), ips);
    EXPECT_EQ(ZVCRASH_FRAME_ERR_NO_FRAME, result);
    uint64_t lookup = 0;
    // The failed step left the cursor on the 0x403000 frame, so its lookup is 0x403000 - 1.
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_get_lookup_address(&cursor_, &lookup));
    EXPECT_EQ(0x402fffu, lookup) << "a saved return address is looked up one byte back";
    // A frame-pointer step knows only the frame pointer and the return address.
    EXPECT_EQ(0u, cursor_.frame.valid_regs & ~((uint64_t{1} << ZVCRASH_REG_IP) | (uint64_t{1} << ZVCRASH_REG_FP)));
}

// Trace: the frame at 0x401000 has FP 0x6000. That is below the younger frame's 0x7000 on a
// downward stack, so the next step is refused with BAD_FRAME.
TEST_F(ZVCrashFrameCursor, FramePointerReaderRefusesAFrameOnTheYoungerSide) {
    task_.map(0x7000, words({0x6000, 0x401000}));
    task_.map(0x6000, words({0x7200, 0x402000}));
    std::vector<uint64_t> ips;
    zvcrash_async_frame_error result;
    while ((result = zvcrash_async_frame_cursor_next(&cursor_)) == ZVCRASH_FRAME_OK) ips.push_back(ip());
    EXPECT_EQ((std::vector<uint64_t>{0x400000, 0x401000}), ips);
    EXPECT_EQ(ZVCRASH_FRAME_ERR_BAD_FRAME, result);

    // Equal frame pointers pass; an upward stack turns the test around; unknown or unreadable
    // frame pointers are bad frames.
    zvcrash_async_thread_state current, previous, out;
    zvcrash_async_thread_state_init(&current, ZVCRASH_THREAD_STATE_CPU_X86_64);
    zvcrash_async_thread_state_init(&previous, ZVCRASH_THREAD_STATE_CPU_X86_64);
    // The current frame has no frame pointer.
    EXPECT_EQ(ZVCRASH_FRAME_ERR_BAD_FRAME, zvcrash_async_frame_read_frame_pointer(task_.task(), &images_, &current, nullptr, &out));
    zvcrash_async_thread_state_set_reg(&current, ZVCRASH_REG_FP, 0x7000);
    zvcrash_async_thread_state_set_reg(&previous, ZVCRASH_REG_FP, 0x7000);
    // Equal frame pointers pass, and 0x7000 is mapped, so the read succeeds.
    EXPECT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_read_frame_pointer(task_.task(), &images_, &current, &previous, &out));
    zvcrash_async_thread_state_set_reg(&previous, ZVCRASH_REG_FP, 0x6ff0);
    current.stack_direction = ZVCRASH_STACK_DIRECTION_UP;
    // On an upward stack, a current FP of 0x7000 above the younger 0x6ff0 is refused.
    EXPECT_EQ(ZVCRASH_FRAME_ERR_BAD_FRAME, zvcrash_async_frame_read_frame_pointer(task_.task(), &images_, &current, &previous, &out));
    current.stack_direction = ZVCRASH_STACK_DIRECTION_DOWN;
    zvcrash_async_thread_state_set_reg(&current, ZVCRASH_REG_FP, 0x9000);
    // 0x9000 is not mapped, so the read fails.
    EXPECT_EQ(ZVCRASH_FRAME_ERR_BAD_FRAME, zvcrash_async_frame_read_frame_pointer(task_.task(), &images_, &current, &previous, &out));
}

// A 4-byte-word state reads both slots at once: the low half, 0x3100, is the saved frame pointer
// and the high half, 0x401000, is the return address.
TEST_F(ZVCrashFrameCursor, X86FramePointersComeFromOneEightByteRead) {
    task_.map(0x3000, words({0x0040100000003100}));
    zvcrash_async_thread_state current, out;
    zvcrash_async_thread_state_init(&current, ZVCRASH_THREAD_STATE_CPU_X86);
    zvcrash_async_thread_state_set_reg(&current, ZVCRASH_REG_FP, 0x3000);
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_read_frame_pointer(task_.task(), &images_, &current, nullptr, &out));
    EXPECT_EQ(0x3100u, zvcrash_async_thread_state_get_reg(&out, ZVCRASH_REG_FP));
    EXPECT_EQ(0x401000u, zvcrash_async_thread_state_get_reg(&out, ZVCRASH_REG_IP));
}

// A state with no IP is a bad frame for both readers, while an IP of 0 only makes them decline
// with NOTSUP.
TEST_F(ZVCrashFrameCursor, ReadersNeedAKnownNonZeroPc) {
    zvcrash_async_thread_state state, out;
    zvcrash_async_thread_state_init(&state, ZVCRASH_THREAD_STATE_CPU_X86_64);
    EXPECT_EQ(ZVCRASH_FRAME_ERR_BAD_FRAME, zvcrash_async_frame_read_compact_unwind(task_.task(), &images_, &state, nullptr, &out));
    EXPECT_EQ(ZVCRASH_FRAME_ERR_BAD_FRAME, zvcrash_async_frame_read_dwarf_unwind(task_.task(), &images_, &state, nullptr, &out));
    zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_IP, 0);
    EXPECT_EQ(ZVCRASH_FRAME_ERR_NOTSUP, zvcrash_async_frame_read_compact_unwind(task_.task(), &images_, &state, nullptr, &out));
    EXPECT_EQ(ZVCRASH_FRAME_ERR_NOTSUP, zvcrash_async_frame_read_dwarf_unwind(task_.task(), &images_, &state, nullptr, &out));
}

// A page fault at the instruction pointer: the processor could not fetch the instruction there.
void faultFetching(zvcrash_async_thread_state* state) {
    // Trap 14 with a fault address equal to the IP is written into whichever exception flavor the
    // state carries. The 32-bit flavor keeps only the low 32 bits of the address.
    const uint64_t pc = zvcrash_async_thread_state_get_reg(state, ZVCRASH_REG_IP);
    if (state->x86_state.exception_header.flavor == ZVCRASH_EXCEPTION_STATE_FLAVOR_X86) {
        state->x86_state.exception.x86.trapno = 14;
        state->x86_state.exception.x86.faultvaddr = static_cast<uint32_t>(pc);
    } else {
        state->x86_state.exception.x86_64.trapno = 14;
        state->x86_state.exception.x86_64.faultvaddr = pc;
    }
}

// Trace: the first step is the stopped frame at IP 0. The second reads the return address 0x401234
// at SP 0x6f00 and moves SP one word on to 0x6f08. It keeps FP 0x7000 and RBX but clears RAX, and
// it looks the caller up at 0x401233. The third step follows FP 0x7000 to 0x402000, and its saved
// FP of 0 ends the walk.
TEST_F(ZVCrashFrameCursor, ACallThatLandedWhereNothingCanBeFetchedIsSteppedFromTheReturnAddressOnTheStack) {
    // A call through a null pointer: nothing of the callee ran, the return address is at the
    // stack pointer and the frame pointer is still the caller's, whose own frame is below.
    zvcrash_async_thread_state_set_reg(&initial_, ZVCRASH_REG_IP, 0);
    zvcrash_async_thread_state_set_reg(&initial_, ZVCRASH_X86_64_RBX, 7);
    faultFetching(&initial_);
    task_.map(0x6f00, words({0x401234, 0x5555}));
    task_.map(0x7000, words({0, 0x402000}));
    // Built again, because IP, RBX and the exception state changed after SetUp.
    zvcrash_async_frame_cursor_init(&cursor_, task_.task(), &initial_, &images_);

    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next(&cursor_));
    EXPECT_EQ(0u, ip());
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next(&cursor_));
    EXPECT_EQ(0x401234u, ip());
    uint64_t value = 0, lookup = 0;
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_get_reg(&cursor_, ZVCRASH_REG_SP, &value));
    EXPECT_EQ(0x6f08u, value);
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_get_reg(&cursor_, ZVCRASH_REG_FP, &value));
    EXPECT_EQ(0x7000u, value);
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_get_reg(&cursor_, ZVCRASH_X86_64_RBX, &value));
    EXPECT_EQ(7u, value);
    EXPECT_EQ(ZVCRASH_FRAME_ERR_NOTSUP, zvcrash_async_frame_cursor_get_reg(&cursor_, ZVCRASH_X86_64_RAX, &value))
        << "a register the callee may change is not the caller's";
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_get_lookup_address(&cursor_, &lookup));
    EXPECT_EQ(0x401233u, lookup) << "the caller is looked up at its call";
    EXPECT_FALSE(zvcrash_async_frame_cursor_follows_signal_frame(&cursor_));
    // From there on the caller's frame pointer leads out.
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_cursor_next(&cursor_));
    EXPECT_EQ(0x402000u, ip());
    EXPECT_EQ(ZVCRASH_FRAME_ERR_NO_FRAME, zvcrash_async_frame_cursor_next(&cursor_));

    // The same on x86, one 4-byte word.
    task_.map(0x3000, words({0x0000777700401234}));
    zvcrash_async_thread_state x86, out;
    zvcrash_async_thread_state_init(&x86, ZVCRASH_THREAD_STATE_CPU_X86);
    zvcrash_async_thread_state_set_reg(&x86, ZVCRASH_REG_IP, 0x8000);
    zvcrash_async_thread_state_set_reg(&x86, ZVCRASH_REG_SP, 0x3000);
    faultFetching(&x86);
    ASSERT_EQ(ZVCRASH_FRAME_OK, zvcrash_async_frame_read_call_landing(task_.task(), &images_, &x86, nullptr, &out));
    EXPECT_EQ(0x401234u, zvcrash_async_thread_state_get_reg(&out, ZVCRASH_REG_IP));
    EXPECT_EQ(0x3004u, zvcrash_async_thread_state_get_reg(&out, ZVCRASH_REG_SP));
}

// Each case starts from the fixture state at IP 0x10000, with a fetch fault there and return
// address 0x401234 at SP 0x6f00, and changes one thing. Only the unchanged case steps. The
// unmapped SP of 0x9000 is a bad frame, and every other change makes the reader decline.
TEST_F(ZVCrashFrameCursor, OnlyAFetchFaultOfTheFirstFrameIsSteppedAsACallsLanding) {
    task_.map(0x6f00, words({0x401234}));
    struct Case {
        const char* what;
        void (*prepare)(zvcrash_async_thread_state* state);
        bool withPrevious;
        zvcrash_async_frame_error expected;
    };
    const Case cases[] = {
        {"a fetch fault", [](zvcrash_async_thread_state*) {}, false, ZVCRASH_FRAME_OK},
        {"no fault", [](zvcrash_async_thread_state* s) { s->x86_state.exception.x86_64.trapno = 0; }, false, ZVCRASH_FRAME_ERR_NOTSUP},
        {"a page fault on data elsewhere", [](zvcrash_async_thread_state* s) { s->x86_state.exception.x86_64.faultvaddr = 0x10; }, false,
         ZVCRASH_FRAME_ERR_NOTSUP},
        {"another trap at the pc", [](zvcrash_async_thread_state* s) { s->x86_state.exception.x86_64.trapno = 13; }, false,
         ZVCRASH_FRAME_ERR_NOTSUP},
        {"a caller's frame", [](zvcrash_async_thread_state* s) { s->ip_is_return_address = true; }, false, ZVCRASH_FRAME_ERR_NOTSUP},
        {"a frame after the first", [](zvcrash_async_thread_state*) {}, true, ZVCRASH_FRAME_ERR_NOTSUP},
        {"no stack pointer", [](zvcrash_async_thread_state* s) { zvcrash_async_thread_state_clear_reg(s, ZVCRASH_REG_SP); }, false,
         ZVCRASH_FRAME_ERR_NOTSUP},
        {"an unreadable stack", [](zvcrash_async_thread_state* s) { zvcrash_async_thread_state_set_reg(s, ZVCRASH_REG_SP, 0x9000); }, false,
         ZVCRASH_FRAME_ERR_BAD_FRAME},
    };
    for (const Case& c : cases) {
        zvcrash_async_thread_state state, out;
        zvcrash_async_thread_state_copy(&state, &initial_);
        zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_IP, 0x10000);
        faultFetching(&state);
        c.prepare(&state);
        EXPECT_EQ(c.expected,
                  zvcrash_async_frame_read_call_landing(task_.task(), &images_, &state, c.withPrevious ? &initial_ : nullptr, &out))
            << c.what;
    }
}

// This test uses the live process's image list. A fetch fault at an address inside an image's code
// is declined so that image's unwind tables handle it. One at a data variable of the same image is
// stepped from the return address on a small static stack.
TEST(ZVCrashFrameCallLanding, AFetchFaultInAnImagesCodeIsLeftToItsTablesButOneInItsDataIsNot) {
    zvcrash_async_image_list images;
    zvcrash_async_image_list_init(&images, zvcrash_async_task_self());
    zvcrash_async_image_feeder feeder;
    zvcrash_async_image_feeder_init(&feeder, &images);
    // A return address on a stack of our own.
    static uint64_t stack[2] = {0x401234, 0};
    static int data = 1;
    const uint64_t code = reinterpret_cast<uint64_t>(&zvcrash_async_frame_read_call_landing);
    for (const uint64_t pc : {code, reinterpret_cast<uint64_t>(&data)}) {
        zvcrash_async_thread_state state, out;
        zvcrash_async_thread_state_init(&state, ZVCRASH_THREAD_STATE_CPU_X86_64);
        zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_IP, pc);
        zvcrash_async_thread_state_set_reg(&state, ZVCRASH_REG_SP, reinterpret_cast<uint64_t>(stack));
        faultFetching(&state);
        // The look-up is bracketed by the reading flag, as the readers bracket theirs.
        zvcrash_async_image_list_set_reading(&images, true);
        const zvcrash_async_image* image = zvcrash_async_image_containing_address(&images, pc);
        zvcrash_async_image_list_set_reading(&images, false);
        ASSERT_NE(nullptr, image) << "the test executable holds " << std::hex << pc;
        const zvcrash_async_frame_error result =
            zvcrash_async_frame_read_call_landing(zvcrash_async_task_self(), &images, &state, nullptr, &out);
        if (pc == code) {
            EXPECT_EQ(ZVCRASH_FRAME_ERR_NOTSUP, result);
        } else {
            ASSERT_EQ(ZVCRASH_FRAME_OK, result);
            EXPECT_EQ(0x401234u, zvcrash_async_thread_state_get_reg(&out, ZVCRASH_REG_IP));
        }
    }
    // The step only read memory, so data is unchanged.
    EXPECT_EQ(1, data);
    zvcrash_async_image_list_free(&images);
}

// Codes 0 to 7 map to these messages in order. Codes 8 and -1, both outside that range, get the
// fallback message.
TEST(ZVCrashFrameError, Messages) {
    const char* expected[] = {"No error",         "Unknown error",  "No frames are available", "Corrupted frame", "Operation not supported",
                              "Invalid argument", "Internal error", "Invalid register"};
    for (int code = 0; code < 8; ++code) EXPECT_STREQ(expected[code], zvcrash_async_frame_strerror(code)) << code;
    EXPECT_STREQ("Unhandled error code", zvcrash_async_frame_strerror(8));
    EXPECT_STREQ("Unhandled error code", zvcrash_async_frame_strerror(-1));
}

}  // namespace
