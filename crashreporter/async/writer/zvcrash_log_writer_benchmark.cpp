/*
 * Times a whole crash report of this process written to /dev/null, with 20 extra threads each
 * parked kDepth frames deep so the writer has full stacks to walk. DeepThreads keeps those threads
 * blocked on a pipe read for the whole benchmark. Each iteration asks
 * zvcrash_async_thread_state_current to capture the calling thread and call writeHere with a Run.
 * writeHere wraps the shared descriptor in an async file, writes the report and flushes. The
 * writer, image list and /dev/null descriptor are released only after DeepThreads has woken and
 * joined its threads.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/writer/zvcrash_log_writer.h"

namespace {

constexpr int kThreads = 20;
constexpr int kDepth = 64;

// Threads that wait, each kDepth frames deep, until the pipe is written to.
class DeepThreads {
public:
    DeepThreads() {
        // If pipe fails, the constructor returns before starting any thread or waiting, so the
        // destructor has no thread to join.
        if (pipe(pipe_) != 0) return;
        // Each thread recurses kDepth levels and then counts itself in waiting_. The spin below
        // returns only when all kThreads have counted, so every timed iteration sees the full set
        // of deep stacks.
        for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { descend(this, kDepth); });
        while (waiting_.load() < kThreads) std::this_thread::yield();
    }
    ~DeepThreads() {
        // One byte per thread: each blocked read takes exactly one byte, so kThreads bytes release
        // them all before the joins.
        const char wake[kThreads] = {};
        (void)!write(pipe_[1], wake, sizeof wake);
        for (auto& thread : threads_) thread.join();
        close(pipe_[0]);
        close(pipe_[1]);
    }

private:
    // noinline keeps every level a real frame. Adding 1 to the result after the recursive call
    // means the call cannot be a tail call. The empty asm with a memory clobber is a compiler
    // barrier after it. A thread entering at depth 64 therefore sits 64 frames deep while it
    // reads.
    __attribute__((noinline)) static int descend(DeepThreads* self, int depth) {
        if (depth <= 1) {
            // Counted before the read, so the constructor may go on while the last thread is still
            // on its way into read; its frames are already in place by then.
            self->waiting_.fetch_add(1);
            char byte;
            return static_cast<int>(read(self->pipe_[0], &byte, 1));
        }
        const int result = descend(self, depth - 1);
        asm volatile("" ::: "memory");
        return result + 1;
    }

    int pipe_[2] = {-1, -1};
    std::atomic<int> waiting_{0};
    std::vector<std::thread> threads_;
};

struct Run {
    zvcrash_log_writer_t* writer;
    zvcrash_async_image_list* images;
    int fd;
};

// The callback that zvcrash_async_thread_state_current calls with the captured state of the
// calling thread; raw is the Run built in BM_ReportWrite. The flush pushes out bytes the async
// file still buffers, since the descriptor is kept open across iterations rather than closed here.
zvcrash_error_t writeHere(zvcrash_async_thread_state* state, void* raw) {
    auto* run = static_cast<Run*>(raw);
    zvcrash_async_file file;
    zvcrash_async_file_init(&file, run->fd, 0);
    const zvcrash_log_crash_info crash = {{SIGSEGV, SEGV_MAPERR, 0}, nullptr};
    zvcrash_error_t result = zvcrash_log_writer_write(run->writer, zvcrash_async_current_thread_port(), run->images, &file, &crash, state);
    zvcrash_async_file_flush(&file);
    return result;
}

// The whole write of a process of 21 threads, each with 64 frames, with the strategy of the
// argument (0: no names; 1: symbol tables).
void BM_ReportWrite(benchmark::State& state) {
    zvcrash_async_image_list images;
    zvcrash_async_image_list_init(&images, zvcrash_async_task_self());
    zvcrash_async_image_feeder feeder;
    zvcrash_async_image_feeder_init(&feeder, &images);
    zvcrash_log_writer_t writer;
    // state.range(0) is passed as the symbol strategy: 0 or 1, from the Arg values in the
    // BENCHMARK registration.
    zvcrash_log_writer_init(&writer, "com.velmo.bench", "1", nullptr, static_cast<uint32_t>(state.range(0)), false);
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        DeepThreads threads;
        Run run{&writer, &images, fd};
        for (auto _ : state) {
            if (zvcrash_async_thread_state_current(writeHere, &run) != ZVCRASH_OK) state.SkipWithError("the write failed");
        }
    }
    close(fd);
    zvcrash_log_writer_free(&writer);
    zvcrash_async_image_list_free(&images);
}
BENCHMARK(BM_ReportWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
