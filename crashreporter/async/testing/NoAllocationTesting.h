// Test support: shuts the allocator of a test program built with the interposing allocator of
// crash_noalloc_test. While a NoAllocation is alive, any malloc, free, operator new or delete
// (aligned ones included) prints "allocation while forbidden: <what>" and aborts. It can also
// make one allocation, or every operator new, fail as an exhausted allocator would, and counts the process's calls of
// mmap, munmap and mprotect, so that a test can tell that code mapped nothing and changed no
// mapping.
#pragma once

#include <cstddef>

namespace zvcrash::testing {

void setAllocationForbidden(bool forbidden);

// The next calloc of exactly count elements of size bytes answers null (count 0: none).
void failNextCalloc(size_t count, size_t size);

// While set, every operator new fails as an exhausted allocator's does (std::bad_alloc, or null
// for the nothrow forms); malloc and the C library's own allocations go on.
void setOperatorNewFailing(bool failing);

// How many times mmap has been called in this process so far (through its symbol: the
// allocator's own mappings are not seen).
size_t mappingsMade();
// How many times munmap or mprotect has been called in this process so far (through their
// symbols, as above).
size_t mappingChangesMade();

class NoAllocation {
public:
    NoAllocation() { setAllocationForbidden(true); }
    ~NoAllocation() { setAllocationForbidden(false); }
    NoAllocation(const NoAllocation&) = delete;
    NoAllocation& operator=(const NoAllocation&) = delete;
};

}  // namespace zvcrash::testing
