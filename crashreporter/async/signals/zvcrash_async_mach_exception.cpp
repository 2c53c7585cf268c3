/*
 * Turns Mach exception data into plain values without making any kernel call. It maps an exception
 * type and its first code to a signal number, signal code and fault address. It forwards an
 * exception by picking the first recorded earlier port whose mask covers the type, then handing
 * narrowed codes to injected raiser callbacks. It also decodes 64-bit-code exception messages from
 * bytes and writes their replies. A decoded request's codes pointer points into the caller's
 * message bytes, so those bytes must outlive any later call to the code reader.
 */
#include "crashreporter/async/signals/zvcrash_async_mach_exception.h"

#include <csignal>

#include "crashreporter/async/memory/zvcrash_async.h"

namespace {

// Software exception codes of the kernel's BSD layer.
constexpr int64_t excUnixBadSyscall = 0x10000;
constexpr int64_t excUnixBadPipe = 0x10001;
constexpr int64_t excUnixAbort = 0x10002;
constexpr int64_t excSoftSignal = 0x10003;

// Reads four bytes as a little-endian value one byte at a time, so the result depends on neither
// the host's byte order nor p being aligned.
uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Writes value as four little-endian bytes, low byte first: 36 becomes 24 00 00 00.
void store32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool zvcrash_async_mach_exception_get_siginfo(int32_t exception_type, const int64_t* codes, uint32_t code_count, int64_t cpu_type,
                                              zvcrash_async_siginfo* out) {
    (void)cpu_type;
    // Both codes are read below (codes[0] picks the signal, codes[1] is the address), so fewer
    // than two gives no mapping, and codes is not read at all.
    if (code_count < 2) return false;
    int32_t signo;
    int32_t code = 0;
    switch (exception_type) {
        case ZVCRASH_EXC_BAD_ACCESS:
            // Only KERN_INVALID_ADDRESS (1) becomes SIGSEGV with SEGV_MAPERR; any other code, such
            // as a protection failure (2), becomes SIGBUS with BUS_ADRERR.
            if (codes[0] == ZVCRASH_KERN_INVALID_ADDRESS) {
                signo = SIGSEGV;
                code = SEGV_MAPERR;
            } else {
                signo = SIGBUS;
                code = BUS_ADRERR;
            }
            break;
        case ZVCRASH_EXC_BAD_INSTRUCTION:
            signo = SIGILL;
            break;
        case ZVCRASH_EXC_ARITHMETIC:
            signo = SIGFPE;
            break;
        case ZVCRASH_EXC_EMULATION:
            // Emulation traps stand for SIGEMT, which Linux does not have.
            return false;
        case ZVCRASH_EXC_SOFTWARE:
            // codes[0] is the BSD-layer software code; an abort and any unlisted value, such as 7,
            // both give SIGABRT.
            switch (codes[0]) {
                case excUnixBadSyscall:
                    signo = SIGSYS;
                    break;
                case excUnixBadPipe:
                    signo = SIGPIPE;
                    break;
                case excSoftSignal:
                    signo = SIGKILL;
                    break;
                case excUnixAbort:
                default:
                    signo = SIGABRT;
                    break;
            }
            break;
        case ZVCRASH_EXC_BREAKPOINT:
            signo = SIGTRAP;
            code = TRAP_BRKPT;
            break;
        default:
            return false;
    }
    // out is written only on success; after a false return it is left as it was.
    out->signo = signo;
    out->code = code;
    // The cast keeps all 64 bits, so a negative code reads as a high address: -1 becomes
    // 0xffffffffffffffff.
    out->address = static_cast<uint64_t>(codes[1]);
    return true;
}

int32_t zvcrash_mach_exception_forward(uint32_t task, uint32_t thread, int32_t exception_type, const int64_t* codes, uint32_t code_count,
                                       const zvcrash_mach_exception_port_set* port_set, const zvcrash_mach_exception_raisers* raisers) {
    // The type becomes a shift count below, so only 0 to 31 give a defined one-bit mask;
    // EXC_BAD_ACCESS (1) gives 0x2.
    if (exception_type < 0 || exception_type >= 32) return ZVCRASH_KERN_FAILURE;
    const uint32_t bit = 1u << exception_type;
    // count is clamped to the arrays' 14 entries; chosen starts at count, so still being equal to
    // it afterwards means no entry qualified.
    uint32_t count = port_set->count < ZVCRASH_EXC_TYPES_COUNT ? port_set->count : ZVCRASH_EXC_TYPES_COUNT;
    uint32_t chosen = count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t port = port_set->ports[i];
        if (port == ZVCRASH_MACH_PORT_NULL || port == ZVCRASH_MACH_PORT_DEAD) continue;
        if ((port_set->masks[i] & bit) == 0) continue;
        chosen = i;
        break;
    }
    if (chosen == count) return ZVCRASH_KERN_FAILURE;

    // The old-style interfaces take 32-bit codes: the low half of each.
    int32_t narrow[ZVCRASH_EXC_TYPES_COUNT];
    // Clamping keeps the copy inside narrow; codes past the fourteenth are dropped rather than
    // sent.
    if (code_count > ZVCRASH_EXC_TYPES_COUNT) code_count = ZVCRASH_EXC_TYPES_COUNT;
    // Going through uint64_t keeps the low 32 bits: 0x100000001 becomes 1, and -1 stays -1.
    for (uint32_t i = 0; i < code_count; ++i) narrow[i] = static_cast<int32_t>(static_cast<uint64_t>(codes[i]));

    const uint32_t behavior = static_cast<uint32_t>(port_set->behaviors[chosen]);
    // A port asking for 64-bit codes (high bit set) would only get truncated values, so it is not
    // raised to; the switch below compares the behaviour as a plain value once this bit is known
    // to be clear.
    if ((behavior & ZVCRASH_MACH_EXCEPTION_CODES) != 0) return ZVCRASH_KERN_FAILURE;
    const uint32_t port = port_set->ports[chosen];
    const int32_t flavor = port_set->flavors[chosen];
    switch (static_cast<int32_t>(behavior)) {
        case ZVCRASH_EXCEPTION_DEFAULT:
            return raisers->raise(raisers->context, port, thread, task, exception_type, narrow, code_count);
        case ZVCRASH_EXCEPTION_STATE:
        case ZVCRASH_EXCEPTION_STATE_IDENTITY: {
            uint32_t state[ZVCRASH_MACH_THREAD_STATE_MAX];
            // Goes in as the buffer's capacity and comes back from get_state as the number of
            // words written; that returned count is what the raise receives.
            uint32_t stateCount = ZVCRASH_MACH_THREAD_STATE_MAX;
            int32_t result = raisers->get_state(raisers->context, thread, flavor, state, &stateCount);
            // A failed thread-state read is returned unchanged, and no raise is attempted.
            if (result != ZVCRASH_KERN_SUCCESS) return result;
            if (static_cast<int32_t>(behavior) == ZVCRASH_EXCEPTION_STATE) {
                return raisers->raise_state(raisers->context, port, exception_type, narrow, code_count, flavor, state, stateCount);
            }
            return raisers->raise_state_identity(raisers->context, port, thread, task, exception_type, narrow, code_count, flavor, state,
                                                 stateCount);
        }
        default:
            return ZVCRASH_KERN_FAILURE;
    }
}

zvcrash_mach_request_result zvcrash_mach_exception_request_decode(const uint8_t* message, size_t length,
                                                                  zvcrash_mach_exception_request* out) {
    // Without a whole header there is no one to answer.
    if (length < 24) return ZVCRASH_MACH_REQUEST_DROP;
    // Zeroing first leaves codes null and every undecoded field 0 on a SHORT result, while the
    // header fields below are still filled so a reply can be addressed.
    zvcrash_async_memset(out, 0, sizeof(*out));
    // Offsets follow the request's layout: a 24-byte header with the id at 20, 4 bytes at 24 left
    // unread, two 12-byte port descriptors at 28 and 40, an 8-byte NDR record at 52, then the type
    // at 60, the count at 64 and the codes from 68.
    out->bits = load32(message);
    out->size = load32(message + 4);
    out->reply_port = load32(message + 8);
    out->id = static_cast<int32_t>(load32(message + 20));
    // 76 bytes covers everything up to and including one code, so the fixed-offset reads below
    // stay inside the message.
    if (length < ZVCRASH_MACH_EXCEPTION_REQUEST_MIN) return ZVCRASH_MACH_REQUEST_SHORT;
    out->thread = load32(message + 28);
    out->task = load32(message + 40);
    out->exception_type = static_cast<int32_t>(load32(message + 60));
    out->code_count = load32(message + 64);
    // The product is taken in 64 bits so a huge count cannot wrap; in 32 bits, 0x20000001 * 8
    // would become 8 and pass. length - 68 cannot underflow, because length is at least 76 here.
    if (static_cast<uint64_t>(out->code_count) * 8 > length - 68) return ZVCRASH_MACH_REQUEST_DROP;
    out->codes = message + 68;
    return ZVCRASH_MACH_REQUEST_OK;
}

int64_t zvcrash_mach_exception_request_code(const zvcrash_mach_exception_request* request, uint32_t i) {
    const uint8_t* p = request->codes + 8 * static_cast<size_t>(i);
    // Joins two little-endian halves, low then high. Codes start at offset 68, which is only
    // 4-byte aligned, so byte loads avoid an unaligned 8-byte read. The caller keeps i below
    // code_count, whose bytes decode checked lie inside the message.
    return static_cast<int64_t>(static_cast<uint64_t>(load32(p)) | static_cast<uint64_t>(load32(p + 4)) << 32);
}

void zvcrash_exception_server_reply(const zvcrash_mach_exception_request* request, int32_t return_code,
                                    uint8_t reply[ZVCRASH_MACH_EXCEPTION_REPLY_SIZE]) {
    zvcrash_async_memset(reply, 0, ZVCRASH_MACH_EXCEPTION_REPLY_SIZE);
    // The answer goes back with the disposition the request gave its reply port.
    store32(reply, request->bits & 0x1f);
    store32(reply + 4, ZVCRASH_MACH_EXCEPTION_REPLY_SIZE);
    store32(reply + 8, request->reply_port);
    // The reply id is the request id plus 100: 2405 gives 2505.
    store32(reply + 20, static_cast<uint32_t>(request->id) + 100u);
    // The standard NDR record: little-endian integers, everything else zero.
    reply[24 + 4] = 1;
    // The return code fills bytes 32 to 35, making up the 36-byte reply.
    store32(reply + 32, static_cast<uint32_t>(return_code));
}
