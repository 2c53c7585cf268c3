/*
 * Reads a Mach-O image out of another task's memory. Init copies the header, picks byte order and
 * 32- or 64-bit layout from the magic, maps the load commands into load_cmds and takes the slide
 * from the __TEXT segment. Later queries walk those commands through
 * zvcrash_async_macho_next_command, which bounds-checks each one, and read every multi-byte field
 * through the image's byteorder. A symtab reader maps __LINKEDIT to find the symbol and string
 * tables; symbol lookup by pc or name builds on it. A string is mapped lazily, one more page at a
 * time until its NUL is reached.
 */
#include "crashreporter/async/images/zvcrash_async_macho.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSegmentCommandSize32 = sizeof(zvcrash_async_macho_segment_command);
constexpr size_t kSegmentCommandSize64 = sizeof(zvcrash_async_macho_segment_command_64);
constexpr size_t kSectionSize32 = sizeof(zvcrash_async_macho_section);
constexpr size_t kSectionSize64 = sizeof(zvcrash_async_macho_section_64);

uint32_t segmentCommandType(const zvcrash_async_macho* image) {
    return image->m64 ? ZVCRASH_MACHO_LC_SEGMENT_64 : ZVCRASH_MACHO_LC_SEGMENT;
}
size_t segmentCommandSize(const zvcrash_async_macho* image) { return image->m64 ? kSegmentCommandSize64 : kSegmentCommandSize32; }
size_t nlistSize(const zvcrash_async_macho* image) {
    return image->m64 ? sizeof(zvcrash_async_macho_nlist_64) : sizeof(zvcrash_async_macho_nlist);
}

// True only when length bytes from pointer, a local address, lie inside the mapped load commands.
bool insideCommands(const zvcrash_async_macho* image, const void* pointer, size_t length) {
    return zvcrash_async_mobject_verify_local_pointer(&image->load_cmds, reinterpret_cast<uintptr_t>(pointer), 0, length);
}

// The fields of a segment command of either width, in host order.
struct SegmentFields {
    uint64_t vmaddr;
    uint64_t vmsize;
    uint64_t fileoff;
    uint64_t filesize;
    // Number of section records that directly follow this segment command in the load commands.
    uint32_t nsects;
};

// The caller has checked that the whole command lies in the mapping.
SegmentFields readSegment(const zvcrash_async_macho* image, const void* command) {
    const zvcrash_async_byteorder* order = image->byteorder;
    SegmentFields fields{};
    // The 32-bit command's 32-bit addresses and sizes are widened here so callers handle one
    // layout.
    if (image->m64) {
        zvcrash_async_macho_segment_command_64 segment;
        // Copying into a local means the fields are never read through a possibly misaligned
        // pointer into the mapping.
        zvcrash_async_memcpy(&segment, command, sizeof(segment));
        fields = {order->swap64(segment.vmaddr), order->swap64(segment.vmsize), order->swap64(segment.fileoff),
                  order->swap64(segment.filesize), order->swap32(segment.nsects)};
    } else {
        zvcrash_async_macho_segment_command segment;
        zvcrash_async_memcpy(&segment, command, sizeof(segment));
        fields = {order->swap32(segment.vmaddr), order->swap32(segment.vmsize), order->swap32(segment.fileoff),
                  order->swap32(segment.filesize), order->swap32(segment.nsects)};
    }
    return fields;
}

// The segment name sits at byte 8 in both widths.
bool segmentNamed(const void* command, const char* segname) {
    // At most 16 bytes are compared, the fixed width of the name field, so a name filling all 16
    // bytes without a NUL still matches.
    return zvcrash_async_strncmp(static_cast<const char*>(command) + 8, segname, 16) == 0;
}

// Frees the only allocation init makes before load_cmds is mapped; paths that mapped load_cmds
// free it separately first.
void releaseInit(zvcrash_async_macho* image) {
    std::free(image->name);
    image->name = nullptr;
}

}  // namespace

zvcrash_error_t zvcrash_async_macho_init(zvcrash_async_macho* image, zvcrash_async_task_t task, const char* path, uint64_t header_address) {
    // Zeroing first leaves every field defined on each error path, with name the only thing
    // releaseInit must release.
    zvcrash_async_memset(image, 0, sizeof(*image));
    image->task = task;
    image->header_addr = header_address;
    // A null path is stored as an empty string, so after a successful strdup name is never null.
    image->name = strdup(path != nullptr ? path : "");
    if (image->name == nullptr) return ZVCRASH_ERR_NOMEM;

    // The raw header stays in the image's byte order; ncmds and the other fields are swapped each
    // time they are read.
    if (zvcrash_async_task_memcpy(task, header_address, 0, &image->header, sizeof(image->header)) != ZVCRASH_OK) {
        releaseInit(image);
        return ZVCRASH_ERR_INTERNAL;
    }
    // The CIGAM values are the magics seen byte-reversed, meaning the image uses the other byte
    // order; any other magic rejects the image.
    switch (image->header.magic) {
        case ZVCRASH_MACHO_MAGIC_32:
            image->byteorder = zvcrash_async_byteorder_direct();
            image->m64 = false;
            // 28 and 32 are the sizes of the 32- and 64-bit Mach-O headers, which is where the
            // load commands begin.
            image->header_size = 28;
            break;
        case ZVCRASH_MACHO_CIGAM_32:
            image->byteorder = zvcrash_async_byteorder_swapped();
            image->m64 = false;
            image->header_size = 28;
            break;
        case ZVCRASH_MACHO_MAGIC_64:
            image->byteorder = zvcrash_async_byteorder_direct();
            image->m64 = true;
            image->header_size = 32;
            break;
        case ZVCRASH_MACHO_CIGAM_64:
            image->byteorder = zvcrash_async_byteorder_swapped();
            image->m64 = true;
            image->header_size = 32;
            break;
        default:
            releaseInit(image);
            return ZVCRASH_ERR_INVAL;
    }
    image->ncmds = image->byteorder->swap32(image->header.ncmds);
    const uint32_t sizeofcmds = image->byteorder->swap32(image->header.sizeofcmds);

    uint64_t commandsAddress;
    // The commands start right after the header; if applying header_size to the address fails, the
    // image is rejected.
    if (!zvcrash_async_address_apply_offset(header_address, image->header_size, &commandsAddress)) {
        releaseInit(image);
        return ZVCRASH_ERR_INVAL;
    }
    // sizeofcmds comes from the image and bounds every later command walk over load_cmds.
    zvcrash_error_t error = zvcrash_async_mobject_init(&image->load_cmds, task, commandsAddress, sizeofcmds, true);
    if (error != ZVCRASH_OK) {
        releaseInit(image);
        return error;
    }

    const uint32_t segmentType = segmentCommandType(image);
    // The first __TEXT segment sets the text range and slide, and the image is accepted as soon as
    // it is found.
    for (const void* command = zvcrash_async_macho_next_command_type(image, nullptr, segmentType); command != nullptr;
         command = zvcrash_async_macho_next_command_type(image, command, segmentType)) {
        // A segment command too short for the full segment layout ends the search, which then
        // fails with INVAL.
        if (!insideCommands(image, command, segmentCommandSize(image))) break;
        if (!segmentNamed(command, "__TEXT")) continue;
        const SegmentFields text = readSegment(image, command);
        image->text_vmaddr = text.vmaddr;
        image->text_size = text.vmsize;
        // Slide is where the header sits minus where __TEXT asked to be; e.g. vmaddr 0x100000000
        // loaded at 0x100004000 gives a slide of 0x4000.
        image->vmaddr_slide = static_cast<int64_t>(header_address - text.vmaddr);
        return ZVCRASH_OK;
    }
    zvcrash_async_mobject_free(&image->load_cmds);
    releaseInit(image);
    return ZVCRASH_ERR_INVAL;
}

void zvcrash_async_macho_free(zvcrash_async_macho* image) {
    zvcrash_async_mobject_free(&image->load_cmds);
    std::free(image->name);
    image->name = nullptr;
}

const zvcrash_async_byteorder* zvcrash_async_macho_byteorder(const zvcrash_async_macho* image) { return image->byteorder; }
const zvcrash_async_macho_header_t* zvcrash_async_macho_header(const zvcrash_async_macho* image) { return &image->header; }
uint32_t zvcrash_async_macho_header_size(const zvcrash_async_macho* image) { return image->header_size; }
uint32_t zvcrash_async_macho_swap32_field_a(const zvcrash_async_macho* image) { return image->byteorder->swap32(image->header.cputype); }
uint32_t zvcrash_async_macho_swap32_field_b(const zvcrash_async_macho* image) { return image->byteorder->swap32(image->header.cpusubtype); }

bool zvcrash_async_macho_contains_address(const zvcrash_async_macho* image, uint64_t address) {
    // The lower-bound check runs first, so the subtraction cannot wrap; e.g. header 0x1000 with
    // text_size 0x100 contains 0x10ff but not 0x1100 or 0xfff.
    return address >= image->header_addr && address - image->header_addr < image->text_size;
}

// Walks the commands as a chain of cmdsize steps and returns a local pointer into load_cmds, or
// null at the end; each command returned has its whole cmdsize inside the mapping.
const void* zvcrash_async_macho_next_command(const zvcrash_async_macho* image, const void* previous) {
    const zvcrash_async_mobject* commands = &image->load_cmds;
    uintptr_t next;
    if (previous == nullptr) {
        if (commands->length < sizeof(zvcrash_async_macho_load_command)) return nullptr;
        next = commands->address;
    } else {
        // previous was returned by this walk, so its header and size are inside the mapping.
        zvcrash_async_macho_load_command header;
        zvcrash_async_memcpy(&header, previous, sizeof(header));
        const uint32_t size = image->byteorder->swap32(header.cmdsize);
        // A step whose addition overflows ends the walk instead of wrapping to a low address.
        if (__builtin_add_overflow(reinterpret_cast<uintptr_t>(previous), static_cast<uintptr_t>(size), &next)) return nullptr;
    }
    // A step that reaches or passes the end of the mapped commands ends the walk.
    if (next >= commands->address + commands->length) return nullptr;
    if (!zvcrash_async_mobject_verify_local_pointer(commands, next, 0, sizeof(zvcrash_async_macho_load_command))) return nullptr;
    zvcrash_async_macho_load_command header;
    zvcrash_async_memcpy(&header, reinterpret_cast<const void*>(next), sizeof(header));
    const uint32_t size = image->byteorder->swap32(header.cmdsize);
    // A cmdsize smaller than the load_command header ends the walk; zero would otherwise return
    // the same command forever.
    if (size < sizeof(zvcrash_async_macho_load_command)) return nullptr;
    if (!zvcrash_async_mobject_verify_local_pointer(commands, next, 0, size)) return nullptr;
    return reinterpret_cast<const void*>(next);
}

// Filters next_command by type; passing the previous match resumes the search after it.
const void* zvcrash_async_macho_next_command_type(const zvcrash_async_macho* image, const void* previous, uint32_t type) {
    for (const void* command = zvcrash_async_macho_next_command(image, previous); command != nullptr;
         command = zvcrash_async_macho_next_command(image, command)) {
        zvcrash_async_macho_load_command header;
        zvcrash_async_memcpy(&header, command, sizeof(header));
        if (image->byteorder->swap32(header.cmd) == type) return command;
    }
    return nullptr;
}

const void* zvcrash_async_macho_find_command(const zvcrash_async_macho* image, uint32_t type) {
    return zvcrash_async_macho_next_command_type(image, nullptr, type);
}

// Looks only at segment commands of the image's width; one too short for the full layout ends the
// search with null rather than being skipped.
const void* zvcrash_async_macho_find_segment_cmd(const zvcrash_async_macho* image, const char* segname) {
    const uint32_t type = segmentCommandType(image);
    for (const void* command = zvcrash_async_macho_next_command_type(image, nullptr, type); command != nullptr;
         command = zvcrash_async_macho_next_command_type(image, command, type)) {
        if (!insideCommands(image, command, segmentCommandSize(image))) return nullptr;
        if (segmentNamed(command, segname)) return command;
    }
    return nullptr;
}

// Maps the segment at vmaddr plus slide for vmsize bytes and keeps fileoff and filesize so file
// offsets inside it, such as the symbol table's, can be turned into addresses.
zvcrash_error_t zvcrash_async_macho_map_segment(const zvcrash_async_macho* image, const char* segname,
                                                zvcrash_async_macho_segment* segment) {
    const void* command = zvcrash_async_macho_find_segment_cmd(image, segname);
    if (command == nullptr) return ZVCRASH_ERR_NOTFOUND;
    const SegmentFields fields = readSegment(image, command);
    zvcrash_error_t error = zvcrash_async_mobject_init(&segment->mobj, image->task,
                                                       fields.vmaddr + static_cast<uint64_t>(image->vmaddr_slide), fields.vmsize, false);
    if (error != ZVCRASH_OK) return error;
    segment->fileoff = fields.fileoff;
    segment->filesize = fields.filesize;
    return ZVCRASH_OK;
}

void zvcrash_async_macho_mapped_segment_free(zvcrash_async_macho_segment* segment) { zvcrash_async_mobject_free(&segment->mobj); }

// Section records sit right after the segment command; each is checked to lie inside load_cmds
// before its name is compared, and the first match is mapped at its address plus slide.
zvcrash_error_t zvcrash_async_macho_map_section(const zvcrash_async_macho* image, const char* segname, const char* sectname,
                                                zvcrash_async_mobject* mobj) {
    const void* command = zvcrash_async_macho_find_segment_cmd(image, segname);
    if (command == nullptr) return ZVCRASH_ERR_NOTFOUND;
    const SegmentFields fields = readSegment(image, command);
    const size_t sectionSize = image->m64 ? kSectionSize64 : kSectionSize32;
    const uintptr_t first = reinterpret_cast<uintptr_t>(command) + segmentCommandSize(image);
    for (uint32_t i = 0; i < fields.nsects; ++i) {
        // The offset is i * sectionSize in 64 bits, so no 32-bit nsects can overflow it.
        const int64_t offset = static_cast<int64_t>(i) * static_cast<int64_t>(sectionSize);
        if (!zvcrash_async_mobject_verify_local_pointer(&image->load_cmds, first, offset, sectionSize)) return ZVCRASH_ERR_INVAL;
        const char* record = reinterpret_cast<const char*>(first + static_cast<uintptr_t>(offset));
        if (zvcrash_async_strncmp(record, sectname, 16) != 0) continue;
        uint64_t address;
        uint64_t size;
        if (image->m64) {
            zvcrash_async_macho_section_64 section;
            zvcrash_async_memcpy(&section, record, sizeof(section));
            address = image->byteorder->swap64(section.addr);
            size = image->byteorder->swap64(section.size);
        } else {
            zvcrash_async_macho_section section;
            zvcrash_async_memcpy(&section, record, sizeof(section));
            address = image->byteorder->swap32(section.addr);
            size = image->byteorder->swap32(section.size);
        }
        return zvcrash_async_mobject_init(mobj, image->task, address + static_cast<uint64_t>(image->vmaddr_slide), size, true);
    }
    return ZVCRASH_ERR_NOTFOUND;
}

// Requires LC_SYMTAB; LC_DYSYMTAB is optional and, when present, splits the table into global and
// local ranges. Both commands are copied out only after their full size is checked to fit.
zvcrash_error_t zvcrash_async_macho_symtab_reader_init(zvcrash_async_macho_symtab_reader* reader, const zvcrash_async_macho* image) {
    zvcrash_async_memset(reader, 0, sizeof(*reader));
    reader->image = image;
    const zvcrash_async_byteorder* order = image->byteorder;

    const void* symtabCommand = zvcrash_async_macho_find_command(image, ZVCRASH_MACHO_LC_SYMTAB);
    if (symtabCommand == nullptr) return ZVCRASH_ERR_NOTFOUND;
    if (!insideCommands(image, symtabCommand, sizeof(zvcrash_async_macho_symtab_command))) return ZVCRASH_ERR_INVAL;
    zvcrash_async_macho_symtab_command symtab;
    zvcrash_async_memcpy(&symtab, symtabCommand, sizeof(symtab));

    const void* dysymtabCommand = zvcrash_async_macho_find_command(image, ZVCRASH_MACHO_LC_DYSYMTAB);
    zvcrash_async_macho_dysymtab_command dysymtab{};
    if (dysymtabCommand != nullptr) {
        if (!insideCommands(image, dysymtabCommand, sizeof(dysymtab))) return ZVCRASH_ERR_INVAL;
        zvcrash_async_memcpy(&dysymtab, dysymtabCommand, sizeof(dysymtab));
    }

    // From here on each failure releases the linkedit mapping itself; on success the caller frees
    // it with symtab_reader_free.
    if (zvcrash_async_macho_map_segment(image, "__LINKEDIT", &reader->linkedit) != ZVCRASH_OK) return ZVCRASH_ERR_INTERNAL;
    const zvcrash_async_mobject* linkedit = &reader->linkedit.mobj;
    const uint64_t entrySize = nlistSize(image);
    const uint32_t nsyms = order->swap32(symtab.nsyms);
    // symoff and stroff are file offsets; minus the segment's fileoff they become offsets into the
    // mapped __LINKEDIT, e.g. fileoff 0x8000 and symoff 0x8200 put the symbols 0x200 past its
    // start.
    const uint64_t symbolsAddress = linkedit->task_address + (order->swap32(symtab.symoff) - reader->linkedit.fileoff);
    const uint64_t stringsAddress = linkedit->task_address + (order->swap32(symtab.stroff) - reader->linkedit.fileoff);
    const uint32_t stringsSize = order->swap32(symtab.strsize);
    reader->symtab = zvcrash_async_mobject_remap_address(linkedit, symbolsAddress, 0, nsyms * entrySize);
    reader->string_table = static_cast<const char*>(zvcrash_async_mobject_remap_address(linkedit, stringsAddress, 0, stringsSize));
    // A null from either remap fails the init, so both table pointers are non-null after success.
    if (reader->symtab == nullptr || reader->string_table == nullptr) {
        zvcrash_async_macho_mapped_segment_free(&reader->linkedit);
        return ZVCRASH_ERR_INTERNAL;
    }
    reader->nsyms = nsyms;
    reader->string_table_size = stringsSize;

    if (dysymtabCommand != nullptr) {
        const uint64_t firstGlobal = order->swap32(dysymtab.iextdefsym);
        const uint64_t globals = order->swap32(dysymtab.nextdefsym);
        const uint64_t firstLocal = order->swap32(dysymtab.ilocalsym);
        const uint64_t locals = order->swap32(dysymtab.nlocalsym);
        // Both ranges must end within nsyms; the sums are 64-bit, so two 32-bit counts cannot wrap
        // past the check. E.g. nsyms 100, iextdefsym 90, nextdefsym 20 is rejected.
        if (nsyms < firstGlobal + globals || nsyms < firstLocal + locals) {
            zvcrash_async_macho_mapped_segment_free(&reader->linkedit);
            return ZVCRASH_ERR_INVAL;
        }
        // Without LC_DYSYMTAB the global and local pointers and counts stay zero from the memset,
        // which find_symbol_by_pc treats as "scan the whole table".
        const auto* base = static_cast<const uint8_t*>(reader->symtab);
        reader->symtab_global = base + firstGlobal * entrySize;
        reader->nsyms_global = static_cast<uint32_t>(globals);
        reader->symtab_local = base + firstLocal * entrySize;
        reader->nsyms_local = static_cast<uint32_t>(locals);
    }
    return ZVCRASH_OK;
}

// Copies out entry index of table and swaps its multi-byte fields; n_type and n_sect are single
// bytes. The caller keeps index below the count of the table it passes.
zvcrash_async_macho_symtab_entry zvcrash_async_macho_symtab_reader_read(const zvcrash_async_macho_symtab_reader* reader, const void* table,
                                                                        uint32_t index) {
    const zvcrash_async_byteorder* order = reader->image->byteorder;
    zvcrash_async_macho_symtab_entry entry{};
    if (reader->image->m64) {
        zvcrash_async_macho_nlist_64 raw;
        zvcrash_async_memcpy(&raw, static_cast<const uint8_t*>(table) + static_cast<size_t>(index) * sizeof(raw), sizeof(raw));
        entry = {order->swap32(raw.n_strx), raw.n_type, raw.n_sect, order->swap16(raw.n_desc), order->swap64(raw.n_value), 0};
    } else {
        zvcrash_async_macho_nlist raw;
        zvcrash_async_memcpy(&raw, static_cast<const uint8_t*>(table) + static_cast<size_t>(index) * sizeof(raw), sizeof(raw));
        entry = {order->swap32(raw.n_strx), raw.n_type, raw.n_sect, order->swap16(raw.n_desc), order->swap32(raw.n_value), 0};
    }
    entry.normalized_value = entry.n_value;
    // normalized_value carries the Thumb-definition flag as bit 0: a Thumb symbol with n_value
    // 0x1000 normalises to 0x1001.
    if ((entry.n_desc & ZVCRASH_MACHO_N_ARM_THUMB_DEF) != 0) entry.normalized_value |= 1;
    return entry;
}

const char* zvcrash_async_macho_symtab_reader_symbol_name(const zvcrash_async_macho_symtab_reader* reader, uint32_t n_strx) {
    // The name is returned only if a NUL lies before the table's end, so it reads as a C string
    // inside the mapping; an offset at or past the end gives null.
    if (n_strx >= reader->string_table_size) return nullptr;
    for (size_t i = n_strx; i < reader->string_table_size; ++i) {
        if (reader->string_table[i] == '\0') return reader->string_table + n_strx;
    }
    return nullptr;
}

void zvcrash_async_macho_symtab_reader_free(zvcrash_async_macho_symtab_reader* reader) {
    zvcrash_async_macho_mapped_segment_free(&reader->linkedit);
}

namespace {

// Counts only non-debugging entries whose type is section-defined, i.e. symbols with an address in
// a section.
bool definedInSection(const zvcrash_async_macho_symtab_entry& entry) {
    return (entry.n_type & (ZVCRASH_MACHO_N_STAB | ZVCRASH_MACHO_N_TYPE)) == ZVCRASH_MACHO_N_SECT;
}

struct BestSymbol {
    bool found = false;
    uint64_t address = 0;
    zvcrash_async_macho_symtab_entry entry{};
};

// Keeps the symbol that starts highest at or below pc, its address being its value moved by the
// slide: compared where it lies in memory, so that a value the slide takes below zero or past the
// top of the address space is no candidate rather than a wrapped one. Safe at crash time.
void scanForPc(const zvcrash_async_macho_symtab_reader* reader, const void* table, uint32_t count, uint64_t pc, int64_t slide,
               BestSymbol* best) {
    for (uint32_t i = 0; i < count; ++i) {
        const zvcrash_async_macho_symtab_entry entry = zvcrash_async_macho_symtab_reader_read(reader, table, i);
        uint64_t address = 0;
        if (!definedInSection(entry) || !zvcrash_async_address_apply_offset(entry.n_value, slide, &address) || address > pc) continue;
        // Strictly greater: the first of equal values stays.
        if (!best->found || address > best->address) {
            best->found = true;
            best->address = address;
            best->entry = entry;
        }
    }
}

}  // namespace

// Builds a fresh reader per call and reports the nearest symbol at or below pc; the name passed to
// callback points into the mapped string table and is released right after callback returns.
zvcrash_error_t zvcrash_async_macho_find_symbol_by_pc(const zvcrash_async_macho* image, uint64_t pc,
                                                      zvcrash_async_macho_found_symbol_cb callback, void* context) {
    zvcrash_async_macho_symtab_reader reader;
    zvcrash_error_t error = zvcrash_async_macho_symtab_reader_init(&reader, image);
    if (error != ZVCRASH_OK) return error;
    BestSymbol best;
    // With both dysymtab ranges non-empty only globals and locals are scanned, globals first, so a
    // global wins a tie at equal addresses; otherwise the whole table is scanned.
    if (reader.nsyms_global > 0 && reader.nsyms_local > 0) {
        scanForPc(&reader, reader.symtab_global, reader.nsyms_global, pc, image->vmaddr_slide, &best);
        scanForPc(&reader, reader.symtab_local, reader.nsyms_local, pc, image->vmaddr_slide, &best);
    } else {
        scanForPc(&reader, reader.symtab, reader.nsyms, pc, image->vmaddr_slide, &best);
    }
    if (!best.found) {
        zvcrash_async_macho_symtab_reader_free(&reader);
        return ZVCRASH_ERR_NOTFOUND;
    }
    const char* name = zvcrash_async_macho_symtab_reader_symbol_name(&reader, best.entry.n_strx);
    if (name == nullptr) {
        zvcrash_async_macho_symtab_reader_free(&reader);
        return ZVCRASH_ERR_INVAL;
    }
    // The Thumb bit of the normalised value on top of the address.
    callback(best.address + (best.entry.normalized_value - best.entry.n_value), name, context);
    zvcrash_async_macho_symtab_reader_free(&reader);
    return ZVCRASH_OK;
}

// Scans the whole table and returns the first section-defined symbol with exactly this name, as
// normalized_value plus slide, so a Thumb symbol keeps bit 0.
zvcrash_error_t zvcrash_async_macho_find_symbol_by_name(const zvcrash_async_macho* image, const char* name, uint64_t* address) {
    zvcrash_async_macho_symtab_reader reader;
    zvcrash_error_t error = zvcrash_async_macho_symtab_reader_init(&reader, image);
    if (error != ZVCRASH_OK) return error;
    for (uint32_t i = 0; i < reader.nsyms; ++i) {
        const zvcrash_async_macho_symtab_entry entry = zvcrash_async_macho_symtab_reader_read(&reader, reader.symtab, i);
        if (!definedInSection(entry)) continue;
        const char* candidate = zvcrash_async_macho_symtab_reader_symbol_name(&reader, entry.n_strx);
        if (candidate == nullptr || zvcrash_async_strcmp(candidate, name) != 0) continue;
        *address = entry.normalized_value + static_cast<uint64_t>(image->vmaddr_slide);
        zvcrash_async_macho_symtab_reader_free(&reader);
        return ZVCRASH_OK;
    }
    zvcrash_async_macho_symtab_reader_free(&reader);
    return ZVCRASH_ERR_NOTFOUND;
}

// Only records the image and address; nothing is mapped until the length or pointer is first
// requested.
zvcrash_error_t zvcrash_async_macho_string_init(zvcrash_async_macho_string* string, const zvcrash_async_macho* image, uint64_t address) {
    zvcrash_async_memset(string, 0, sizeof(*string));
    string->image = image;
    string->address = address;
    string->mapped = false;
    return ZVCRASH_OK;
}

namespace {

constexpr uint64_t kStringPage = 4096;

// Maps one page first and one page more each time the NUL is not yet inside the mapping.
zvcrash_error_t mapString(zvcrash_async_macho_string* string) {
    if (string->mapped) return ZVCRASH_OK;
    uint64_t pages = 1;
    zvcrash_error_t error = zvcrash_async_mobject_init(&string->mobj, string->image->task, string->address, kStringPage, false);
    if (error != ZVCRASH_OK) return error;
    uint64_t index = 0;
    for (;;) {
        const char* byte =
            static_cast<const char*>(zvcrash_async_mobject_remap_address(&string->mobj, string->address, static_cast<int64_t>(index), 1));
        if (byte != nullptr) {
            if (*byte == '\0') break;
            ++index;
            continue;
        }
        // The old length is kept to detect a larger request that maps no more bytes.
        const uint64_t covered = string->mobj.length;
        zvcrash_async_mobject_free(&string->mobj);
        ++pages;
        uint64_t length;
        // The mapping covers pages * 4096 bytes, e.g. 12288 on the third try; a page count whose
        // product overflows fails.
        if (__builtin_mul_overflow(pages, kStringPage, &length)) return ZVCRASH_ERR_INVAL;
        error = zvcrash_async_mobject_init(&string->mobj, string->image->task, string->address, length, false);
        if (error != ZVCRASH_OK) return ZVCRASH_ERR_INVAL;
        // If the larger mapping gained nothing, the NUL can never be reached and growing again
        // would loop forever.
        if (string->mobj.length <= covered) {
            zvcrash_async_mobject_free(&string->mobj);
            return ZVCRASH_ERR_INVAL;
        }
    }
    // length excludes the NUL; mapped makes later calls reuse this result without walking again.
    string->length = index;
    string->mapped = true;
    return ZVCRASH_OK;
}

}  // namespace

zvcrash_error_t zvcrash_async_macho_string_get_length(zvcrash_async_macho_string* string, size_t* length) {
    zvcrash_error_t error = mapString(string);
    if (error != ZVCRASH_OK) return error;
    *length = string->length;
    return ZVCRASH_OK;
}

zvcrash_error_t zvcrash_async_macho_string_get_pointer(zvcrash_async_macho_string* string, const char** pointer) {
    zvcrash_error_t error = mapString(string);
    if (error != ZVCRASH_OK) return error;
    // Asks for length + 1 bytes so the returned pointer covers the terminating NUL.
    const void* local = zvcrash_async_mobject_remap_address(&string->mobj, string->address, 0, string->length + 1);
    if (local == nullptr) return ZVCRASH_ERR_ACCESS;
    *pointer = static_cast<const char*>(local);
    return ZVCRASH_OK;
}

void zvcrash_async_macho_string_free(zvcrash_async_macho_string* string) {
    // mobj is freed only when mapped is set; clearing mapped means a later get maps the string
    // again.
    if (string->mapped) zvcrash_async_mobject_free(&string->mobj);
    string->mapped = false;
}
