// The dictation manager on the real microphone capture, against a private PulseAudio server: a
// tone played into its null sink is recorded from the sink's monitor.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/OriginOverride.h"
#include "platform/media/MediaAuthorization.h"
#include "platform/media/PulseAudioEngine.h"
#include "platform/media/PulseAudioSourceMonitor.h"
#include "platform/media/SimulatedMediaAuthorization.h"
#include "platform/runtime/VirtualMainLoop.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackWebSocketServer.h"
#include "testing/MultipartFormData.h"
#include "testing/PipeMicrophone.h"
#include "testing/PulseAudioServer.h"
#include "voice/AppleSpeechTranscriptionProvider.h"
#include "voice/AssemblyAIStreamingTranscriptionProvider.h"
#include "voice/MirrinDictationManager.h"
#include "voice/OpenAIAudioTranscriptionProvider.h"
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

namespace {

enum class Backend { upload, streaming, platform };

std::string backendName(const testing::TestParamInfo<Backend>& info) {
    switch (info.param) {
        case Backend::upload:
            return "Upload";
        case Backend::streaming:
            return "Streaming";
        case Backend::platform:
            return "PlatformRecognizer";
    }
    return "Unknown";
}

// Channel 0 of what a back-end was given, as floats.
struct HeardAudio {
    std::vector<float> samples;
    double rate = 0;
};

HeardAudio fromPCM16(std::string_view bytes) {
    HeardAudio audio{{}, 16000};
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        audio.samples.push_back(float(std::int16_t(std::uint8_t(bytes[i]) | std::uint8_t(bytes[i + 1]) << 8)) / 32768.0f);
    return audio;
}

// The first sample of the tone: loud, and loud through most of the 10 ms after it.
std::optional<std::size_t> toneOnset(const HeardAudio& audio) {
    const std::size_t window = std::size_t(audio.rate / 100);
    auto loud = [&](std::size_t i) { return std::fabs(audio.samples[i]) > 0.05f; };
    for (std::size_t i = 0; window > 0 && i + window <= audio.samples.size(); ++i) {
        if (!loud(i)) continue;
        std::size_t count = 0;
        for (std::size_t k = i; k < i + window; ++k) count += loud(k) ? 1 : 0;
        if (count * 10 >= window * 7) return i;
    }
    return std::nullopt;
}

// A platform recogniser that keeps the audio each recognition is fed and, once it ends,
// finishes with one final result.
class RecordingRecognizer : public SpeechRecognizer {
public:
    struct Recording {
        std::mutex mutex;
        std::vector<HeardAudio> recognitions;  // one per task
    };

    explicit RecordingRecognizer(std::shared_ptr<Recording> recording)
        : recording_(std::move(recording)) {}

    std::string localeIdentifier() const override { return "en-US"; }
    bool supportsOnDeviceRecognition() const override { return true; }
    std::shared_ptr<SpeechRecognitionTask> recognitionTask(std::shared_ptr<SpeechAudioBufferRecognitionRequest> request,
                                                           SpeechRecognitionResultHandler handler) override {
        return std::make_shared<RecordingTask>(std::move(request), std::move(handler), recording_);
    }

private:
    class RecordingTask : public SpeechRecognitionTask {
    public:
        RecordingTask(std::shared_ptr<SpeechAudioBufferRecognitionRequest> request, SpeechRecognitionResultHandler handler,
                      std::shared_ptr<Recording> recording)
            : request_(std::move(request)) {
            std::size_t index;
            {
                std::lock_guard lock(recording->mutex);
                index = recording->recognitions.size();
                recording->recognitions.emplace_back();
            }
            request_->attach([recording, index, handler](const std::shared_ptr<const AudioPCMBuffer>& buffer) {
                if (!buffer) {
                    handler(SpeechRecognitionResult{"heard", true}, nullptr);
                    return;
                }
                std::lock_guard lock(recording->mutex);
                auto& audio = recording->recognitions[index];
                audio.rate = buffer->format().sampleRate;
                const float* samples = buffer->floatChannelData(0);
                audio.samples.insert(audio.samples.end(), samples, samples + buffer->frameLength());
            });
        }
        ~RecordingTask() override { request_->detach(); }
        void cancel() override { cancelled_ = true; }
        bool isCancelled() const override { return cancelled_; }

    private:
        std::shared_ptr<SpeechAudioBufferRecognitionRequest> request_;
        std::atomic<bool> cancelled_{false};
    };

    std::shared_ptr<Recording> recording_;
};

// Each back-end on the real capture path, recording from a microphone of the sound server,
// answered by its loopback service (or a recogniser that keeps what it is fed).
class TailOnASoundServer : public testing::TestWithParam<Backend> {
protected:
    static constexpr const char* uploadPath = "/v1/audio/transcriptions";
    static constexpr const char* microphoneName = "velmo_tail_microphone";

    velmo::test::PulseAudioServer pulse{"velmo_tail_sink"};
    std::unique_ptr<velmo::test::PipeMicrophone> microphone;
    std::shared_ptr<PulseAudioSourceMonitor> sources;
    VirtualMainLoopScope scope;
    velmo::test::LoopbackHttpServer uploadService;
    OriginOverride::Scope uploadOrigin{"api.openai.com", uploadService.origin()};
    velmo::test::LoopbackWebSocketServer streamingService;
    OriginOverride::Scope streamingOrigin{"streaming.assemblyai.com", streamingService.origin()};
    std::shared_ptr<RecordingRecognizer::Recording> recognitions = std::make_shared<RecordingRecognizer::Recording>();
    std::shared_ptr<MirrinDictationManager> manager;
    std::vector<std::string> submitted;
    Task<void> start;
    std::mt19937 randomness{7};
    std::uniform_int_distribution<int> releaseJitter{0, 40000};  // microseconds

    void SetUp() override {
        ASSERT_TRUE(pulse.isRunning()) << pulse.failure();
        microphone = std::make_unique<velmo::test::PipeMicrophone>(pulse, microphoneName);
        ASSERT_TRUE(microphone->isRunning()) << microphone->failure();
        pulse.exportToEnvironment();
        sources = std::make_shared<PulseAudioSourceMonitor>();
        ASSERT_TRUE(sources->waitUntilSettled(5s));

        uploadService.route("POST", uploadPath, velmo::test::LoopbackAnswer::text(200, R"({"text":"heard"})", "application/json"));
        using Step = velmo::test::LoopbackWebSocketServer::Step;
        streamingService.setStepsAfterUpgrade({Step::text(R"({"type":"Begin","id":"session-1","expires_at":1900000000})")});
        streamingService.addReply(
            velmo::test::LoopbackWebSocketServer::jsonType("ForceEndpoint"),
            {Step::text(R"({"type":"Turn","transcript":"heard","end_of_turn":true,"turn_is_formatted":true,"turn_order":0})")});

        MirrinDictationManager::Dependencies dependencies;
        switch (GetParam()) {
            case Backend::upload:
                dependencies.transcriptionProvider = std::make_unique<OpenAIAudioTranscriptionProvider>("sk-test", "gpt-4o-transcribe");
                break;
            case Backend::streaming:
                dependencies.transcriptionProvider = std::make_unique<AssemblyAIStreamingTranscriptionProvider>("test-key", std::nullopt);
                break;
            case Backend::platform:
                dependencies.transcriptionProvider = std::make_unique<AppleSpeechTranscriptionProvider>(
                    [recording = recognitions](const std::optional<std::string>&) {
                        return std::make_shared<RecordingRecognizer>(recording);
                    },
                    [] { return std::string("en-US"); });
                break;
        }
        dependencies.audioEngine = std::make_shared<PulseAudioEngine>(microphoneName, sources);
        dependencies.authorization = std::make_shared<SimulatedMediaAuthorization>();
        manager = MirrinDictationManager::create(std::move(dependencies));
        std::this_thread::sleep_for(300ms);  // running a while before the first press
    }

    void TearDown() override {
        start.cancel();
        if (manager) manager->cancelDictation(false);
        scope.loop().runUntilIdle();
        manager.reset();
        scope.loop().runUntilIdle();
        microphone.reset();
    }

    // The audio the back-end was given for dictation `index` (from 0), up to its request for
    // the final transcript.
    HeardAudio heardAudio(std::size_t index) {
        switch (GetParam()) {
            case Backend::upload: {
                const auto posts = uploadService.requestsWith("POST", uploadPath);
                if (posts.size() <= index) return {};
                const auto form = velmo::test::MultipartFormData::parse(posts[index]);
                const auto* file = form.part("file");
                if (!file || file->data.size() < 44) return {};
                return fromPCM16(std::string_view(file->data).substr(44));
            }
            case Backend::streaming: {
                const auto connections = streamingService.connections();
                if (connections.size() <= index) return {};
                std::string pcm;
                for (const auto& frame : connections[index].frames) {
                    using Kind = velmo::test::LoopbackWebSocketServer::Frame::Kind;
                    if (frame.kind == Kind::text && frame.payload.find("ForceEndpoint") != std::string::npos) break;
                    if (frame.kind == Kind::binary) pcm += frame.payload;
                }
                return fromPCM16(pcm);
            }
            case Backend::platform: {
                std::lock_guard lock(recognitions->mutex);
                return recognitions->recognitions.size() > index ? recognitions->recognitions[index] : HeardAudio{};
            }
        }
        return {};
    }

    struct Ending {
        double heardToneMs;  // the tone in what the back-end got, from its first sample to the end
        double fedBeforeReleaseMs;  // the tone the microphone had captured when the release came
        double fedOnceReleasedMs;  // and when the release had been handled
        std::chrono::microseconds microphoneLag;  // how late the microphone fell, about the release
    };

    // One chord dictation: the tone begins 0.4 s after the press and runs on past the release,
    // 0.68 to 0.72 s after it.
    std::optional<Ending> speakPastTheRelease(std::size_t index) {
        const auto pressedAt = Clock::now();
        auto m = manager;
        start = startTask([m, this]() -> Task<void> {
            auto starting = m->startPushToTalkFromKeyboardShortcut(
                "", [](const std::string&) {}, [this](const std::string& text) { submitted.push_back(text); });
            co_await starting;
        });
        auto& loop = scope.loop();
        loop.runUntil([&] { return Clock::now() >= pressedAt + 400ms; }, 5s);
        microphone->setSignal(velmo::test::PipeMicrophone::tone());
        loop.runUntil([&] { return Clock::now() >= pressedAt + 680ms; }, 5s);
        // A release before the session is open ends the dictation with no final request; on a
        // busy machine opening it can take longer than the hold, so the release waits for it.
        loop.runUntil([&] { return !*manager->isPreparingToRecord(); }, 5s);
        microphone->resetLag();
        // The loop wakes as buffers arrive; a key is released at any moment between them.
        std::this_thread::sleep_until(pressedAt + 680ms + std::chrono::microseconds(releaseJitter(randomness)));
        microphone->waitUntilReadByTheServer(50ms);
        if (!*manager->isRecordingFromKeyboardShortcut()) {
            ADD_FAILURE() << "not recording at the release";
            return std::nullopt;
        }
        const std::uint64_t fedBeforeRelease = microphone->framesFed();
        manager->stopPushToTalk(MirrinDictationStartSource::keyboardShortcut);
        const std::uint64_t fedOnceReleased = microphone->framesFed();
        const auto toneBegan = microphone->signalBegan();
        const bool finished = loop.runUntil([&] { return submitted.size() == index + 1; }, 10s);
        const auto microphoneLag = microphone->maximumLag();
        microphone->setSignal(nullptr);
        if (!finished) {
            ADD_FAILURE() << "dictation " << index << " did not finish";
            return std::nullopt;
        }
        EXPECT_EQ(submitted.back(), "heard");
        std::this_thread::sleep_for(200ms);  // silence before the next press

        const HeardAudio audio = heardAudio(index);
        const auto onset = toneOnset(audio);
        if (!toneBegan || !onset || *toneBegan > fedBeforeRelease) return std::nullopt;
        auto ms = [](std::uint64_t frames) { return 1000.0 * double(frames) / velmo::test::PipeMicrophone::rate; };
        return Ending{1000.0 * double(audio.samples.size() - *onset) / audio.rate, ms(fedBeforeRelease - *toneBegan),
                      ms(fedOnceReleased - *toneBegan), microphoneLag};
    }
};

}  // namespace

TEST_P(TailOnASoundServer, TheBackEndGetsTheAudioUpToTheReleaseAndLittleAfter) {
    int tries = 3;
    if (const char* value = std::getenv("VELMO_TAIL_TRIES")) tries = std::max(1, std::atoi(value));
    std::vector<double> ends;
    int uncounted = 0;
    for (int i = 0; int(ends.size()) < tries && i < 3 * tries; ++i) {
        const auto ending = speakPastTheRelease(std::size_t(i));
        ASSERT_TRUE(ending) << "try " << i << ": the tone is not in the audio";
        const double end = ending->heardToneMs - ending->fedBeforeReleaseMs;
        // A feeding thread held up on a busy machine feeds late and then in a burst, so what it
        // had fed by the release is a measure of what a device had captured only to within
        // that lateness; fed much too late, it is none.
        const double lag = double(ending->microphoneLag.count()) / 1000.0;
        if (lag > 10.0) {
            ++uncounted;
            std::printf("try %d: not counted, the microphone fell %.1f ms behind\n", i, lag);
            continue;
        }
        ends.push_back(end);
        std::printf("try %d: the audio ends %+.1f ms after the release (handling the release took %.1f ms)\n", i, end,
                    ending->fedOnceReleasedMs - ending->fedBeforeReleaseMs);
        // Everything captured up to the release, and little after it.
        EXPECT_GE(end, -10.0 - lag) << "try " << i << ": the audio ends " << -end << " ms before the release";
        EXPECT_LE(ending->heardToneMs, ending->fedOnceReleasedMs + 30.0 + lag) << "try " << i;
    }
    ASSERT_EQ(int(ends.size()), tries) << uncounted << " tries were not counted";
    std::sort(ends.begin(), ends.end());
    // The figures, for comparing machines and loads.
    std::printf("end of the audio after the release, %d tries: min %+.1f ms, median %+.1f ms, max %+.1f ms\n", tries, ends.front(),
                ends[ends.size() / 2], ends.back());
}

INSTANTIATE_TEST_SUITE_P(EveryBackend, TailOnASoundServer, testing::Values(Backend::upload, Backend::streaming, Backend::platform),
                         backendName);
