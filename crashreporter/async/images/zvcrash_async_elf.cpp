#include "crashreporter/async/images/zvcrash_async_elf.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crashreporter/async/images/zvcrash_async_gnu_hash.h"

namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Dyn = ElfW(Dyn);
using Sym = ElfW(Sym);
using Shdr = ElfW(Shdr);

constexpr unsigned char kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kHostData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
// More program headers than any real image has; a bound for damaged ones.
constexpr uint32_t kMaxPhdrs = 1024;
constexpr uint32_t kMaxDynamic = 4096;
constexpr uint32_t kMaxNotes = 256;

// Safe at crash time.
template <typename T>
bool readAt(zvcrash_async_task_t task, uint64_t address, T* out) {
    return zvcrash_async_task_memcpy(task, address, 0, out, sizeof(T)) == ZVCRASH_OK;
}

bool endOf(uint64_t start, uint64_t length, uint64_t* end) { return !__builtin_add_overflow(start, length, end); }

// A pointer from the dynamic section: the loader rewrites most of them to run-time addresses, but
// not those in read-only dynamic sections (the vDSO's, for one); take whichever lies in the image.
uint64_t dynamicPointer(const zvcrash_async_elf* elf, uint64_t value) {
    if (value == 0) return 0;
    if (value >= elf->mapped_start && value < elf->mapped_end) return value;
    const uint64_t moved = value + elf->load_bias;
    if (moved >= elf->mapped_start && moved < elf->mapped_end) return moved;
    return 0;
}

// A DWARF exception-header pointer as .eh_frame_hdr uses it: absolute, pc-relative or relative
// to the header, in one of the fixed sizes.
bool decodeHeaderPointer(zvcrash_async_task_t task, uint8_t encoding, uint64_t field, uint64_t hdr, uint64_t* out) {
    if (encoding == 0xff) return false;
    uint64_t value = 0;
    switch (encoding & 0x0f) {
        case 0x00: {
            uintptr_t v;
            if (!readAt(task, field, &v)) return false;
            value = v;
            break;
        }
        case 0x02: {
            uint16_t v;
            if (!readAt(task, field, &v)) return false;
            value = v;
            break;
        }
        case 0x03: {
            uint32_t v;
            if (!readAt(task, field, &v)) return false;
            value = v;
            break;
        }
        case 0x04: {
            uint64_t v;
            if (!readAt(task, field, &v)) return false;
            value = v;
            break;
        }
        case 0x0a: {
            int16_t v;
            if (!readAt(task, field, &v)) return false;
            value = static_cast<uint64_t>(static_cast<int64_t>(v));
            break;
        }
        case 0x0b: {
            int32_t v;
            if (!readAt(task, field, &v)) return false;
            value = static_cast<uint64_t>(static_cast<int64_t>(v));
            break;
        }
        case 0x0c: {
            int64_t v;
            if (!readAt(task, field, &v)) return false;
            value = static_cast<uint64_t>(v);
            break;
        }
        default:
            return false;
    }
    switch (encoding & 0x70) {
        case 0x00:
            break;
        case 0x10:
            value += field;
            break;
        case 0x30:
            value += hdr;
            break;
        default:
            return false;
    }
    if ((encoding & 0x80) != 0) return false;
    *out = value;
    return true;
}

// Where .dynsym and .dynstr lie and how many symbols there are. Safe at crash time: the task's
// reads alone, a bounded number of them.
void readDynamic(zvcrash_async_elf* elf, uint64_t address, uint64_t size) {
    uint64_t symtab = 0, strtab = 0, strsz = 0, syment = sizeof(Sym), hash = 0, gnuHash = 0;
    const uint64_t entries = size / sizeof(Dyn);
    for (uint64_t i = 0; i < entries && i < kMaxDynamic; ++i) {
        Dyn dyn;
        if (!readAt(elf->task, address + i * sizeof(Dyn), &dyn)) break;
        if (dyn.d_tag == DT_NULL) break;
        switch (dyn.d_tag) {
            case DT_SYMTAB:
                symtab = dyn.d_un.d_ptr;
                break;
            case DT_STRTAB:
                strtab = dyn.d_un.d_ptr;
                break;
            case DT_STRSZ:
                strsz = dyn.d_un.d_val;
                break;
            case DT_SYMENT:
                syment = dyn.d_un.d_val;
                break;
            case DT_HASH:
                hash = dyn.d_un.d_ptr;
                break;
            case DT_GNU_HASH:
                gnuHash = dyn.d_un.d_ptr;
                break;
            default:
                break;
        }
    }
    symtab = dynamicPointer(elf, symtab);
    strtab = dynamicPointer(elf, strtab);
    if (symtab == 0 || strtab == 0 || syment != sizeof(Sym)) return;
    // No more entries than fit in the image after the table's start.
    const uint64_t fitting = (elf->mapped_end - symtab) / sizeof(Sym);
    uint32_t count = 0;
    bool counted = false;
    if (gnuHash != 0 && (gnuHash = dynamicPointer(elf, gnuHash)) != 0)
        counted = zvcrash_async_gnu_hash_symbol_count(elf->task, gnuHash, elf->mapped_end, fitting, &count);
    if (!counted && hash != 0 && (hash = dynamicPointer(elf, hash)) != 0) {
        uint32_t header[2] = {0, 0};
        counted = zvcrash_async_task_memcpy(elf->task, hash, 0, header, sizeof(header)) == ZVCRASH_OK && header[1] <= fitting;
        count = header[1];
    }
    if (!counted || count == 0) return;
    elf->dynsym = symtab;
    elf->dynsym_count = count;
    elf->dynstr = strtab;
    elf->dynstr_size = strsz;
}

// The GNU build-id among the notes at address; notesLeft bounds the notes read over all of an
// image's note segments. Safe at crash time: the task's reads alone.
void readNotes(zvcrash_async_elf* elf, uint64_t address, uint64_t size, uint64_t alignment, uint32_t* notesLeft) {
    const uint64_t align = alignment == 8 ? 8 : 4;
    uint64_t offset = 0;
    for (; offset + 12 <= size && *notesLeft > 0; --*notesLeft) {
        uint32_t header[3];
        if (zvcrash_async_task_memcpy(elf->task, address + offset, 0, header, sizeof(header)) != ZVCRASH_OK) return;
        const uint64_t namesz = header[0], descsz = header[1], type = header[2];
        const uint64_t nameAt = offset + 12;
        const uint64_t descAt = (nameAt + namesz + align - 1) & ~(align - 1);
        const uint64_t next = (descAt + descsz + align - 1) & ~(align - 1);
        if (descAt + descsz > size || next <= offset) return;
        char name[4];
        if (type == NT_GNU_BUILD_ID && namesz == 4 && zvcrash_async_task_memcpy(elf->task, address + nameAt, 0, name, 4) == ZVCRASH_OK &&
            std::memcmp(name, "GNU", 4) == 0 && descsz > 0) {
            const uint64_t length = descsz < ZVCRASH_ELF_BUILD_ID_MAX ? descsz : ZVCRASH_ELF_BUILD_ID_MAX;
            if (zvcrash_async_task_memcpy(elf->task, address + descAt, 0, elf->build_id, length) == ZVCRASH_OK) {
                elf->build_id_size = static_cast<uint32_t>(length);
            }
            return;
        }
        offset = next;
    }
}

// Copies the tables the crash path reads, as the crash path would map them; a table that cannot
// be copied stays empty and is read from the task when it is needed. Not safe at crash time:
// maps the copies.
void copyTables(zvcrash_async_elf* elf) {
    auto copy = [elf](zvcrash_async_mobject* out, uint64_t address, uint64_t length, bool require_full) {
        if (address == 0 || zvcrash_async_mobject_init(out, elf->task, address, length, require_full) != ZVCRASH_OK)
            zvcrash_async_memset(out, 0, sizeof(*out));
    };
    copy(&elf->eh_frame_hdr_copy, elf->eh_frame_hdr, elf->eh_frame_hdr_size, true);
    copy(&elf->eh_frame_copy, elf->eh_frame, elf->eh_frame_size, false);
    if (elf->dynstr_size != 0) {
        copy(&elf->dynsym_copy, elf->dynsym, static_cast<uint64_t>(elf->dynsym_count) * sizeof(Sym), false);
        copy(&elf->dynstr_copy, elf->dynstr, elf->dynstr_size, false);
    }
}

// A mapping that reads the held copy and owns none of it, so that freeing it unmaps nothing.
// Safe at crash time.
zvcrash_error_t viewOf(const zvcrash_async_mobject* copy, zvcrash_async_mobject* view) {
    *view = *copy;
    view->vm_address = 0;
    view->vm_length = 0;
    return ZVCRASH_OK;
}

// Locates everything of the image at header_address through the task's reads alone.
// Safe at crash time.
zvcrash_error_t readImage(zvcrash_async_elf* elf, zvcrash_async_task_t task, uint64_t header_address) {
    zvcrash_async_memset(elf, 0, sizeof(*elf));
    elf->task = task;
    elf->header_addr = header_address;

    Ehdr header;
    if (!readAt(task, header_address, &header)) return ZVCRASH_ERR_INTERNAL;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kHostClass ||
        header.e_ident[EI_DATA] != kHostData || header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 || header.e_phnum > kMaxPhdrs) {
        return ZVCRASH_ERR_INVAL;
    }
    uint64_t phdrs;
    if (!endOf(header_address, header.e_phoff, &phdrs)) return ZVCRASH_ERR_INVAL;
    auto readPhdr = [&](uint32_t index, Phdr* out) { return readAt(task, phdrs + static_cast<uint64_t>(index) * sizeof(Phdr), out); };

    // The loads: where the header's link-time address went, the extent and the code.
    bool haveLoad = false;
    for (uint32_t i = 0; i < header.e_phnum; ++i) {
        Phdr phdr;
        if (!readPhdr(i, &phdr)) return ZVCRASH_ERR_INVAL;
        if (phdr.p_type != PT_LOAD) continue;
        if (!haveLoad) {
            if (phdr.p_offset > phdr.p_vaddr) return ZVCRASH_ERR_INVAL;
            elf->load_bias = header_address - (phdr.p_vaddr - phdr.p_offset);
            elf->mapped_start = header_address;
            haveLoad = true;
        }
        uint64_t start = phdr.p_vaddr + elf->load_bias;
        uint64_t end;
        if (!endOf(start, phdr.p_memsz, &end)) return ZVCRASH_ERR_INVAL;
        if (start < elf->mapped_start) elf->mapped_start = start;
        if (end > elf->mapped_end) elf->mapped_end = end;
        if ((phdr.p_flags & PF_X) == 0 || end <= start) continue;
        if (elf->code_end == 0 || start < elf->code_start) elf->code_start = start;
        if (end > elf->code_end) elf->code_end = end;
    }
    if (!haveLoad || elf->code_end <= header_address) return ZVCRASH_ERR_INVAL;
    elf->size = elf->mapped_end - header_address;
    elf->machine = header.e_machine;

    uint32_t notesLeft = kMaxNotes;
    for (uint32_t i = 0; i < header.e_phnum; ++i) {
        Phdr phdr;
        if (!readPhdr(i, &phdr)) break;
        const uint64_t address = phdr.p_vaddr + elf->load_bias;
        switch (phdr.p_type) {
            case PT_GNU_EH_FRAME: {
                // The first one only: each costs a walk of the program headers.
                if (elf->eh_frame_hdr != 0) break;
                uint8_t hdr[4];
                uint64_t frame = 0;
                if (zvcrash_async_task_memcpy(task, address, 0, hdr, sizeof(hdr)) != ZVCRASH_OK || hdr[0] != 1) break;
                if (!decodeHeaderPointer(task, hdr[1], address + 4, address, &frame)) break;
                elf->eh_frame_hdr = address;
                elf->eh_frame_hdr_size = phdr.p_memsz;
                // The frames run at most to the end of the load that holds them.
                for (uint32_t j = 0; j < header.e_phnum; ++j) {
                    Phdr load;
                    if (!readPhdr(j, &load) || load.p_type != PT_LOAD) continue;
                    const uint64_t start = load.p_vaddr + elf->load_bias;
                    if (frame >= start && frame - start < load.p_memsz) {
                        elf->eh_frame = frame;
                        elf->eh_frame_size = start + load.p_memsz - frame;
                        break;
                    }
                }
                break;
            }
            case PT_DYNAMIC:
                if (elf->dynamic != 0) break;
                elf->dynamic = address;
                readDynamic(elf, address, phdr.p_memsz);
                break;
            case PT_NOTE:
                if (elf->build_id_size == 0) readNotes(elf, address, phdr.p_memsz, phdr.p_align, &notesLeft);
                break;
            default:
                break;
        }
    }
    return ZVCRASH_OK;
}

}  // namespace

bool zvcrash_async_elf_contains_address(const zvcrash_async_elf* elf, uint64_t address) {
    return address >= elf->header_addr && address - elf->header_addr < elf->size;
}

bool zvcrash_async_elf_contains_code(const zvcrash_async_elf* elf, uint64_t address) {
    return address >= elf->code_start && address < elf->code_end;
}

zvcrash_error_t zvcrash_async_elf_map_eh_frame(const zvcrash_async_elf* elf, zvcrash_async_mobject* mobj) {
    if (elf->eh_frame == 0) return ZVCRASH_ERR_NOTFOUND;
    if (elf->eh_frame_copy.vm_length != 0) return viewOf(&elf->eh_frame_copy, mobj);
    return zvcrash_async_mobject_init(mobj, elf->task, elf->eh_frame, elf->eh_frame_size, false);
}

zvcrash_error_t zvcrash_async_elf_map_eh_frame_hdr(const zvcrash_async_elf* elf, zvcrash_async_mobject* mobj) {
    if (elf->eh_frame_hdr == 0) return ZVCRASH_ERR_NOTFOUND;
    if (elf->eh_frame_hdr_copy.vm_length != 0) return viewOf(&elf->eh_frame_hdr_copy, mobj);
    return zvcrash_async_mobject_init(mobj, elf->task, elf->eh_frame_hdr, elf->eh_frame_hdr_size, true);
}

namespace {

struct SymbolTables {
    zvcrash_async_mobject symbols;
    zvcrash_async_mobject strings;
    uint32_t count;
    // The entries in place when they are aligned, else null and each one is copied out.
    const Sym* aligned;
};

// The entries that could be read, and whether they can be read in place.
void describeSymbols(SymbolTables* tables) {
    tables->count = static_cast<uint32_t>(tables->symbols.length / sizeof(Sym));
    tables->aligned = tables->symbols.address % alignof(Sym) == 0 ? reinterpret_cast<const Sym*>(tables->symbols.address) : nullptr;
}

// The dynamic symbols and their names: views of the image's copies, else copied now (into the
// crash arena at crash time, which has room for any real image's and bounds a damaged one's).
// Safe at crash time.
zvcrash_error_t mapTables(const zvcrash_async_elf* elf, SymbolTables* tables) {
    if (elf->dynsym == 0 || elf->dynstr_size == 0) return ZVCRASH_ERR_NOTFOUND;
    if (elf->dynsym_copy.vm_length != 0 && elf->dynstr_copy.vm_length != 0) {
        viewOf(&elf->dynsym_copy, &tables->symbols);
        viewOf(&elf->dynstr_copy, &tables->strings);
        describeSymbols(tables);
        return ZVCRASH_OK;
    }
    zvcrash_error_t error =
        zvcrash_async_mobject_init(&tables->symbols, elf->task, elf->dynsym, static_cast<uint64_t>(elf->dynsym_count) * sizeof(Sym), false);
    if (error != ZVCRASH_OK) return error;
    error = zvcrash_async_mobject_init(&tables->strings, elf->task, elf->dynstr, elf->dynstr_size, false);
    if (error != ZVCRASH_OK) {
        zvcrash_async_mobject_free(&tables->symbols);
        return error;
    }
    describeSymbols(tables);
    return ZVCRASH_OK;
}

// Newest first, as the crash arena takes its blocks back at once. Safe at crash time.
void unmapTables(SymbolTables* tables) {
    zvcrash_async_mobject_free(&tables->strings);
    zvcrash_async_mobject_free(&tables->symbols);
}

Sym symbolAt(const SymbolTables* tables, uint32_t index) {
    if (tables->aligned != nullptr) return tables->aligned[index];
    Sym sym;
    zvcrash_async_memcpy(&sym, reinterpret_cast<const uint8_t*>(tables->symbols.address) + static_cast<size_t>(index) * sizeof(Sym),
                         sizeof(Sym));
    return sym;
}

// The NUL-terminated name at index of the strings, or null. Safe at crash time.
const char* nameIn(const char* strings, uint64_t size, uint64_t index) {
    for (uint64_t i = index; i < size; ++i) {
        if (strings[i] == '\0') return strings + index;
    }
    return nullptr;
}

const char* nameOf(const SymbolTables* tables, uint32_t index) {
    return nameIn(reinterpret_cast<const char*>(tables->strings.address), tables->strings.length, index);
}

bool isFunction(const Sym& sym) {
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    return sym.st_shndx != SHN_UNDEF && sym.st_value != 0 && (type == STT_FUNC || type == STT_GNU_IFUNC);
}

// Safe at crash time (this and the one below).
bool isLocal(const Sym& sym) { return ELF64_ST_BIND(sym.st_info) == STB_LOCAL; }

// Of two symbols at or below the search address, whether candidate names it better than best:
// the nearer one, and at the same address a global one before a local one.
bool better(const Sym& candidate, const Sym& best) {
    return candidate.st_value > best.st_value || (candidate.st_value == best.st_value && isLocal(best) && !isLocal(candidate));
}

// More sections than any real file has; a bound for damaged ones.
constexpr uint32_t kMaxSections = 1u << 16;

// length bytes of the file at offset. Not safe at crash time.
bool readFile(int fd, uint64_t offset, void* out, size_t length) {
    auto* at = static_cast<uint8_t*>(out);
    while (length > 0) {
        const ssize_t got = pread(fd, at, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Whether the file holds the image in memory: the same ELF header, program headers and notes
// (the build-id among them). Not safe at crash time.
bool fileIsImage(const zvcrash_async_elf* elf, int fd, const Ehdr& header) {
    Ehdr memory;
    if (!readAt(elf->task, elf->header_addr, &memory) || std::memcmp(&memory, &header, sizeof header) != 0) return false;
    std::vector<Phdr> phdrs(header.e_phnum);
    std::vector<uint8_t> inMemory(phdrs.size() * sizeof(Phdr));
    if (!readFile(fd, header.e_phoff, phdrs.data(), inMemory.size()) ||
        zvcrash_async_task_memcpy(elf->task, elf->header_addr, static_cast<int64_t>(header.e_phoff), inMemory.data(), inMemory.size()) !=
            ZVCRASH_OK ||
        std::memcmp(phdrs.data(), inMemory.data(), inMemory.size()) != 0)
        return false;
    for (const Phdr& phdr : phdrs) {
        if (phdr.p_type != PT_NOTE || phdr.p_filesz == 0) continue;
        const size_t length = phdr.p_filesz < 4096 ? phdr.p_filesz : 4096;
        std::vector<uint8_t> inFile(length);
        inMemory.resize(length);
        if (!readFile(fd, phdr.p_offset, inFile.data(), length) ||
            zvcrash_async_task_memcpy(elf->task, phdr.p_vaddr + elf->load_bias, 0, inMemory.data(), length) != ZVCRASH_OK ||
            inFile != inMemory)
            return false;
    }
    return true;
}

// The longest name handed on: as much as any symbol buffer of the crash path keeps.
constexpr size_t kNameBytes = 256;

// The fingerprint of a name's first bytes (at most kNameBytes - 1 of them, as many as are handed
// on): 31 bits of FNV-1a. Safe at crash time.
uint32_t nameHash(const char* name) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < kNameBytes - 1 && name[i] != '\0'; ++i) {
        hash ^= static_cast<uint8_t>(name[i]);
        hash *= 16777619u;
    }
    return hash & 0x7fffffffu;
}

// Copies the functions of the file's .symtab, ordered by address, with the fingerprints of their
// names, and maps its .strtab. Not safe at crash time.
void mapSymbolsOf(zvcrash_async_elf* elf, int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    const auto fileSize = static_cast<uint64_t>(info.st_size);
    Ehdr header;
    if (!readFile(fd, 0, &header, sizeof header) || !fileIsImage(elf, fd, header)) return;
    if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shnum > kMaxSections) return;
    uint64_t end;
    if (!endOf(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Shdr), &end) || end > fileSize) return;
    std::vector<Shdr> sections(header.e_shnum);
    if (!readFile(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Shdr))) return;
    const Shdr* symtab = nullptr;
    for (const Shdr& section : sections) {
        if (section.sh_type == SHT_SYMTAB) {
            symtab = &section;
            break;
        }
    }
    if (symtab == nullptr || symtab->sh_entsize != sizeof(Sym) || symtab->sh_link >= sections.size() ||
        symtab->sh_offset % alignof(Sym) != 0 || symtab->sh_size / sizeof(Sym) > UINT32_MAX)
        return;
    const Shdr& strtab = sections[symtab->sh_link];
    uint64_t symbolsEnd, stringsEnd;
    if (strtab.sh_type != SHT_STRTAB || !endOf(symtab->sh_offset, symtab->sh_size, &symbolsEnd) || symbolsEnd > fileSize ||
        !endOf(strtab.sh_offset, strtab.sh_size, &stringsEnd) || stringsEnd > fileSize)
        return;

    // The names as the file holds them now, read, never through a mapping another writer of the
    // file could cut short under us.
    std::vector<char> strings(strtab.sh_size);
    if (!readFile(fd, strtab.sh_offset, strings.data(), strings.size())) return;

    // The functions, read a slice of the table at a time; one whose name is not in the strings
    // could never be named.
    using Function = zvcrash_async_elf_file_function;
    std::vector<Function> functions;
    constexpr uint32_t kSlice = 4096;
    std::vector<Sym> slice(kSlice);
    const auto count = static_cast<uint32_t>(symtab->sh_size / sizeof(Sym));
    for (uint32_t at = 0; at < count; at += kSlice) {
        const uint32_t length = count - at < kSlice ? count - at : kSlice;
        if (!readFile(fd, symtab->sh_offset + uint64_t{at} * sizeof(Sym), slice.data(), size_t{length} * sizeof(Sym))) return;
        for (uint32_t i = 0; i < length; ++i) {
            const Sym& sym = slice[i];
            if (!isFunction(sym)) continue;
            const char* name = nameIn(strings.data(), strings.size(), sym.st_name);
            if (name == nullptr) continue;
            Function function{};
            function.value = sym.st_value;
            function.size = sym.st_size;
            function.name = sym.st_name;
            function.name_hash = nameHash(name);
            function.local = isLocal(sym) ? 1 : 0;
            functions.push_back(function);
        }
    }
    if (functions.empty()) return;
    std::stable_sort(functions.begin(), functions.end(), [](const Function& a, const Function& b) { return a.value < b.value; });

    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t first = strtab.sh_offset & ~(page - 1);
    if (stringsEnd <= first) return;
    void* mapping = mmap(nullptr, stringsEnd - first, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(first));
    if (mapping == MAP_FAILED) return;
    auto* copy = static_cast<Function*>(std::malloc(functions.size() * sizeof(Function)));
    if (copy == nullptr) {
        munmap(mapping, stringsEnd - first);
        return;
    }
    std::memcpy(copy, functions.data(), functions.size() * sizeof(Function));
    zvcrash_async_elf_file_symbols* file = &elf->file_symbols;
    file->mapping = mapping;
    file->mapping_length = static_cast<size_t>(stringsEnd - first);
    file->strings = static_cast<const char*>(mapping) + (strtab.sh_offset - first);
    file->strings_size = strtab.sh_size;
    file->functions = copy;
    file->function_count = static_cast<uint32_t>(functions.size());
}

// Not safe at crash time: opens and maps the file.
void mapFileSymbols(zvcrash_async_elf* elf) {
    if (elf->path == nullptr || elf->path[0] == '\0') return;
    const int fd = open(elf->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    mapSymbolsOf(elf, fd);
    close(fd);
}

// The best function at or below search of the file's table, by binary search; null when none.
// Safe at crash time.
const zvcrash_async_elf_file_function* nearestFileFunction(const zvcrash_async_elf_file_symbols* file, uint64_t search) {
    const zvcrash_async_elf_file_function* functions = file->functions;
    uint32_t lower = 0, upper = file->function_count;
    while (lower < upper) {
        const uint32_t middle = lower + (upper - lower) / 2;
        if (functions[middle].value <= search)
            lower = middle + 1;
        else
            upper = middle;
    }
    if (lower == 0) return nullptr;
    uint32_t first = lower - 1;
    while (first > 0 && functions[first - 1].value == functions[lower - 1].value) --first;
    // At one address a global name before a local one, else the first.
    const zvcrash_async_elf_file_function* best = &functions[first];
    for (uint32_t i = first + 1; i < lower && best->local; ++i) {
        if (!functions[i].local) best = &functions[i];
    }
    return best;
}

// Copies the string at offset of the file's strings into out, cut to kNameBytes - 1 bytes,
// through the checked reads; false when it cannot be read to its end or cut. Safe at crash time.
bool copyFileString(const zvcrash_async_elf_file_symbols* file, uint32_t offset, char out[kNameBytes]) {
    if (offset >= file->strings_size) return false;
    const uint64_t left = file->strings_size - offset;
    const size_t wanted = left < kNameBytes ? static_cast<size_t>(left) : kNameBytes;
    const auto address = reinterpret_cast<uint64_t>(file->strings) + offset;
    const zvcrash_async_task_t self = zvcrash_async_task_self();
    size_t got = 0;
    if (self->read_prefix != nullptr) {
        got = self->read_prefix(self, address, out, wanted);
    } else if (zvcrash_async_task_memcpy(self, address, 0, out, wanted) == ZVCRASH_OK) {
        got = wanted;
    }
    for (size_t i = 0; i < got; ++i) {
        if (out[i] == '\0') return true;
    }
    // No end within reach: a name longer than the buffer is cut; anything else is unreadable.
    if (got < kNameBytes) return false;
    out[kNameBytes - 1] = '\0';
    return true;
}

// Copies the function's name out of the file's strings into out, cut to kNameBytes - 1 bytes,
// through the checked reads: false when a page it needs lies past the end of a file cut short
// since it was mapped, when the strings hold no NUL after it, or when the bytes there are no
// longer the name the file had (it was rewritten). Safe at crash time.
bool copyFileName(const zvcrash_async_elf_file_symbols* file, const zvcrash_async_elf_file_function* function, char out[kNameBytes]) {
    if (!copyFileString(file, function->name, out)) return false;
    return nameHash(out) == function->name_hash;
}

}  // namespace

zvcrash_error_t zvcrash_async_elf_init(zvcrash_async_elf* elf, zvcrash_async_task_t task, const char* path, uint64_t header_address) {
    const zvcrash_error_t error = readImage(elf, task, header_address);
    if (error != ZVCRASH_OK) return error;
    elf->path = strdup(path != nullptr ? path : "");
    if (elf->path == nullptr) return ZVCRASH_ERR_NOMEM;
    copyTables(elf);
    mapFileSymbols(elf);
    return ZVCRASH_OK;
}

zvcrash_error_t zvcrash_async_elf_init_in_place(zvcrash_async_elf* elf, zvcrash_async_task_t task, const char* path,
                                                uint64_t header_address) {
    const zvcrash_error_t error = readImage(elf, task, header_address);
    if (error != ZVCRASH_OK) return error;
    elf->path = const_cast<char*>(path != nullptr ? path : "");
    return ZVCRASH_OK;
}

void zvcrash_async_elf_free(zvcrash_async_elf* elf) {
    std::free(elf->path);
    elf->path = nullptr;
    zvcrash_async_mobject_free(&elf->eh_frame_hdr_copy);
    zvcrash_async_mobject_free(&elf->eh_frame_copy);
    zvcrash_async_mobject_free(&elf->dynsym_copy);
    zvcrash_async_mobject_free(&elf->dynstr_copy);
    zvcrash_async_elf_file_symbols* file = &elf->file_symbols;
    if (file->mapping != nullptr) munmap(file->mapping, file->mapping_length);
    std::free(file->functions);
    *file = {};
}

zvcrash_error_t zvcrash_async_elf_find_symbol_by_pc(const zvcrash_async_elf* elf, uint64_t pc, zvcrash_async_elf_found_symbol_cb callback,
                                                    void* context) {
    // Data the image maps (a jump into .data lands there) is no function's.
    if (!zvcrash_async_elf_contains_code(elf, pc)) return ZVCRASH_ERR_NOTFOUND;
    const uint64_t search = pc - elf->load_bias;
    // The nearest symbol below may end before pc: then pc is in code the table does not name.
    auto contains = [search](const Sym& sym) { return sym.st_size == 0 || search - sym.st_value < sym.st_size; };
    const zvcrash_async_elf_file_symbols* file = &elf->file_symbols;
    if (file->mapping != nullptr) {
        const zvcrash_async_elf_file_function* best = nearestFileFunction(file, search);
        if (best == nullptr || (best->size != 0 && search - best->value >= best->size)) return ZVCRASH_ERR_NOTFOUND;
        char name[kNameBytes];
        if (copyFileName(file, best, name)) {
            callback(best->value + elf->load_bias, name, context);
            return ZVCRASH_OK;
        }
        // The file no longer holds its names: what the image itself carries names what it can.
    }

    SymbolTables tables;
    zvcrash_error_t error = mapTables(elf, &tables);
    if (error != ZVCRASH_OK) return error;
    bool found = false;
    Sym best{};
    for (uint32_t i = 0; i < tables.count; ++i) {
        const Sym sym = symbolAt(&tables, i);
        if (!isFunction(sym) || sym.st_value > search) continue;
        if (!found || better(sym, best)) {
            found = true;
            best = sym;
        }
    }
    if (!found || !contains(best)) {
        unmapTables(&tables);
        return ZVCRASH_ERR_NOTFOUND;
    }
    const char* name = nameOf(&tables, best.st_name);
    if (name == nullptr) {
        unmapTables(&tables);
        return ZVCRASH_ERR_INVAL;
    }
    callback(best.st_value + elf->load_bias, name, context);
    unmapTables(&tables);
    return ZVCRASH_OK;
}

zvcrash_error_t zvcrash_async_elf_find_symbol_by_name(const zvcrash_async_elf* elf, const char* name, uint64_t* address) {
    SymbolTables tables;
    zvcrash_error_t error = mapTables(elf, &tables);
    if (error != ZVCRASH_OK) return error;
    for (uint32_t i = 0; i < tables.count; ++i) {
        const Sym sym = symbolAt(&tables, i);
        const unsigned type = ELF64_ST_TYPE(sym.st_info);
        if (sym.st_shndx == SHN_UNDEF || type == STT_SECTION || type == STT_FILE || type == STT_TLS) continue;
        const char* candidate = nameOf(&tables, sym.st_name);
        if (candidate == nullptr || zvcrash_async_strcmp(candidate, name) != 0) continue;
        *address = sym.st_value + elf->load_bias;
        unmapTables(&tables);
        return ZVCRASH_OK;
    }
    unmapTables(&tables);
    return ZVCRASH_ERR_NOTFOUND;
}

zvcrash_error_t zvcrash_async_elf_uuid(const zvcrash_async_elf* elf, uint8_t uuid[16]) {
    if (elf->build_id_size == 0) return ZVCRASH_ERR_NOTFOUND;
    for (uint32_t i = 0; i < 16; ++i) uuid[i] = i < elf->build_id_size ? elf->build_id[i] : 0;
    return ZVCRASH_OK;
}

uint32_t zvcrash_async_elf_cpu_type(const zvcrash_async_elf* elf) {
    switch (elf->machine) {
        case EM_X86_64:
            return 0x01000007;
        case EM_386:
            return 7;
        case EM_AARCH64:
            return 0x0100000c;
        case EM_ARM:
            return 12;
        case EM_PPC64:
            return 0x01000012;
        case EM_PPC:
            return 18;
        default:
            return 0;
    }
}

uint32_t zvcrash_async_elf_cpu_subtype(const zvcrash_async_elf* elf) {
    switch (elf->machine) {
        case EM_X86_64:
        case EM_386:
            return 3;
        default:
            return 0;
    }
}
