// Test support: ELF images and the dynamic linker's list of loaded objects laid out in a
// simulated task, so that the crash-time catch-up can be given intact, damaged and changing
// lists. Not safe at crash time: everything here allocates; it is set up before the code under
// test runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crashreporter/async/testing/SimulatedTask.h"

namespace zvcrash::testing {

// The vDSO of this process as it lies in memory: a real loaded ELF image with a dynamic section
// and a GNU hash table, small enough to copy into a simulated task. Empty when there is none.
std::vector<uint8_t> vdsoImageBytes();

// Where an ELF image's tables lie, as offsets from its start (0 when it has none), read from its
// program headers and dynamic section as they lie in memory.
struct ElfImageLayout {
    uint64_t dynamic = 0;
    uint64_t gnuHash = 0;
    uint64_t hash = 0;
};
ElfImageLayout elfImageLayout(const std::vector<uint8_t>& image);

// The loader's record (r_debug, version 2) and its chain of link_map entries with their names,
// in one region of a simulated task starting at address.
class SimulatedLoaderList {
public:
    struct Object {
        // The load bias (an image's start, for one linked at 0), its dynamic section and its path.
        uint64_t bias;
        uint64_t dynamic;
        std::string name;
    };

    SimulatedLoaderList(SimulatedTask& task, uint64_t address, std::vector<Object> objects);

    uint64_t debugAddress() const { return address_; }
    uint64_t entryAddress(size_t index) const;
    // The bytes the region spans: what a read of the record, an entry or a name touches.
    uint64_t size() const;

    // Damage and change, in place: the entry's next (an earlier entry makes a cycle), the record's
    // state (r_debug's RT_ values, or any other int) and the next namespace's record.
    void setNext(size_t index, uint64_t next);
    void setState(int state);
    void setNextNamespace(uint64_t debug);

private:
    SimulatedTask& task_;
    uint64_t address_;
    size_t count_;
    uint64_t size_ = 0;
};

// Forwards to another task and counts the reads that begin in [low, high). Its reads are safe at
// crash time.
struct RegionCountingTask {
    // Not safe at crash time: set up before the code under test runs.
    RegionCountingTask(zvcrash_async_task_t task, uint64_t low, uint64_t high);
    RegionCountingTask(const RegionCountingTask&) = delete;
    RegionCountingTask& operator=(const RegionCountingTask&) = delete;
    zvcrash_async_task_t task() const { return &base; }

    zvcrash_async_task base;
    zvcrash_async_task_t inner;
    uint64_t low;
    uint64_t high;
    int reads = 0;
};

}  // namespace zvcrash::testing
