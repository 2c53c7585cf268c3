// The dictation manager on the real microphone capture, against a private PulseAudio server: a
// tone played into its null sink is recorded from the sink's monitor.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/media/MediaAuthorization.h"
#include "platform/media/PulseAudioEngine.h"
#include "platform/media/PulseAudioSourceMonitor.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/PulseAudioServer.h"
#include "voice/MirrinDictationManager.h"
#include "voice/SimulatedTranscriptionProvider.h"

using namespace std::chrono_literals;

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

// Plays silence into a sink, and from a given moment on a 440 Hz tone, timed so that the tone's
// first sample reaches the sink at that moment. While it plays, the sink and its monitor run with
// its short latency, as a microphone does with its own.
class TonePlayer {
public:
    TonePlayer(const std::string& server, const std::string& sink) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
        const pa_buffer_attr attr{std::uint32_t(-1), std::uint32_t(rate * 4 * 30 / 1000), std::uint32_t(-1), std::uint32_t(-1),
                                  std::uint32_t(-1)};
        playback_ = pa_simple_new(server.c_str(), "velmo-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr, &attr, nullptr);
        if (playback_) thread_ = std::thread([this] { run(); });
    }
    ~TonePlayer() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        if (playback_) pa_simple_free(playback_);
    }
    // An idle null sink works in blocks of two seconds, and a new stream waits out the block under
    // way before its short latency takes over: until then neither it nor the monitor is live.
    bool waitUntilFlowing() const {
        const auto deadline = Clock::now() + 10s;
        while (playback_ && !flowing_) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return playback_ != nullptr;
    }
    void startToneAt(Clock::time_point at) { toneAt_ = at.time_since_epoch().count(); }

private:
    static constexpr std::uint32_t rate = 48000;

    void run() {
        std::vector<float> chunk(rate / 400);  // 2.5 ms
        long long played = -1;  // tone samples so far; -1 before the tone
        auto paceCheckedAt = Clock::now();
        for (long long written = 0; !quit_; ++written) {
            // Live once the sink takes 0.1 s of audio in about 0.1 s (not in a burst, nor stalled).
            if (written % 40 == 0) {
                const auto now = Clock::now();
                if (written > 0 && now - paceCheckedAt > 50ms && now - paceCheckedAt < 200ms) flowing_ = true;
                paceCheckedAt = now;
            }
            if (played < 0) {
                const auto latency = std::chrono::microseconds(pa_simple_get_latency(playback_, nullptr));
                const auto at = toneAt_.load();
                if (at != 0 && (Clock::now() + latency).time_since_epoch().count() >= at) played = 0;
            }
            for (float& sample : chunk) sample = played < 0 ? 0.0f : float(0.3 * std::sin(2 * M_PI * 440.0 * double(played++) / rate));
            if (pa_simple_write(playback_, chunk.data(), chunk.size() * sizeof(float), nullptr) < 0) return;
        }
    }

    pa_simple* playback_ = nullptr;
    std::atomic<bool> quit_{false};
    std::atomic<bool> flowing_{false};
    std::atomic<Clock::rep> toneAt_{0};
    std::thread thread_;
};

}  // namespace

TEST(MirrinDictationManagerPulse, SpeechFromATenthOfASecondAfterThePressReachesASessionThatOpensLater) {
    velmo::test::PulseAudioServer pulse("velmo_dictation_sink");
    ASSERT_TRUE(pulse.isRunning()) << pulse.failure();
    pulse.exportToEnvironment();
    auto sources = std::make_shared<PulseAudioSourceMonitor>();
    ASSERT_TRUE(sources->waitUntilSettled(5s));
    TonePlayer player(pulse.serverAddress(), pulse.sinkName());
    ASSERT_TRUE(player.waitUntilFlowing());

    VirtualMainLoopScope scope;
    auto& loop = scope.loop();
    auto engine = std::make_shared<PulseAudioEngine>(pulse.monitorSourceName(), sources);
    auto owned = std::make_unique<SimulatedTranscriptionProvider>();
    auto* provider = owned.get();
    provider->holdOpenings(true);  // a hosted service takes its time to begin the session
    MirrinDictationManager::Dependencies dependencies;
    dependencies.transcriptionProvider = std::move(owned);
    dependencies.audioEngine = engine;
    dependencies.authorization = std::make_shared<LinuxMediaAuthorization>(sources);
    auto manager = MirrinDictationManager::create(std::move(dependencies));
    std::this_thread::sleep_for(500ms);  // running a while before the first press

    // Pressed; speech starts 0.1 s later; the session is ready at 0.4 s; released at 0.7 s.
    const auto pressedAt = Clock::now();
    player.startToneAt(pressedAt + 100ms);
    auto start = startTask([manager]() -> Task<void> {
        co_await manager->startPushToTalkFromKeyboardShortcut(
            "", [](const std::string&) {}, [](const std::string&) {});
    });
    loop.runUntilIdle();
    ASSERT_TRUE(*manager->isRecordingFromKeyboardShortcut());
    std::this_thread::sleep_until(pressedAt + 400ms);
    ASSERT_TRUE(provider->releaseHeldOpening());
    loop.runUntilIdle();
    ASSERT_TRUE(start.isDone());
    std::this_thread::sleep_until(pressedAt + 700ms);
    manager->stopPushToTalk(MirrinDictationStartSource::keyboardShortcut);
    loop.runUntilIdle();

    const auto buffers = provider->lastSession()->appendedBuffers();
    ASSERT_FALSE(buffers.empty());
    const double rate = buffers.front()->format().sampleRate;
    std::size_t frames = 0;
    std::optional<std::size_t> onset;
    for (const auto& buffer : buffers) {
        for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) {
            if (!onset && std::fabs(buffer->floatChannelData(0)[i]) > 0.05f) onset = frames + i;
        }
        frames += buffer->frameLength();
    }
    // Recording began before the speech did, and the session got it from its first sample on.
    ASSERT_TRUE(onset);
    // The press-to-first-sample figure, for comparing machines and loads.
    std::printf("press to first sample: %.1f ms\n", 100.0 - 1000.0 * double(*onset) / rate);
    EXPECT_GT(*onset, 0u) << "the recording began " << 1000.0 * -double(*onset) / rate << " ms into the speech, or later";
    EXPECT_GE(double(frames) / rate, 0.55);  // from within the first 0.1 s to the release

    manager->cancelDictation(false);
    loop.runUntilIdle();
    manager.reset();
    loop.runUntilIdle();
}
