/*
 * Reads an ELF file's program and section headers with stdio. From them it finds where the PT_LOAD
 * file ranges end and where the symbol table's string table starts. It can also overwrite a file's
 * tail in place, so a loaded image's file no longer matches its memory. Failures give a zeroed
 * layout or false rather than throwing.
 */
#include "crashreporter/async/testing/ElfFileTesting.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace zvcrash::testing {

ElfFileLayout elfFileLayout(const std::string& path) {
    ElfFileLayout layout;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return layout;
    ElfW(Ehdr) header;
    if (fread(&header, sizeof header, 1, file) == 1) {
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            ElfW(Phdr) phdr;
            if (fseek(file, static_cast<long>(header.e_phoff + i * sizeof phdr), SEEK_SET) != 0 || fread(&phdr, sizeof phdr, 1, file) != 1)
                break;
            // p_offset + p_filesz is used: the end in the file, not in memory.
            if (phdr.p_type == PT_LOAD) layout.loadedEnd = std::max<uint64_t>(layout.loadedEnd, phdr.p_offset + phdr.p_filesz);
        }
        // Rounds up to a 4096-byte page: an end of 0x1234 becomes 0x2000.
        layout.loadedEnd = (layout.loadedEnd + 4095) & ~uint64_t{4095};
        for (unsigned i = 0; i < header.e_shnum; ++i) {
            ElfW(Shdr) section, strings;
            if (fseek(file, static_cast<long>(header.e_shoff + i * sizeof section), SEEK_SET) != 0 ||
                fread(&section, sizeof section, 1, file) != 1)
                break;
            // A symbol table's sh_link is the index of its string table section; when there are
            // several SHT_SYMTAB sections, the last one wins.
            if (section.sh_type == SHT_SYMTAB &&
                fseek(file, static_cast<long>(header.e_shoff + section.sh_link * sizeof strings), SEEK_SET) == 0 &&
                fread(&strings, sizeof strings, 1, file) == 1)
                layout.strtab = strings.sh_offset;
        }
    }
    fclose(file);
    return layout;
}

bool rewriteFileFrom(const std::string& path, uint64_t offset) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const off_t end = lseek(fd, 0, SEEK_END);
    std::string text;
    while (static_cast<off_t>(offset + text.size()) < end) text += std::string("zvcrash_rewritten_function\0", 27);
    text.resize(static_cast<size_t>(end - static_cast<off_t>(offset)));
    const bool written = pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

}  // namespace zvcrash::testing
