// Reads of this process under a system-call filter, and the descriptors kept in reserve for a
// crash that finds the table full. Each case runs in a forked child: a filter cannot be taken
// off, the read mode only ever moves towards the pipe, and a full table is the child's own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/memory/zvcrash_async_arena.h"
#include "crashreporter/async/memory/zvcrash_async_descriptors.h"
#include "crashreporter/async/testing/SyscallFilterTesting.h"

namespace {

using zvcrash::testing::FilterAction;
using zvcrash::testing::installSyscallFilter;

constexpr size_t kPage = 4096;

// Runs body in a forked child: "" when it found nothing wrong, else what it found, or how the
// child ended when it did not say. body is given the descriptor its word goes out by.
std::string inChild(const std::function<std::string(int out)>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(fds[0]);
        alarm(60);
        const std::string found = body(fds[1]);
        const std::string said = "said:" + found;
        if (write(fds[1], said.data(), said.size()) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string said;
    char chunk[512];
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (said.rfind("said:", 0) == 0) return said.substr(5);
    if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
    return "child ended with status " + std::to_string(WEXITSTATUS(status)) + " without a word";
}

// What a read of the own task gives, as text for the failure messages.
std::string read(uint64_t address, void* dest, size_t length, zvcrash_error_t expected) {
    const zvcrash_error_t got = zvcrash_async_task_memcpy(zvcrash_async_task_self(), address, 0, dest, length);
    if (got == expected) return "";
    return "read of " + std::to_string(length) + " bytes gave " + zvcrash_async_strerror(got) + ", not " +
           zvcrash_async_strerror(expected) + "; ";
}

// Reads of every kind under the filter already installed: bytes, pages that are unreadable or not
// mapped, a copy that runs into either, and one many times larger than a pipe holds.
std::string readsUnderTheFilter() {
    std::string found;
    auto* area = static_cast<uint8_t*>(mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED) return "mmap failed";
    for (size_t i = 0; i < kPage; ++i) area[i] = static_cast<uint8_t>(i * 7);
    mprotect(area + kPage, kPage, PROT_NONE);
    munmap(area + 2 * kPage, kPage);
    const auto base = reinterpret_cast<uint64_t>(area);

    uint8_t byte = 0;
    found += read(base + 10, &byte, 1, ZVCRASH_OK);
    if (byte != 70) found += "byte read wrong; ";
    if (!zvcrash_async_task_self_reads_through_pipe()) found += "not reading through the pipe; ";
    found += read(base + kPage, &byte, 1, ZVCRASH_ERR_ACCESS);
    found += read(base + 2 * kPage, &byte, 1, ZVCRASH_ERR_NOTFOUND);
    uint8_t across[16];
    found += read(base + kPage - 8, across, sizeof across, ZVCRASH_ERR_ACCESS);

    // Where readable memory ends, to the byte, from a start that is not page-aligned.
    std::vector<uint8_t> prefix(2 * kPage);
    const zvcrash_async_task_t self = zvcrash_async_task_self();
    const size_t got = self->read_prefix(self, base + 100, prefix.data(), prefix.size());
    if (got != kPage - 100) found += "prefix of " + std::to_string(got) + " bytes; ";
    if (got >= 1 && prefix[0] != static_cast<uint8_t>(100 * 7)) found += "prefix bytes wrong; ";
    // Nothing readable at the start.
    if (self->read_prefix(self, base + kPage, prefix.data(), prefix.size()) != 0) found += "prefix of an unreadable page; ";

    std::vector<uint8_t> large(700 * 1024 + 3);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 13 + i / 4096);
    std::vector<uint8_t> copy(large.size());
    found += read(reinterpret_cast<uint64_t>(large.data()) + 0, copy.data(), copy.size(), ZVCRASH_OK);
    if (copy != large) found += "large copy differs; ";
    munmap(area, 2 * kPage);
    return found;
}

struct FilterCase {
    const char* name;
    FilterAction action;
    // mincore left out as well
    bool mincore;
    // on every thread, else on the calling one alone
    bool allThreads;
    // The filter's own answer tells the reads, without a look at the thread's status first (a
    // filter that ends the process must be looked for, as the crash path does where it begins).
    bool lookFirst;
};

const FilterCase filterCases[] = {
    {"EPERM, found by the refusal", FilterAction::Eperm, false, true, false},
    {"ENOSYS, found by the refusal", FilterAction::Enosys, false, true, false},
    {"EPERM on both calls, looked for", FilterAction::Eperm, true, false, true},
    {"kill on both calls, this thread alone, looked for", FilterAction::Kill, true, false, true},
    {"kill, every thread, looked for", FilterAction::Kill, false, true, true},
};

TEST(ZVCrashAsyncSandbox, ReadsUnderAFilterThatRefusesProcessVmReadvGoThroughAPipeAndTellPagesApart) {
    for (const FilterCase& c : filterCases) {
        const std::string found = inChild([&](int) -> std::string {
            // Read once directly, as the process did before its sandbox came.
            uint8_t byte = 0;
            const std::string before = read(reinterpret_cast<uint64_t>(&c), &byte, 1, ZVCRASH_OK);
            if (!before.empty() || zvcrash_async_task_self_reads_through_pipe()) return "before the filter: " + before;
            std::initializer_list<long> direct = {SYS_process_vm_readv};
            std::initializer_list<long> both = {SYS_process_vm_readv, SYS_mincore};
            if (!installSyscallFilter(c.mincore ? both : direct, c.action, c.allThreads))
                return std::string("filter not installed: ") + std::strerror(errno);
            if (c.lookFirst) zvcrash_async_task_self_check_filter();
            return readsUnderTheFilter();
        });
        EXPECT_EQ(found, "") << c.name;
    }
}

TEST(ZVCrashAsyncSandbox, WithoutAFilterTheDirectReadsStay) {
    const std::string found = inChild([](int) -> std::string {
        zvcrash_async_task_self_check_filter();
        if (zvcrash_async_task_self_reads_through_pipe()) return "reads through the pipe without a filter";
        int value = 42;
        int copy = 0;
        const std::string found = read(reinterpret_cast<uint64_t>(&value), &copy, sizeof copy, ZVCRASH_OK);
        return copy == 42 ? found : found + "wrong value";
    });
    EXPECT_EQ(found, "");
}

// A forked child of a process reading through its pipe reads through a pipe of its own: the two
// share every descriptor they had at the fork, and bytes of one would be read back by the other.
TEST(ZVCrashAsyncSandbox, AForkedChildReadsThroughItsOwnPipeWhileItsParentReadsThroughTheOther) {
    const std::string found = inChild([](int) -> std::string {
        if (!installSyscallFilter({SYS_process_vm_readv, SYS_mincore}, FilterAction::Kill, true)) return "filter not installed";
        zvcrash_async_task_self_check_filter();
        std::vector<uint8_t> mine(256 * 1024, 0x11);
        std::vector<uint8_t> copy(mine.size());
        std::string problems = read(reinterpret_cast<uint64_t>(mine.data()), copy.data(), copy.size(), ZVCRASH_OK);
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            // The same addresses, other bytes: each side must read its own many times over.
            std::fill(mine.begin(), mine.end(), 0x22);
            for (int i = 0; i < 200; ++i) {
                if (zvcrash_async_task_memcpy(zvcrash_async_task_self(), reinterpret_cast<uint64_t>(mine.data()), 0, copy.data(),
                                              copy.size()) != ZVCRASH_OK ||
                    copy != mine)
                    _exit(1);
            }
            _exit(0);
        }
        for (int i = 0; i < 200; ++i) {
            problems += read(reinterpret_cast<uint64_t>(mine.data()), copy.data(), copy.size(), ZVCRASH_OK);
            if (copy != mine) {
                problems += "parent read other bytes; ";
                break;
            }
        }
        int status = 0;
        waitpid(grandchild, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems += "grandchild read wrong (status " + std::to_string(status) + ")";
        return problems;
    });
    EXPECT_EQ(found, "");
}

// Fills the table up to a low limit with descriptors of /dev/null; the numbers it took.
std::vector<int> fillTheTable(rlim_t limit) {
    rlimit lowered = {limit, limit};
    setrlimit(RLIMIT_NOFILE, &lowered);
    std::vector<int> taken;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    return taken;
}

TEST(ZVCrashAsyncSandbox, WhenTheTableIsFullOnlyTheCrashingThreadTakesTheReserveAndAPipeReadStillWorks) {
    const std::string found = inChild([](int) -> std::string {
        std::string problems;
        if (zvcrash_async_descriptors_reserve() != ZVCRASH_OK) problems += "no reserve; ";
        // Made again only where something is missing.
        zvcrash_async_descriptors_reserve();
        if (zvcrash_async_descriptors_reserved() != ZVCRASH_RESERVED_DESCRIPTORS)
            problems += "reserved " + std::to_string(zvcrash_async_descriptors_reserved()) + "; ";
        if (!installSyscallFilter({SYS_process_vm_readv, SYS_mincore}, FilterAction::Kill, true)) return "filter not installed";
        fillTheTable(64);
        // Outside a crash the reserve stays whole.
        if (zvcrash_async_open("/proc/self/status", O_RDONLY, 0) >= 0 || errno != EMFILE) problems += "opened outside a crash; ";
        if (zvcrash_async_descriptors_reserved() != ZVCRASH_RESERVED_DESCRIPTORS) problems += "reserve taken outside a crash; ";

        // The crash path's own look for a filter opens a status file, and its reads need a pipe.
        zvcrash_async_crash_arena_begin();
        if (!zvcrash_async_task_self_reads_through_pipe()) problems += "filter not found at the crash; ";
        uint64_t value = 0x1122334455667788;
        uint64_t copy = 0;
        problems += read(reinterpret_cast<uint64_t>(&value), &copy, sizeof copy, ZVCRASH_OK);
        if (copy != value) problems += "wrong value; ";
        // An unmapped page is still told apart: /proc/self/maps is read with one more descriptor.
        problems += read(0x1000, &copy, sizeof copy, ZVCRASH_ERR_NOTFOUND);
        const int report = zvcrash_async_open("/dev/null", O_WRONLY, 0);
        const int folder = zvcrash_async_open("/proc/self/task", O_RDONLY | O_DIRECTORY, 0);
        const int status = zvcrash_async_open("/proc/self/status", O_RDONLY, 0);
        if (report < 0 || folder < 0 || status < 0) problems += "open at the crash failed; ";
        // Three pipes in reserve: the read pipe and the three opens took five, one is left.
        if (zvcrash_async_descriptors_reserved() != 1) problems += "left " + std::to_string(zvcrash_async_descriptors_reserved()) + "; ";
        zvcrash_async_crash_arena_end();
        return problems;
    });
    EXPECT_EQ(found, "");
}

TEST(ZVCrashAsyncSandbox, AReservedNumberTheHostClosedAndReusedIsNeverClosedNorWrittenTo) {
    const std::string found = inChild([](int out) -> std::string {
        std::string problems;
        zvcrash_async_descriptors_reserve();
        // Every descriptor above 2 closed but the word's, and the numbers taken by pipes and a file
        // of the host's own.
        syscall(SYS_close_range, 3u, static_cast<unsigned>(out - 1), 0u);
        syscall(SYS_close_range, static_cast<unsigned>(out + 1), ~0u, 0u);
        std::vector<int> hostPipes;
        for (int i = 0; i < ZVCRASH_RESERVED_DESCRIPTORS; ++i) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return "pipe failed";
            hostPipes.insert(hostPipes.end(), {fds[0], fds[1]});
        }
        char path[] = "/tmp/zvcrash-sandbox-XXXXXX";
        const int file = mkstemp(path);
        if (file < 0) return "mkstemp failed";
        unlink(path);
        if (write(file, "host", 4) != 4) return "write failed";
        if (zvcrash_async_descriptors_reserved() != 0) problems += "the host's descriptors taken for ours; ";
        if (!installSyscallFilter({SYS_process_vm_readv}, FilterAction::Eperm, true)) return "filter not installed";
        fillTheTable(64);
        zvcrash_async_crash_arena_begin();
        uint64_t value = 7;
        uint64_t copy = 0;
        // No descriptor to make a pipe with, and none to give back: the read fails, touching nothing.
        if (zvcrash_async_task_memcpy(zvcrash_async_task_self(), reinterpret_cast<uint64_t>(&value), 0, &copy, sizeof copy) == ZVCRASH_OK)
            problems += "read with no descriptor to read through; ";
        if (zvcrash_async_open("/dev/null", O_RDONLY, 0) >= 0) problems += "opened with a full table; ";
        zvcrash_async_crash_arena_end();
        for (int fd : hostPipes) {
            int waiting = -1;
            if (fcntl(fd, F_GETFD) < 0) problems += "host pipe closed; ";
            if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY && (ioctl(fd, FIONREAD, &waiting) != 0 || waiting != 0))
                problems += "bytes in a host pipe; ";
        }
        struct stat info;
        if (fstat(file, &info) != 0 || info.st_size != 4) problems += "host file closed or written to; ";
        return problems;
    });
    EXPECT_EQ(found, "");
}

}  // namespace
