#include "crashreporter/async/memory/zvcrash_async_descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "crashreporter/async/memory/zvcrash_async_arena.h"

namespace {

// One reserved descriptor and the pipe that tells it is still ours. Written by reserve alone;
// read at crash time without a lock, so every field goes through atomic operations.
struct Reserved {
    int fd;
    uint64_t dev;
    uint64_t ino;
};

Reserved g_reserved[ZVCRASH_RESERVED_DESCRIPTORS] = {{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}};

// Whether the reserved descriptor at index still holds the pipe it was given. Safe at crash time.
bool stillOurs(int index) {
    const int fd = __atomic_load_n(&g_reserved[index].fd, __ATOMIC_ACQUIRE);
    uint64_t dev = 0;
    uint64_t ino = 0;
    return zvcrash_async_pipe_identity(fd, &dev, &ino) && dev == __atomic_load_n(&g_reserved[index].dev, __ATOMIC_RELAXED) &&
           ino == __atomic_load_n(&g_reserved[index].ino, __ATOMIC_RELAXED);
}

// Closes the newest reserved descriptor that is still ours; false when none is. Nothing is
// marked: a forked or vfork child shares these records, and a number given back here is simply
// no longer ours when looked at again. Safe at crash time.
bool giveBackOne() {
    for (int i = ZVCRASH_RESERVED_DESCRIPTORS - 1; i >= 0; --i) {
        if (!stillOurs(i)) continue;
        syscall(SYS_close, __atomic_load_n(&g_reserved[i].fd, __ATOMIC_RELAXED));
        return true;
    }
    return false;
}

// Whether a failure for want of a descriptor may be met by giving one back: only the thread that
// writes the crash report does, and the reserve is otherwise left for it. Keeps errno. Safe at
// crash time.
bool mayGiveBack() {
    const int saved = errno;
    const bool may = (saved == EMFILE || saved == ENFILE) && zvcrash_async_crash_arena_in_use() && giveBackOne();
    errno = saved;
    return may;
}

}  // namespace

zvcrash_error_t zvcrash_async_descriptors_reserve() {
    static std::mutex reserving;
    std::lock_guard<std::mutex> hold(reserving);
    zvcrash_error_t result = ZVCRASH_OK;
    for (int i = 0; i < ZVCRASH_RESERVED_DESCRIPTORS; i += 2) {
        if (stillOurs(i) && stillOurs(i + 1)) continue;
        int fds[2];
        if (syscall(SYS_pipe2, fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            result = ZVCRASH_ERR_OUTPUT;
            continue;
        }
        // They never carry a byte: the smallest buffer counts least against the user's pipe pages.
        fcntl(fds[0], F_SETPIPE_SZ, 4096);
        uint64_t dev = 0;
        uint64_t ino = 0;
        zvcrash_async_pipe_identity(fds[0], &dev, &ino);
        for (int end = 0; end < 2; ++end) {
            Reserved& slot = g_reserved[i + end];
            // A pipe end still ours beside one the host took is given up for the new pair.
            if (stillOurs(i + end)) syscall(SYS_close, slot.fd);
            __atomic_store_n(&slot.fd, -1, __ATOMIC_RELEASE);
            __atomic_store_n(&slot.dev, dev, __ATOMIC_RELAXED);
            __atomic_store_n(&slot.ino, ino, __ATOMIC_RELAXED);
            __atomic_store_n(&slot.fd, fds[end], __ATOMIC_RELEASE);
        }
    }
    return result;
}

int zvcrash_async_descriptors_reserved() {
    int count = 0;
    for (int i = 0; i < ZVCRASH_RESERVED_DESCRIPTORS; ++i) count += stillOurs(i) ? 1 : 0;
    return count;
}

int zvcrash_async_open(const char* path, int flags, mode_t mode) {
    for (;;) {
        const long fd = syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR) continue;
        if (!mayGiveBack()) return -1;
    }
}

bool zvcrash_async_pipe(int fds[2]) {
    for (;;) {
        if (syscall(SYS_pipe2, fds, O_CLOEXEC | O_NONBLOCK) == 0) return true;
        if (!mayGiveBack()) return false;
    }
}

bool zvcrash_async_pipe_identity(int fd, uint64_t* dev, uint64_t* ino) {
    struct stat info;
    if (fd < 0 || syscall(SYS_fstat, fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return false;
    *dev = static_cast<uint64_t>(info.st_dev);
    *ino = static_cast<uint64_t>(info.st_ino);
    return true;
}

void zvcrash_async_close(int fd) { syscall(SYS_close, fd); }

bool zvcrash_async_read_lines(const char* path, bool (*line)(const char* text, void* context), void* context) {
    const int fd = zvcrash_async_open(path, O_RDONLY, 0);
    if (fd < 0) return false;
    char chunk[512];
    char text[128];
    size_t kept = 0;
    bool any = false;
    bool going = true;
    while (going) {
        const long got = syscall(SYS_read, fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        any = true;
        for (long i = 0; i < got && going; ++i) {
            if (chunk[i] != '\n') {
                if (kept < sizeof text - 1) text[kept++] = chunk[i];
                continue;
            }
            text[kept] = '\0';
            kept = 0;
            going = line(text, context);
        }
    }
    // A last line without its newline.
    if (going && kept > 0) {
        text[kept] = '\0';
        line(text, context);
    }
    zvcrash_async_close(fd);
    return any;
}

size_t zvcrash_async_read_file(const char* path, char* buffer, size_t size) {
    const int fd = zvcrash_async_open(path, O_RDONLY, 0);
    if (fd < 0) return 0;
    size_t used = 0;
    while (used < size) {
        const long got = syscall(SYS_read, fd, buffer + used, size - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<size_t>(got);
    }
    zvcrash_async_close(fd);
    return used;
}
