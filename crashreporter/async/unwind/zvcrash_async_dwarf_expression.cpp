/*
 * Interprets a DWARF expression as a stack machine over target-sized words. An opstream reads
 * opcodes and operands from the mapped bytes, an expression_stack holds the values, and one loop
 * dispatches each opcode until the stream ends; the top entry is then the result.
 * Register-relative opcodes take their base from the thread state, and dereferencing opcodes read
 * task memory through readMemory using the given byte order. Every failure returns its error at
 * once and leaves *result unwritten. The template is instantiated only for 32-bit and 64-bit
 * words.
 */
#include "crashreporter/async/unwind/zvcrash_async_dwarf_expression.h"

#include "crashreporter/async/unwind/zvcrash_async_dwarf_opstream.h"

namespace zvcrash::async {

namespace {

// Names only the opcodes the evaluator handles or rejects by label. lit31 and breg31 serve as the
// upper bounds of the lit0..lit31 and breg0..breg31 ranges, which the loop matches by range rather
// than by case.
enum : uint8_t {
    DW_OP_addr = 0x03,
    DW_OP_deref = 0x06,
    DW_OP_const1u = 0x08,
    DW_OP_const1s = 0x09,
    DW_OP_const2u = 0x0a,
    DW_OP_const2s = 0x0b,
    DW_OP_const4u = 0x0c,
    DW_OP_const4s = 0x0d,
    DW_OP_const8u = 0x0e,
    DW_OP_const8s = 0x0f,
    DW_OP_constu = 0x10,
    DW_OP_consts = 0x11,
    DW_OP_dup = 0x12,
    DW_OP_drop = 0x13,
    DW_OP_over = 0x14,
    DW_OP_pick = 0x15,
    DW_OP_swap = 0x16,
    DW_OP_rot = 0x17,
    DW_OP_xderef = 0x18,
    DW_OP_abs = 0x19,
    DW_OP_and = 0x1a,
    DW_OP_div = 0x1b,
    DW_OP_minus = 0x1c,
    DW_OP_mod = 0x1d,
    DW_OP_mul = 0x1e,
    DW_OP_neg = 0x1f,
    DW_OP_not = 0x20,
    DW_OP_or = 0x21,
    DW_OP_plus = 0x22,
    DW_OP_plus_uconst = 0x23,
    DW_OP_shl = 0x24,
    DW_OP_shr = 0x25,
    DW_OP_shra = 0x26,
    DW_OP_xor = 0x27,
    DW_OP_bra = 0x28,
    DW_OP_eq = 0x29,
    DW_OP_ge = 0x2a,
    DW_OP_gt = 0x2b,
    DW_OP_le = 0x2c,
    DW_OP_lt = 0x2d,
    DW_OP_ne = 0x2e,
    DW_OP_skip = 0x2f,
    DW_OP_lit0 = 0x30,
    DW_OP_lit31 = 0x4f,
    DW_OP_breg0 = 0x70,
    DW_OP_breg31 = 0x8f,
    DW_OP_bregx = 0x92,
    DW_OP_deref_size = 0x94,
    DW_OP_xderef_size = 0x95,
    DW_OP_nop = 0x96,
};

// Fixed-size stack that needs no heap. depth counts the live entries, and slots at or above depth
// are never read. push reports a full stack by returning false, which every caller turns into
// ZVCRASH_ERR_INTERNAL. peek does no bounds check, so each caller verifies depth first.
template <typename machine_ptr>
struct expression_stack {
    machine_ptr words[ZVCRASH_DWARF_EXPRESSION_STACK_SIZE];
    size_t depth = 0;

    bool push(machine_ptr value) {
        // Initial values share these slots with pushed values, so 100 initial values leave no room
        // for a single push.
        if (depth == ZVCRASH_DWARF_EXPRESSION_STACK_SIZE) return false;
        words[depth++] = value;
        return true;
    }
    // The entry index places below the top.
    machine_ptr& peek(size_t index) { return words[depth - 1 - index]; }
};

// Reads a 1, 2, 4 or 8-byte unsigned value from task memory at address and zero-extends it into a
// word. With 32-bit words, an 8-byte read keeps only the low 32 bits. Any other size gives
// ZVCRASH_ERR_INVAL, and a failed read's error is passed back unchanged.
template <typename machine_ptr>
zvcrash_error_t readMemory(zvcrash_async_task_t task, const zvcrash_async_byteorder* byteorder, machine_ptr address, uint8_t size,
                           machine_ptr* out) {
    zvcrash_error_t error;
    switch (size) {
        case 1: {
            uint8_t value;
            // A single byte has no byte order, so this read takes none.
            error = zvcrash_async_task_read_uint8(task, address, 0, &value);
            *out = value;
            return error;
        }
        case 2: {
            uint16_t value;
            error = zvcrash_async_task_read_uint16(task, byteorder, address, 0, &value);
            *out = value;
            return error;
        }
        case 4: {
            uint32_t value;
            error = zvcrash_async_task_read_uint32(task, byteorder, address, 0, &value);
            *out = static_cast<machine_ptr>(value);
            return error;
        }
        case 8: {
            uint64_t value;
            error = zvcrash_async_task_read_uint64(task, byteorder, address, 0, &value);
            *out = static_cast<machine_ptr>(value);
            return error;
        }
        default:
            return ZVCRASH_ERR_INVAL;
    }
}

}  // namespace

// machine_ptr is the unsigned word and machine_ptr_s its signed twin. Arithmetic wraps in the
// unsigned type, while division, modulo and comparisons reinterpret their operands through the
// signed one.
template <typename machine_ptr, typename machine_ptr_s>
zvcrash_error_t zvcrash_async_dwarf_expression_eval(const zvcrash_async_mobject* mobj, zvcrash_async_task_t task,
                                                    const zvcrash_async_thread_state* thread_state,
                                                    const zvcrash_async_byteorder* byteorder, uint64_t address, int64_t offset,
                                                    int64_t length, const machine_ptr* initial_stack, size_t initial_count,
                                                    machine_ptr* result) {
    // kSignBit is the top bit of a word, for example 0x80000000 with 32-bit words; abs and shra
    // test it to detect negative values without a signed shift.
    constexpr unsigned kWordBits = sizeof(machine_ptr) * 8;
    constexpr machine_ptr kSignBit = static_cast<machine_ptr>(1) << (kWordBits - 1);

    zvcrash_async_dwarf_opstream stream;
    // The init's error, such as for a range that does not fit the mapping, is returned before
    // anything is evaluated.
    zvcrash_error_t error = zvcrash_async_dwarf_opstream_init(&stream, mobj, byteorder, address, offset, length);
    if (error != ZVCRASH_OK) return error;

    expression_stack<machine_ptr> stack;
    // Values are pushed in order, so the last initial value ends up on top.
    for (size_t i = 0; i < initial_count; ++i)
        if (!stack.push(initial_stack[i])) return ZVCRASH_ERR_INTERNAL;

// These macros return from the whole function, not just from the switch, and are undefined again
// after the loop.
#define ZVCRASH_PUSH(value)                                  \
    do {                                                     \
        if (!stack.push(value)) return ZVCRASH_ERR_INTERNAL; \
    } while (0)
            // Stack opcodes on too few entries are malformed code; the others are a stack fault.
#define ZVCRASH_NEED_STACK(count) \
    if (stack.depth < (count)) return ZVCRASH_ERR_INVAL
#define ZVCRASH_NEED_OPERANDS(count) \
    if (stack.depth < (count)) return ZVCRASH_ERR_INTERNAL

    uint64_t operations = 0;
    while (!zvcrash_async_dwarf_opstream_at_end(&stream)) {
        // The count is raised before each opcode is read, so the 10001st opcode of a run fails
        // with ZVCRASH_ERR_INVAL however the branches go.
        if (++operations > ZVCRASH_DWARF_EXPRESSION_MAX_OPERATIONS) return ZVCRASH_ERR_INVAL;
        uint8_t opcode;
        if (!zvcrash_async_dwarf_opstream_read_uint8(&stream, &opcode)) return ZVCRASH_ERR_INVAL;

        // Each lit opcode pushes its distance from lit0, so 0x35 pushes 5.
        if (opcode >= DW_OP_lit0 && opcode <= DW_OP_lit31) {
            ZVCRASH_PUSH(static_cast<machine_ptr>(opcode - DW_OP_lit0));
            continue;
        }
        // breg0..breg31 encode the DWARF register in the opcode and bregx in a ULEB128 operand;
        // both then take an SLEB128 displacement. For bregx, the number derived from the opcode is
        // replaced by the operand.
        if ((opcode >= DW_OP_breg0 && opcode <= DW_OP_breg31) || opcode == DW_OP_bregx) {
            uint64_t dwarf_reg = opcode - DW_OP_breg0;
            if (opcode == DW_OP_bregx) {
                error = zvcrash_async_dwarf_opstream_read_uleb128(&stream, &dwarf_reg);
                if (error != ZVCRASH_OK) return error;
            }
            int64_t displacement;
            error = zvcrash_async_dwarf_opstream_read_sleb128(&stream, &displacement);
            if (error != ZVCRASH_OK) return error;
            zvcrash_async_regnum regnum;
            // A DWARF number with no mapping gives ZVCRASH_ERR_NOTSUP, while a mapped register
            // that the state holds no value for gives ZVCRASH_ERR_NOTFOUND.
            if (!zvcrash_async_thread_state_map_dwarf_to_reg(thread_state, dwarf_reg, &regnum)) return ZVCRASH_ERR_NOTSUP;
            if (!zvcrash_async_thread_state_has_reg(thread_state, regnum)) return ZVCRASH_ERR_NOTFOUND;
            const machine_ptr value = static_cast<machine_ptr>(zvcrash_async_thread_state_get_reg(thread_state, regnum));
            // The displacement is converted to a word and added with wraparound, so a negative one
            // subtracts: bregx rbp with -4 yields rbp - 4.
            ZVCRASH_PUSH(static_cast<machine_ptr>(value + static_cast<machine_ptr>(displacement)));
            continue;
        }

        switch (opcode) {
            case DW_OP_const1u:
            case DW_OP_const1s: {
                uint8_t value;
                if (!zvcrash_async_dwarf_opstream_read_uint8(&stream, &value)) return ZVCRASH_ERR_INVAL;
                // The signed form sign-extends through int8_t before widening, so operand 0xf9
                // pushes -7. The unsigned form zero-extends.
                ZVCRASH_PUSH(opcode == DW_OP_const1s ? static_cast<machine_ptr>(static_cast<int8_t>(value)) : value);
                break;
            }
            case DW_OP_const2u:
            case DW_OP_const2s: {
                uint16_t value;
                if (!zvcrash_async_dwarf_opstream_read_uint16(&stream, &value)) return ZVCRASH_ERR_INVAL;
                ZVCRASH_PUSH(opcode == DW_OP_const2s ? static_cast<machine_ptr>(static_cast<int16_t>(value)) : value);
                break;
            }
            case DW_OP_const4u:
            case DW_OP_const4s: {
                uint32_t value;
                if (!zvcrash_async_dwarf_opstream_read_uint32(&stream, &value)) return ZVCRASH_ERR_INVAL;
                ZVCRASH_PUSH(opcode == DW_OP_const4s ? static_cast<machine_ptr>(static_cast<int32_t>(value))
                                                     : static_cast<machine_ptr>(value));
                break;
            }
            case DW_OP_const8u:
            case DW_OP_const8s: {
                uint64_t value;
                if (!zvcrash_async_dwarf_opstream_read_uint64(&stream, &value)) return ZVCRASH_ERR_INVAL;
                // Both forms simply truncate to the word, so with 32-bit words 0x100000005 becomes
                // 5.
                ZVCRASH_PUSH(static_cast<machine_ptr>(value));
                break;
            }
            case DW_OP_constu: {
                uint64_t value;
                error = zvcrash_async_dwarf_opstream_read_uleb128(&stream, &value);
                if (error != ZVCRASH_OK) return error;
                ZVCRASH_PUSH(static_cast<machine_ptr>(value));
                break;
            }
            case DW_OP_consts: {
                int64_t value;
                error = zvcrash_async_dwarf_opstream_read_sleb128(&stream, &value);
                if (error != ZVCRASH_OK) return error;
                // The SLEB128 value is converted with wraparound, so -1000 becomes its
                // two's-complement word.
                ZVCRASH_PUSH(static_cast<machine_ptr>(value));
                break;
            }

            case DW_OP_dup:
                ZVCRASH_NEED_STACK(1);
                ZVCRASH_PUSH(stack.peek(0));
                break;
            case DW_OP_drop:
                ZVCRASH_NEED_STACK(1);
                --stack.depth;
                break;
            case DW_OP_over:
                ZVCRASH_NEED_STACK(2);
                ZVCRASH_PUSH(stack.peek(1));
                break;
            case DW_OP_pick: {
                uint8_t index;
                if (!zvcrash_async_dwarf_opstream_read_uint8(&stream, &index)) return ZVCRASH_ERR_INVAL;
                // The operand counts from the top, with 0 being the top itself, so index + 1
                // entries are needed; pick 1 on [1, 2] pushes 1.
                ZVCRASH_NEED_STACK(static_cast<size_t>(index) + 1);
                ZVCRASH_PUSH(stack.peek(index));
                break;
            }
            case DW_OP_swap: {
                ZVCRASH_NEED_STACK(2);
                const machine_ptr top = stack.peek(0);
                stack.peek(0) = stack.peek(1);
                stack.peek(1) = top;
                break;
            }
            case DW_OP_rot: {
                // The top becomes the third entry; the second and third move up one.
                ZVCRASH_NEED_STACK(3);
                // Worked case: [1, 2, 3] with 3 on top becomes [3, 1, 2], leaving 2 on top.
                const machine_ptr top = stack.peek(0);
                stack.peek(0) = stack.peek(1);
                stack.peek(1) = stack.peek(2);
                stack.peek(2) = top;
                break;
            }

            case DW_OP_deref:
            case DW_OP_deref_size:
            case DW_OP_xderef:
            case DW_OP_xderef_size: {
                // Plain deref and xderef read a whole word. The sized forms accept only 1, 2, 4 or
                // 8, and that check happens before the stack is checked.
                uint8_t size = sizeof(machine_ptr);
                if (opcode == DW_OP_deref_size || opcode == DW_OP_xderef_size) {
                    if (!zvcrash_async_dwarf_opstream_read_uint8(&stream, &size)) return ZVCRASH_ERR_INVAL;
                    if (size != 1 && size != 2 && size != 4 && size != 8) return ZVCRASH_ERR_INVAL;
                }
                const bool extended = opcode == DW_OP_xderef || opcode == DW_OP_xderef_size;
                ZVCRASH_NEED_OPERANDS(extended ? 2 : 1);
                const machine_ptr target = stack.peek(0);
                // The address-space entry below the address has no meaning here.
                if (extended) --stack.depth;
                machine_ptr value;
                error = readMemory(task, byteorder, target, size, &value);
                if (error != ZVCRASH_OK) return error;
                // For deref this replaces the address; for xderef it replaces the address-space
                // entry. As a result, xderef ends one entry shorter than it started.
                stack.peek(0) = value;
                break;
            }

            case DW_OP_abs: {
                ZVCRASH_NEED_OPERANDS(1);
                machine_ptr& top = stack.peek(0);
                // Unsigned negation: the minimum value stays itself instead of overflowing.
                if ((top & kSignBit) != 0) top = static_cast<machine_ptr>(0 - top);
                break;
            }
            case DW_OP_neg: {
                ZVCRASH_NEED_OPERANDS(1);
                machine_ptr& top = stack.peek(0);
                // Like abs, this wraps, so the minimum negates to itself and 5 becomes -5.
                top = static_cast<machine_ptr>(0 - top);
                break;
            }
            case DW_OP_not: {
                ZVCRASH_NEED_OPERANDS(1);
                machine_ptr& top = stack.peek(0);
                top = static_cast<machine_ptr>(~top);
                break;
            }
            case DW_OP_plus_uconst: {
                uint64_t addend;
                // The addend is read before the stack is checked, so a truncated operand reports
                // its read error even on an empty stack. For example, 13 plus_uconst 128 gives
                // 141.
                error = zvcrash_async_dwarf_opstream_read_uleb128(&stream, &addend);
                if (error != ZVCRASH_OK) return error;
                ZVCRASH_NEED_OPERANDS(1);
                machine_ptr& top = stack.peek(0);
                top = static_cast<machine_ptr>(top + static_cast<machine_ptr>(addend));
                break;
            }

            case DW_OP_and:
            case DW_OP_div:
            case DW_OP_minus:
            case DW_OP_mod:
            case DW_OP_mul:
            case DW_OP_or:
            case DW_OP_plus:
            case DW_OP_shl:
            case DW_OP_shr:
            case DW_OP_shra:
            case DW_OP_xor:
            case DW_OP_eq:
            case DW_OP_ge:
            case DW_OP_gt:
            case DW_OP_le:
            case DW_OP_lt:
            case DW_OP_ne: {
                ZVCRASH_NEED_OPERANDS(2);
                // b is the top and a the entry below it, so minus computes a - b: lit5 lit2 minus
                // gives 3. b is popped afterwards and the result replaces a.
                const machine_ptr b = stack.peek(0);
                const machine_ptr a = stack.peek(1);
                const machine_ptr_s sa = static_cast<machine_ptr_s>(a);
                const machine_ptr_s sb = static_cast<machine_ptr_s>(b);
                // Taking the count modulo the word width keeps shifts below the width, where the
                // language leaves larger counts undefined; 65 shifts a 64-bit word by 1.
                const unsigned shift = static_cast<unsigned>(b % kWordBits);
                machine_ptr value = 0;
                switch (opcode) {
                    case DW_OP_and:
                        value = a & b;
                        break;
                    case DW_OP_or:
                        value = a | b;
                        break;
                    case DW_OP_xor:
                        value = a ^ b;
                        break;
                    case DW_OP_plus:
                        value = static_cast<machine_ptr>(a + b);
                        break;
                    case DW_OP_minus:
                        value = static_cast<machine_ptr>(a - b);
                        break;
                    case DW_OP_mul:
                        value = static_cast<machine_ptr>(a * b);
                        break;
                    case DW_OP_div:
                    case DW_OP_mod:
                        if (b == 0) return ZVCRASH_ERR_INVAL;
                        if (sb == -1) {
                            // The processor traps on the minimum divided by -1; the quotient
                            // is the negation (the minimum itself wraps), the remainder 0.
                            value = opcode == DW_OP_div ? static_cast<machine_ptr>(0 - a) : 0;
                        } else {
                            // Signed division truncates toward zero, so -7 / 2 is -3 and -7 % 2 is
                            // -1.
                            value = static_cast<machine_ptr>(opcode == DW_OP_div ? sa / sb : sa % sb);
                        }
                        break;
                    case DW_OP_shl:
                        value = static_cast<machine_ptr>(a << shift);
                        break;
                    case DW_OP_shr:
                        value = static_cast<machine_ptr>(a >> shift);
                        break;
                    case DW_OP_shra:
                        // a is unsigned, so this shift brings in zeros, and for a negative a the
                        // top shift bits are set by hand. A shift of 0 skips that step, because it
                        // would need a shift by the full width. Example: all ones shifted by 1
                        // stays all ones.
                        value = static_cast<machine_ptr>(a >> shift);
                        if ((a & kSignBit) != 0 && shift != 0)
                            value |= static_cast<machine_ptr>(~static_cast<machine_ptr>(0) << (kWordBits - shift));
                        break;
                    case DW_OP_eq:
                        // Comparisons push 1 or 0 and use signed order, so -1 < 1 yields 1.
                        value = sa == sb;
                        break;
                    case DW_OP_ge:
                        value = sa >= sb;
                        break;
                    case DW_OP_gt:
                        value = sa > sb;
                        break;
                    case DW_OP_le:
                        value = sa <= sb;
                        break;
                    case DW_OP_lt:
                        value = sa < sb;
                        break;
                    case DW_OP_ne:
                        value = sa != sb;
                        break;
                }
                --stack.depth;
                stack.peek(0) = value;
                break;
            }

            case DW_OP_skip:
            case DW_OP_bra: {
                uint16_t raw;
                // The 16-bit operand is a signed byte offset, reinterpreted through int16_t, so
                // 0xfffa moves back 6 bytes.
                if (!zvcrash_async_dwarf_opstream_read_uint16(&stream, &raw)) return ZVCRASH_ERR_INVAL;
                bool taken = true;
                if (opcode == DW_OP_bra) {
                    ZVCRASH_NEED_OPERANDS(1);
                    taken = stack.peek(0) != 0;
                    // bra pops its condition whether or not the branch is taken.
                    --stack.depth;
                }
                // A jump the opstream refuses, for example one to before the start or past the
                // end, is treated as malformed code.
                if (taken && !zvcrash_async_dwarf_opstream_skip(&stream, static_cast<int16_t>(raw))) return ZVCRASH_ERR_INVAL;
                break;
            }

            case DW_OP_nop:
                break;

            // addr takes the same path as unknown opcodes and returns before its operand is read.
            case DW_OP_addr:
            default:
                return ZVCRASH_ERR_NOTSUP;
        }
    }
#undef ZVCRASH_PUSH
#undef ZVCRASH_NEED_STACK
#undef ZVCRASH_NEED_OPERANDS

    // Only the top is returned, and entries below it are ignored. An expression that leaves
    // nothing, such as a lone nop with no initial value, is malformed.
    if (stack.depth == 0) return ZVCRASH_ERR_INVAL;
    *result = stack.peek(0);
    return ZVCRASH_OK;
}

// The template body lives only in this file, so these two word pairs are the ones callers can link
// against.
template zvcrash_error_t zvcrash_async_dwarf_expression_eval<unsigned int, int>(const zvcrash_async_mobject*, zvcrash_async_task_t,
                                                                                const zvcrash_async_thread_state*,
                                                                                const zvcrash_async_byteorder*, uint64_t, int64_t, int64_t,
                                                                                const unsigned int*, size_t, unsigned int*);
template zvcrash_error_t zvcrash_async_dwarf_expression_eval<unsigned long long, long long>(
    const zvcrash_async_mobject*, zvcrash_async_task_t, const zvcrash_async_thread_state*, const zvcrash_async_byteorder*, uint64_t,
    int64_t, int64_t, const unsigned long long*, size_t, unsigned long long*);

}  // namespace zvcrash::async
