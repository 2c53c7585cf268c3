// A loaded ELF image of the host's class and byte order, read from a task's memory: its extent,
// its unwind tables (through PT_GNU_EH_FRAME), its dynamic symbols (through PT_DYNAMIC), its
// GNU build-id, and the full symbol table of its file. Everything is located once by
// zvcrash_async_elf_init, outside the crash path, which also copies the read-only tables the
// crash path reads and the functions of the file's .symtab, so that unwinding needs no system
// call there; a .symtab name is one checked read of the file's mapped .strtab.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/memory/zvcrash_async_mobject.h"

constexpr size_t ZVCRASH_ELF_BUILD_ID_MAX = 64;

// One defined function of the file's .symtab, copied when the image is added: all a look-up
// weighs, so that at crash time only its name is read from the file.
struct zvcrash_async_elf_file_function {
    // Link-time address and size.
    uint64_t value;
    uint64_t size;
    // Offset of the name in the file's .strtab.
    uint32_t name;
    // A fingerprint of the name as the file held it: a file rewritten in place since (an upgrade
    // of the same size or larger) has other bytes there, which are then not taken for its name.
    uint32_t name_hash : 31;
    uint32_t local : 1;
};

// The functions of the image file's .symtab, ordered by address, and the file's .strtab mapped
// read-only. Empty (null mapping) when the file has none or is not this image.
struct zvcrash_async_elf_file_symbols {
    // The mapping of the file's bytes that hold .strtab. The file may be cut short or rewritten
    // after the image was added (a library upgraded in place), which turns the pages past its new
    // end into faults and the others into the new file's bytes: the names are copied out with the
    // checked reads of the task, never touched, and checked against their fingerprints.
    void* mapping;
    size_t mapping_length;
    const char* strings;
    uint64_t strings_size;
    // Heap array, by address then table order.
    zvcrash_async_elf_file_function* functions;
    uint32_t function_count;
};

struct zvcrash_async_elf {
    zvcrash_async_task_t task;
    // Task address of the ELF header: the image's base.
    uint64_t header_addr;
    // What the loader added to every link-time address.
    uint64_t load_bias;
    // From the header to the end of the last PT_LOAD: every segment the image maps, its data
    // included, so that any address of the image (a jump into .data, say) is placed in it.
    uint64_t size;
    // Heap copy of the image's path.
    char* path;
    uint16_t machine;
    // The lowest and highest task addresses any PT_LOAD covers.
    uint64_t mapped_start;
    uint64_t mapped_end;
    // The lowest and highest task addresses an executable PT_LOAD covers: where its code lies.
    uint64_t code_start;
    uint64_t code_end;
    // .eh_frame_hdr and .eh_frame (0 when absent); the frame table's size runs to the end of
    // the PT_LOAD that holds it, since ELF records no section sizes in memory.
    uint64_t eh_frame_hdr;
    uint64_t eh_frame_hdr_size;
    uint64_t eh_frame;
    uint64_t eh_frame_size;
    // .dynsym and .dynstr (0 when absent).
    uint64_t dynsym;
    uint32_t dynsym_count;
    uint64_t dynstr;
    uint64_t dynstr_size;
    // The task address of the dynamic section (0 without PT_DYNAMIC): how the loader's own list
    // of objects names the image.
    uint64_t dynamic;
    uint8_t build_id[ZVCRASH_ELF_BUILD_ID_MAX];
    uint32_t build_id_size;
    // Copies of .eh_frame_hdr, .eh_frame, .dynsym and .dynstr taken by zvcrash_async_elf_init
    // (they live in read-only segments and do not change while the image is loaded). One that
    // could not be copied is left empty (length 0) and is read from the task instead.
    zvcrash_async_mobject eh_frame_hdr_copy;
    zvcrash_async_mobject eh_frame_copy;
    zvcrash_async_mobject dynsym_copy;
    zvcrash_async_mobject dynstr_copy;
    zvcrash_async_elf_file_symbols file_symbols;
};

// Receives a found symbol: its address in the task and its name (valid only during the call).
typedef void (*zvcrash_async_elf_found_symbol_cb)(uint64_t address, const char* name, void* context);

// Reads the image at header_address: ZVCRASH_ERR_INTERNAL when the header cannot be read,
// ZVCRASH_ERR_INVAL for anything that is not an ELF image of the host's class and order or has
// no executable PT_LOAD. Missing optional parts (unwind tables, symbols, build-id) are left 0.
// The file at path gives its .symtab when its headers and notes are those in memory.
// A failure holds nothing. Not safe at crash time: copies the path and the tables, maps the file.
zvcrash_error_t zvcrash_async_elf_init(zvcrash_async_elf* elf, zvcrash_async_task_t task, const char* path, uint64_t header_address);
// The same read of the task, keeping path as given (it must outlive the record) and copying and
// mapping nothing: the tables are read from the task when needed and only .dynsym names. Such a
// record is never given to zvcrash_async_elf_free. Safe at crash time.
zvcrash_error_t zvcrash_async_elf_init_in_place(zvcrash_async_elf* elf, zvcrash_async_task_t task, const char* path,
                                                uint64_t header_address);
// Not safe at crash time: frees heap memory, the table copies and the file's mapping.
void zvcrash_async_elf_free(zvcrash_async_elf* elf);

// header_addr <= address < header_addr + size. Safe at crash time.
bool zvcrash_async_elf_contains_address(const zvcrash_async_elf* elf, uint64_t address);
// code_start <= address < code_end. Safe at crash time.
bool zvcrash_async_elf_contains_code(const zvcrash_async_elf* elf, uint64_t address);

// Maps .eh_frame (as much of it as can be read); ZVCRASH_ERR_NOTFOUND without one. When the
// image holds a copy, the mapping is a view of it that owns nothing (freeing it is still right);
// else it is copied now, at crash time into the crash arena (ZVCRASH_ERR_NOMEM when that has no
// room). Safe at crash time.
zvcrash_error_t zvcrash_async_elf_map_eh_frame(const zvcrash_async_elf* elf, zvcrash_async_mobject* mobj);
// Maps the whole .eh_frame_hdr (a view of the copy, else a copy, as above); ZVCRASH_ERR_NOTFOUND
// without one. Safe at crash time.
zvcrash_error_t zvcrash_async_elf_map_eh_frame_hdr(const zvcrash_async_elf* elf, zvcrash_async_mobject* mobj);

// The defined function symbol nearest at or below pc, from the file's .symtab when it was mapped,
// else from .dynsym; of equal addresses the first global one, else the first. A symbol whose
// recorded size ends at or below pc does not count as containing it, and no function names a pc
// outside the image's code. A name the file's mapping can no longer give (the file was cut short
// or rewritten) is looked up in .dynsym instead, read from the image's copies or, without them,
// copied into the crash arena (ZVCRASH_ERR_NOMEM when that has no room). ZVCRASH_ERR_NOTFOUND
// when none. The name given to the callback may be cut to 255 bytes. Safe at crash time.
zvcrash_error_t zvcrash_async_elf_find_symbol_by_pc(const zvcrash_async_elf* elf, uint64_t pc, zvcrash_async_elf_found_symbol_cb callback,
                                                    void* context);
// The address of the defined symbol with exactly this name. Safe at crash time.
zvcrash_error_t zvcrash_async_elf_find_symbol_by_name(const zvcrash_async_elf* elf, const char* name, uint64_t* address);

// The first 16 bytes of the build-id (zero-padded when shorter); ZVCRASH_ERR_NOTFOUND without one.
// Safe at crash time.
zvcrash_error_t zvcrash_async_elf_uuid(const zvcrash_async_elf* elf, uint8_t uuid[16]);

// The processor as a Mach-O CPU type and subtype (0 for a machine without one). Safe at crash time.
uint32_t zvcrash_async_elf_cpu_type(const zvcrash_async_elf* elf);
uint32_t zvcrash_async_elf_cpu_subtype(const zvcrash_async_elf* elf);
