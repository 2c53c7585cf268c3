/*
 * Backs an async file with an in-memory file descriptor, so that bytes() can flush what the async
 * file buffers and read the whole file back using its size from fstat.
 */
#include "crashreporter/async/testing/WriterPackTesting.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace zvcrash::testing {

CapturedFile::CapturedFile()
    : fd_(memfd_create("zvcrash-captured", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    zvcrash_async_file_init(&file_, fd_, 0);
}

CapturedFile::~CapturedFile() { close(fd_); }

std::vector<uint8_t> CapturedFile::bytes() {
    if (!zvcrash_async_file_flush(&file_)) throw std::runtime_error("flush failed");
    struct stat st {};
    if (fstat(fd_, &st) != 0) throw std::runtime_error("fstat failed");
    // The size is taken after the flush, so it counts every byte handed to the async file.
    std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        // pread leaves the descriptor's file position unchanged. A return of 0 before the end
        // means the file shrank, and that throws.
        ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n <= 0) throw std::runtime_error("pread failed");
        done += static_cast<size_t>(n);
    }
    return out;
}

}  // namespace zvcrash::testing
