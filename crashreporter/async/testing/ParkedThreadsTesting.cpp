/*
 * Starts helper threads that block in poll() on one shared nonblocking pipe, inside a known
 * function, and exposes their ids, stacks and return addresses. The constructor returns only once
 * each thread has recorded its return address and /proc shows it in poll(). Each byte read wakes
 * one pass: a 'p' counts a wakeup and parks the thread again, and anything else ends the thread,
 * which releaseAndJoin() relies on.
 */
#include "crashreporter/async/testing/ParkedThreadsTesting.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "crashreporter/async/memory/zvcrash_async.h"

namespace zvcrash::testing {

namespace {

// Blocks until a byte arrives; records where in its caller it will return to.
__attribute__((noinline)) char parkOnce(int fd, std::atomic<uint64_t>* returnAddress) {
    returnAddress->store(reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    // Waiting in poll() rather than read() lets a sanitizer's runtime hand the thread its signals
    // while it waits.
    // The pipe does not block: another thread may take the byte poll() announced.
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, 1, -1);
        char byte = 0;
        const ssize_t got = read(fd, &byte, 1);
        asm volatile("" ::: "memory");
        if (got == 1) return byte;
        // EAGAIN (another thread took the byte) or EINTR means wait again. End of file or any
        // other error counts as 'q'.
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) return 'q';
    }
}

}  // namespace

// Returns the first number in /proc/self/task/<tid>/syscall, or -2 when that file can't be read or
// starts with no digit. "-1 0x…" gives -1, and "running" gives -2.
long callOf(pid_t thread) {
    char path[64] = "/proc/self/task/";
    size_t at = std::strlen(path);
    at += zvcrash_async_decimal(static_cast<uint32_t>(thread), path + at);
    std::memcpy(path + at, "/syscall", sizeof "/syscall");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -2;
    char text[32] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -2;
    // "NUMBER 0xARG0 ...", "-1 0xSP 0xPC" outside a call, or "running".
    const bool negative = text[0] == '-';
    const char* digit = text + (negative ? 1 : 0);
    if (*digit < '0' || *digit > '9') return -2;
    long number = 0;
    for (; *digit >= '0' && *digit <= '9'; ++digit) number = number * 10 + (*digit - '0');
    return negative ? -number : number;
}

// The known function the threads are parked in.
extern "C" __attribute__((noinline)) void zvcrash_testing_parked_thread(int fd, std::atomic<uint64_t>* returnAddress,
                                                                        std::atomic<uint64_t>* wakeups) {
    while (parkOnce(fd, returnAddress) == 'p') wakeups->fetch_add(1);
    asm volatile("" ::: "memory");
}

ParkedThreads::ParkedThreads(size_t count, int blockedSignal)
    : blockedSignal_(blockedSignal) {
    if (pipe2(pipe_, O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    for (size_t i = 0; i < count; ++i) {
        auto thread = std::make_unique<Thread>();
        thread->owner = this;
        if (pthread_create(&thread->handle, nullptr, &ParkedThreads::run, thread.get()) != 0) throw std::runtime_error("pthread_create");
        threads_.push_back(std::move(thread));
    }
    // Each thread counts as parked only when it has a return address and the kernel shows it in
    // poll.
    for (auto& thread : threads_)
        while (thread->returnAddress.load() == 0 || callOf(thread->id.load()) != SYS_poll)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
}

ParkedThreads::~ParkedThreads() {
    releaseAndJoin();
    close(pipe_[0]);
    close(pipe_[1]);
}

void* ParkedThreads::run(void* raw) {
    auto* thread = static_cast<Thread*>(raw);
    if (thread->owner->blockedSignal_ != 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, thread->owner->blockedSignal_);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* low = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attributes, &low, &size);
        // The stack bounds are stored before the atomic stores the constructor waits for, so they
        // are set when it returns.
        thread->stackLow = reinterpret_cast<uint64_t>(low);
        thread->stackHigh = thread->stackLow + size;
        pthread_attr_destroy(&attributes);
    }
    thread->id.store(static_cast<pid_t>(syscall(SYS_gettid)));
    zvcrash_testing_parked_thread(thread->owner->pipe_[0], &thread->returnAddress, &thread->owner->wakeups_);
    if (thread->owner->blockedSignal_ != 0) {
        // Take any signal left pending for us before finishing.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, thread->owner->blockedSignal_);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    return nullptr;
}

pid_t ParkedThreads::id(size_t index) const { return threads_.at(index)->id.load(); }
uint64_t ParkedThreads::stackLow(size_t index) const { return threads_.at(index)->stackLow; }
uint64_t ParkedThreads::stackHigh(size_t index) const { return threads_.at(index)->stackHigh; }
uint64_t ParkedThreads::parkedReturnAddress(size_t index) const { return threads_.at(index)->returnAddress.load(); }

// Any thread may take several of these bytes, so only the total in wakeups_ can be relied on.
void ParkedThreads::poke() {
    const std::vector<char> bytes(threads_.size(), 'p');
    if (write(pipe_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write");
}

// target is a running total: after two pokes of 3 threads, it is 6. Returns false after about 10
// seconds.
bool ParkedThreads::waitForWakeups(uint64_t target) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (wakeups_.load() < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool ParkedThreads::releaseAndJoin() {
    // joined_ is set first, so any later call, including the destructor's, returns true and does
    // nothing.
    if (joined_) return true;
    joined_ = true;
    const std::vector<char> bytes(threads_.size(), 'q');
    if (!bytes.empty() && write(pipe_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    bool all = true;
    for (auto& thread : threads_) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        // A thread that misses its own 10-second deadline is detached instead of joined.
        if (pthread_timedjoin_np(thread->handle, nullptr, &deadline) != 0) {
            all = false;
            pthread_detach(thread->handle);
        }
    }
    return all;
}

}  // namespace zvcrash::testing
