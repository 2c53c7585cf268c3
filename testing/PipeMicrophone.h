#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "testing/PulseAudioServer.h"

namespace velmo::test {

// A microphone a test speaks into: a pipe source loaded into a private sound server, fed in real
// time, 2.5 ms at a time, with a signal the test chooses (mono, 48 kHz, float). As with a real
// device, what it captured is in the server the moment it is fed; and it counts what it has fed,
// so a test knows which audio came before a moment and which after. Another client records from
// it all along, as some application often does: the source runs while nobody else records (a
// pipe source that nobody records from reads nothing, and what was fed meanwhile would open the
// next recording).
class PipeMicrophone {
public:
    // The sample at a frame, counted from the first frame fed.
    using Signal = std::function<float(std::uint64_t frame)>;
    static constexpr std::uint32_t rate = 48000;

    PipeMicrophone(const PulseAudioServer& server, std::string sourceName);
    ~PipeMicrophone();
    PipeMicrophone(const PipeMicrophone&) = delete;
    PipeMicrophone& operator=(const PipeMicrophone&) = delete;

    bool isRunning() const { return running_; }
    const std::string& failure() const { return failure_; }
    const std::string& sourceName() const { return sourceName_; }

    // Feeds `signal` from the next chunk on; silence when empty (as at first).
    void setSignal(Signal signal);
    // The first frame fed with the latest signal, once it has been fed.
    std::optional<std::uint64_t> signalBegan() const;
    // Frames wholly in the server's pipe.
    std::uint64_t framesFed() const { return fed_.load(); }
    // Waits (real time) until the server has read all that was fed; false when `timeout` passes
    // first. A device's own buffer counts in the latency its source reports, the pipe does not:
    // a test that needs the server to know of everything fed waits for this first.
    bool waitUntilReadByTheServer(std::chrono::milliseconds timeout) const;

    // How late, at most, a chunk was fed since `resetLag` (the feeding thread may be held up on a
    // busy machine). While it stays small, what was fed by a moment is what a device would have
    // captured by then.
    void resetLag();
    std::chrono::microseconds maximumLag() const;

    // A 440 Hz tone at amplitude 0.3, from its own first frame.
    static Signal tone();

private:
    struct Listener;
    void feed();

    std::string sourceName_;
    std::string failure_;
    bool running_ = false;
    int fd_ = -1;
    std::unique_ptr<Listener> listener_;
    mutable std::mutex mutex_;
    Signal signal_;  // under mutex_
    std::uint64_t signalGeneration_ = 0;  // under mutex_
    std::atomic<long long> signalBegan_{-1};
    std::atomic<std::uint64_t> fed_{0};
    std::atomic<long long> maximumLag_{0};  // microseconds
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace velmo::test
