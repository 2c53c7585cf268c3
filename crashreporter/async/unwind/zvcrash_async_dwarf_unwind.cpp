/*
 * Performs one DWARF unwind step. It finds the FDE and CIE that cover the frame's look-up PC, runs
 * the CIE's initial program and then the FDE's program into one dwarf_cfa_state, and applies the
 * resulting row to the current registers to give the caller's. findEntries pairs the FDE search
 * with parsing the CIE that the FDE names. When the one-byte-back look-up finds no FDE, or finds a
 * signal frame, the step looks up again at the PC itself. This step keeps nothing between calls:
 * every call repeats the search and the evaluation.
 */
#include "crashreporter/async/unwind/zvcrash_async_dwarf_unwind.h"

#include "crashreporter/async/unwind/zvcrash_async_dwarf_cfa_state.h"

namespace zvcrash::async {

namespace {

// The CIE's address is the section copy's base plus fde->cie_offset, so that offset is taken as
// relative to the section start. On an FDE error the CIE is not parsed.
template <typename machine_ptr>
zvcrash_error_t findEntries(const zvcrash_async_dwarf_frame_reader* reader, const zvcrash_async_mobject* eh_frame_hdr,
                            const gnu_ehptr_reader<machine_ptr>* ptr_reader, machine_ptr pc, zvcrash_async_dwarf_fde_info<machine_ptr>* fde,
                            zvcrash_async_dwarf_cie_info<machine_ptr>* cie) {
    // Uses the .eh_frame_hdr search table when one is given, else walks the section from offset 0.
    zvcrash_error_t error = eh_frame_hdr != nullptr ? zvcrash_async_dwarf_frame_reader_find_fde_indexed(reader, eh_frame_hdr, pc, fde)
                                                    : zvcrash_async_dwarf_frame_reader_find_fde(reader, 0, pc, fde);
    if (error != ZVCRASH_OK) return error;
    return zvcrash_async_dwarf_cie_info_init(cie, reader->mobj, reader->byteorder, ptr_reader,
                                             zvcrash_async_mobject_base_address(reader->mobj) + fde->cie_offset);
}

}  // namespace

template <typename machine_ptr, typename machine_ptr_s>
zvcrash_error_t zvcrash_async_dwarf_unwind_frame(zvcrash_async_task_t task, const zvcrash_async_dwarf_frame_reader* reader,
                                                 const zvcrash_async_mobject* eh_frame_hdr, const zvcrash_async_thread_state* current,
                                                 bool exact_pc, zvcrash_async_thread_state* caller, bool* signal_frame) {
    if (!zvcrash_async_thread_state_has_reg(current, ZVCRASH_REG_IP)) return ZVCRASH_ERR_NOTFOUND;
    // Narrowed to the machine width; the 32-bit instantiation drops the register's high half.
    const machine_ptr pc = static_cast<machine_ptr>(zvcrash_async_thread_state_get_reg(current, ZVCRASH_REG_IP));
    // For example, a return address of 0x2000 is looked up at 0x1fff, while an exact PC, or PC 0,
    // stays as it is.
    machine_ptr lookup = zvcrash_async_dwarf_lookup_pc(pc, exact_pc);

    gnu_ehptr_reader<machine_ptr> ptr_reader(reader->byteorder);
    zvcrash_async_dwarf_fde_info<machine_ptr> fde;
    zvcrash_async_dwarf_cie_info<machine_ptr> cie;
    zvcrash_error_t error = findEntries(reader, eh_frame_hdr, &ptr_reader, lookup, &fde, &cie);
    // Example with pc 0x2000. No FDE at 0x1fff means a retry at 0x2000, kept only if that CIE is a
    // signal frame. An FDE at 0x1fff whose CIE is a signal frame means a retry whose result is
    // kept whatever it is. An ordinary FDE at 0x1fff is kept.
    if (lookup != pc && (error == ZVCRASH_ERR_NOTFOUND || (error == ZVCRASH_OK && cie.eh_augmentation.signal_frame))) {
        // A signal frame's PC is never a return address: its rules are those at the PC itself,
        // also when the byte before it belongs to no FDE at all.
        const bool found = error == ZVCRASH_OK;
        error = findEntries(reader, eh_frame_hdr, &ptr_reader, pc, &fde, &cie);
        // An ordinary function starting at the PC is not taken for a frame whose byte before it
        // belongs to no FDE.
        if (error == ZVCRASH_OK && !found && !cie.eh_augmentation.signal_frame) error = ZVCRASH_ERR_NOTFOUND;
        // The FDE program then runs up to the PC itself.
        lookup = pc;
    }
    // Errors from the first look-up other than not-found arrive here unchanged.
    if (error != ZVCRASH_OK) return error;

    // The same base that findEntries used for the CIE address, passed on to both programs.
    const machine_ptr section = static_cast<machine_ptr>(zvcrash_async_mobject_base_address(reader->mobj));
    dwarf_cfa_state<machine_ptr, machine_ptr_s> state;
    // The CIE's initial instructions run first, so the FDE's program starts from the rules they
    // set.
    error =
        state.eval_program(reader->mobj, 0, fde.pc_start, &cie, &ptr_reader, reader->byteorder, section,
                           zvcrash_async_dwarf_cie_info_instructions_offset(&cie), zvcrash_async_dwarf_cie_info_instructions_length(&cie));
    if (error != ZVCRASH_OK) return error;
    // Runs the FDE's instructions from fde.pc_start, up to the look-up PC.
    error =
        state.eval_program(reader->mobj, lookup, fde.pc_start, &cie, &ptr_reader, reader->byteorder, section,
                           zvcrash_async_dwarf_fde_info_instructions_offset(&fde), zvcrash_async_dwarf_fde_info_instructions_length(&fde));
    if (error != ZVCRASH_OK) return error;
    error = state.apply_state(task, &cie, current, reader->byteorder, caller);
    if (error != ZVCRASH_OK) return error;
    // Reported only when the whole step succeeded.
    if (signal_frame != nullptr) *signal_frame = cie.eh_augmentation.signal_frame;
    return ZVCRASH_OK;
}

// The 32- and 64-bit widths are the only ones compiled.
template zvcrash_error_t zvcrash_async_dwarf_unwind_frame<unsigned int, int>(zvcrash_async_task_t, const zvcrash_async_dwarf_frame_reader*,
                                                                             const zvcrash_async_mobject*,
                                                                             const zvcrash_async_thread_state*, bool,
                                                                             zvcrash_async_thread_state*, bool*);
template zvcrash_error_t zvcrash_async_dwarf_unwind_frame<unsigned long long, long long>(zvcrash_async_task_t,
                                                                                         const zvcrash_async_dwarf_frame_reader*,
                                                                                         const zvcrash_async_mobject*,
                                                                                         const zvcrash_async_thread_state*, bool,
                                                                                         zvcrash_async_thread_state*, bool*);

}  // namespace zvcrash::async
