// A small tmpfs mounted for one test, to run code on a file system that fills up. Mounting needs
// root with the capability to mount, which a container may withhold: then `skipReason` says so
// and nothing is mounted.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace velmo::test {

class TmpfsMount {
public:
    // Mounts a tmpfs of `size` (mount's syntax: "1m", "4m") at `path`, made if missing.
    TmpfsMount(std::filesystem::path path, const std::string& size)
        : path_(std::move(path)) {
        std::error_code ignored;
        std::filesystem::create_directories(path_, ignored);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0755").c_str()) != 0) {
            skipReason_ = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + "; needs root allowed to mount)";
            return;
        }
        mounted_ = true;
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skipReason() const { return skipReason_; }
    const std::filesystem::path& path() const { return path_; }

    // Writes a filler file until the file system refuses more; true once it is full.
    bool fill() {
        const int fd = ::open((path_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        static const char block[4096] = {};
        int error = 0;
        for (;;) {
            const ssize_t n = ::write(fd, block, sizeof block);
            if (n < 0) {
                error = errno;
                break;
            }
        }
        // The last partial page too: a write of one byte at a time ends it.
        while (error == ENOSPC && ::write(fd, block, 1) == 1) {
        }
        ::close(fd);
        return error == ENOSPC;
    }
    // Gives the room back.
    void makeRoom() { ::unlink((path_ / ".filler").c_str()); }

private:
    std::filesystem::path path_;
    std::string skipReason_;
    bool mounted_ = false;
};

}  // namespace velmo::test
