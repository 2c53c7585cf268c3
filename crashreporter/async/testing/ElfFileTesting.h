// Test support: an ELF file on disk changed after a process loaded it, as an upgrade in place
// does. Not safe at crash time: stdio and allocation; used before or after the code under test.
#pragma once

#include <cstdint>
#include <string>

namespace zvcrash::testing {

// Where everything the file's PT_LOADs map ends (rounded up to a page) and where its .strtab
// starts; 0 for what cannot be read.
struct ElfFileLayout {
    uint64_t loadedEnd = 0;
    uint64_t strtab = 0;
};
ElfFileLayout elfFileLayout(const std::string& path);

// Writes other text over the file from offset to its end, as a new version written in place
// would; false when it cannot.
bool rewriteFileFrom(const std::string& path, uint64_t offset);

}  // namespace zvcrash::testing
