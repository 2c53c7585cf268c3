/*
 * Implements the test microphone. The constructor loads a pipe source into the server and opens
 * its pipe for writing. It then starts a Listener that records from that source and throws the
 * audio away, and finally starts a thread running feed. feed writes chunks on a real-time
 * schedule, reads the signal under mutex_, and publishes signalBegan_, fed_ and maximumLag_ as
 * atomics for the test's thread. Teardown stops the listener, then the feeding thread, then closes
 * the pipe.
 */
#include "testing/PipeMicrophone.h"

#include <fcntl.h>
#include <poll.h>
#include <pulse/simple.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

namespace velmo::test {

struct PipeMicrophone::Listener {
    pa_simple* record = nullptr;
    std::atomic<bool> quit{false};
    std::thread thread;

    Listener(const std::string& server, const std::string& source) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
        // Only fragsize is set: 48000 * 4 / 100 = 1920 bytes, which is 480 mono float frames or 10
        // ms per read. The other fields stay at the server's defaults.
        const pa_buffer_attr attr{std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1), rate * 4 / 100};
        record = pa_simple_new(server.c_str(), "velmo-test", PA_STREAM_RECORD, source.c_str(), "listener", &spec, nullptr, &attr, nullptr);
        if (!record) return;
        thread = std::thread([this] {
            // Reads 10 ms at a time and discards it. The loop ends on quit or on a read error.
            std::vector<float> buffer(rate / 100);
            while (!quit && pa_simple_read(record, buffer.data(), buffer.size() * sizeof(float), nullptr) >= 0) {
            }
        });
    }
    ~Listener() {
        // The thread sees this only once its current read returns, and that needs audio still
        // being fed.
        quit = true;
        if (thread.joinable()) thread.join();
        if (record) pa_simple_free(record);
    }
};

PipeMicrophone::PipeMicrophone(const PulseAudioServer& server, std::string sourceName)
    : sourceName_(std::move(sourceName)) {
    const std::string pipe = server.runtimeDirectory() + "/" + sourceName_;
    if (!server.loadModule("module-pipe-source source_name=" + sourceName_ + " file=" + pipe +
                           " format=float32le rate=" + std::to_string(rate) + " channels=1")) {
        failure_ = "the sound server refused the pipe source";
        return;
    }
    // The server holds the pipe open for reading, so this does not wait.
    fd_ = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        failure_ = "the pipe source's pipe did not open";
        return;
    }
    listener_ = std::make_unique<Listener>(server.serverAddress(), sourceName_);
    if (!listener_->record) {
        failure_ = "nothing could record from the pipe source";
        return;
    }
    thread_ = std::thread([this] { feed(); });
    // Set only when every step succeeded; otherwise failure_ says which step stopped it.
    running_ = true;
}

PipeMicrophone::~PipeMicrophone() {
    // The listener first: it reads only while audio is fed.
    listener_.reset();
    // Stopping feed before the listener would leave the listener blocked in a read that never
    // completes.
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void PipeMicrophone::setSignal(Signal signal) {
    std::lock_guard lock(mutex_);
    signal_ = std::move(signal);
    ++signalGeneration_;
    // Makes signalBegan empty until feed picks up this generation at its next chunk.
    signalBegan_ = -1;
}

std::optional<std::uint64_t> PipeMicrophone::signalBegan() const {
    const long long began = signalBegan_.load();
    return began < 0 ? std::nullopt : std::optional<std::uint64_t>(std::uint64_t(began));
}

void PipeMicrophone::resetLag() { maximumLag_ = 0; }

std::chrono::microseconds PipeMicrophone::maximumLag() const { return std::chrono::microseconds(maximumLag_.load()); }

bool PipeMicrophone::waitUntilReadByTheServer(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int waiting = 0;
        // FIONREAD gives the bytes still in the pipe, which the server has not read yet.
        if (::ioctl(fd_, FIONREAD, &waiting) < 0) return false;
        if (waiting == 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

PipeMicrophone::Signal PipeMicrophone::tone() {
    return [](std::uint64_t frame) { return float(0.3 * std::sin(2 * M_PI * 440.0 * double(frame) / rate)); };
}

void PipeMicrophone::feed() {
    // 48000 / 400 = 120 frames per chunk, so chunkDuration = 1000000 * 120 / 48000 = 2500 µs.
    constexpr std::uint32_t chunkFrames = rate / 400;
    std::vector<float> chunk(chunkFrames);
    std::uint64_t generation = 0;
    std::uint64_t signalStart = 0;
    const auto chunkDuration = std::chrono::microseconds(1000000 * chunkFrames / rate);
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t fed = 0; !quit_;) {
        // Behind after a stall, it catches up at once: over time it feeds exactly in real time,
        // as a device captures, and how late it was is kept.
        std::this_thread::sleep_until(next);
        const auto late = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - next);
        if (late.count() > maximumLag_.load()) maximumLag_ = late.count();
        // Advances from the schedule, not from now, so after a stall the next sleeps return at
        // once until feeding has caught up.
        next += chunkDuration;
        Signal signal;
        {
            std::lock_guard lock(mutex_);
            signal = signal_;
            // Signals set twice between chunks count once. The chunk that notices a new generation
            // becomes frame 0 of that signal. An empty signal leaves signalBegan_ at -1.
            if (generation != signalGeneration_) {
                generation = signalGeneration_;
                signalStart = fed;
                if (signal) signalBegan_ = (long long)fed;
            }
        }
        // For example, with signalStart = 2400 and fed = 2520, this chunk asks for signal frames
        // 120 to 239.
        for (std::uint32_t i = 0; i < chunkFrames; ++i) chunk[i] = signal ? signal(fed + i - signalStart) : 0.0f;
        const char* bytes = reinterpret_cast<const char*>(chunk.data());
        std::size_t left = chunk.size() * sizeof(float);
        while (left > 0 && !quit_) {
            const ssize_t n = ::write(fd_, bytes, left);
            // The pipe is non-blocking. Waiting at most 50 ms for room means quit_ is checked at
            // least that often.
            if (n < 0 && errno == EAGAIN) {
                // The pipe is full: the server reads nothing just now.
                pollfd writable{fd_, POLLOUT, 0};
                ::poll(&writable, 1, 50);
                continue;
            }
            if (n < 0) return;
            bytes += n;
            left -= std::size_t(n);
        }
        // Either quit_ interrupted a partly written chunk or the write failed. In both cases the
        // chunk is not counted.
        if (left > 0) return;
        fed += chunkFrames;
        // Published only after the whole chunk is in the pipe, so framesFed never counts a partial
        // chunk.
        fed_ = fed;
    }
}

}  // namespace velmo::test
