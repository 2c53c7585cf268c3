/*
 * Parses the DWARF call-frame entries (CIEs and FDEs) of an .eh_frame or .debug_frame section held
 * in a mapped memory object. It also finds the FDE whose PC range covers an address, either by
 * walking entries from an offset or through an .eh_frame_hdr binary-search table. Both searches go
 * through parseFde, which decodes an entry's header, then finds and parses its CIE with
 * zvcrash_async_dwarf_cie_info_init, then reads the FDE's PC fields with the CIE's pointer
 * encoding. Reads use absolute addresses inside the mapping, while results are stored as offsets
 * from the mapping's base address. The templates are instantiated at the end for 32-bit and 64-bit
 * machine pointers.
 */
#include "crashreporter/async/unwind/zvcrash_async_dwarf_frame_reader.h"

// Only records its arguments and reads nothing, so a mismatch between m64 and the machine_ptr of a
// later search is caught by that search.
zvcrash_error_t zvcrash_async_dwarf_frame_reader_init(zvcrash_async_dwarf_frame_reader* reader, const zvcrash_async_mobject* mobj,
                                                      const zvcrash_async_byteorder* byteorder, bool m64, bool debug_frame) {
    reader->mobj = mobj;
    reader->byteorder = byteorder;
    reader->m64 = m64;
    reader->debug_frame = debug_frame;
    return ZVCRASH_OK;
}

namespace zvcrash::async {

namespace {

// The initial length of an entry: 0xffffffff announces 64-bit DWARF, whose length is the next
// eight bytes and whose id or CIE pointer field is eight bytes wide.
struct entry_header {
    // Bytes of content after the initial length field, as the entry states them; find_fde treats 0
    // as the section's terminator.
    uint64_t length;
    // Size of the initial length field itself: 4, or 12 for the escape plus the eight-byte length.
    uint64_t header_size;
    // Width of the CIE id or CIE pointer that opens the content: 4 or 8.
    uint8_t id_size;
};

// Example: bytes ff ff ff ff followed by an eight-byte 0x30 give {0x30, 12, 8}, and a plain 0x1c
// gives {0x1c, 4, 4}. Any failed read becomes ZVCRASH_ERR_INVAL, whatever code the mobject reader
// returned.
zvcrash_error_t readEntryHeader(const zvcrash_async_mobject* mobj, const zvcrash_async_byteorder* byteorder, uint64_t address,
                                entry_header* header) {
    uint32_t length32;
    if (zvcrash_async_mobject_read_uint32(mobj, byteorder, address, 0, &length32) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
    if (length32 == 0xffffffffu) {
        uint64_t length64;
        if (zvcrash_async_mobject_read_uint64(mobj, byteorder, address, 4, &length64) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
        *header = {length64, 12, 8};
    } else {
        *header = {length32, 4, 4};
    }
    return ZVCRASH_OK;
}

// The .debug_frame CIE id for an id field of the given width: 0xffffffff for 4 bytes, all 64 bits
// set for 8.
uint64_t allOnes(uint8_t size) { return size == 8 ? ~static_cast<uint64_t>(0) : 0xffffffffull; }

// Where an entry's content starts and ends, checked for overflow.
bool entryBounds(uint64_t address, const entry_header& header, uint64_t* content, uint64_t* end) {
    // content is where the id or CIE pointer starts; end is one past the entry, where the next
    // entry's initial length begins.
    if (__builtin_add_overflow(address, header.header_size, content)) return false;
    return !__builtin_add_overflow(*content, header.length, end);
}

// Parses the FDE at fde_address into *fde and its CIE into *cie. A non-null cached_cie_address and
// cached_error form a one-entry cache: a CIE at the same address is not parsed again, its stored
// result is returned, and *cie is left as it was. The caller must therefore pass the same cie
// object on every call. A null cache reparses each time. Errors from the CIE parse or the pointer
// reader come back unchanged; damage to the FDE's own fields gives ZVCRASH_ERR_INVAL.
template <typename machine_ptr>
zvcrash_error_t parseFde(zvcrash_async_dwarf_fde_info<machine_ptr>* fde, const zvcrash_async_mobject* mobj,
                         const zvcrash_async_byteorder* byteorder, uint64_t fde_address, bool debug_frame,
                         zvcrash_async_dwarf_cie_info<machine_ptr>* cie, uint64_t* cached_cie_address, zvcrash_error_t* cached_error) {
    const uint64_t base = zvcrash_async_mobject_base_address(mobj);
    entry_header header;
    zvcrash_error_t error = readEntryHeader(mobj, byteorder, fde_address, &header);
    if (error != ZVCRASH_OK) return error;
    uint64_t content, end;
    if (!entryBounds(fde_address, header, &content, &end)) return ZVCRASH_ERR_INVAL;

    uint64_t pointer;
    // The FDE's CIE pointer, id_size bytes at the start of the content.
    if (zvcrash_async_dwarf_read_uintmax(mobj, byteorder, content, 0, header.id_size, &pointer) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
    uint64_t cie_address;
    if (debug_frame) {
        // An offset from the section's start.
        if (__builtin_add_overflow(base, pointer, &cie_address)) return ZVCRASH_ERR_INVAL;
    } else {
        // A distance back from the pointer field itself.
        if (pointer > content) return ZVCRASH_ERR_INVAL;
        // Example: a pointer field at 0x1001c holding 0x1c puts the CIE at 0x10000. The check
        // before this refuses a distance that would wrap below address zero.
        cie_address = content - pointer;
    }

    // Cache miss, or no cache: the CIE is parsed with a fresh pointer reader that has no text,
    // data or function base set.
    if (cached_cie_address == nullptr || *cached_cie_address != cie_address) {
        gnu_ehptr_reader<machine_ptr> cie_reader(byteorder);
        error = zvcrash_async_dwarf_cie_info_init(cie, mobj, byteorder, &cie_reader, cie_address);
        // The error is cached as well, so later FDEs sharing a damaged CIE fail the same way
        // without rereading it.
        if (cached_cie_address != nullptr) {
            *cached_cie_address = cie_address;
            *cached_error = error;
        }
    } else {
        // Hit: *cie still holds this CIE's parse from an earlier call.
        error = *cached_error;
    }
    if (error != ZVCRASH_OK) return error;

    // Without a 'z' augmentation that carries 'R', the PC fields are absolute machine-width
    // pointers.
    uint8_t encoding = ZVCRASH_DW_EH_PE_absptr;
    if (cie->eh_augmentation.has_eh_augmentation_data && cie->eh_augmentation.has_pointer_encoding)
        encoding = cie->eh_augmentation.pointer_encoding;

    gnu_ehptr_reader<machine_ptr> ptr_reader(byteorder);
    // The PC start follows the id field, and a PC-relative encoding is resolved from this field's
    // own address.
    uint64_t position = content + header.id_size;
    machine_ptr pc_start, pc_range;
    uint64_t size;
    error = ptr_reader.read(mobj, position, 0, encoding, &pc_start, &size);
    if (error != ZVCRASH_OK) return error;
    position += size;
    // The range is a length: its format only, no base.
    error = ptr_reader.read(mobj, position, 0, encoding & 0x0f, &pc_range, &size);
    if (error != ZVCRASH_OK) return error;
    position += size;
    machine_ptr pc_end;
    // pc_end is exclusive and computed in machine_ptr width, so a range reaching past the top of a
    // 32-bit address space is refused rather than wrapped.
    if (__builtin_add_overflow(pc_start, pc_range, &pc_end)) return ZVCRASH_ERR_INVAL;

    // The FDE's augmentation data, such as an LSDA pointer, is skipped by its length without being
    // read; the instructions follow it.
    if (cie->eh_augmentation.has_eh_augmentation_data) {
        uint64_t augmentation_length;
        error = zvcrash_async_dwarf_read_uleb128(mobj, position, 0, &augmentation_length, &size);
        if (error != ZVCRASH_OK) return error;
        if (__builtin_add_overflow(position, size, &position) || __builtin_add_overflow(position, augmentation_length, &position))
            return ZVCRASH_ERR_INVAL;
    }
    // A field running past the entry's end makes the entry malformed. position equal to end is
    // allowed and leaves zero bytes of instructions.
    if (position > end) return ZVCRASH_ERR_INVAL;

    // fde_offset points past the initial length, while cie_offset points at the CIE's length
    // field, which is what cie_info_init takes once the base is added back.
    fde->fde_offset = content - base;
    fde->fde_length = header.length;
    fde->cie_offset = cie_address - base;
    fde->pc_start = pc_start;
    fde->pc_end = pc_end;
    fde->instructions_offset = position - base;
    fde->instructions_length = end - position;
    return ZVCRASH_OK;
}

}  // namespace

// *cie is zeroed first, so fields of absent parts (address_size before version 4, the augmentation
// flags) read as 0 or false, also after a failure. Versions 1, 3 and 4 are accepted, and an id of
// 0 or all ones is accepted whichever section the entry came from. Letters are read until the
// first unknown one, but the whole augmentation data is still skipped by its declared length.
template <typename machine_ptr>
zvcrash_error_t zvcrash_async_dwarf_cie_info_init(zvcrash_async_dwarf_cie_info<machine_ptr>* cie, const zvcrash_async_mobject* mobj,
                                                  const zvcrash_async_byteorder* byteorder, const gnu_ehptr_reader<machine_ptr>* ptr_reader,
                                                  uint64_t cie_address) {
    zvcrash_async_memset(cie, 0, sizeof(*cie));
    const uint64_t base = zvcrash_async_mobject_base_address(mobj);
    // Offsets are stored relative to base, so an address below it would underflow.
    if (cie_address < base) return ZVCRASH_ERR_INVAL;
    entry_header header;
    zvcrash_error_t error = readEntryHeader(mobj, byteorder, cie_address, &header);
    if (error != ZVCRASH_OK) return error;
    uint64_t content, end;
    if (!entryBounds(cie_address, header, &content, &end)) return ZVCRASH_ERR_INVAL;
    cie->cie_offset = content - base;
    cie->cie_length = header.length;

    if (zvcrash_async_dwarf_read_uintmax(mobj, byteorder, content, 0, header.id_size, &cie->cie_id) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
    // 0 is the .eh_frame CIE id and all ones is the .debug_frame one; anything else means
    // cie_address does not point at a CIE.
    if (cie->cie_id != 0 && cie->cie_id != allOnes(header.id_size)) return ZVCRASH_ERR_INVAL;
    uint64_t position = content + header.id_size;

    if (zvcrash_async_mobject_read_uint8(mobj, position++, 0, &cie->cie_version) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
    if (cie->cie_version != 1 && cie->cie_version != 3 && cie->cie_version != 4) return ZVCRASH_ERR_INVAL;

    // The augmentation string, NUL-terminated inside the entry.
    const uint64_t augmentation = position;
    uint64_t augmentation_length = 0;
    while (true) {
        // Every byte of the string must lie before end, so a string with no NUL inside the entry
        // is malformed.
        if (position >= end) return ZVCRASH_ERR_INVAL;
        uint8_t c;
        if (zvcrash_async_mobject_read_uint8(mobj, position++, 0, &c) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
        if (c == 0) break;
        ++augmentation_length;
    }
    uint8_t first = 0;
    if (augmentation_length > 0) {
        // This byte was already read successfully by the loop, so the result is not checked. Only
        // strings starting with 'z' carry a length that allows skipping their data; others, such
        // as "eh", give ZVCRASH_ERR_NOTSUP. An empty string leaves first at 0, meaning no
        // augmentation data.
        zvcrash_async_mobject_read_uint8(mobj, augmentation, 0, &first);
        if (first != 'z') return ZVCRASH_ERR_NOTSUP;
    }

    // Version 4 places the address and segment sizes before the alignment factors.
    if (cie->cie_version == 4) {
        if (zvcrash_async_mobject_read_uint8(mobj, position++, 0, &cie->address_size) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
        if (zvcrash_async_mobject_read_uint8(mobj, position++, 0, &cie->segment_size) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
    }

    uint64_t size;
    // The three LEB128 fields come in a fixed order, and each advances position by the byte count
    // the reader reports.
    error = zvcrash_async_dwarf_read_uleb128(mobj, position, 0, &cie->code_alignment_factor, &size);
    if (error != ZVCRASH_OK) return error;
    position += size;
    error = zvcrash_async_dwarf_read_sleb128(mobj, position, 0, &cie->data_alignment_factor, &size);
    if (error != ZVCRASH_OK) return error;
    position += size;
    error = zvcrash_async_dwarf_read_uleb128(mobj, position, 0, &cie->return_address_register, &size);
    if (error != ZVCRASH_OK) return error;
    position += size;

    if (first == 'z') {
        auto& aug = cie->eh_augmentation;
        aug.has_eh_augmentation_data = true;
        uint64_t data_length;
        error = zvcrash_async_dwarf_read_uleb128(mobj, position, 0, &data_length, &size);
        if (error != ZVCRASH_OK) return error;
        position += size;
        uint64_t instructions;
        // The initial instructions start here, fixed by the declared data length, however many
        // bytes the letters consume.
        if (__builtin_add_overflow(position, data_length, &instructions)) return ZVCRASH_ERR_INVAL;

        bool known = true;
        // Letter 0 is the 'z', and each following letter consumes its data in order. Example:
        // "zPLR" reads a P encoding and pointer, then an L encoding byte, then an R encoding byte.
        for (uint64_t i = 1; i < augmentation_length && known; ++i) {
            uint8_t c = 0;
            zvcrash_async_mobject_read_uint8(mobj, augmentation, static_cast<int64_t>(i), &c);
            switch (c) {
                case 'L':
                    if (zvcrash_async_mobject_read_uint8(mobj, position++, 0, &aug.lsda_encoding) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
                    aug.has_lsda_encoding = true;
                    break;
                case 'P': {
                    uint8_t encoding;
                    if (zvcrash_async_mobject_read_uint8(mobj, position++, 0, &encoding) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
                    // The indirect bit is removed before the read, so the stored value is the
                    // slot's address, never dereferenced; personality_indirect keeps the bit.
                    const uint8_t indirect = encoding & ZVCRASH_DW_EH_PE_indirect;
                    error = ptr_reader->read(mobj, position, 0, encoding & ~indirect, &aug.personality_address, &size);
                    if (error != ZVCRASH_OK) return error;
                    position += size;
                    aug.has_personality_address = true;
                    aug.personality_indirect = indirect != 0;
                    break;
                }
                case 'R':
                    if (zvcrash_async_mobject_read_uint8(mobj, position++, 0, &aug.pointer_encoding) != ZVCRASH_OK)
                        return ZVCRASH_ERR_INVAL;
                    aug.has_pointer_encoding = true;
                    break;
                case 'S':
                    aug.signal_frame = true;
                    break;
                default:
                    // Later characters cannot be understood without this one.
                    known = false;
                    break;
            }
        }
        // Jumps to the declared end of the data, which also skips any bytes belonging to an
        // unknown letter or those after it.
        position = instructions;
    }

    // A CIE whose fields overrun its stated length is refused; zero bytes of initial instructions
    // are allowed.
    if (position > end) return ZVCRASH_ERR_INVAL;
    cie->initial_instructions_offset = position - base;
    cie->initial_instructions_length = end - position;
    return ZVCRASH_OK;
}

template <typename machine_ptr>
void zvcrash_async_dwarf_cie_info_free(zvcrash_async_dwarf_cie_info<machine_ptr>*) {}

template <typename machine_ptr>
uint64_t zvcrash_async_dwarf_cie_info_instructions_offset(const zvcrash_async_dwarf_cie_info<machine_ptr>* cie) {
    return cie->initial_instructions_offset;
}

template <typename machine_ptr>
uint64_t zvcrash_async_dwarf_cie_info_instructions_length(const zvcrash_async_dwarf_cie_info<machine_ptr>* cie) {
    return cie->initial_instructions_length;
}

// Uses a local CIE and no cache, so the CIE is parsed again on every call and discarded on return.
template <typename machine_ptr>
zvcrash_error_t zvcrash_async_dwarf_fde_info_init(zvcrash_async_dwarf_fde_info<machine_ptr>* fde, const zvcrash_async_mobject* mobj,
                                                  const zvcrash_async_byteorder* byteorder, uint64_t fde_address, bool debug_frame) {
    zvcrash_async_dwarf_cie_info<machine_ptr> cie;
    return parseFde(fde, mobj, byteorder, fde_address, debug_frame, &cie, static_cast<uint64_t*>(nullptr),
                    static_cast<zvcrash_error_t*>(nullptr));
}

// The caller's three pointers become parseFde's cache; cie must be non-null, because parseFde
// writes into it whenever it reparses.
template <typename machine_ptr>
zvcrash_error_t zvcrash_async_dwarf_fde_info_init_with_cie(zvcrash_async_dwarf_fde_info<machine_ptr>* fde,
                                                           const zvcrash_async_mobject* mobj, const zvcrash_async_byteorder* byteorder,
                                                           uint64_t fde_address, bool debug_frame,
                                                           zvcrash_async_dwarf_cie_info<machine_ptr>* cie, uint64_t* cie_address,
                                                           zvcrash_error_t* cie_error) {
    return parseFde(fde, mobj, byteorder, fde_address, debug_frame, cie, cie_address, cie_error);
}

template <typename machine_ptr>
void zvcrash_async_dwarf_fde_info_free(zvcrash_async_dwarf_fde_info<machine_ptr>*) {}

template <typename machine_ptr>
uint64_t zvcrash_async_dwarf_fde_info_instructions_offset(const zvcrash_async_dwarf_fde_info<machine_ptr>* fde) {
    return fde->instructions_offset;
}

template <typename machine_ptr>
uint64_t zvcrash_async_dwarf_fde_info_instructions_length(const zvcrash_async_dwarf_fde_info<machine_ptr>* fde) {
    return fde->instructions_length;
}

// Walks entries from base + offset until the section end, a zero-length terminator, an unreadable
// entry or a covering FDE. CIEs are skipped by their length, and every FDE on the way is fully
// parsed. The first FDE that fails to parse ends the search with its error instead of being
// skipped.
template <typename machine_ptr>
zvcrash_error_t zvcrash_async_dwarf_frame_reader_find_fde(const zvcrash_async_dwarf_frame_reader* reader, uint64_t offset, machine_ptr pc,
                                                          zvcrash_async_dwarf_fde_info<machine_ptr>* fde) {
    // The reader's declared width and machine_ptr must agree, for example m64 true with unsigned
    // long long.
    if (reader->m64 != (sizeof(machine_ptr) == 8)) return ZVCRASH_ERR_INVAL;
    const zvcrash_async_mobject* mobj = reader->mobj;
    const uint64_t base = zvcrash_async_mobject_base_address(mobj);
    const uint64_t end = base + zvcrash_async_mobject_length(mobj);
    uint64_t position;
    // offset must fall inside the section; an offset equal to its length is refused as invalid,
    // not reported as not found.
    if (__builtin_add_overflow(base, offset, &position) || position >= end) return ZVCRASH_ERR_INVAL;

    // FDEs share few CIEs, usually in a run: keep the last one parsed instead of parsing it again
    // for every FDE on the way.
    zvcrash_async_dwarf_cie_info<machine_ptr> cie;
    // The all-ones start stands for no CIE parsed yet. The first FDE whose CIE lies elsewhere
    // parses it and replaces cached_error.
    uint64_t cached_cie_address = ~static_cast<uint64_t>(0);
    zvcrash_error_t cached_error = ZVCRASH_ERR_UNKNOWN;

    while (position < end) {
        entry_header header;
        if (readEntryHeader(mobj, reader->byteorder, position, &header) != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
        // A zero length is the terminator, and the search stops there even if bytes follow.
        if (header.length == 0) return ZVCRASH_ERR_NOTFOUND;
        uint64_t content, next;
        if (!entryBounds(position, header, &content, &next)) return ZVCRASH_ERR_INVAL;
        uint64_t id;
        if (zvcrash_async_dwarf_read_uintmax(mobj, reader->byteorder, content, 0, header.id_size, &id) != ZVCRASH_OK)
            return ZVCRASH_ERR_INVAL;
        // In .debug_frame a CIE's id is all ones and an FDE's field is a CIE offset, which may be
        // 0; in .eh_frame a CIE has id 0 and an FDE's field is a back distance.
        const bool is_cie = reader->debug_frame ? id == allOnes(header.id_size) : id == 0;
        if (!is_cie) {
            zvcrash_error_t error =
                parseFde(fde, mobj, reader->byteorder, position, reader->debug_frame, &cie, &cached_cie_address, &cached_error);
            if (error != ZVCRASH_OK) return error;
            // pc_end is exclusive, so pc equal to pc_end moves on to later entries.
            if (fde->pc_start <= pc && pc < fde->pc_end) return ZVCRASH_OK;
        }
        // A next that lies beyond the section end just ends the loop with ZVCRASH_ERR_NOTFOUND.
        position = next;
    }
    return ZVCRASH_ERR_NOTFOUND;
}

// Reads the header in this order: version, three encoding bytes, the .eh_frame pointer (decoded
// only to step over it), the entry count, then the sorted table of (initial location, FDE address)
// pairs stored as signed 32-bit offsets from hdr's base. A binary search picks a single candidate,
// which is parsed without the CIE cache and must cover pc. A table that points pc at the wrong FDE
// therefore gives ZVCRASH_ERR_NOTFOUND.
template <typename machine_ptr>
zvcrash_error_t zvcrash_async_dwarf_frame_reader_find_fde_indexed(const zvcrash_async_dwarf_frame_reader* reader,
                                                                  const zvcrash_async_mobject* hdr, machine_ptr pc,
                                                                  zvcrash_async_dwarf_fde_info<machine_ptr>* fde) {
    if (reader->m64 != (sizeof(machine_ptr) == 8)) return ZVCRASH_ERR_INVAL;
    const uint64_t hdr_base = zvcrash_async_mobject_base_address(hdr);
    uint8_t version, frame_encoding, count_encoding, table_encoding;
    if (zvcrash_async_mobject_read_uint8(hdr, hdr_base, 0, &version) != ZVCRASH_OK ||
        zvcrash_async_mobject_read_uint8(hdr, hdr_base, 1, &frame_encoding) != ZVCRASH_OK ||
        zvcrash_async_mobject_read_uint8(hdr, hdr_base, 2, &count_encoding) != ZVCRASH_OK ||
        zvcrash_async_mobject_read_uint8(hdr, hdr_base, 3, &table_encoding) != ZVCRASH_OK)
        return ZVCRASH_ERR_INVAL;
    if (version != 1) return ZVCRASH_ERR_NOTSUP;
    // Only the fixed-size table (pairs of signed 32-bit offsets from the header) can be searched
    // without reading it through.
    if (table_encoding != (ZVCRASH_DW_EH_PE_datarel | ZVCRASH_DW_EH_PE_sdata4)) return ZVCRASH_ERR_NOTSUP;

    gnu_ehptr_reader<machine_ptr> ptr_reader(reader->byteorder);
    // The data base lets the frame pointer and count fields be decoded in a datarel form relative
    // to the header's start; table entries are decoded by hand below.
    ptr_reader.set_data_base(static_cast<machine_ptr>(hdr_base));
    uint64_t position = hdr_base + 4;
    machine_ptr ignored, count;
    uint64_t size;
    // Only stepped over, because the section is reached through reader->mobj instead.
    zvcrash_error_t error = ptr_reader.read(hdr, position, 0, frame_encoding, &ignored, &size);
    if (error != ZVCRASH_OK) return error;
    position += size;
    error = ptr_reader.read(hdr, position, 0, count_encoding, &count, &size);
    if (error != ZVCRASH_OK) return error;
    position += size;
    if (count == 0) return ZVCRASH_ERR_NOTFOUND;
    // All count eight-byte pairs must be mapped before searching, which is why the lambda below
    // ignores its read results. A table that cannot be mapped gives ZVCRASH_ERR_INVAL.
    if (zvcrash_async_mobject_remap_address(hdr, position, 0, static_cast<size_t>(count) * 8) == nullptr) return ZVCRASH_ERR_INVAL;

    // Decodes pair index as sign-extended 32-bit values, so 0xfffffff0 becomes -16.
    auto entry = [&](uint64_t index, int64_t* location, int64_t* address) {
        uint32_t a = 0, b = 0;
        zvcrash_async_mobject_read_uint32(hdr, reader->byteorder, position, static_cast<int64_t>(index * 8), &a);
        zvcrash_async_mobject_read_uint32(hdr, reader->byteorder, position, static_cast<int64_t>(index * 8 + 4), &b);
        *location = static_cast<int32_t>(a);
        *address = static_cast<int32_t>(b);
    };
    // The last entry whose start is at or below pc.
    const int64_t target = static_cast<int64_t>(static_cast<uint64_t>(pc) - hdr_base);
    // target is pc as a signed distance from the header, the same measure the table's locations
    // use.
    uint64_t low = 0, high = count;
    // Keeps entry low at or below target (unless low is still 0) and entry high above it (unless
    // high is count). Example: with locations -0x100, 0, 0x200 and target 0x50, middle 1 gives low
    // 1, middle 2 gives high 2, and entry 1 is chosen.
    while (high - low > 1) {
        const uint64_t middle = low + (high - low) / 2;
        int64_t location, address;
        entry(middle, &location, &address);
        if (location <= target)
            low = middle;
        else
            high = middle;
    }
    int64_t location, address;
    entry(low, &location, &address);
    // Only possible with low at 0, when pc lies below the first entry's location.
    if (location > target) return ZVCRASH_ERR_NOTFOUND;

    // address is signed, so adding its uint64_t form wraps around to subtract a negative offset.
    const uint64_t fde_address = hdr_base + static_cast<uint64_t>(address);
    const uint64_t base = zvcrash_async_mobject_base_address(reader->mobj);
    // The candidate must lie inside the reader's section before it is parsed.
    if (fde_address < base || fde_address >= base + zvcrash_async_mobject_length(reader->mobj)) return ZVCRASH_ERR_INVAL;
    error = zvcrash_async_dwarf_fde_info_init(fde, reader->mobj, reader->byteorder, fde_address, reader->debug_frame);
    if (error != ZVCRASH_OK) return error;
    if (fde->pc_start <= pc && pc < fde->pc_end) return ZVCRASH_OK;
    return ZVCRASH_ERR_NOTFOUND;
}

// Explicit instantiations keep the template definitions in this file. Each P must list every
// template above with its exact signature, or callers fail to link.
#define ZVCRASH_DWARF_FRAME_READER_INSTANCES(P)                                                                                            \
    template struct zvcrash_async_dwarf_cie_info<P>;                                                                                       \
    template struct zvcrash_async_dwarf_fde_info<P>;                                                                                       \
    template zvcrash_error_t zvcrash_async_dwarf_cie_info_init<P>(zvcrash_async_dwarf_cie_info<P>*, const zvcrash_async_mobject*,          \
                                                                  const zvcrash_async_byteorder*, const gnu_ehptr_reader<P>*, uint64_t);   \
    template void zvcrash_async_dwarf_cie_info_free<P>(zvcrash_async_dwarf_cie_info<P>*);                                                  \
    template uint64_t zvcrash_async_dwarf_cie_info_instructions_offset<P>(const zvcrash_async_dwarf_cie_info<P>*);                         \
    template uint64_t zvcrash_async_dwarf_cie_info_instructions_length<P>(const zvcrash_async_dwarf_cie_info<P>*);                         \
    template zvcrash_error_t zvcrash_async_dwarf_fde_info_init<P>(zvcrash_async_dwarf_fde_info<P>*, const zvcrash_async_mobject*,          \
                                                                  const zvcrash_async_byteorder*, uint64_t, bool);                         \
    template zvcrash_error_t zvcrash_async_dwarf_fde_info_init_with_cie<P>(zvcrash_async_dwarf_fde_info<P>*, const zvcrash_async_mobject*, \
                                                                           const zvcrash_async_byteorder*, uint64_t, bool,                 \
                                                                           zvcrash_async_dwarf_cie_info<P>*, uint64_t*, zvcrash_error_t*); \
    template void zvcrash_async_dwarf_fde_info_free<P>(zvcrash_async_dwarf_fde_info<P>*);                                                  \
    template uint64_t zvcrash_async_dwarf_fde_info_instructions_offset<P>(const zvcrash_async_dwarf_fde_info<P>*);                         \
    template uint64_t zvcrash_async_dwarf_fde_info_instructions_length<P>(const zvcrash_async_dwarf_fde_info<P>*);                         \
    template zvcrash_error_t zvcrash_async_dwarf_frame_reader_find_fde<P>(const zvcrash_async_dwarf_frame_reader*, uint64_t, P,            \
                                                                          zvcrash_async_dwarf_fde_info<P>*);                               \
    template zvcrash_error_t zvcrash_async_dwarf_frame_reader_find_fde_indexed<P>(                                                         \
        const zvcrash_async_dwarf_frame_reader*, const zvcrash_async_mobject*, P, zvcrash_async_dwarf_fde_info<P>*);

// unsigned int serves 32-bit pointers and unsigned long long 64-bit ones, matching the m64 check
// in both searches.
ZVCRASH_DWARF_FRAME_READER_INSTANCES(unsigned int)
ZVCRASH_DWARF_FRAME_READER_INSTANCES(unsigned long long)

}  // namespace zvcrash::async
