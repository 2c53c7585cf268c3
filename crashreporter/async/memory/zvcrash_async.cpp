#include "crashreporter/async/memory/zvcrash_async.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <unistd.h>

#include "crashreporter/async/memory/zvcrash_async_descriptors.h"

const char* zvcrash_async_strerror(int error) {
    switch (error) {
        case ZVCRASH_OK:
            return "No error";
        case ZVCRASH_ERR_UNKNOWN:
            return "Unknown error";
        case ZVCRASH_ERR_OUTPUT:
            return "Output file can not be opened (or written to)";
        case ZVCRASH_ERR_NOMEM:
            return "No memory available";
        case ZVCRASH_ERR_NOTSUP:
            return "Operation not supported";
        case ZVCRASH_ERR_INVAL:
            return "Invalid argument";
        case ZVCRASH_ERR_INTERNAL:
            return "Internal error";
        case ZVCRASH_ERR_ACCESS:
            return "Access denied";
        case ZVCRASH_ERR_NOTFOUND:
            return "Not found";
        case ZVCRASH_ERR_BADDATA:
            return "The input data is in an unknown or invalid format.";
    }
    return "Unhandled error code";
}

uint16_t zvcrash_async_byteorder_direct16(uint16_t value) { return value; }
uint32_t zvcrash_async_byteorder_direct32(uint32_t value) { return value; }
uint64_t zvcrash_async_byteorder_direct64(uint64_t value) { return value; }
uint16_t zvcrash_async_byteorder_swap16(uint16_t value) { return __builtin_bswap16(value); }
uint32_t zvcrash_async_byteorder_swap32(uint32_t value) { return __builtin_bswap32(value); }
uint64_t zvcrash_async_byteorder_swap64(uint64_t value) { return __builtin_bswap64(value); }

namespace {
constexpr zvcrash_async_byteorder directTable = {zvcrash_async_byteorder_direct16, zvcrash_async_byteorder_direct32,
                                                 zvcrash_async_byteorder_direct64};
constexpr zvcrash_async_byteorder swappedTable = {zvcrash_async_byteorder_swap16, zvcrash_async_byteorder_swap32,
                                                  zvcrash_async_byteorder_swap64};
}  // namespace

const zvcrash_async_byteorder* zvcrash_async_byteorder_direct() { return &directTable; }
const zvcrash_async_byteorder* zvcrash_async_byteorder_swapped() { return &swappedTable; }

pid_t zvcrash_async_current_thread_port() { return static_cast<pid_t>(syscall(SYS_gettid)); }

uint64_t zvcrash_async_monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

void zvcrash_async_futex_wait(uint32_t* word, uint32_t value, uint64_t timeout_ns, bool shared) {
    const timespec timeout{static_cast<time_t>(timeout_ns / 1'000'000'000), static_cast<long>(timeout_ns % 1'000'000'000)};
    syscall(SYS_futex, word, shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, value, timeout_ns != 0 ? &timeout : nullptr, nullptr, 0);
}

void zvcrash_async_futex_wake(uint32_t* word, bool shared) {
    syscall(SYS_futex, word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

namespace {

// What belongs to this process alone, kept in a page the kernel clears in a forked child: a child
// that kept its parent's pid would read the parent's memory, and one that wrote into its parent's
// pipe would read back what the parent wrote. Zero means "ask again" or "none yet".
struct ProcessOwn {
    pid_t pid;
    // The pid has been found to name no memory any more.
    int leaderGone;
    // The pipe memory is read through where process_vm_readv is refused: taken by one read at a
    // time (busy), its ends, the pipe they hold and how many bytes it takes.
    int pipeBusy;
    int pipeMade;
    int pipeRead;
    int pipeWrite;
    uint64_t pipeDev;
    uint64_t pipeIno;
    uint64_t pipeCapacity;
};

// Not safe at crash time: maps (it runs at static initialisation).
ProcessOwn* makeProcessOwn() {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    if (madvise(page, 4096, MADV_WIPEONFORK) != 0) {
        munmap(page, 4096);
        return nullptr;
    }
    auto* own = static_cast<ProcessOwn*>(page);
    own->pid = getpid();
    return own;
}

// Null before static initialisation has run, or when the kernel cannot clear pages on fork: then
// every read asks for the pid, and a pipe is made for each read that needs one.
ProcessOwn* processOwn = makeProcessOwn();

// Safe at crash time.
pid_t ownPid() {
    ProcessOwn* own = processOwn;
    if (own == nullptr) return getpid();
    pid_t pid = __atomic_load_n(&own->pid, __ATOMIC_RELAXED);
    if (pid == 0) {
        pid = getpid();
        __atomic_store_n(&own->pid, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

// Whether the pid names no memory any more: kept beside it, so a forked child (whose main thread
// lives) asks again. Safe at crash time (both).
bool leaderGone() { return processOwn != nullptr && __atomic_load_n(&processOwn->leaderGone, __ATOMIC_RELAXED) != 0; }
void markLeaderGone() {
    if (processOwn != nullptr) __atomic_store_n(&processOwn->leaderGone, 1, __ATOMIC_RELAXED);
}

// How this process's memory is read. A system-call filter (seccomp) may refuse process_vm_readv
// and mincore, or end the process on either: where one is in force neither is called again, and
// memory is read through a pipe, which the kernel checks as well. Only ever moves towards the
// pipe; a forked child keeps it, as it keeps the filter.
enum ReadMode : int { READ_UNCHECKED = 0, READ_DIRECT = 1, READ_THROUGH_PIPE = 2 };
int readMode = READ_UNCHECKED;

// Safe at crash time.
void readThroughPipe() { __atomic_store_n(&readMode, READ_THROUGH_PIPE, __ATOMIC_RELAXED); }

// "Seccomp:" of a status file: 0 none, 1 strict, 2 filter; -1 until the line is seen. Safe at
// crash time.
bool seccompLine(const char* text, void* context) {
    if (zvcrash_async_strncmp(text, "Seccomp:", 8) != 0) return true;
    const char* at = text + 8;
    while (*at == ' ' || *at == '\t') ++at;
    *static_cast<int*>(context) = *at >= '0' && *at <= '9' ? *at - '0' : 3;
    return false;
}

// Safe at crash time.
int currentReadMode() {
    const int mode = __atomic_load_n(&readMode, __ATOMIC_RELAXED);
    if (mode != READ_UNCHECKED) return mode;
    zvcrash_async_task_self_check_filter();
    return __atomic_load_n(&readMode, __ATOMIC_RELAXED);
}

// Whether fd still holds the pipe own made. Safe at crash time.
bool holdsOwnPipe(const ProcessOwn* own, int fd) {
    uint64_t dev = 0;
    uint64_t ino = 0;
    return zvcrash_async_pipe_identity(fd, &dev, &ino) && dev == own->pipeDev && ino == own->pipeIno;
}

// The process's own pipe, taken for one read; null when another read holds it or none can be
// made. A pipe is ours only while both numbers still hold it: a host may close any descriptor and
// open something else under its number. Safe at crash time.
ProcessOwn* takeOwnPipe() {
    ProcessOwn* own = processOwn;
    if (own == nullptr || __atomic_exchange_n(&own->pipeBusy, 1, __ATOMIC_ACQUIRE) != 0) return nullptr;
    if (own->pipeMade != 0 && holdsOwnPipe(own, own->pipeRead) && holdsOwnPipe(own, own->pipeWrite)) return own;
    // None yet (or not any more: the numbers are someone else's now, and stay untouched).
    own->pipeMade = 0;
    int fds[2];
    uint64_t dev = 0;
    uint64_t ino = 0;
    if (!zvcrash_async_pipe(fds) || !zvcrash_async_pipe_identity(fds[0], &dev, &ino)) {
        __atomic_store_n(&own->pipeBusy, 0, __ATOMIC_RELEASE);
        return nullptr;
    }
    const long capacity = syscall(SYS_fcntl, fds[0], F_GETPIPE_SZ);
    own->pipeRead = fds[0];
    own->pipeWrite = fds[1];
    own->pipeDev = dev;
    own->pipeIno = ino;
    own->pipeCapacity = capacity > 0 ? static_cast<uint64_t>(capacity) : 4096;
    own->pipeMade = 1;
    return own;
}

// Safe at crash time.
void giveOwnPipe(ProcessOwn* own) { __atomic_store_n(&own->pipeBusy, 0, __ATOMIC_RELEASE); }

// Reads exactly length bytes that are waiting in the pipe. Safe at crash time.
bool readBack(int fd, unsigned char* dest, size_t length) {
    size_t got = 0;
    while (got < length) {
        const long n = syscall(SYS_read, fd, dest + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Empties a pipe some earlier read left bytes in; whether it is empty now. Safe at crash time.
bool drain(int fd) {
    unsigned char scratch[256];
    for (;;) {
        const long n = syscall(SYS_read, fd, scratch, sizeof scratch);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

// Copies what can be read from address on through the pipe, and gives how many bytes that was;
// -1 with errno when none. Chunks as large as the pipe take until one comes back short; from there
// one page at a time, since the kernel drops the part of a page it could not finish, so that the
// copy ends exactly where the first unreadable page begins. Raw system calls: a sanitizer's
// interceptor of write would check the source bytes as its own. Safe at crash time.
ssize_t pipeTransfer(int readFd, int writeFd, uint64_t capacity, uint64_t pageSize, uint64_t address, void* dest, size_t length) {
    auto* out = static_cast<unsigned char*>(dest);
    size_t done = 0;
    bool pageByPage = false;
    bool drained = false;
    int error = 0;
    while (done < length) {
        const uint64_t at = address + done;
        const uint64_t toPageEnd = pageSize - (at & (pageSize - 1));
        uint64_t chunk = length - done < capacity ? length - done : capacity;
        if (pageByPage && chunk > toPageEnd) chunk = toPageEnd;
        const long written = syscall(SYS_write, writeFd, reinterpret_cast<const void*>(at), static_cast<size_t>(chunk));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN && !drained) {
            drained = true;
            if (drain(readFd)) continue;
        }
        if (written <= 0) {
            error = written == 0 ? EIO : errno;
            // A chunk over several pages may have failed past a page that can be read.
            if (error == EFAULT && !pageByPage && chunk > toPageEnd) {
                pageByPage = true;
                continue;
            }
            break;
        }
        if (!readBack(readFd, out + done, static_cast<size_t>(written))) {
            error = EIO;
            drain(readFd);
            break;
        }
        done += static_cast<size_t>(written);
        if (static_cast<uint64_t>(written) < chunk) pageByPage = true;
    }
    if (done > 0) return static_cast<ssize_t>(done);
    errno = error != 0 ? error : EFAULT;
    return -1;
}

// Safe at crash time.
ssize_t copyThroughPipe(uint64_t address, void* dest, size_t length, uint64_t pageSize) {
    if (length == 0) return 0;
    if (ProcessOwn* own = takeOwnPipe()) {
        const ssize_t copied = pipeTransfer(own->pipeRead, own->pipeWrite, own->pipeCapacity, pageSize, address, dest, length);
        const int saved = errno;
        giveOwnPipe(own);
        errno = saved;
        return copied;
    }
    // Another read holds the own pipe (a live report on another thread when this one crashed).
    int fds[2];
    if (!zvcrash_async_pipe(fds)) return -1;
    const ssize_t copied = pipeTransfer(fds[0], fds[1], 4096, pageSize, address, dest, length);
    const int saved = errno;
    zvcrash_async_close(fds[0]);
    zvcrash_async_close(fds[1]);
    errno = saved;
    return copied;
}

// Whether an error of process_vm_readv is a refusal rather than an answer about the memory: a
// filter answers what it was told to (EPERM, ENOSYS, EACCES...). Safe at crash time.
bool refused(int error) { return error != EFAULT && error != ESRCH && error != EINTR; }

// Safe at crash time.
ssize_t copyOwn(uint64_t address, void* dest, size_t length, uint64_t pageSize) {
    if (currentReadMode() == READ_DIRECT) {
        iovec local = {dest, length};
        iovec remote = {reinterpret_cast<void*>(address), length};
        ssize_t copied = -1;
        if (!leaderGone()) {
            copied = process_vm_readv(ownPid(), &local, 1, &remote, 1, 0);
            if (copied < 0 && errno == ESRCH) {
                // The main thread has ended (pthread_exit) and its id, the pid, names no memory
                // any more; the calling thread's own id still does, from now on without asking first.
                markLeaderGone();
            }
        }
        if (leaderGone()) copied = process_vm_readv(zvcrash_async_current_thread_port(), &local, 1, &remote, 1, 0);
        if (copied >= 0 || !refused(errno)) return copied;
        readThroughPipe();
    }
    return copyThroughPipe(address, dest, length, pageSize);
}

// The start of a line of /proc/self/maps ("START-END ...") against the page looked for: stops at
// the mapping that holds it.
struct MapsLookup {
    uint64_t page;
    bool mapped;
};

// Safe at crash time.
bool mapsLine(const char* text, void* context) {
    auto* lookup = static_cast<MapsLookup*>(context);
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t* field = &start;
    for (const char* c = text; *c != '\0' && *c != ' '; ++c) {
        if (*c == '-') {
            field = &end;
            continue;
        }
        const int digit = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
        if (digit < 0) return true;
        *field = *field << 4 | static_cast<uint64_t>(digit);
    }
    lookup->mapped = lookup->page >= start && lookup->page < end;
    return !lookup->mapped;
}

// Whether the page holding address is unmapped: mincore says so, and where a filter may end the
// process on it, /proc/self/maps does. Safe at crash time.
bool pageUnmapped(uint64_t page) {
    if (__atomic_load_n(&readMode, __ATOMIC_RELAXED) != READ_THROUGH_PIPE) {
        unsigned char resident;
        if (mincore(reinterpret_cast<void*>(page), 1, &resident) == 0) return false;
        if (errno == ENOMEM) return true;
        if (errno == EAGAIN) return false;
        // Refused: a filter has come since the last look.
        readThroughPipe();
    }
    MapsLookup lookup = {page, false};
    return zvcrash_async_read_lines("/proc/self/maps", mapsLine, &lookup) && !lookup.mapped;
}

// Safe at crash time.
size_t selfReadPrefix(const zvcrash_async_task* task, uint64_t address, void* dest, size_t length) {
    if (length == 0) return 0;
    // The kernel copies page by page and stops at the first page it cannot read.
    const ssize_t copied = copyOwn(address, dest, length, task->page_size);
    return copied > 0 ? static_cast<size_t>(copied) : 0;
}

// Safe at crash time.
zvcrash_error_t selfRead(const zvcrash_async_task* task, uint64_t address, void* dest, size_t length) {
    if (length == 0) return ZVCRASH_OK;
    const ssize_t copied = copyOwn(address, dest, length, task->page_size);
    if (copied == static_cast<ssize_t>(length)) return ZVCRASH_OK;
    if (copied < 0 && errno != EFAULT) return ZVCRASH_ERR_UNKNOWN;
    // The first byte that was not copied tells which page failed: one that is not mapped at all,
    // or one that is mapped without read permission.
    uint64_t failed = address + (copied > 0 ? static_cast<uint64_t>(copied) : 0);
    uint64_t page = failed & ~(task->page_size - 1);
    return pageUnmapped(page) ? ZVCRASH_ERR_NOTFOUND : ZVCRASH_ERR_ACCESS;
}

// x86-64 and the other targets we build for use 4 KiB pages; asking sysconf at crash time is
// not safe, so the size is fixed here and checked by the tests.
const zvcrash_async_task selfTask = {selfRead, 4096, selfReadPrefix};

}  // namespace

void zvcrash_async_task_self_check_filter() {
    if (__atomic_load_n(&readMode, __ATOMIC_RELAXED) == READ_THROUGH_PIPE) return;
    // The calling thread's own status: a filter may be in force on one thread alone.
    int seccomp = -1;
    const bool read = zvcrash_async_read_lines("/proc/thread-self/status", seccompLine, &seccomp);
    // A kernel without seccomp has no such line; a status that cannot be read tells nothing, and
    // then only the pipe is sure not to end the process.
    if (!read || seccomp > 0) {
        readThroughPipe();
        return;
    }
    int unchecked = READ_UNCHECKED;
    __atomic_compare_exchange_n(&readMode, &unchecked, READ_DIRECT, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

bool zvcrash_async_task_self_reads_through_pipe() { return __atomic_load_n(&readMode, __ATOMIC_RELAXED) == READ_THROUGH_PIPE; }

zvcrash_async_task_t zvcrash_async_task_self() { return &selfTask; }

zvcrash_error_t zvcrash_async_task_memcpy(zvcrash_async_task_t task, uint64_t address, int64_t offset, void* dest, size_t length) {
    uint64_t target;
    if (!zvcrash_async_address_apply_offset(address, offset, &target)) return ZVCRASH_ERR_NOMEM;
    return task->read(task, target, dest, length);
}

zvcrash_error_t zvcrash_async_task_read_uint8(zvcrash_async_task_t task, uint64_t address, int64_t offset, uint8_t* out) {
    return zvcrash_async_task_memcpy(task, address, offset, out, sizeof(*out));
}

zvcrash_error_t zvcrash_async_task_read_uint16(zvcrash_async_task_t task, const zvcrash_async_byteorder* byteorder, uint64_t address,
                                               int64_t offset, uint16_t* out) {
    zvcrash_error_t error = zvcrash_async_task_memcpy(task, address, offset, out, sizeof(*out));
    if (error == ZVCRASH_OK) *out = byteorder->swap16(*out);
    return error;
}

zvcrash_error_t zvcrash_async_task_read_uint32(zvcrash_async_task_t task, const zvcrash_async_byteorder* byteorder, uint64_t address,
                                               int64_t offset, uint32_t* out) {
    zvcrash_error_t error = zvcrash_async_task_memcpy(task, address, offset, out, sizeof(*out));
    if (error == ZVCRASH_OK) *out = byteorder->swap32(*out);
    return error;
}

zvcrash_error_t zvcrash_async_task_read_uint64(zvcrash_async_task_t task, const zvcrash_async_byteorder* byteorder, uint64_t address,
                                               int64_t offset, uint64_t* out) {
    zvcrash_error_t error = zvcrash_async_task_memcpy(task, address, offset, out, sizeof(*out));
    if (error == ZVCRASH_OK) *out = byteorder->swap64(*out);
    return error;
}

int zvcrash_async_strcmp(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && *x == *y) {
        ++x;
        ++y;
    }
    return static_cast<int>(*x) - static_cast<int>(*y);
}

int zvcrash_async_strncmp(const char* a, const char* b, size_t n) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
        if (x[i] == 0) return 0;
    }
    return 0;
}

void* zvcrash_async_memcpy(void* dest, const void* src, size_t length) {
    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < length; ++i) {
        d[i] = s[i];
        // Keeps the compiler from turning the loop back into a call to the library's memcpy.
        __asm__ volatile("" : : "r"(d) : "memory");
    }
    return dest;
}

void* zvcrash_async_memset(void* dest, int value, size_t length) {
    if (length != 0) memset(dest, value & 0xff, length);
    return dest;
}

ssize_t zvcrash_async_writen(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t remaining = length;
    while (remaining > 0) {
        ssize_t written = write(fd, p, remaining);
        if (written > 0) {
            p += written;
            remaining -= static_cast<size_t>(written);
            continue;
        }
        // Only an interrupted call is tried again: a write of 0 bytes leaves errno as it was, and a
        // stale EINTR there would spin forever.
        if (written < 0 && errno == EINTR) continue;
        return -1;
    }
    return static_cast<ssize_t>(length);
}
