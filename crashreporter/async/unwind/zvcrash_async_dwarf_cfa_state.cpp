/*
 * Builds and applies DWARF call-frame rows without allocating. dwarf_cfa_state keeps register
 * rules in one fixed table of entries shared by every remember-state level, chained from per-level
 * hash buckets, and keeps one CFA rule and one rule count per level. eval_program runs a CIE or
 * FDE instruction stream up to a target pc, editing the rules of the current level. apply_state,
 * or get_row followed by dwarf_cfa_apply_row, passes those rules to applyRules, which computes the
 * CFA first and then each register of the caller's thread state. The iterator walks one level's
 * buckets, and it is how push_state, eval_program and apply_state take snapshots.
 */
#include "crashreporter/async/unwind/zvcrash_async_dwarf_cfa_state.h"

#include "crashreporter/async/unwind/zvcrash_async_dwarf_expression.h"
#include "crashreporter/async/unwind/zvcrash_async_dwarf_opstream.h"

namespace zvcrash::async {

namespace {

// Opcodes 0x40, 0x80 and 0xc0 are primary ones: their top two bits select the opcode and their low
// six bits carry the operand.
enum : uint8_t {
    DW_CFA_nop = 0x00,
    DW_CFA_set_loc = 0x01,
    DW_CFA_advance_loc1 = 0x02,
    DW_CFA_advance_loc2 = 0x03,
    DW_CFA_advance_loc4 = 0x04,
    DW_CFA_offset_extended = 0x05,
    DW_CFA_restore_extended = 0x06,
    DW_CFA_undefined = 0x07,
    DW_CFA_same_value = 0x08,
    DW_CFA_register = 0x09,
    DW_CFA_remember_state = 0x0a,
    DW_CFA_restore_state = 0x0b,
    DW_CFA_def_cfa = 0x0c,
    DW_CFA_def_cfa_register = 0x0d,
    DW_CFA_def_cfa_offset = 0x0e,
    DW_CFA_def_cfa_expression = 0x0f,
    DW_CFA_expression = 0x10,
    DW_CFA_offset_extended_sf = 0x11,
    DW_CFA_def_cfa_sf = 0x12,
    DW_CFA_def_cfa_offset_sf = 0x13,
    DW_CFA_val_offset = 0x14,
    DW_CFA_val_offset_sf = 0x15,
    DW_CFA_val_expression = 0x16,
    DW_CFA_GNU_args_size = 0x2e,
    DW_CFA_advance_loc = 0x40,
    DW_CFA_offset = 0x80,
    DW_CFA_restore = 0xc0,
};

// DW_CFA_def_cfa_register and the def_cfa_offset opcodes modify an existing register-based CFA
// rule, so they need one of these two types.
bool isRegisterBased(zvcrash_dwarf_cfa_rule_type_t type) {
    return type == ZVCRASH_DWARF_CFA_RULE_TYPE_REGISTER || type == ZVCRASH_DWARF_CFA_RULE_TYPE_REGISTER_SIGNED;
}

}  // namespace

template <typename machine_ptr, typename machine_ptr_s>
dwarf_cfa_state<machine_ptr, machine_ptr_s>::dwarf_cfa_state() {
    // Entries are handed out in index order as they are first needed: a state made for every
    // step of a walk touches only the few it uses.
    free_list_ = ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY;
    // Entries at or above never_used_ have never been handed out. free_count_ counts both those
    // entries and the ones on the free list.
    never_used_ = 0;
    free_count_ = ZVCRASH_DWARF_CFA_STATE_MAX_REGISTERS;
    level_ = 0;
    // Only level 0's buckets are cleared here. push_state clears each higher level as it enters
    // it.
    zvcrash_async_memset(buckets_[0], ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY, sizeof(buckets_[0]));
    register_counts_[0] = 0;
    zvcrash_async_memset(&cfa_rules_[0], 0, sizeof(cfa_rules_[0]));
    // Until a def_cfa opcode runs, the CFA is undefined, and applyRules refuses such a rule with
    // INVAL.
    cfa_rules_[0].type = ZVCRASH_DWARF_CFA_RULE_TYPE_UNDEFINED;
}

template <typename machine_ptr, typename machine_ptr_s>
uint8_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::take_entry() {
    // Recycled entries are taken before fresh ones. INVALID comes back only when all MAX_REGISTERS
    // entries are in use.
    uint8_t index = free_list_;
    if (index != ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY) {
        free_list_ = entries_[index].next;
    } else if (never_used_ < ZVCRASH_DWARF_CFA_STATE_MAX_REGISTERS) {
        index = never_used_++;
    } else {
        return ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY;
    }
    --free_count_;
    return index;
}

template <typename machine_ptr, typename machine_ptr_s>
void dwarf_cfa_state<machine_ptr, machine_ptr_s>::give_back(uint8_t index) {
    // This only pushes the entry onto the free list. The caller must already have unlinked it from
    // its bucket chain.
    entries_[index].next = free_list_;
    free_list_ = index;
    ++free_count_;
}

template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state<machine_ptr, machine_ptr_s>::set_register(uint32_t regnum, zvcrash_dwarf_cfa_reg_rule_t rule, machine_ptr value) {
    // Only the current level's buckets are searched. A register already present is updated in
    // place, and its count is unchanged.
    uint8_t* link = &buckets_[level_][regnum % ZVCRASH_DWARF_CFA_STATE_BUCKET_COUNT];
    while (*link != ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY) {
        register_entry& entry = entries_[*link];
        if (entry.regnum == regnum) {
            entry.rule = rule;
            entry.value = value;
            return true;
        }
        link = &entry.next;
    }
    // link now points at the chain's terminating next field, so the new entry is appended at the
    // end. A full table returns false and leaves the state as it was.
    const uint8_t index = take_entry();
    if (index == ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY) return false;
    entries_[index] = {value, regnum, rule, ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY};
    *link = index;
    ++register_counts_[level_];
    return true;
}

template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state<machine_ptr, machine_ptr_s>::get_register_rule(uint32_t regnum, zvcrash_dwarf_cfa_reg_rule_t* rule,
                                                                    machine_ptr* value) const {
    // Looks only at the current level, so a rule that exists only at a lower remember level is not
    // seen.
    for (uint8_t index = buckets_[level_][regnum % ZVCRASH_DWARF_CFA_STATE_BUCKET_COUNT]; index != ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY;
         index = entries_[index].next) {
        if (entries_[index].regnum == regnum) {
            *rule = entries_[index].rule;
            *value = entries_[index].value;
            return true;
        }
    }
    return false;
}

template <typename machine_ptr, typename machine_ptr_s>
void dwarf_cfa_state<machine_ptr, machine_ptr_s>::remove_register(uint32_t regnum) {
    // A register with no rule is simply not found, and nothing changes.
    uint8_t* link = &buckets_[level_][regnum % ZVCRASH_DWARF_CFA_STATE_BUCKET_COUNT];
    while (*link != ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY) {
        const uint8_t index = *link;
        register_entry& entry = entries_[index];
        if (entry.regnum == regnum) {
            *link = entry.next;
            give_back(index);
            --register_counts_[level_];
            return;
        }
        link = &entry.next;
    }
}

template <typename machine_ptr, typename machine_ptr_s>
uint8_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::get_register_count() const {
    return register_counts_[level_];
}

template <typename machine_ptr, typename machine_ptr_s>
void dwarf_cfa_state<machine_ptr, machine_ptr_s>::set_cfa_register(uint32_t regnum, machine_ptr offset) {
    cfa_rules_[level_].type = ZVCRASH_DWARF_CFA_RULE_TYPE_REGISTER;
    cfa_rules_[level_].reg.dwarf_regnum = regnum;
    cfa_rules_[level_].reg.offset = offset;
}

template <typename machine_ptr, typename machine_ptr_s>
void dwarf_cfa_state<machine_ptr, machine_ptr_s>::set_cfa_register_signed(uint32_t regnum, machine_ptr_s offset) {
    cfa_rules_[level_].type = ZVCRASH_DWARF_CFA_RULE_TYPE_REGISTER_SIGNED;
    cfa_rules_[level_].reg.dwarf_regnum = regnum;
    cfa_rules_[level_].reg.offset = static_cast<machine_ptr>(offset);
}

template <typename machine_ptr, typename machine_ptr_s>
void dwarf_cfa_state<machine_ptr, machine_ptr_s>::set_cfa_expression(machine_ptr address, machine_ptr length) {
    cfa_rules_[level_].type = ZVCRASH_DWARF_CFA_RULE_TYPE_EXPRESSION;
    cfa_rules_[level_].expression.address = address;
    cfa_rules_[level_].expression.length = length;
}

template <typename machine_ptr, typename machine_ptr_s>
dwarf_cfa_rule<machine_ptr, machine_ptr_s> dwarf_cfa_state<machine_ptr, machine_ptr_s>::get_cfa_rule() const {
    return cfa_rules_[level_];
}

template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state<machine_ptr, machine_ptr_s>::push_state() {
    // The new level must stay below MAX_STATES.
    if (level_ + 1u >= ZVCRASH_DWARF_CFA_STATE_MAX_STATES) return false;
    const uint8_t from = level_;
    const uint8_t to = static_cast<uint8_t>(level_ + 1);
    // A table too small for the copies leaves everything as it was.
    if (free_count_ < register_counts_[from]) return false;

    // The new level starts from a copy of the CFA rule and empty buckets, and is then filled with
    // copies of every register rule.
    cfa_rules_[to] = cfa_rules_[from];
    register_counts_[to] = 0;
    zvcrash_async_memset(buckets_[to], ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY, sizeof(buckets_[to]));
    // The iterator keeps walking the level it was made at.
    dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
    level_ = to;
    uint32_t regnum;
    zvcrash_dwarf_cfa_reg_rule_t rule;
    machine_ptr value;
    while (it.next(&regnum, &rule, &value)) set_register(regnum, rule, value);
    return true;
}

template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state<machine_ptr, machine_ptr_s>::pop_state() {
    // Popping with no remembered level fails. eval_program reports that as INVAL for an unmatched
    // restore_state.
    if (level_ == 0) return false;
    // The level's entries go back to the free list: a program that remembers and restores in
    // every epilogue would otherwise run the table dry.
    for (size_t bucket = 0; bucket < ZVCRASH_DWARF_CFA_STATE_BUCKET_COUNT; ++bucket) {
        // Each level holds its own copies of the rules, so freeing the popped level's chains
        // leaves the level below intact.
        uint8_t index = buckets_[level_][bucket];
        while (index != ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY) {
            const uint8_t next = entries_[index].next;
            give_back(index);
            index = next;
        }
    }
    --level_;
    return true;
}

template <typename machine_ptr, typename machine_ptr_s>
zvcrash_error_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::eval_program(const zvcrash_async_mobject* mobj, machine_ptr target_pc,
                                                                          machine_ptr initial_location,
                                                                          const zvcrash_async_dwarf_cie_info<machine_ptr>* cie,
                                                                          const gnu_ehptr_reader<machine_ptr>* ptr_reader,
                                                                          const zvcrash_async_byteorder* byteorder,
                                                                          machine_ptr section_address, uint64_t offset, uint64_t length) {
    // The rules in force before this program: what restore opcodes go back to. Only the rules
    // there are are copied; none at all before a CIE's program.
    dwarf_cfa_reg_rule<machine_ptr> initial[ZVCRASH_DWARF_CFA_STATE_MAX_REGISTERS];
    // The snapshot is capped at MAX_REGISTERS, which is everything the table can hold.
    size_t initial_count = 0;
    {
        dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
        dwarf_cfa_reg_rule<machine_ptr> entry;
        while (initial_count < ZVCRASH_DWARF_CFA_STATE_MAX_REGISTERS && it.next(&entry.regnum, &entry.rule, &entry.value))
            initial[initial_count++] = entry;
    }

    uint8_t set_loc_encoding = ZVCRASH_DW_EH_PE_absptr;
    // DW_CFA_set_loc uses the CIE's pointer encoding only when a pointer reader was supplied.
    // Otherwise it reads an absolute pointer.
    if (cie->eh_augmentation.has_eh_augmentation_data && ptr_reader != nullptr && cie->eh_augmentation.has_pointer_encoding)
        set_loc_encoding = cie->eh_augmentation.pointer_encoding;
    gnu_ehptr_reader<machine_ptr> absolute_reader(byteorder);
    if (ptr_reader == nullptr) ptr_reader = &absolute_reader;

    // A length with the top bit set would turn negative as the stream's signed length, so it is
    // refused.
    if (static_cast<int64_t>(length) < 0) return ZVCRASH_ERR_INVAL;
    zvcrash_async_dwarf_opstream stream;
    zvcrash_error_t error = zvcrash_async_dwarf_opstream_init(&stream, mobj, byteorder, section_address, static_cast<int64_t>(offset),
                                                              static_cast<int64_t>(length));
    if (error != ZVCRASH_OK) return error;

    // A negative data alignment wraps when cast to machine_ptr. Multiplication modulo the word
    // size still gives the signed product: factored 2 times -8 stores -16, so the register is read
    // at CFA - 16.
    const machine_ptr code_alignment = static_cast<machine_ptr>(cie->code_alignment_factor);
    const machine_ptr data_alignment = static_cast<machine_ptr>(cie->data_alignment_factor);
    machine_ptr location = initial_location;

    // Back to the rule the register had before this program, or to none.
    auto restore = [&](uint32_t regnum) {
        for (size_t i = 0; i < initial_count; ++i) {
            if (initial[i].regnum == regnum)
                return set_register(regnum, initial[i].rule, initial[i].value) ? ZVCRASH_OK : ZVCRASH_ERR_NOMEM;
        }
        remove_register(regnum);
        return ZVCRASH_OK;
    };

// Each read macro declares its variable in the enclosing case and returns the read's error from
// eval_program.
#define ZVCRASH_READ_ULEB(var)                                                                \
    uint64_t var;                                                                             \
    do {                                                                                      \
        zvcrash_error_t leb_error = zvcrash_async_dwarf_opstream_read_uleb128(&stream, &var); \
        if (leb_error != ZVCRASH_OK) return leb_error;                                        \
    } while (0)
#define ZVCRASH_READ_SLEB(var)                                                                \
    int64_t var;                                                                              \
    do {                                                                                      \
        zvcrash_error_t leb_error = zvcrash_async_dwarf_opstream_read_sleb128(&stream, &var); \
        if (leb_error != ZVCRASH_OK) return leb_error;                                        \
    } while (0)
// Register numbers are read as 64-bit ULEBs and refused with NOTSUP when they do not fit in 32
// bits.
#define ZVCRASH_READ_REGISTER(var)                           \
    ZVCRASH_READ_ULEB(var##_wide);                           \
    if (var##_wide > 0xffffffffu) return ZVCRASH_ERR_NOTSUP; \
    const uint32_t var = static_cast<uint32_t>(var##_wide)
#define ZVCRASH_SET_RULE(regnum, rule, value) \
    if (!set_register(regnum, rule, value)) return ZVCRASH_ERR_NOMEM

    while (true) {
        // A target of zero runs the whole program. Otherwise the loop stops once an advance moves
        // past target_pc, so the rules set before that advance are the row covering the pc. From
        // location 0x100 with target 0x104, an advance of 8 reaches 0x108 and ends the loop.
        if (target_pc != 0 && location > target_pc) return ZVCRASH_OK;
        if (zvcrash_async_dwarf_opstream_at_end(&stream)) return ZVCRASH_OK;
        uint8_t opcode;
        if (!zvcrash_async_dwarf_opstream_read_uint8(&stream, &opcode)) return ZVCRASH_ERR_INVAL;

        // For example, 0x86 gives 0x80, DW_CFA_offset, with register 6 as its operand.
        const uint8_t operand = opcode & 0x3f;
        switch (opcode & 0xc0) {
            case DW_CFA_advance_loc:
                location = static_cast<machine_ptr>(location + operand * code_alignment);
                continue;
            case DW_CFA_offset: {
                ZVCRASH_READ_ULEB(factored);
                // The stored value is the factored offset scaled by the data alignment, and
                // applyRules adds it to the CFA.
                ZVCRASH_SET_RULE(operand, ZVCRASH_DWARF_CFA_REG_RULE_OFFSET, static_cast<machine_ptr>(factored * data_alignment));
                continue;
            }
            case DW_CFA_restore:
                error = restore(operand);
                if (error != ZVCRASH_OK) return error;
                continue;
            default:
                break;
        }

        switch (opcode) {
            case DW_CFA_nop:
                break;
            case DW_CFA_set_loc: {
                if (cie->segment_size != 0) return ZVCRASH_ERR_NOTSUP;
                // This sets the location to an absolute address instead of advancing it.
                error = zvcrash_async_dwarf_opstream_read_pointer(&stream, ptr_reader, set_loc_encoding, &location);
                if (error != ZVCRASH_OK) return error;
                break;
            }
            case DW_CFA_advance_loc1: {
                uint8_t delta;
                if (!zvcrash_async_dwarf_opstream_read_uint8(&stream, &delta)) return ZVCRASH_ERR_INVAL;
                location = static_cast<machine_ptr>(location + delta * code_alignment);
                break;
            }
            case DW_CFA_advance_loc2: {
                uint16_t delta;
                if (!zvcrash_async_dwarf_opstream_read_uint16(&stream, &delta)) return ZVCRASH_ERR_INVAL;
                location = static_cast<machine_ptr>(location + delta * code_alignment);
                break;
            }
            case DW_CFA_advance_loc4: {
                uint32_t delta;
                if (!zvcrash_async_dwarf_opstream_read_uint32(&stream, &delta)) return ZVCRASH_ERR_INVAL;
                location = static_cast<machine_ptr>(location + delta * code_alignment);
                break;
            }
            case DW_CFA_offset_extended:
            case DW_CFA_val_offset: {
                // Both opcodes read an unsigned factored offset. The one opcode byte decides
                // whether the register is stored at that offset or is the offset itself.
                ZVCRASH_READ_REGISTER(regnum);
                ZVCRASH_READ_ULEB(factored);
                ZVCRASH_SET_RULE(
                    regnum, opcode == DW_CFA_offset_extended ? ZVCRASH_DWARF_CFA_REG_RULE_OFFSET : ZVCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET,
                    static_cast<machine_ptr>(factored * data_alignment));
                break;
            }
            case DW_CFA_offset_extended_sf:
            case DW_CFA_val_offset_sf: {
                ZVCRASH_READ_REGISTER(regnum);
                ZVCRASH_READ_SLEB(factored);
                ZVCRASH_SET_RULE(
                    regnum, opcode == DW_CFA_offset_extended_sf ? ZVCRASH_DWARF_CFA_REG_RULE_OFFSET : ZVCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET,
                    static_cast<machine_ptr>(static_cast<machine_ptr>(factored) * data_alignment));
                break;
            }
            case DW_CFA_restore_extended: {
                ZVCRASH_READ_REGISTER(regnum);
                error = restore(regnum);
                if (error != ZVCRASH_OK) return error;
                break;
            }
            case DW_CFA_undefined: {
                ZVCRASH_READ_REGISTER(regnum);
                // Undefined is stored as no rule at all. applyRules then leaves the register as
                // its copy-and-clear of the callee's state made it.
                remove_register(regnum);
                break;
            }
            case DW_CFA_same_value: {
                ZVCRASH_READ_REGISTER(regnum);
                // The value is unused: applyRules reads the register's current value.
                ZVCRASH_SET_RULE(regnum, ZVCRASH_DWARF_CFA_REG_RULE_SAME_VALUE, 0);
                break;
            }
            case DW_CFA_register: {
                ZVCRASH_READ_REGISTER(regnum);
                ZVCRASH_READ_REGISTER(source);
                // The rule's value holds the source register's DWARF number, which applyRules maps
                // to a register.
                ZVCRASH_SET_RULE(regnum, ZVCRASH_DWARF_CFA_REG_RULE_REGISTER, source);
                break;
            }
            case DW_CFA_remember_state:
                // Fails on depth or on a table too small to copy the current level.
                if (!push_state()) return ZVCRASH_ERR_NOMEM;
                break;
            case DW_CFA_restore_state:
                if (!pop_state()) return ZVCRASH_ERR_INVAL;
                break;
            case DW_CFA_def_cfa: {
                ZVCRASH_READ_REGISTER(regnum);
                ZVCRASH_READ_ULEB(cfa_offset);
                // Unlike the _sf forms, this offset is not scaled by the data alignment.
                set_cfa_register(regnum, static_cast<machine_ptr>(cfa_offset));
                break;
            }
            case DW_CFA_def_cfa_sf: {
                ZVCRASH_READ_REGISTER(regnum);
                ZVCRASH_READ_SLEB(factored);
                set_cfa_register_signed(regnum, static_cast<machine_ptr_s>(static_cast<machine_ptr>(factored) * data_alignment));
                break;
            }
            case DW_CFA_def_cfa_register: {
                ZVCRASH_READ_REGISTER(regnum);
                // This keeps the offset and the signed or unsigned type, and changes only the
                // register. After an expression rule there is no register to replace, so the
                // opcode is refused.
                if (!isRegisterBased(cfa_rules_[level_].type)) return ZVCRASH_ERR_INVAL;
                cfa_rules_[level_].reg.dwarf_regnum = regnum;
                break;
            }
            case DW_CFA_def_cfa_offset: {
                ZVCRASH_READ_ULEB(cfa_offset);
                if (!isRegisterBased(cfa_rules_[level_].type)) return ZVCRASH_ERR_INVAL;
                // This keeps the register and sets the unsigned register type with the new,
                // unscaled offset.
                set_cfa_register(cfa_rules_[level_].reg.dwarf_regnum, static_cast<machine_ptr>(cfa_offset));
                break;
            }
            case DW_CFA_def_cfa_offset_sf: {
                ZVCRASH_READ_SLEB(factored);
                if (!isRegisterBased(cfa_rules_[level_].type)) return ZVCRASH_ERR_INVAL;
                set_cfa_register_signed(cfa_rules_[level_].reg.dwarf_regnum,
                                        static_cast<machine_ptr_s>(static_cast<machine_ptr>(factored) * data_alignment));
                break;
            }
            case DW_CFA_def_cfa_expression: {
                ZVCRASH_READ_ULEB(expression_length);
                // The position after the length is where the expression bytes start, so the CFA
                // rule stores those bytes and their length. Register expression rules store the
                // prefix as well.
                const uint64_t expression_address = zvcrash_async_dwarf_opstream_position(&stream);
                // The skip fails when the block runs past the end of the stream, and that gives
                // INVAL.
                if (expression_length > INT64_MAX || !zvcrash_async_dwarf_opstream_skip(&stream, static_cast<int64_t>(expression_length)))
                    return ZVCRASH_ERR_INVAL;
                set_cfa_expression(static_cast<machine_ptr>(expression_address), static_cast<machine_ptr>(expression_length));
                break;
            }
            case DW_CFA_expression:
            case DW_CFA_val_expression: {
                ZVCRASH_READ_REGISTER(regnum);
                // The rule keeps the block's address, length prefix included.
                const uint64_t block_address = zvcrash_async_dwarf_opstream_position(&stream);
                ZVCRASH_READ_ULEB(expression_length);
                if (expression_length > INT64_MAX || !zvcrash_async_dwarf_opstream_skip(&stream, static_cast<int64_t>(expression_length)))
                    return ZVCRASH_ERR_INVAL;
                ZVCRASH_SET_RULE(
                    regnum, opcode == DW_CFA_expression ? ZVCRASH_DWARF_CFA_REG_RULE_EXPRESSION : ZVCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION,
                    static_cast<machine_ptr>(block_address));
                break;
            }
            case DW_CFA_GNU_args_size: {
                // The bytes of outgoing arguments pushed at this point: only exception
                // landing pads need it, an unwinder that reads the CFA does not.
                ZVCRASH_READ_ULEB(ignored);
                (void)ignored;
                break;
            }
            default:
                // Any opcode not handled above, including other vendor extensions, ends evaluation
                // with NOTSUP.
                return ZVCRASH_ERR_NOTSUP;
        }
    }
#undef ZVCRASH_READ_ULEB
#undef ZVCRASH_READ_SLEB
#undef ZVCRASH_READ_REGISTER
#undef ZVCRASH_SET_RULE
}

namespace {

template <typename machine_ptr>
zvcrash_error_t readWord(zvcrash_async_task_t task, const zvcrash_async_byteorder* byteorder, size_t size, machine_ptr address,
                         machine_ptr* out) {
    // The word size comes from the thread state's general registers: 8 reads 64 bits, and any
    // other size reads 32.
    if (size == 8) {
        uint64_t value;
        zvcrash_error_t error = zvcrash_async_task_read_uint64(task, byteorder, address, 0, &value);
        *out = static_cast<machine_ptr>(value);
        return error;
    }
    uint32_t value;
    zvcrash_error_t error = zvcrash_async_task_read_uint32(task, byteorder, address, 0, &value);
    *out = static_cast<machine_ptr>(value);
    return error;
}

// Expressions of call-frame rules are a few bytes; longer ones are mapped.
constexpr size_t kLocalExpressionBytes = 256;

// Copies [address, + length) whole out of the task and evaluates the expression there. A short
// expression is copied into a buffer on the stack, a longer one into a memory object (from the
// crash arena at crash time, which also bounds what a damaged length can ask for).
// Safe at crash time.
template <typename machine_ptr, typename machine_ptr_s>
zvcrash_error_t evalInTask(zvcrash_async_task_t task, const zvcrash_async_thread_state* state, const zvcrash_async_byteorder* byteorder,
                           uint64_t address, uint64_t length, const machine_ptr* initial, size_t initial_count, machine_ptr* result) {
    if (length > INT64_MAX) return ZVCRASH_ERR_INVAL;
    zvcrash_async_mobject mobj;
    uint8_t local[kLocalExpressionBytes];
    // A zero length takes the mapping path, and so does any length above the stack buffer.
    const bool copied = length != 0 && length <= sizeof local;
    if (copied) {
        uint64_t end;
        // The range's end must be representable before the task is read.
        if (__builtin_add_overflow(address, length, &end)) return ZVCRASH_ERR_NOMEM;
        // What a mapping of the range would have said when a byte of it cannot be read.
        if (task->read(task, address, local, length) != ZVCRASH_OK) return ZVCRASH_ERR_NOMEM;
        // A record over the buffer that owns nothing: freeing it unmaps nothing.
        mobj.task = task;
        // The record points at the stack buffer while claiming the source's task address, so task
        // addresses used during evaluation translate into the buffer.
        mobj.address = reinterpret_cast<uintptr_t>(local);
        mobj.task_address = address;
        mobj.length = length;
        // The slide is the task address minus the buffer's local address.
        mobj.vm_slide = static_cast<int64_t>(address - mobj.address);
        mobj.vm_address = 0;
        mobj.vm_length = 0;
    } else {
        zvcrash_error_t error = zvcrash_async_mobject_init(&mobj, task, address, length, true);
        if (error != ZVCRASH_OK) return error;
    }
    zvcrash_error_t error = zvcrash_async_dwarf_expression_eval<machine_ptr, machine_ptr_s>(
        &mobj, task, state, byteorder, address, 0, static_cast<int64_t>(length), initial, initial_count, result);
    // Only a memory object made by init is freed. The stack copy has nothing to release.
    if (!copied) zvcrash_async_mobject_free(&mobj);
    return error;
}

// The caller's state from a CFA rule and the register rules in iterator order.
template <typename machine_ptr, typename machine_ptr_s>
zvcrash_error_t applyRules(zvcrash_async_task_t task, const dwarf_cfa_rule<machine_ptr, machine_ptr_s>& cfa_rule,
                           uint64_t return_address_register, const dwarf_cfa_reg_rule<machine_ptr>* rules, size_t rule_count,
                           const zvcrash_async_thread_state* thread_state, const zvcrash_async_byteorder* byteorder,
                           zvcrash_async_thread_state* new_thread_state) {
    const size_t word_size = zvcrash_async_thread_state_get_greg_size(thread_state);
    // The caller's state starts as a copy of the callee's with volatile registers cleared, so a
    // register without a rule keeps its callee value only when it is not volatile.
    zvcrash_async_thread_state_copy(new_thread_state, thread_state);
    zvcrash_async_thread_state_clear_volatile_regs(new_thread_state);

    machine_ptr cfa;
    switch (cfa_rule.type) {
        case ZVCRASH_DWARF_CFA_RULE_TYPE_REGISTER:
        case ZVCRASH_DWARF_CFA_RULE_TYPE_REGISTER_SIGNED: {
            zvcrash_async_regnum regnum;
            if (!zvcrash_async_thread_state_map_dwarf_to_reg(thread_state, cfa_rule.reg.dwarf_regnum, &regnum)) return ZVCRASH_ERR_NOTSUP;
            if (!zvcrash_async_thread_state_has_reg(thread_state, regnum)) return ZVCRASH_ERR_NOTFOUND;
            // A signed offset is stored in two's complement, so adding it may subtract. For
            // example, SP 0x7000 with offset 16 gives CFA 0x7010.
            cfa = static_cast<machine_ptr>(static_cast<machine_ptr>(zvcrash_async_thread_state_get_reg(thread_state, regnum)) +
                                           cfa_rule.reg.offset);
            break;
        }
        case ZVCRASH_DWARF_CFA_RULE_TYPE_EXPRESSION: {
            zvcrash_error_t error = evalInTask<machine_ptr, machine_ptr_s>(task, thread_state, byteorder, cfa_rule.expression.address,
                                                                           cfa_rule.expression.length, nullptr, 0, &cfa);
            if (error != ZVCRASH_OK) return error;
            break;
        }
        default:
            return ZVCRASH_ERR_INVAL;
    }
    // The caller's stack pointer is the CFA itself.
    zvcrash_async_thread_state_set_reg(new_thread_state, ZVCRASH_REG_SP, cfa);

    bool ip_set = false;
    // Each rule reads from the old thread_state and writes to new_thread_state, so the order of
    // rules does not change any value.
    for (size_t i = 0; i < rule_count; ++i) {
        const uint32_t dwarf_reg = rules[i].regnum;
        const zvcrash_dwarf_cfa_reg_rule_t rule = rules[i].rule;
        const machine_ptr rule_value = rules[i].value;
        zvcrash_async_regnum target;
        bool mapped = zvcrash_async_thread_state_map_dwarf_to_reg(thread_state, dwarf_reg, &target);
        const bool is_return_address = dwarf_reg == return_address_register;
        // An unmapped column is accepted only as the return address, which then targets IP.
        if (!mapped) {
            // A return-address column that is no real register (x86-64's 16) stands for the
            // instruction pointer.
            if (!is_return_address) return ZVCRASH_ERR_INVAL;
            target = ZVCRASH_REG_IP;
        }

        machine_ptr value;
        zvcrash_error_t error = ZVCRASH_OK;
        switch (rule) {
            case ZVCRASH_DWARF_CFA_REG_RULE_OFFSET:
                // The register was saved in memory at CFA + value. With CFA 0x7010 and value -8,
                // the word is read at 0x7008.
                error = readWord(task, byteorder, word_size, static_cast<machine_ptr>(cfa + rule_value), &value);
                break;
            case ZVCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET:
                // The register's value is the address itself, not what is stored there.
                value = static_cast<machine_ptr>(cfa + rule_value);
                break;
            case ZVCRASH_DWARF_CFA_REG_RULE_REGISTER: {
                zvcrash_async_regnum source;
                // rule_value is a DWARF register number here, not an address.
                if (!zvcrash_async_thread_state_map_dwarf_to_reg(thread_state, rule_value, &source)) return ZVCRASH_ERR_INVAL;
                if (!zvcrash_async_thread_state_has_reg(thread_state, source)) return ZVCRASH_ERR_NOTFOUND;
                value = static_cast<machine_ptr>(zvcrash_async_thread_state_get_reg(thread_state, source));
                break;
            }
            case ZVCRASH_DWARF_CFA_REG_RULE_SAME_VALUE:
                if (!zvcrash_async_thread_state_has_reg(thread_state, target)) return ZVCRASH_ERR_NOTFOUND;
                value = static_cast<machine_ptr>(zvcrash_async_thread_state_get_reg(thread_state, target));
                break;
            case ZVCRASH_DWARF_CFA_REG_RULE_EXPRESSION:
            case ZVCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION: {
                uint64_t length, size;
                // rule_value is the block's address including its ULEB length prefix. If a 1-byte
                // prefix at 0x5000 says 3, the evaluated bytes are 0x5001 through 0x5003.
                error = zvcrash_async_dwarf_read_task_uleb128(task, rule_value, 0, &length, &size);
                if (error != ZVCRASH_OK) return error;
                uint64_t start;
                if (__builtin_add_overflow(static_cast<uint64_t>(rule_value), size, &start)) return ZVCRASH_ERR_INVAL;
                // The CFA is passed as the one initial stack entry of the expression.
                error = evalInTask<machine_ptr, machine_ptr_s>(task, thread_state, byteorder, start, length, &cfa, 1, &value);
                if (error != ZVCRASH_OK) return error;
                // EXPRESSION yields an address to load the value from. VAL_EXPRESSION uses the
                // result as the value itself.
                if (rule == ZVCRASH_DWARF_CFA_REG_RULE_EXPRESSION) error = readWord(task, byteorder, word_size, value, &value);
                break;
            }
            default:
                // Rule types not handled here are skipped, and the register keeps its copied
                // value.
                continue;
        }
        if (error != ZVCRASH_OK) return error;

        zvcrash_async_thread_state_set_reg(new_thread_state, target, value);
        if (target == ZVCRASH_REG_IP) ip_set = true;
        // When the return-address column is a real register, its value is written both to that
        // register and to IP.
        if (is_return_address && mapped) {
            zvcrash_async_thread_state_set_reg(new_thread_state, ZVCRASH_REG_IP, value);
            ip_set = true;
        }
    }

    // When no rule set IP, it takes the current value of the return-address register. An unmapped
    // or absent register gives INVAL.
    if (!ip_set) {
        // No rule for the return address: it is still in its register.
        zvcrash_async_regnum regnum;
        if (!zvcrash_async_thread_state_map_dwarf_to_reg(thread_state, return_address_register, &regnum)) return ZVCRASH_ERR_INVAL;
        if (!zvcrash_async_thread_state_has_reg(thread_state, regnum)) return ZVCRASH_ERR_INVAL;
        zvcrash_async_thread_state_set_reg(new_thread_state, ZVCRASH_REG_IP, zvcrash_async_thread_state_get_reg(thread_state, regnum));
    }
    return ZVCRASH_OK;
}

}  // namespace

template <typename machine_ptr, typename machine_ptr_s>
zvcrash_error_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::apply_state(zvcrash_async_task_t task,
                                                                         const zvcrash_async_dwarf_cie_info<machine_ptr>* cie,
                                                                         const zvcrash_async_thread_state* thread_state,
                                                                         const zvcrash_async_byteorder* byteorder,
                                                                         zvcrash_async_thread_state* new_thread_state) {
    dwarf_cfa_reg_rule<machine_ptr> rules[ZVCRASH_DWARF_CFA_STATE_MAX_REGISTERS];
    size_t count = 0;
    // The current level's rules are copied into an array in iterator order, then applied with that
    // level's CFA rule.
    dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
    while (count < ZVCRASH_DWARF_CFA_STATE_MAX_REGISTERS && it.next(&rules[count].regnum, &rules[count].rule, &rules[count].value)) ++count;
    return applyRules(task, cfa_rules_[level_], cie->return_address_register, rules, count, thread_state, byteorder, new_thread_state);
}

template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state<machine_ptr, machine_ptr_s>::get_row(const zvcrash_async_dwarf_cie_info<machine_ptr>* cie,
                                                          dwarf_cfa_row<machine_ptr, machine_ptr_s>* row) const {
    // A row has room for at most ZVCRASH_DWARF_CFA_ROW_MAX_RULES rules. A state with more cannot
    // be captured, and false is returned before the row is touched.
    if (register_counts_[level_] > ZVCRASH_DWARF_CFA_ROW_MAX_RULES) return false;
    // The row is a copy of the state by value, so it can be applied after the state itself is
    // reused.
    row->cfa = cfa_rules_[level_];
    row->return_address_register = cie->return_address_register;
    row->signal_frame = cie->eh_augmentation.signal_frame;
    row->count = 0;
    dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
    dwarf_cfa_reg_rule<machine_ptr> entry;
    while (it.next(&entry.regnum, &entry.rule, &entry.value)) {
        if (row->count == ZVCRASH_DWARF_CFA_ROW_MAX_RULES) return false;
        row->rules[row->count++] = entry;
    }
    return true;
}

template <typename machine_ptr, typename machine_ptr_s>
zvcrash_error_t dwarf_cfa_apply_row(zvcrash_async_task_t task, const dwarf_cfa_row<machine_ptr, machine_ptr_s>* row,
                                    const zvcrash_async_thread_state* thread_state, const zvcrash_async_byteorder* byteorder,
                                    zvcrash_async_thread_state* new_thread_state) {
    // Applies a row stored by get_row exactly as apply_state would apply the state it came from.
    return applyRules(task, row->cfa, row->return_address_register, row->rules, row->count, thread_state, byteorder, new_thread_state);
}

template <typename machine_ptr, typename machine_ptr_s>
dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s>::dwarf_cfa_state_iterator(const dwarf_cfa_state<machine_ptr, machine_ptr_s>* state)
    : bucket_(0),
      current_(ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY),
      level_(state->level_),
      state_(state) {}

template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s>::next(uint32_t* regnum, zvcrash_dwarf_cfa_reg_rule_t* rule, machine_ptr* value) {
    // On the first call current_ is INVALID, so the walk starts at bucket 0. Rules come in bucket
    // order, and within a bucket in chain order.
    if (current_ != ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY) current_ = state_->entries_[current_].next;
    while (current_ == ZVCRASH_DWARF_CFA_STATE_INVALID_ENTRY) {
        // Returns false after the last bucket is exhausted, and keeps returning false on every
        // later call.
        if (bucket_ >= ZVCRASH_DWARF_CFA_STATE_BUCKET_COUNT) return false;
        current_ = state_->buckets_[level_][bucket_++];
    }
    const auto& entry = state_->entries_[current_];
    *regnum = entry.regnum;
    *rule = entry.rule;
    *value = entry.value;
    return true;
}

// Only these 32-bit and 64-bit pointer pairs are instantiated, so only they can be linked against.
template zvcrash_error_t dwarf_cfa_apply_row<unsigned int, int>(zvcrash_async_task_t, const dwarf_cfa_row<unsigned int, int>*,
                                                                const zvcrash_async_thread_state*, const zvcrash_async_byteorder*,
                                                                zvcrash_async_thread_state*);
template zvcrash_error_t dwarf_cfa_apply_row<unsigned long long, long long>(zvcrash_async_task_t,
                                                                            const dwarf_cfa_row<unsigned long long, long long>*,
                                                                            const zvcrash_async_thread_state*,
                                                                            const zvcrash_async_byteorder*, zvcrash_async_thread_state*);
template class dwarf_cfa_state<unsigned int, int>;
template class dwarf_cfa_state<unsigned long long, long long>;
template class dwarf_cfa_state_iterator<unsigned int, int>;
template class dwarf_cfa_state_iterator<unsigned long long, long long>;

}  // namespace zvcrash::async
